// File naming: new time-stamped paths and their same-second sequence.
#include <gmock/gmock.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "log_lines.h"
#include "rova_fixture.h"

namespace rovatest {
namespace {

using ::testing::StartsWith;

// Root <tmp>/mnt/sd with the default names and the fake clock, set to
// 5 March 2024 14:07:09.7 UTC unless a test sets it otherwise.
class NewPath : public RovaTest {
protected:
    // The .7 fraction matters to the expected names. The second is rounded, so 14:07:09.7 gives
    // 140710 in the tests that leave the clock as set here.
    void SetUp() override {
        RovaTest::SetUp();
        m_root = m_tmp.path() + "/mnt/sd";
        FakeClock::Install();
        FakeClock::SetUtc(2024, 3, 5, 14, 7, 9, 700000);
        InitWith(nullptr);
    }
    // Clears the log after Init, so a test sees just the lines of its own calls. The ASSERT ends
    // this helper alone: when a test body calls it and Init fails, the body still runs on.
    void InitWith(const char (*names)[64]) {
        ASSERT_EQ(ZU_SUCCESS, ZU_ROVA_Init(m_root.c_str(), names));
        log().Clear();
    }
    // The made path, or "" on failure (with the code in *ret).  The buffer
    // starts filled with '#' so that a write on failure shows.
    std::string Create(uint32_t kind, uint32_t dir, uint32_t length = 256, int32_t *ret = nullptr) {
        // One element more than the length told to the call, so the vector has storage even for a
        // length of 0.
        std::vector<char> buf(length + 1, '#');
        int32_t r = ZU_ROVA_CreateFilePath(kind, dir, buf.data(), length);
        if (ret != nullptr) {
            *ret = r;
        }
        if (r != ZU_SUCCESS) {
            return "";
        }
        // Reads up to the first zero, so a successful call must have terminated the path within
        // the buffer.
        return std::string(buf.data());
    }
    // Expected path of an MP4 in the plain movie directory under the default names. The base is
    // the time stamp and the two-digit number, such as 2024_03_05_140710_00.
    std::string Movie(const std::string &base) const { return m_root + "/Movie/" + base + ".MP4"; }

