// Properties that depend on the target's data model: 64-bit time on a
// 32-bit ABI (names after 2038), large-file directory listing, and the sizes
// of the records the module keeps.
#include <gmock/gmock.h>

#include <dirent.h>
#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <ostream>
#include <string>

#include "rova_fixture.h"

namespace rovatest {
namespace {

class TargetTest : public RovaTest {};

TEST_F(TargetTest, TimeAndFileOffsetsAre64Bit) {
    EXPECT_EQ(8u, sizeof(time_t));
    EXPECT_EQ(8u, sizeof(((struct timeval *)nullptr)->tv_sec));
    // Without 64-bit inode numbers and offsets, scandir on a file system with
    // large inode numbers fails with EOVERFLOW on a 32-bit ABI.
    EXPECT_EQ(8u, sizeof(ino_t));
    EXPECT_EQ(8u, sizeof(off_t));
}

TEST_F(TargetTest, RecordSizesOfTheDataModel) {
    if (sizeof(void *) == 4) {
        // ILP32 (the ARM target): nine ints, a long and a pointer.
        EXPECT_EQ(44u, sizeof(struct tm));
        EXPECT_EQ(8u, sizeof(rova::RovaDirentEntry));
    } else if (sizeof(void *) == 8 && sizeof(long) == 8) {
        // LP64 (the usual host): the long and the pointer are 8 bytes and
        // the entry is padded to the pointer's alignment.
        EXPECT_EQ(56u, sizeof(struct tm));
        EXPECT_EQ(16u, sizeof(rova::RovaDirentEntry));
    } else {
        GTEST_SKIP() << "no expected sizes for a " << sizeof(void *) << "-byte pointer with a "
                     << sizeof(long) << "-byte long";
    }
}

struct ClockCase {
    const char *label;
    int64_t sec;   // UTC seconds since the epoch
    int64_t usec;
    const char *baseName;
};

void PrintTo(const ClockCase &c, std::ostream *os) { *os << c.sec << "s+" << c.usec << "us -> " << c.baseName; }

class TargetClockTest : public RovaTest, public ::testing::WithParamInterface<ClockCase> {};

// Seconds written as literals, so the expected names do not depend on the
// platform's own time conversion.
INSTANTIATE_TEST_SUITE_P(
    Past2038, TargetClockTest,
    ::testing::Values(
        ClockCase{"LastSecondOf32Bit", 2147483647, 0, "2038_01_19_031407_00"},
        ClockCase{"FirstSecondPast32Bit", 2147483648, 0, "2038_01_19_031408_00"},
        ClockCase{"RoundsAcross32BitLimit", 2147483647, 500001, "2038_01_19_031408_00"},
        ClockCase{"LeapDay2040", 2214129600, 0, "2040_02_29_120000_00"},
        ClockCase{"PastUnsigned32Bit", 4294967296, 0, "2106_02_07_062816_00"}),
    [](const ::testing::TestParamInfo<ClockCase> &info) { return std::string(info.param.label); });

TEST_P(TargetClockTest, NameComesFromTheFullClock) {
    FakeClock::Install();
    FakeClock::Set(GetParam().sec, GetParam().usec);
    InitDefault();
    char path[256];
    ASSERT_EQ(ZU_SUCCESS, ZU_ROVA_CreateFilePath(ROVA_FILE_MP4, ROVA_DIR_MOVIE, path, sizeof(path)));
    EXPECT_EQ(Root() + "/Movie/" + GetParam().baseName + ".MP4", path);
    EXPECT_EQ(ZU_SUCCESS, ZU_ROVA_DeInit());
}

TEST_F(TargetTest, TimeDetailLineCarriesTheMicrosecondsAs64Bit) {
    // The detail line passes the microseconds through varargs as a 64-bit
    // number; on a 32-bit ABI a narrower argument shifts every later one.
    FakeClock::Install();
    FakeClock::SetUtc(2040, 2, 29, 11, 59, 59, 987654);
    InitDefault();
    ASSERT_EQ(ZU_SUCCESS, ZU_ROVA_LOG_SetEnabledLevel(1));
    char path[256];
    ASSERT_EQ(ZU_SUCCESS, ZU_ROVA_CreateFilePath(ROVA_FILE_TS, ROVA_DIR_PARK_B, path, sizeof(path)));
    EXPECT_EQ(Root() + "/Park_b/2040_02_29_120000_00_b.TS", path);
    EXPECT_THAT(log().Lines(), ::testing::Contains(::testing::MatchesRegex(
                                   R"(.*\[ZU_ROVA_GetTime\]\[[0-9]+\]:\[ROVA\] 2040_0229_120000  987654)")));
    EXPECT_EQ(ZU_SUCCESS, ZU_ROVA_DeInit());
}

TEST_F(TargetTest, ScanListsPost2038NamesOnThisFileSystem) {
    InitDefault();
    TouchFile(Root() + "/Movie/2040_02_29_120000_00.MP4");
    TouchFile(Root() + "/Movie/2038_01_19_031408_01.MP4");
    TouchFile(Root() + "/Movie/2038_01_19_031407_00.MP4");
    ASSERT_EQ(3u, ScanTypes({ROVA_DIR_MOVIE}));
    char name[256];
    uint32_t enDir = ROVA_DIR_COUNT;
    ASSERT_EQ(ZU_SUCCESS, ZU_ROVA_GetFileByIndex(0, name, sizeof(name), &enDir));
    EXPECT_EQ(Root() + "/Movie/2040_02_29_120000_00.MP4", name);
    EXPECT_EQ(static_cast<uint32_t>(ROVA_DIR_MOVIE), enDir);
    ASSERT_EQ(ZU_SUCCESS, ZU_ROVA_GetFileByIndex(2, name, sizeof(name), &enDir));
    EXPECT_EQ(Root() + "/Movie/2038_01_19_031407_00.MP4", name);
    EXPECT_EQ(ZU_SUCCESS, ZU_ROVA_DeInit());
}

}  // namespace
}  // namespace rovatest
