// File naming: counterpart paths, event copies and the type of a path.
#include <gmock/gmock.h>

#include <cstring>
#include <string>
#include <vector>

#include "log_lines.h"
#include "rova_fixture.h"

namespace rovatest {
namespace {

using ::testing::MatchesRegex;

// Twenty characters: the part of a file name before the optional suffix and the extension.
// EveryType builds each type's own name as directory + kBase + suffix + ".MP4".
constexpr const char *kBase = "2020_01_01_120000_00";
// Preset for the directory-type out-parameter. It lies far above the types 0 to 13, so finding it
// afterwards proves that the operation wrote nothing.
constexpr uint32_t kUntouched = 0xA5A5A5A5u;

// Root <tmp>/mnt/sd; Init with the default names unless a test asks for
// others.  The derived operations need no scan and no existing file.
class Derived : public RovaTest {
protected:
    // Composes the root but does not call Init. Each test does that itself, because some need
    // other names and DerivedFrame also needs the state before any Init.
    void SetUp() override {
        RovaTest::SetUp();
        m_root = m_tmp.path() + "/mnt/sd";
    }
    // Passing nullptr selects the default names. The log is cleared after Init so that later
    // comparisons see just the lines of the operation under test. A failed ASSERT leaves this
    // helper alone: the failure is recorded, but the calling test goes on running.
    void InitWith(const char (*names)[64] = nullptr) {
        ASSERT_EQ(ZU_SUCCESS, ZU_ROVA_Init(m_root.c_str(), names));
        log().Clear();
    }
    // Default names with one slot emptied.
    static void NamesWithout(uint32_t enDir, char (*names)[64]) {
        // The copy is sized by the default table, so the caller's array must have ROVA_DIR_COUNT
        // rows.
        std::memcpy(names, rova::g_azDefaultDirNames, sizeof(rova::g_azDefaultDirNames));
        // A zero first byte makes the slot an empty string, which GetRelatedFilePath then reports
        // as an undefined type.
        names[enDir][0] = '\0';
    }
    // The tail is appended as it stands and has to bring its own leading '/'. That lets a test
    // pass runs of slashes on purpose.
    std::string R(const std::string &tail) const { return m_root + tail; }

    // Runs an operation on a '#'-filled buffer of `length` bytes (the
    // operation is told `length`; one more byte is kept to catch overruns).
    struct Out {
        int32_t ret;
        std::string text;  // the zero-terminated result, or "" when failed
        bool untouched;    // every byte still '#'
    };
    // Shared by Related and Emr, so both operations get the same overrun and untouched checks. Op
    // is any callable that takes the buffer and the told length and returns the result code.
    template <typename Op>
    static Out Run(uint32_t length, Op op) {
        // The extra byte at index `length` is never announced to the operation. It has to still
        // hold '#' afterwards.
        std::vector<char> buf(length + 1, '#');
        // The operation runs here, inside the initializer, so the loop below already sees what it
        // wrote.
        Out out{op(buf.data(), length), "", true};
        for (char c : buf) {
            out.untouched = out.untouched && c == '#';
        }
        // The text is read on success alone. After a refusal the buffer may hold nothing but '#',
        // without a zero to end the string.
        if (out.ret == ZU_SUCCESS) {
            out.text = buf.data();
        }
        // Not fatal, so the caller still gets its result and can report its own mismatches.
        EXPECT_EQ('#', buf[length]) << "wrote past the given length";
        return out;
    }
    // The default of 256 bytes leaves ample room for the table cases. DerivedLength passes its own
    // lengths to reach the limit.
    static Out Related(const std::string &src, uint32_t enDir, uint32_t length = 256) {
        return Run(length,
                   [&](char *buf, uint32_t n) { return ZU_ROVA_GetRelatedFilePath(src.c_str(), enDir, buf, n); });
    }
    static Out Emr(const std::string &src, uint32_t length = 256) {
        return Run(length, [&](char *buf, uint32_t n) { return ZU_ROVA_GetEmrFilePath(src.c_str(), buf, n); });
    }