    std::string m_root;
};

TEST_F(NewPath, FirstNameOfASecond) {
    // The directory's suffix _b_s is repeated in the file name, after the number and before the
    // extension.
    EXPECT_EQ(m_root + "/Movie_b_s/2024_03_05_140710_00_b_s.TS", Create(ROVA_FILE_TS, ROVA_DIR_MOVIE_B_S));
    EXPECT_EQ("", log().text);
    // Only the path is formed: nothing is created on disk.
    EXPECT_FALSE(Exists(m_root + "/Movie_b_s/2024_03_05_140710_00_b_s.TS"));
}

// One clock reading and the base name it must give. The label becomes part of the test name, so it
// has to be unique and made of letters and digits.
struct ClockCase {
    const char *label;
    int year, mon, day, hour, min, sec;
    int64_t usec;
    const char *base;
};

// Each case expects number 00, so it depends on a sequence that has not yet been used for its
// second.
class NewPathRounding : public NewPath, public ::testing::WithParamInterface<ClockCase> {};

TEST_P(NewPathRounding, RoundsToTheNearestSecond) {
    const ClockCase &c = GetParam();
    FakeClock::SetUtc(c.year, c.mon, c.day, c.hour, c.min, c.sec, c.usec);
    EXPECT_EQ(Movie(c.base), Create(ROVA_FILE_MP4, ROVA_DIR_MOVIE));
}

// The switch lies just above the half: 500000 microseconds keep second 09, 500001 give 10.
// Rounding has to happen before the time is split into fields, because 23:59:59.6 on 31 December
// 2023 must carry through minute, hour, day, month and year to 2024_01_01_000000.
INSTANTIATE_TEST_SUITE_P(
    Clock, NewPathRounding,
    ::testing::Values(ClockCase{"WholeSecond", 2024, 3, 5, 14, 7, 9, 0, "2024_03_05_140709_00"},
                      ClockCase{"JustBelowHalf", 2024, 3, 5, 14, 7, 9, 499999, "2024_03_05_140709_00"},
                      ClockCase{"ExactlyHalfKeeps", 2024, 3, 5, 14, 7, 9, 500000, "2024_03_05_140709_00"},
                      ClockCase{"JustAboveHalfRounds", 2024, 3, 5, 14, 7, 9, 500001, "2024_03_05_140710_00"},
                      ClockCase{"NearlyNextSecond", 2024, 3, 5, 14, 7, 9, 999999, "2024_03_05_140710_00"},
                      ClockCase{"RoundsIntoNewYear", 2023, 12, 31, 23, 59, 59, 600000, "2024_01_01_000000_00"},
                      ClockCase{"YearOneThousand", 1000, 1, 2, 3, 4, 5, 0, "1000_01_02_030405_00"}),
    [](const auto &info) { return std::string(info.param.label); });

TEST_F(NewPath, ConvertsToLocalTime) {
    const char *old = std::getenv("TZ");
    // Copied into a string because the pointer from getenv may no longer be valid once setenv
    // changes the variable.
    std::string saved = old != nullptr ? old : "";
    ::setenv("TZ", "XYZ-02", 1);  // two hours east of UTC
    ::tzset();
    // Held until the zone has been set back, so the check comes after the cleanup. In a POSIX zone
    // string a negative offset lies east of UTC, hence 14:07:10 becomes 16:07:10.
    std::string made = Create(ROVA_FILE_MP4, ROVA_DIR_MOVIE);
    ::setenv("TZ", saved.c_str(), 1);
    ::tzset();
    EXPECT_EQ(Movie("2024_03_05_160710_00"), made);
}

TEST_F(NewPath, HundredNamesPerSecondThenRefusals) {
    // The unrounded second changes at every step. A counter tied to it would start again at i = 1
    // and give 00 where 01 is expected.
    for (int i = 0; i < 100; ++i) {
        // Two digits and the terminating zero, enough for 00 to 99.
        char num[3];
        std::snprintf(num, sizeof(num), "%02d", i);
        // 14:07:09.7 and 14:07:10.2 are the same rounded second.
        FakeClock::SetUtc(2024, 3, 5, 14, 7, i % 2 == 0 ? 9 : 10, i % 2 == 0 ? 700000 : 200000);
        ASSERT_EQ(Movie(std::string("2024_03_05_140710_") + num), Create(ROVA_FILE_MP4, ROVA_DIR_MOVIE));
    }
    EXPECT_EQ("", log().text);

    // The logged number shows that a refused call still moves the counter: the first refusal
    // reports 100, the next 101.
    for (int shown : {100, 101}) {
        log().Clear();
        std::vector<char> buf(256, '#');
        EXPECT_EQ(ZU_ROVA_ERR_FAILED, ZU_ROVA_CreateFilePath(ROVA_FILE_MP4, ROVA_DIR_MOVIE, buf.data(), 256));
        EXPECT_EQ(std::vector<char>(256, '#'), buf) << "buffer written on failure";
        // The inner function logs the cause first, then its caller logs the code it got back.
        // ElementsAre allows no further line.
        EXPECT_THAT(MaskedLines(log()),
                    ElementsAre(At("ZU_ROVA_GetTime",
                                   "num=" + std::to_string(shown) + ", file name over lenght error!"),
                                At("ZU_ROVA_CreateFilePath", "ZU_ROVA_GetTime fail, ret:0x2a01")));
    }

    // Any other rounded second starts again at 00, also an earlier one.
    FakeClock::SetUtc(2024, 3, 5, 14, 7, 11, 0);
    EXPECT_EQ(Movie("2024_03_05_140711_00"), Create(ROVA_FILE_MP4, ROVA_DIR_MOVIE));
    EXPECT_EQ(Movie("2024_03_05_140711_01"), Create(ROVA_FILE_MP4, ROVA_DIR_MOVIE));
    // The clock goes back to the second that was just used up. Its numbering restarts, so the path
    // from the first pass of the loop is given again: what counts is a change from the last
    // second, not whether the second was seen before.
    FakeClock::SetUtc(2024, 3, 5, 14, 7, 10, 0);
    EXPECT_EQ(Movie("2024_03_05_140710_00"), Create(ROVA_FILE_MP4, ROVA_DIR_MOVIE));
}

// The number rises from 00 to 04 while directory and extension change, so a number is not repeated
// between types within one second. A counter for each type would give 00 in all five lines.
TEST_F(NewPath, OneCounterForAllTypesAndKinds) {
    EXPECT_EQ(m_root + "/Movie/2024_03_05_140710_00.MP4", Create(ROVA_FILE_MP4, ROVA_DIR_MOVIE));
    EXPECT_EQ(m_root + "/Movie_s/2024_03_05_140710_01_s.MP4", Create(ROVA_FILE_MP4, ROVA_DIR_MOVIE_S));
    EXPECT_EQ(m_root + "/Photo/2024_03_05_140710_02.JPG", Create(ROVA_FILE_JPG, ROVA_DIR_PHOTO));
    EXPECT_EQ(m_root + "/EMR_b/2024_03_05_140710_03_b.TS", Create(ROVA_FILE_TS, ROVA_DIR_EMR_B));
    EXPECT_EQ(m_root + "/Park_b_s/2024_03_05_140710_04_b_s.JPG", Create(ROVA_FILE_JPG, ROVA_DIR_PARK_B_S));
}

TEST_F(NewPath, BufferOfExactSizeFitsOneShortFailsAndUsesTheNumber) {
    std::string first = Create(ROVA_FILE_MP4, ROVA_DIR_MOVIE);
    ASSERT_EQ(Movie("2024_03_05_140710_00"), first);
    // The size leaves out the terminating zero, so a buffer of n is one byte short and n + 1 fits
    // exactly. The later path has the same length, as its number also has two digits.
    uint32_t n = static_cast<uint32_t>(first.size());

    int32_t ret = 0;
    EXPECT_EQ("", Create(ROVA_FILE_MP4, ROVA_DIR_MOVIE, n, &ret));
    EXPECT_EQ(ZU_ROVA_ERR_FAILED, ret);
    std::vector<std::string> lines = MaskedLines(log());
    ASSERT_EQ(1u, lines.size());
    // Compared by its beginning only: the message ends in a negative return value whose digits are
    // left open.
    EXPECT_THAT(lines[0],
                StartsWith(At("ZU_ROVA_CreateFilePath", "CreateFilePath snprintf_s pazFilePath fail, ret:-")));

    // Number 01 went to the refused call.
    log().Clear();
    EXPECT_EQ(Movie("2024_03_05_140710_02"), Create(ROVA_FILE_MP4, ROVA_DIR_MOVIE, n + 1));
    EXPECT_EQ("", log().text);
}

// The clock cannot be read or converted: a system error, and no number used.
struct ClockFault {
    const char *label;
    // Plain function pointers suffice because the lambdas below capture nothing.
    void (*arm)();
    // Must undo the fault completely, since the test makes one more path afterwards and expects it
    // to succeed.
    void (*disarm)();
    const char *message;
    const char *perrorPrefix;
};

class NewPathClockFault : public NewPath, public ::testing::WithParamInterface<ClockFault> {};

TEST_P(NewPathClockFault, IsASystemError) {
    const ClockFault &c = GetParam();
    // Takes number 00 before the fault is armed. The last line can then show that the failed call
    // used none, because it expects 01.
    ASSERT_EQ(Movie("2024_03_05_140710_00"), Create(ROVA_FILE_MP4, ROVA_DIR_MOVIE));
    c.arm();
    ::testing::internal::CaptureStderr();
    int32_t ret = 0;
    EXPECT_EQ("", Create(ROVA_FILE_MP4, ROVA_DIR_MOVIE, 256, &ret));
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(ZU_ROVA_ERR_SYSTEM, ret);
    EXPECT_THAT(MaskedLines(log()), ElementsAre(At("ZU_ROVA_GetTime", c.message),
                                                At("ZU_ROVA_CreateFilePath", "ZU_ROVA_GetTime fail, ret:0x2a09")));
    // The output has the form of perror: a prefix, a colon and the system's text. The text is left
    // out of the comparison.
    EXPECT_THAT(err, StartsWith(std::string(c.perrorPrefix) + ": "));
    c.disarm();
    EXPECT_EQ(Movie("2024_03_05_140710_01"), Create(ROVA_FILE_MP4, ROVA_DIR_MOVIE));
}

// The numbers in the messages are the Linux values of EIO (5) and EOVERFLOW (75). The two faults
// are lifted differently: the clock by setting its error to 0, localtime_r by putting the default
// function back into the platform table.
INSTANTIATE_TEST_SUITE_P(
    Faults, NewPathClockFault,
    ::testing::Values(ClockFault{"Gettimeofday", [] { FakeClock::FailWith(EIO); }, [] { FakeClock::FailWith(0); },
                                 "gettimeofday error, errno:5", "gettimeofday"},
                      ClockFault{"Localtime", [] { Faults::FailLocaltime(1, EOVERFLOW); },
                                 [] { rova::g_rovaPlat.localtime_r = rova::g_rovaPlatDefault.localtime_r; },
                                 "localtime_r error, errno:75", "localtime_r"}),
    [](const auto &info) { return std::string(info.param.label); });

TEST_F(NewPath, FiveDigitYearIsRefusedAfterTheNumberIsGranted) {
    FakeClock::SetUtc(10000, 1, 1, 0, 0, 0, 0);
    // Each refused call uses up a number: the 101st of the second hits the
    // sequence limit instead.
    for (int i = 0; i < 100; ++i) {
        // Cleared in each round so that ElementsAre can demand exactly one line. That line is the
        // caller's: ZU_ROVA_GetTime returns the failure for the year without logging.
        log().Clear();
        int32_t ret = 0;
        EXPECT_EQ("", Create(ROVA_FILE_MP4, ROVA_DIR_MOVIE, 256, &ret));
        ASSERT_EQ(ZU_ROVA_ERR_FAILED, ret);
        ASSERT_THAT(MaskedLines(log()), ElementsAre(At("ZU_ROVA_CreateFilePath", "ZU_ROVA_GetTime fail, ret:0x2a01")))
            << i;
    }
    log().Clear();
    EXPECT_EQ("", Create(ROVA_FILE_MP4, ROVA_DIR_MOVIE));
    // Now ZU_ROVA_GetTime has a line of its own, so the sequence limit is tested before the year.
    EXPECT_THAT(MaskedLines(log()), ElementsAre(At("ZU_ROVA_GetTime", "num=100, file name over lenght error!"),
                                                At("ZU_ROVA_CreateFilePath", "ZU_ROVA_GetTime fail, ret:0x2a01")));
}

TEST_F(NewPath, ThreeDigitYearIsPaddedAndNotWellFormed) {
    FakeClock::SetUtc(999, 12, 31, 8, 0, 0, 0);
    std::string made = Create(ROVA_FILE_MP4, ROVA_DIR_MOVIE);
    // The year is filled to four places with a space, not a zero. The call still succeeds, yet the
    // format check below answers 0 for the name.
    EXPECT_EQ(Movie(" 999_12_31_080000_00"), made);
    std::string name = made.substr(made.rfind('/') + 1);
    EXPECT_EQ(0, rova::CheckFileNameFormat(name.c_str(), static_cast<uint32_t>(name.size())));
}

TEST_F(NewPath, UndefinedTypeUsesNoNumber) {
    // The fixture has already initialised the module, so it is shut down before Init runs again
    // with other names.
    ASSERT_EQ(ZU_SUCCESS, ZU_ROVA_DeInit());
    char names[ROVA_DIR_COUNT][64];
    std::memcpy(names, rova::g_azDefaultDirNames, sizeof(names));
    // An empty name marks the type as undefined. The other types keep their defaults from the
    // copied table.
    names[ROVA_DIR_MOVIE_S][0] = '\0';
    InitWith(names);

    ASSERT_EQ(Movie("2024_03_05_140710_00"), Create(ROVA_FILE_MP4, ROVA_DIR_MOVIE));
    int32_t ret = 0;
    EXPECT_EQ("", Create(ROVA_FILE_MP4, ROVA_DIR_MOVIE_S, 256, &ret));
    EXPECT_EQ(ZU_ROVA_ERR_DIR_UNDEFINED, ret);
    EXPECT_THAT(MaskedLines(log()), ElementsAre(At("ZU_ROVA_CreateFilePath", "g_azDirNames[3] undefined")));
    // Number 01 follows 00 directly, so the undefined type was refused before a number was taken.
    EXPECT_EQ(Movie("2024_03_05_140710_01"), Create(ROVA_FILE_MP4, ROVA_DIR_MOVIE));
}

TEST_F(NewPath, DetailLineOnlyAtLevelOne) {
    ASSERT_EQ(Movie("2024_03_05_140710_00"), Create(ROVA_FILE_MP4, ROVA_DIR_MOVIE));
    EXPECT_EQ("", log().text);
    ZU_ROVA_LOG_SetEnabledLevel(1);
    ASSERT_EQ(Movie("2024_03_05_140710_01"), Create(ROVA_FILE_MP4, ROVA_DIR_MOVIE));
    // The rounded time and the microseconds as read.
    EXPECT_THAT(MaskedLines(log()), ElementsAre(At("ZU_ROVA_GetTime", "2024_0305_140710  700000")));
}

// The last second and number must outlive DeInit. If Init reset them, two sessions within the same
// second would both hand out 00.
TEST_F(NewPath, InitAndDeInitKeepTheSequence) {
    ASSERT_EQ(Movie("2024_03_05_140710_00"), Create(ROVA_FILE_MP4, ROVA_DIR_MOVIE));
    ASSERT_EQ(ZU_SUCCESS, ZU_ROVA_DeInit());
    InitWith(nullptr);
    EXPECT_EQ(Movie("2024_03_05_140710_01"), Create(ROVA_FILE_MP4, ROVA_DIR_MOVIE));
    ScanTypes({ROVA_DIR_MOVIE});  // a scanned module makes paths too
    EXPECT_EQ(Movie("2024_03_05_140710_02"), Create(ROVA_FILE_MP4, ROVA_DIR_MOVIE));
}

// The checks before the lock: their order, and that a refused call touches
// neither the buffer nor the sequence.
enum class Stage { kUninit, kCreated, kDestroyed };

struct FrameCase {
    const char *label;
    Stage stage;
    bool nullBuffer;
    uint32_t kind;
    uint32_t dir;
    uint32_t length;
    int32_t ret;
    const char *line;  // the one line logged, without its prefix
    bool located;      // the line carries the status guard's location
};

// Built on RovaTest and not NewPath, whose SetUp already initialises the module and would make the
// uninitialised cases impossible.
class NewPathFrame : public RovaTest, public ::testing::WithParamInterface<FrameCase> {};

TEST_P(NewPathFrame, FirstFailingCheckDecides) {
    const FrameCase &c = GetParam();
    // A destroyed module is first created, then shut down below, so both later stages pass through
    // here.
    if (c.stage != Stage::kUninit) {
        InitDefault();
    }
    if (c.stage == Stage::kDestroyed) {
        ASSERT_EQ(ZU_SUCCESS, ZU_ROVA_DeInit());
    }
    log().Clear();
    // As large as the greatest length in the table, so the stated length never exceeds the real
    // storage.
    std::vector<char> buf(8, '#');
    EXPECT_EQ(c.ret, ZU_ROVA_CreateFilePath(c.kind, c.dir, c.nullBuffer ? nullptr : buf.data(), c.length));
    EXPECT_THAT(MaskedLines(log()),
                ElementsAre(c.located ? At("CheckRovaStatusCreate", c.line) : Plain(c.line)));
    EXPECT_EQ(std::vector<char>(8, '#'), buf);
    // The counter stands at -1 until a first number is granted, which makes 0 the first one.
    EXPECT_EQ(-1, rova::g_rovaFileNum) << "a sequence number was granted";
}

constexpr const char *kNull = "ROVA NULL pointer";
// Types run from 0 to 13, so 14 is the first value out of range.
constexpr const char *kDirRange = "ROVA enDir:14 out of Range";

// The order is buffer, type, kind, status, length. A case named after two checks breaks both and
// expects the line of the earlier one; NullBeforeRanges, for example, is also wrong in type, kind,
// status and length. 0xFFFFFFFF is logged as -1 but refused as too large, which a signed
// comparison with the upper limit alone would let through.
INSTANTIATE_TEST_SUITE_P(
    Checks, NewPathFrame,
    ::testing::Values(
        FrameCase{"NullBufferZeroLength", Stage::kCreated, true, ROVA_FILE_MP4, ROVA_DIR_MOVIE, 0,
                  ZU_ROVA_ERR_NULL_PTR, kNull, false},
        FrameCase{"NullBeforeRanges", Stage::kUninit, true, 3, 14, 0, ZU_ROVA_ERR_NULL_PTR, kNull, false},
        FrameCase{"TypeBeforeKind", Stage::kCreated, false, 3, 14, 8, ZU_ROVA_ERR_FAILED, kDirRange, false},
        FrameCase{"TypeCompareIsUnsigned", Stage::kCreated, false, ROVA_FILE_MP4, 0xFFFFFFFFu, 8,
                  ZU_ROVA_ERR_FAILED, "ROVA enDir:-1 out of Range", false},
        FrameCase{"Kind", Stage::kCreated, false, 3, ROVA_DIR_MOVIE, 8, ZU_ROVA_ERR_FAILED,
                  "ROVA fileType out of Range", false},
        FrameCase{"TypeBeforeStatus", Stage::kUninit, false, ROVA_FILE_MP4, 14, 8, ZU_ROVA_ERR_FAILED, kDirRange,
                  false},
        FrameCase{"KindBeforeStatus", Stage::kDestroyed, false, 0x80000000u, ROVA_DIR_MOVIE, 8, ZU_ROVA_ERR_FAILED,
                  "ROVA fileType out of Range", false},
        FrameCase{"StatusUninit", Stage::kUninit, false, ROVA_FILE_MP4, ROVA_DIR_MOVIE, 8, ZU_ROVA_ERR_STATUS,
                  "status is not ROVA_STATUS_CREATED|ROVA_STATUS_SCANED, current status:3", true},
        FrameCase{"StatusBeforeLength", Stage::kDestroyed, false, ROVA_FILE_MP4, ROVA_DIR_MOVIE, 0,
                  ZU_ROVA_ERR_STATUS, "status is not ROVA_STATUS_CREATED|ROVA_STATUS_SCANED, current status:2", true},
        FrameCase{"ZeroLength", Stage::kCreated, false, ROVA_FILE_MP4, ROVA_DIR_MOVIE, 0, ZU_ROVA_ERR_FAILED,
                  "ROVA file path length is 0", false}),
    [](const auto &info) { return std::string(info.param.label); });

}  // namespace
}  // namespace rovatest