    // Has no trailing '/'. Built in SetUp before Init, and also used to compose the expected
    // paths.
    std::string m_root;
};

// ---------------------------------------------------------------------------
// Related paths
// ---------------------------------------------------------------------------

struct RelatedCase {
    // Becomes part of the generated test name, so it must be unique within the table and made of
    // letters, digits or underscores.
    const char *label;
    const char *src;  // below the root
    // The target type, not the type of the source. A target equal to the source's own type belongs
    // in the same-directory test, since it gives an error.
    uint32_t enDir;
    // Also below the root; the test puts the root in front of both paths.
    const char *expected;
};

// Derived is already a test fixture, so the parameter is mixed in through WithParamInterface.
// TestWithParam would bring in a second testing::Test base.
class RelatedTable : public Derived, public ::testing::WithParamInterface<RelatedCase> {};

TEST_P(RelatedTable, TakesBaseAndKindFromTheSourceAndTheRestFromTheTarget) {
    const RelatedCase &c = GetParam();
    InitWith();
    Out out = Related(R(c.src), c.enDir);
    EXPECT_EQ(ZU_SUCCESS, out.ret);
    EXPECT_EQ(R(c.expected), out.text);
    // Success must be silent; a stray log line fails the case even when the path is right.
    EXPECT_EQ("", log().text);
}

// Traced for SuffixReplaced: "/Movie_s/2020_01_01_120000_00_s.MP4" gives up its directory and
// "_s", keeps the 20-character base and ".MP4", and takes "EMR_b" and "_b" from the target. The
// extension is kept even when it is unusual for the target, as in JpgToMovie. The result is joined
// with single slashes however many the source had.
INSTANTIATE_TEST_SUITE_P(
    Paths, RelatedTable,
    ::testing::Values(
        RelatedCase{"ToSVariant", "/Movie/2020_01_01_120000_00.MP4", ROVA_DIR_MOVIE_S,
                    "/Movie_s/2020_01_01_120000_00_s.MP4"},
        RelatedCase{"ToOtherFamily", "/Movie/2020_01_01_120000_00.MP4", ROVA_DIR_PARK_B_S,
                    "/Park_b_s/2020_01_01_120000_00_b_s.MP4"},
        RelatedCase{"SuffixDroppedKindKept", "/Movie_b_s/2020_01_01_120000_00_b_s.TS", ROVA_DIR_MOVIE,
                    "/Movie/2020_01_01_120000_00.TS"},
        RelatedCase{"SuffixReplaced", "/Movie_s/2020_01_01_120000_00_s.MP4", ROVA_DIR_EMR_B,
                    "/EMR_b/2020_01_01_120000_00_b.MP4"},
        RelatedCase{"MismatchedSuffixDropped", "/Movie/2020_01_01_120000_00_b.TS", ROVA_DIR_PARK,
                    "/Park/2020_01_01_120000_00.TS"},
        RelatedCase{"JpgToMovie", "/Photo/2021_12_31_235959_42.JPG", ROVA_DIR_MOVIE,
                    "/Movie/2021_12_31_235959_42.JPG"},
        RelatedCase{"SlashRunsNotCarried", "//Movie///2020_01_01_120000_00.MP4", ROVA_DIR_PHOTO_B,
                    "/Photo_b/2020_01_01_120000_00_b.MP4"}),
    [](const auto &info) { return std::string(info.param.label); });

// The directory decides the type, not the suffix: the third row is named "_s" but lies under
// Photo, so asking for Photo is still the same type. This refusal differs from the others in that
// it logs nothing.
TEST_F(Derived, RelatedToItsOwnTypeIsSameDirAndSilent) {
    InitWith();
    const std::pair<const char *, uint32_t> rows[] = {{"/Movie/2020_01_01_120000_00.MP4", ROVA_DIR_MOVIE},
                                                      {"/Movie_b_s/2020_01_01_120000_00_b_s.TS", ROVA_DIR_MOVIE_B_S},
                                                      {"/Photo/2020_01_01_120000_00_s.JPG", ROVA_DIR_PHOTO}};
    for (const auto &[src, enDir] : rows) {
        Out out = Related(R(src), enDir);
        EXPECT_EQ(ZU_ROVA_ERR_SAME_DIR, out.ret) << src;
        EXPECT_TRUE(out.untouched) << src;
    }
    EXPECT_EQ("", log().text);
}

// An emptied name makes the target unusable even though its number is in range. The source is
// valid, so the error can come from the target slot alone.
TEST_F(Derived, RelatedToAnUndefinedType) {
    char names[ROVA_DIR_COUNT][64];
    NamesWithout(ROVA_DIR_MOVIE_S, names);
    InitWith(names);
    Out out = Related(R("/Movie/2020_01_01_120000_00.MP4"), ROVA_DIR_MOVIE_S);
    EXPECT_EQ(ZU_ROVA_ERR_DIR_UNDEFINED, out.ret);
    EXPECT_TRUE(out.untouched);
    EXPECT_THAT(MaskedLines(log()), ElementsAre(At("ZU_ROVA_GetRelatedFilePath", "enDir:3 is not define")));
}

// The names in force, not the defaults, make both ends of the path.
TEST_F(Derived, RelatedUsesTheNamesInForce) {
    char names[ROVA_DIR_COUNT][64];
    std::memcpy(names, rova::g_azDefaultDirNames, sizeof(names));
    // The source directory has to be recognised by its new name, otherwise the parser would refuse
    // the path.
    std::strcpy(names[ROVA_DIR_MOVIE], "Video");
    // "Parked" carries no "_s", yet the expected file name does. The suffix thus follows from the
    // type number and not from the spelling of the directory name.
    std::strcpy(names[ROVA_DIR_PARK_S], "Parked");
    InitWith(names);
    Out out = Related(R("/Video/2020_01_01_120000_00.MP4"), ROVA_DIR_PARK_S);
    EXPECT_EQ(ZU_SUCCESS, out.ret);
    EXPECT_EQ(R("/Parked/2020_01_01_120000_00_s.MP4"), out.text);
}

// ---------------------------------------------------------------------------
// Event copies
// ---------------------------------------------------------------------------

struct EmrCase {
    const char *label;
    const char *src;
    // With nullptr the test expects ZU_ROVA_ERR_INVALID_PATH, an unchanged buffer and an empty
    // log.
    const char *expected;  // nullptr: no event counterpart
};

class EmrTable : public Derived, public ::testing::WithParamInterface<EmrCase> {};

TEST_P(EmrTable, MovieTypesMapToTheirEventType) {
    const EmrCase &c = GetParam();
    InitWith();
    Out out = Emr(R(c.src));
    if (c.expected != nullptr) {
        EXPECT_EQ(ZU_SUCCESS, out.ret);
        EXPECT_EQ(R(c.expected), out.text);
    } else {
        // These sources are well formed, so the parser accepts them and the refusal comes later,
        // without a log line. RefusedSource covers the paths that the parser itself rejects, which
        // do log.
        EXPECT_EQ(ZU_ROVA_ERR_INVALID_PATH, out.ret);
        EXPECT_TRUE(out.untouched);
    }
    EXPECT_EQ("", log().text);
}

// The four movie types map to the event type with the same suffix; park, event and photo sources
// have no counterpart. A JPG is refused even under a movie directory, so both directory and
// extension count. SourceSuffixDropped shows that the new suffix comes from the directory: "_s"
// under Movie_b becomes "_b" under EMR_b.
INSTANTIATE_TEST_SUITE_P(
    Paths, EmrTable,
    ::testing::Values(EmrCase{"Movie", "/Movie/2020_01_01_120000_00.MP4", "/EMR/2020_01_01_120000_00.MP4"},
                      EmrCase{"MovieS", "/Movie_s/2020_01_01_120000_00_s.TS", "/EMR_s/2020_01_01_120000_00_s.TS"},
                      EmrCase{"MovieB", "/Movie_b/2020_01_01_120000_00_b.MP4", "/EMR_b/2020_01_01_120000_00_b.MP4"},
                      EmrCase{"MovieBS", "/Movie_b_s/2020_01_01_120000_00_b_s.TS",
                              "/EMR_b_s/2020_01_01_120000_00_b_s.TS"},
                      EmrCase{"SourceSuffixDropped", "/Movie_b/2020_01_01_120000_00_s.TS",
                              "/EMR_b/2020_01_01_120000_00_b.TS"},
                      EmrCase{"Park", "/Park/2020_01_01_120000_00.MP4", nullptr},
                      EmrCase{"ParkBS", "/Park_b_s/2020_01_01_120000_00_b_s.TS", nullptr},
                      EmrCase{"Emr", "/EMR/2020_01_01_120000_00.MP4", nullptr},
                      EmrCase{"EmrB", "/EMR_b/2020_01_01_120000_00_b.MP4", nullptr},
                      EmrCase{"Photo", "/Photo/2020_01_01_120000_00.MP4", nullptr},
                      EmrCase{"JpgUnderMovie", "/Movie/2020_01_01_120000_00.JPG", nullptr},
                      EmrCase{"JpgUnderMovieBS", "/Movie_b_s/2020_01_01_120000_00_b_s.JPG", nullptr}),
    [](const auto &info) { return std::string(info.param.label); });

// Differs from GetRelatedFilePath, which refuses an emptied target name. Here the empty name is
// joined like any other, so the two separators meet as "//" and the call succeeds silently.
TEST_F(Derived, EmrWithAnEmptyEventNameKeepsAnEmptyComponent) {
    char names[ROVA_DIR_COUNT][64];
    NamesWithout(ROVA_DIR_EMR, names);
    InitWith(names);
    Out out = Emr(R("/Movie/2020_01_01_120000_00.MP4"));
    EXPECT_EQ(ZU_SUCCESS, out.ret);
    EXPECT_EQ(R("//2020_01_01_120000_00.MP4"), out.text);
    EXPECT_EQ("", log().text);
}

// ---------------------------------------------------------------------------
// Buffer length: a result of n characters needs n + 1 bytes
// ---------------------------------------------------------------------------

enum class Op { kRelated, kEmr };

struct LengthCase {
    const char *label;
    Op op;
    // Ends in "ret:", with the printed number following directly. The text goes into a regular
    // expression unescaped, so it must not contain characters that are special there.
    const char *failLine;  // message before the result printed
};

class DerivedLength : public Derived, public ::testing::WithParamInterface<LengthCase> {};

// Finds the smallest sufficient buffer from the expected text itself, so the check holds for any
// length of the temporary root.
TEST_P(DerivedLength, ExactSizeFitsOneShortFails) {
    const LengthCase &c = GetParam();
    InitWith();
    const std::string src = R("/Movie/2020_01_01_120000_00.MP4");
    // Hides the different signatures behind one length argument. The target type matters for
    // kRelated alone.
    auto call = [&](uint32_t length) {
        return c.op == Op::kRelated ? Related(src, ROVA_DIR_MOVIE_B_S, length) : Emr(src, length);
    };
    std::string expected =
        c.op == Op::kRelated ? R("/Movie_b_s/2020_01_01_120000_00_b_s.MP4") : R("/EMR/2020_01_01_120000_00.MP4");
    // Below a root of r characters, the related result adds 11 for "/Movie_b_s/" and 28 for the
    // name, so n is r + 39 and r + 40 bytes are needed. The event result adds 5 and 24, so it
    // needs r + 30.
    uint32_t n = static_cast<uint32_t>(expected.size());

    Out fits = call(n + 1);
    EXPECT_EQ(ZU_SUCCESS, fits.ret);
    EXPECT_EQ(expected, fits.text);
    EXPECT_EQ("", log().text);

    // n has room for all characters but not for the terminating zero. 1 has room for the zero
    // alone and is still a length the zero check lets through.
    for (uint32_t shortLength : {n, 1u}) {
        // Each round must count its own line; without this the second round would find two.
        log().Clear();
        Out shortOut = call(shortLength);
        EXPECT_EQ(ZU_ROVA_ERR_FAILED, shortOut.ret) << shortLength;
        std::vector<std::string> lines = MaskedLines(log());
        // Fatal, because lines[0] is read next.
        ASSERT_EQ(1u, lines.size()) << shortLength;
        // The bounded write's negative result, in the printing of each step.
        EXPECT_THAT(lines[0], MatchesRegex(".*" + std::string(c.failLine) +
                                           (c.op == Op::kRelated ? "[0-9a-f]+" : "-[0-9]+")));
        // MatchesRegex has to match the whole line, hence the leading ".*", and it fixes the form
        // of the number: hexadecimal digits for the related path, a signed decimal for the event
        // copy. This second check pins what ".*" leaves open, the logging function at the start.
        EXPECT_THAT(lines[0], ::testing::StartsWith(At(c.op == Op::kRelated ? "ZU_ROVA_GetRelatedFilePath"
                                                                             : "ZU_ROVA_GetEmrFilePath",
                                                        c.failLine)));
    }
}

INSTANTIATE_TEST_SUITE_P(Ops, DerivedLength,
                         ::testing::Values(LengthCase{"Related", Op::kRelated,
                                                      "GetRelatedFilePath snprintf_s pazFilePath fail, ret:"},
                                           LengthCase{"Emr", Op::kEmr,
                                                      "GetEmrFilePath snprintf_s pazFilePath fail, ret:"}),
                         [](const auto &info) { return std::string(info.param.label); });

// ---------------------------------------------------------------------------
// Type of a path
// ---------------------------------------------------------------------------

struct TypeCase {
    uint32_t enDir;
    const char *dir;
    const char *suffix;
};

// One parameter per directory type, used in both directions: parsing a path of that type and
// producing one.
class EveryType : public Derived, public ::testing::WithParamInterface<TypeCase> {};

// For each type: its own files parse as that type, and a counterpart made
// for it lands in its directory with its suffix.
TEST_P(EveryType, DirTypeAndCounterpart) {
    const TypeCase &c = GetParam();
    InitWith();
    // Serves as input for the parse and as expected output for the counterpart. For
    // ROVA_DIR_PARK_B_S it ends in "/Park_b_s/2020_01_01_120000_00_b_s.MP4".
    std::string own = R(std::string("/") + c.dir + "/" + kBase + c.suffix + ".MP4");
    uint32_t enDir = kUntouched;
    EXPECT_EQ(ZU_SUCCESS, ZU_ROVA_GetFileDirType(own.c_str(), &enDir));
    EXPECT_EQ(c.enDir, enDir);

    // The source must have another type than the target, or the call would return
    // ZU_ROVA_ERR_SAME_DIR. Movie is the usual source, so the Movie case starts from Park. Both
    // carry the same base as kBase, which makes the result equal to `own`.
    std::string other = c.enDir == ROVA_DIR_MOVIE ? R("/Park/2020_01_01_120000_00.MP4")
                                                   : R("/Movie/2020_01_01_120000_00.MP4");
    Out out = Related(other, c.enDir);
    EXPECT_EQ(ZU_SUCCESS, out.ret);
    EXPECT_EQ(own, out.text);
    EXPECT_EQ("", log().text);
}

// Lists all 14 types, so a new type needs a row here. Photo has just the plain and the "_b" form.
INSTANTIATE_TEST_SUITE_P(
    Catalogue, EveryType,
    ::testing::Values(TypeCase{ROVA_DIR_EMR, "EMR", ""}, TypeCase{ROVA_DIR_EMR_S, "EMR_s", "_s"},
                      TypeCase{ROVA_DIR_MOVIE, "Movie", ""}, TypeCase{ROVA_DIR_MOVIE_S, "Movie_s", "_s"},
                      TypeCase{ROVA_DIR_PARK, "Park", ""}, TypeCase{ROVA_DIR_PARK_S, "Park_s", "_s"},
                      TypeCase{ROVA_DIR_EMR_B, "EMR_b", "_b"}, TypeCase{ROVA_DIR_EMR_B_S, "EMR_b_s", "_b_s"},
                      TypeCase{ROVA_DIR_MOVIE_B, "Movie_b", "_b"}, TypeCase{ROVA_DIR_MOVIE_B_S, "Movie_b_s", "_b_s"},
                      TypeCase{ROVA_DIR_PARK_B, "Park_b", "_b"}, TypeCase{ROVA_DIR_PARK_B_S, "Park_b_s", "_b_s"},
                      TypeCase{ROVA_DIR_PHOTO, "Photo", ""}, TypeCase{ROVA_DIR_PHOTO_B, "Photo_b", "_b"}),
    [](const auto &info) { return std::string(info.param.dir); });

// ---------------------------------------------------------------------------
// A source the parser refuses: each operation adds its own line, printing
// the code in its own base, and returns the parser's code.
// ---------------------------------------------------------------------------

enum class AnyOp { kRelated, kEmr, kDirType };

struct RefusedCase {
    const char *label;
    AnyOp op;
    const char *src;       // below the root
    bool parserLine;       // the parser logs "not find next '/'" first
    // kHex or kDec, according to the base in which the operation prints the parser's code.
    const char *ownLine;
};

class RefusedSource : public Derived, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedSource, ReturnsTheParserCodeAndLogsItsOwnLine) {
    const RefusedCase &c = GetParam();
    InitWith();
    std::string src = R(c.src);
    // Both start values would fail the checks below, so a branch that forgot to set them cannot
    // pass.
    int32_t ret = 0;
    bool untouched = false;
    if (c.op == AnyOp::kDirType) {
        uint32_t enDir = kUntouched;
        ret = ZU_ROVA_GetFileDirType(src.c_str(), &enDir);
        untouched = enDir == kUntouched;
    } else {
        // Park differs from the Movie directory in the sources, so the same-directory answer
        // cannot hide the parser's code.
        Out out = c.op == AnyOp::kRelated ? Related(src, ROVA_DIR_PARK) : Emr(src);
        ret = out.ret;
        untouched = out.untouched;
    }
    EXPECT_EQ(ZU_ROVA_ERR_INVALID_PATH, ret);
    EXPECT_TRUE(untouched);
    const char *step = c.op == AnyOp::kRelated ? "ZU_ROVA_GetRelatedFilePath"
                       : c.op == AnyOp::kEmr   ? "ZU_ROVA_GetEmrFilePath"
                                               : "ZU_ROVA_GetFileDirType";
    // The order is part of the check: the parser logs first, then the operation that called it.
    std::vector<std::string> expected;
    if (c.parserLine) {
        // The index is that of the first character after the slash behind the root. For "/Movie"
        // this is the 'M', from where no further '/' is found.
        expected.push_back(At("ROVA_CheckFilePath", "pazSrcFilePath:" + src + " index:" +
                                                        std::to_string(m_root.size() + 1) + ", not find next '/'"));
    }
    expected.push_back(At(step, c.ownLine));
    EXPECT_EQ(expected, MaskedLines(log()));
}

// The same code as in kDec: 0x2a04 is 2 * 4096 + 10 * 256 + 4 = 10756.
constexpr const char *kHex = "ROVA_CheckFilePath error ret:2a04";
constexpr const char *kDec = "ROVA_CheckFilePath error ret:10756";

// "/Movie" has no slash after the directory name, which the parser logs. "/Movie/" and the names
// with a wrong extension get past that step and fail on the file name, for which the parser logs
// nothing itself.
INSTANTIATE_TEST_SUITE_P(
    Sources, RefusedSource,
    ::testing::Values(RefusedCase{"RelatedIllFormed", AnyOp::kRelated, "/Movie/2020_01_01_120000_00.mp4", false, kHex},
                      RefusedCase{"RelatedNoName", AnyOp::kRelated, "/Movie", true, kHex},
                      RefusedCase{"EmrIllFormed", AnyOp::kEmr, "/Movie/2020_01_01_120000_00.mp4", false, kDec},
                      RefusedCase{"EmrNoName", AnyOp::kEmr, "/Movie", true, kDec},
                      RefusedCase{"DirTypeDirectoryOnly", AnyOp::kDirType, "/Movie/", false, kDec},
                      RefusedCase{"DirTypeIllFormed", AnyOp::kDirType, "/Movie/2020_01_01_120000_00.MP4X", false,
                                  kDec},
                      RefusedCase{"DirTypeNoName", AnyOp::kDirType, "/Movie", true, kDec}),
    [](const auto &info) { return std::string(info.param.label); });

// ---------------------------------------------------------------------------
// The checks before the lock
// ---------------------------------------------------------------------------

enum class Stage { kUninit, kCreated, kScanned, kDestroyed };

struct FrameCase {
    const char *label;
    AnyOp op;
    Stage stage;
    bool nullSrc;
    bool nullOut;
    // Ignored by the other two operations, whose rows hold 0.
    uint32_t enDir;   // target of GetRelatedFilePath
    // At most 64, the size of the buffer in the test. GetFileDirType takes no length.
    uint32_t length;  // buffer length told
    int32_t ret;
    const char *line;  // "" for none (success); a status line carries the guard's location
};

class DerivedFrame : public Derived, public ::testing::WithParamInterface<FrameCase> {};

// A row can break several rules at once; the expected code and line then show which check comes
// first.
TEST_P(DerivedFrame, FirstFailingCheckDecides) {
    const FrameCase &c = GetParam();
    // The later stages build on each other: all but kUninit need Init, and a scan or DeInit comes
    // on top of it.
    if (c.stage != Stage::kUninit) {
        InitWith();
    }
    if (c.stage == Stage::kScanned) {
        ScanTypes({ROVA_DIR_MOVIE});
    }
    if (c.stage == Stage::kDestroyed) {
        ASSERT_EQ(ZU_SUCCESS, ZU_ROVA_DeInit());
    }
    // Drops whatever the scan or DeInit logged, so that just the call below is compared.
    log().Clear();
    std::string srcText = R("/Movie/2020_01_01_120000_00.MP4");
    const char *src = c.nullSrc ? nullptr : srcText.c_str();
    // A success row needs the whole result to fit: the root, 30 characters for "/Park/" and the
    // name, and the zero. The root may therefore be at most 33 characters long.
    std::vector<char> buf(64, '#');
    uint32_t enDir = kUntouched;
    int32_t ret = 0;
    switch (c.op) {
        case AnyOp::kRelated:
            ret = ZU_ROVA_GetRelatedFilePath(src, c.enDir, c.nullOut ? nullptr : buf.data(), c.length);
            break;
        case AnyOp::kEmr:
            ret = ZU_ROVA_GetEmrFilePath(src, c.nullOut ? nullptr : buf.data(), c.length);
            break;
        case AnyOp::kDirType:
            ret = ZU_ROVA_GetFileDirType(src, c.nullOut ? nullptr : &enDir);
            break;
    }
    EXPECT_EQ(c.ret, ret);
    std::string line(c.line);
    // An empty line marks a row that must succeed, and the result then depends on the operation.
    if (line.empty()) {
        EXPECT_EQ("", log().text);
        if (c.op == AnyOp::kDirType) {
            EXPECT_EQ(uint32_t{ROVA_DIR_MOVIE}, enDir);
        } else {
            // Fixed to Park because the succeeding related row uses kPark as its target.
            std::string made = c.op == AnyOp::kRelated ? R("/Park/2020_01_01_120000_00.MP4")
                                                       : R("/EMR/2020_01_01_120000_00.MP4");
            EXPECT_EQ(made, std::string(buf.data()));
        }
        return;
    }
    // Status messages are logged by the shared guard and carry its location; the null, range and
    // length messages carry none. The prefix "status" tells the two forms apart.
    bool status = line.rfind("status", 0) == 0;
    EXPECT_THAT(MaskedLines(log()), ElementsAre(status ? At("CheckRovaStatusCreate", line) : Plain(line)));
    // Both outputs are compared whatever the operation; the one it does not take stays unchanged
    // anyway.
    EXPECT_EQ(std::vector<char>(64, '#'), buf);
    EXPECT_EQ(kUntouched, enDir);
}

constexpr const char *kNull = "ROVA NULL pointer";
// 14 is the first value past the last type, 13.
constexpr const char *kRange = "ROVA enDir:14 out of Range";
constexpr const char *kZero = "ROVA file path length is 0";
// The printed number tells the two refused states apart: 3 before any Init and 2 after DeInit.
constexpr const char *kUninit = "status is not ROVA_STATUS_CREATED|ROVA_STATUS_SCANED, current status:3";
constexpr const char *kDestroyed = "status is not ROVA_STATUS_CREATED|ROVA_STATUS_SCANED, current status:2";
constexpr uint32_t kPark = ROVA_DIR_PARK;
constexpr int32_t kOk = ZU_SUCCESS;
constexpr int32_t kFailed = ZU_ROVA_ERR_FAILED;
constexpr int32_t kNullPtr = ZU_ROVA_ERR_NULL_PTR;
constexpr int32_t kStatus = ZU_ROVA_ERR_STATUS;

// The order is shown by overlapping errors. RelatedNullBufferAnyType has a null buffer and type
// 14, and null wins. RelatedRangeBeforeStatus has type 14, no Init and length 0, and the range
// wins. The StatusBeforeLength rows pass length 0 after DeInit and still get the status error. The
// WorksScanned rows show that a finished scan is as good a state as a fresh Init.
INSTANTIATE_TEST_SUITE_P(
    Checks, DerivedFrame,
    ::testing::Values(
        // GetRelatedFilePath: null, type range, status, length.
        FrameCase{"RelatedNullBufferAnyType", AnyOp::kRelated, Stage::kCreated, false, true, 14, 64, kNullPtr, kNull},
        FrameCase{"RelatedNullSource", AnyOp::kRelated, Stage::kUninit, true, false, kPark, 0, kNullPtr, kNull},
        FrameCase{"RelatedRangeBeforeStatus", AnyOp::kRelated, Stage::kUninit, false, false, 14, 0, kFailed, kRange},
        FrameCase{"RelatedStatusUninit", AnyOp::kRelated, Stage::kUninit, false, false, kPark, 64, kStatus, kUninit},
        FrameCase{"RelatedStatusBeforeLength", AnyOp::kRelated, Stage::kDestroyed, false, false, kPark, 0, kStatus,
                  kDestroyed},
        FrameCase{"RelatedZeroLength", AnyOp::kRelated, Stage::kCreated, false, false, kPark, 0, kFailed, kZero},
        FrameCase{"RelatedWorksScanned", AnyOp::kRelated, Stage::kScanned, false, false, kPark, 64, kOk, ""},
        // GetEmrFilePath: null, status, length.
        FrameCase{"EmrNullBuffer", AnyOp::kEmr, Stage::kUninit, false, true, 0, 0, kNullPtr, kNull},
        FrameCase{"EmrNullSource", AnyOp::kEmr, Stage::kCreated, true, false, 0, 64, kNullPtr, kNull},
        FrameCase{"EmrStatusUninit", AnyOp::kEmr, Stage::kUninit, false, false, 0, 64, kStatus, kUninit},
        FrameCase{"EmrStatusBeforeLength", AnyOp::kEmr, Stage::kDestroyed, false, false, 0, 0, kStatus, kDestroyed},
        FrameCase{"EmrZeroLength", AnyOp::kEmr, Stage::kCreated, false, false, 0, 0, kFailed, kZero},
        FrameCase{"EmrWorksScanned", AnyOp::kEmr, Stage::kScanned, false, false, 0, 64, kOk, ""},
        // GetFileDirType: null, status.
        FrameCase{"DirTypeNullOut", AnyOp::kDirType, Stage::kUninit, false, true, 0, 0, kNullPtr, kNull},
        FrameCase{"DirTypeNullSource", AnyOp::kDirType, Stage::kCreated, true, false, 0, 0, kNullPtr, kNull},
        FrameCase{"DirTypeStatusUninit", AnyOp::kDirType, Stage::kUninit, false, false, 0, 0, kStatus, kUninit},
        FrameCase{"DirTypeStatusDestroyed", AnyOp::kDirType, Stage::kDestroyed, false, false, 0, 0, kStatus,
                  kDestroyed},
        FrameCase{"DirTypeWorksScanned", AnyOp::kDirType, Stage::kScanned, false, false, 0, 0, kOk, ""}),
    [](const auto &info) { return std::string(info.param.label); });

}  // namespace
}  // namespace rovatest
