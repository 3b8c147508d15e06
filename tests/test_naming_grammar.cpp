// File naming: the file-name grammar and the path parser.
#include <gmock/gmock.h>

#include <string>
#include <vector>

#include "guarded_text.h"
#include "log_lines.h"
#include "rova_fixture.h"

namespace rovatest {
namespace {

// ---------------------------------------------------------------------------
// Grammar of a bare file name
// ---------------------------------------------------------------------------

struct NameCase {
    const char *label;
    const char *name;
    // 1 for a well-formed name and 0 for any other.
    int expected;
};

// Needs no Init or directory: the check works on characters alone, so the plain gtest base is
// enough.
class FileNameGrammar : public ::testing::TestWithParam<NameCase> {};

// Each name is also placed right before an unreadable page with no zero after
// it, so a read beyond the given length faults instead of passing unnoticed.
TEST_P(FileNameGrammar, AnswersOnlyFromTheGivenCharacters) {
    const NameCase &c = GetParam();
    std::string name(c.name);
    // The length is passed separately below, since the guarded copy has no zero by which the end
    // could be found.
    GuardedText guarded(name);
    EXPECT_EQ(c.expected, rova::CheckFileNameFormat(guarded.data(), static_cast<uint32_t>(name.size()))) << name;
}

// Accepted names have digits at 0 to 19 except for '_' at 4, 7, 10 and 17, and the first digit is
// not 0. Then follows nothing, "_s", "_b" or "_b_s", a '.', and MP4, JPG or TS in capitals up to
// the very end. The digits are not checked as a date or time: "2020_13_45_256199_99.MP4" passes.
// In "2020_01_01_12000_000.MP4" the total length is right but the separator sits at 16, so it
// fails.
INSTANTIATE_TEST_SUITE_P(
    Names, FileNameGrammar,
    ::testing::Values(
        NameCase{"ShortestTs", "2020_01_01_120000_00.TS", 1},
        NameCase{"OneShortOfShortest", "2020_01_01_120000_00.T", 0},
        NameCase{"StampAndDotOnly", "2020_01_01_120000_00.", 0},
        NameCase{"Empty", "", 0},
        NameCase{"PlainMp4", "2020_01_01_120000_00.MP4", 1},
        NameCase{"SuffixSJpg", "2020_01_01_120000_00_s.JPG", 1},
        NameCase{"SuffixBTs", "2020_01_01_120000_00_b.TS", 1},
        NameCase{"SuffixBSMp4", "2020_01_01_120000_00_b_s.MP4", 1},
        NameCase{"FirstDigitZero", "0999_01_01_120000_00.MP4", 0},
        NameCase{"FirstDigitOne", "1999_01_01_120000_00.MP4", 1},
        NameCase{"FirstCharLetter", "A999_01_01_120000_00.MP4", 0},
        NameCase{"NoRangeChecks", "2020_13_45_256199_99.MP4", 1},
        NameCase{"AllNines", "9999_99_99_999999_99.MP4", 1},
        NameCase{"LowerCaseExtension", "2020_01_01_120000_00.mp4", 0},
        NameCase{"MixedCaseExtension", "2020_01_01_120000_00.Mp4", 0},
        NameCase{"ExtensionWithExtraChar", "2020_01_01_120000_00.MP4X", 0},
        NameCase{"LongerExtension", "2020_01_01_120000_00.MPEG", 0},
        NameCase{"TrailingBlank", "2020_01_01_120000_00.MP4 ", 0},
        NameCase{"ExtensionTwice", "2020_01_01_120000_00.MP4.MP4", 0},
        NameCase{"TruncatedExtension", "2020_01_01_120000_00_s.MP", 0},
        NameCase{"EmptyExtensionAfterSuffix", "2020_01_01_120000_00_b_s.", 0},
        NameCase{"SuffixSB", "2020_01_01_120000_00_s_b.MP4", 0},
        NameCase{"SuffixBSS", "2020_01_01_120000_00_b_s_s.MP4", 0},
        NameCase{"UpperCaseSuffix", "2020_01_01_120000_00_S.MP4", 0},
        NameCase{"UnknownSuffix", "2020_01_01_120000_00_x.MP4", 0},
        NameCase{"SuffixBThenX", "2020_01_01_120000_00_b_x.MP4", 0},
        NameCase{"DoubleUnderscore", "2020_01_01_120000_00__s.MP4", 0},
        NameCase{"DashAsDateSeparator", "2020-01-01_120000_00.MP4", 0},
        NameCase{"SeparatorShifted", "2020_01_01_12000_000.MP4", 0},
        NameCase{"SeparatorAt4Missing", "20200_01_01_12000_00.MP4", 0},
        NameCase{"SeparatorAt7Wrong", "2020_01x01_120000_00.MP4", 0},
        NameCase{"SeparatorAt10Wrong", "2020_01_01-120000_00.MP4", 0},
        NameCase{"SeparatorAt17Wrong", "2020_01_01_120000-00.MP4", 0},
        NameCase{"SeparatorAt20Wrong", "2020_01_01_120000_00-MP4", 0},
        NameCase{"LetterInTime", "2020_01_01_12a000_00.MP4", 0},
        NameCase{"LetterInSequence", "2020_01_01_120000_0a.MP4", 0},
        NameCase{"LetterInYear", "2O20_01_01_120000_00.MP4", 0}),
    [](const auto &info) { return std::string(info.param.label); });

// The four suffix forms with each extension, at the lengths 23 to 28.
struct FormCase {
    // Includes its leading '_'; empty for the plain form.
    const char *suffix;
    // Without the dot, which the test adds.
    const char *ext;
    // Written out by hand as a check on the table: 20 for the stamp, plus the suffix, the dot and
    // the extension. For "_b_s" and "MP4" that is 20 + 4 + 1 + 3 = 28.
    size_t length;
};

class FileNameLengths : public ::testing::TestWithParam<FormCase> {};

TEST_P(FileNameLengths, EverySuffixWithEveryExtensionIsWellFormed) {
    const FormCase &c = GetParam();
    std::string name = std::string("2024_03_05_140710_07") + c.suffix + "." + c.ext;
    // Stops on a wrong table entry before the grammar is asked, so a typing error is not taken for
    // a grammar error.
    ASSERT_EQ(c.length, name.size());
    GuardedText guarded(name);
    EXPECT_EQ(1, rova::CheckFileNameFormat(guarded.data(), static_cast<uint32_t>(name.size()))) << name;
}

// All 12 combinations of four suffixes and three extensions. A new extension needs four more rows.
INSTANTIATE_TEST_SUITE_P(Forms, FileNameLengths,
                         ::testing::Values(FormCase{"", "MP4", 24}, FormCase{"", "JPG", 24}, FormCase{"", "TS", 23},
                                           FormCase{"_s", "MP4", 26}, FormCase{"_s", "JPG", 26},
                                           FormCase{"_s", "TS", 25}, FormCase{"_b", "MP4", 26},
                                           FormCase{"_b", "JPG", 26}, FormCase{"_b", "TS", 25},
                                           FormCase{"_b_s", "MP4", 28}, FormCase{"_b_s", "JPG", 28},
                                           FormCase{"_b_s", "TS", 27}));

// The length argument, not a terminating zero, bounds the name: what follows
// the given length in memory must not change the answer.
struct BoundCase {
    const char *label;
    // The full text in memory, which may go on after the part that counts.
    const char *bytes;
    uint32_t length;
    int expected;
};

class FileNameBound : public ::testing::TestWithParam<BoundCase> {};

TEST_P(FileNameBound, BytesAfterTheLengthAreIgnored) {
    const BoundCase &c = GetParam();
    std::string bytes(c.bytes);
    // A row must not announce more bytes than it has, or the check would be led past the end of
    // the string.
    ASSERT_LE(c.length, bytes.size());
    EXPECT_EQ(c.expected, rova::CheckFileNameFormat(bytes.data(), c.length));
}

// The same bytes can be good or bad depending on the length: "2020_01_01_120000_00.MP4X" passes
// with 24, but the name table refuses it at its full 25. SuffixCutBeforeDot stops after "_b_s", so
// 24 characters, a valid length for a plain MP4 name, are refused for want of a dot and an
// extension.
INSTANTIATE_TEST_SUITE_P(
    Bounds, FileNameBound,
    ::testing::Values(BoundCase{"ExtraCharAfterMp4", "2020_01_01_120000_00.MP4X", 24, 1},
                      BoundCase{"SpaceAfterTs", "2020_01_01_120000_00.TS ", 23, 1},
                      BoundCase{"Mp4CutToMp", "2020_01_01_120000_00.MP4", 23, 0},
                      BoundCase{"TsCutToT", "2020_01_01_120000_00.TS", 22, 0},
                      BoundCase{"SuffixCutBeforeDot", "2020_01_01_120000_00_b_s.MP4", 24, 0}),
    [](const auto &info) { return std::string(info.param.label); });

struct ExtCase {
    const char *label;
    // May be longer than `length`, which is how the prefix rows are made. It must not be shorter,
    // because the test copies `length` bytes from it.
    const char *bytes;
    uint32_t length;
    int expected;
};

class FileExtension : public ::testing::TestWithParam<ExtCase> {};

// Only the first `length` bytes are placed before the unreadable page.
TEST_P(FileExtension, IsExactlyOneOfTheThree) {
    const ExtCase &c = GetParam();
    // Cutting the copy to `length` puts the page directly behind the last allowed byte. For "MP4"
    // with length 2, looking for the '4' would fault.
    GuardedText guarded(std::string(c.bytes, c.length));
    EXPECT_EQ(c.expected, rova::CheckFileExtension(guarded.data(), c.length));
}

// The text starts after the dot. Length and characters must both fit: "MP" and "T" are mere
// prefixes, and "TSX" begins with a valid extension but goes on.
INSTANTIATE_TEST_SUITE_P(Extensions, FileExtension,
                         ::testing::Values(ExtCase{"Mp4", "MP4", 3, 1}, ExtCase{"Jpg", "JPG", 3, 1},
                                           ExtCase{"Ts", "TS", 2, 1}, ExtCase{"Empty", "", 0, 0},
                                           ExtCase{"PrefixOfMp4", "MP4", 2, 0}, ExtCase{"PrefixOfTs", "TS", 1, 0},
                                           ExtCase{"TsWithMore", "TSX", 3, 0}, ExtCase{"LowerJpg", "jpg", 3, 0},
                                           ExtCase{"Mp3", "MP3", 3, 0}),
                         [](const auto &info) { return std::string(info.param.label); });

// ---------------------------------------------------------------------------
// Path parser
// ---------------------------------------------------------------------------

constexpr uint32_t kNone = 0xFFFFFFFFu;  // a value no parse produces

// Root <tmp>/mnt/sd, made by Init with the default names.
class PathParser : public RovaTest {
protected:
    // The parent is kept as well, so that cases can name neighbours of the root such as "{P}/sd2".
    void SetUp() override {
        RovaTest::SetUp();
        m_parent = m_tmp.path() + "/mnt";
        m_root = m_parent + "/sd";
    }
    // The root is an argument because one test stores it with a trailing '/'. Clearing the log
    // keeps lines from Init out of the exact comparisons.
    void InitWith(const std::string &root, const char (*names)[64] = nullptr) {
        ASSERT_EQ(ZU_SUCCESS, ZU_ROVA_Init(root.c_str(), names));
        log().Clear();
    }
    // {R} is the root, {P} its parent directory.
    std::string Expand(std::string text) const {
        // Paths in the table are fixed text while the temporary directory is known at run time
        // only. "{P}/sd2/Movie" becomes "<tmp>/mnt/sd2/Movie".
        const std::pair<std::string, std::string> keys[] = {{"{R}", m_root}, {"{P}", m_parent}};
        for (const auto &[key, value] : keys) {
            // The search resumes after the inserted value, so a value that happened to contain its
            // own key could not cause an endless loop.
            for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size())) {
                text.replace(at, key.size(), value);
            }
        }
        return text;
    }
    // The directory type that ZU_ROVA_GetFileDirType reports, kNone when it
    // fails (the out-parameter must then be left as it was).
    uint32_t DirTypeOf(const std::string &path, int32_t *ret) {
        // Unlike the bare names above, a path is passed without a length and therefore keeps its
        // terminating zero.
        GuardedText guarded = GuardedText::CString(path);
        // Returned unchanged on failure, so callers can compare with kNone to see that nothing was
        // written.
        uint32_t enDir = kNone;
        *ret = ZU_ROVA_GetFileDirType(guarded.data(), &enDir);
        return enDir;
    }

    std::string m_parent;
    std::string m_root;
};

// Which line the parser itself logs. kNone covers success and also the failures for which only the
// caller logs.
enum class ParseMsg { kNone, kTooLong, kRoot, kNoNextSlash, kNotSupport };

struct PathCase {
    const char *label;
    const char *path;  // with {R} and {P}
    int32_t ret;
    // This and the next two fields are compared on success alone; failing rows hold fillers.
    uint32_t enDir;
    uint32_t fileType;
    // The name without suffix and extension: "2020_01_01_120000_00_b_s.TS" gives
    // "2020_01_01_120000_00".
    const char *baseName;
    ParseMsg msg;
    size_t indexAfterRoot;  // index printed = root length + this
};

// Both tests below run over the same rows, once through the public operation and once on the
// parser directly.
class PathTable : public PathParser, public ::testing::WithParamInterface<PathCase> {
protected:
    std::string ParserLine(const PathCase &c, const std::string &path) const {
        // Used by the two messages that print an index. The root length is added here because it
        // changes with the temporary directory.
        std::string index = std::to_string(m_root.size() + c.indexAfterRoot);
        switch (c.msg) {
            case ParseMsg::kTooLong:
                return At("ROVA_CheckFilePath", "pazSrcFilePath:" + path + " too long");
            case ParseMsg::kRoot:
                return At("ROVA_CheckFilePath", "g_azRootDir:" + m_root + " pazSrcFilePath:" + path);
            case ParseMsg::kNoNextSlash:
                return At("ROVA_CheckFilePath", "pazSrcFilePath:" + path + " index:" + index + ", not find next '/'");
            case ParseMsg::kNotSupport:
                return At("ROVA_CheckFilePath", "pazSrcFilePath:" + path + " index:" + index + ", not support");
            case ParseMsg::kNone:
                break;
        }
        // Reached for kNone. The test skips the line in that case and does not expect an empty
        // one.
        return "";
    }
};

// Through the public operation: the result, the type, and exactly the
// parser's line (if any) followed by the caller's own line.  The path ends
// right before an unreadable page, so a read past its zero faults.
TEST_P(PathTable, GetFileDirTypeReportsTheParse) {
    const PathCase &c = GetParam();
    InitWith(m_root);
    std::string path = Expand(c.path);
    int32_t ret = 0;
    uint32_t enDir = DirTypeOf(path, &ret);
    EXPECT_EQ(c.ret, ret);
    if (c.ret == ZU_SUCCESS) {
        EXPECT_EQ(c.enDir, enDir);
        EXPECT_EQ("", log().text);
        return;
    }
    // A refused path must leave the caller's type as it was.
    EXPECT_EQ(kNone, enDir);
    std::vector<std::string> expected;
    if (c.msg != ParseMsg::kNone) {
        expected.push_back(ParserLine(c, path));
    }
    // 10756 is ZU_ROVA_ERR_INVALID_PATH in decimal, the code of every failing row in the table.
    expected.push_back(At("ZU_ROVA_GetFileDirType", "ROVA_CheckFilePath error ret:10756"));
    EXPECT_EQ(expected, MaskedLines(log()));
}

// Directly: the whole record on success.
TEST_P(PathTable, ParserFillsTheRecord) {
    const PathCase &c = GetParam();
    InitWith(m_root);
    std::string path = Expand(c.path);
    GuardedText guarded = GuardedText::CString(path);
    rova::RovaPathInfo info;
    EXPECT_EQ(c.ret, rova::ROVA_CheckFilePath(guarded.data(), &info));
    // The record is examined after success alone; nothing is asserted about its content when the
    // parse fails.
    if (c.ret != ZU_SUCCESS) {
        return;
    }
    EXPECT_EQ(c.enDir, info.enDir);
    EXPECT_EQ(c.fileType, info.fileType);
    EXPECT_STREQ(c.baseName, info.azBaseName);
    // The path is stored as given: runs of slashes stay in it, and its length counts them but not
    // the zero.
    EXPECT_STREQ(path.c_str(), info.azPath);
    EXPECT_EQ(path.size(), info.u32PathLen);
}

constexpr int32_t kBad = ZU_ROVA_ERR_INVALID_PATH;
constexpr const char *kBase = "2020_01_01_120000_00";

// The steps show in the messages. The root must match in full and be followed by '/': "{P}/sd2"
// begins with the root's text but goes on with '2', so it is refused. Then a run of slashes is
// skipped, and the index points behind it: 3 for "///Movies". The component must be a whole
// directory name with exact case, so "Mov", "movie" and "Movies" all fail. What follows must be
// one well-formed file name, and a failure there adds no parser line. Neither suffix nor extension
// has to suit the directory.
INSTANTIATE_TEST_SUITE_P(
    Paths, PathTable,
    ::testing::Values(
        PathCase{"Plain", "{R}/Movie/2020_01_01_120000_00.MP4", 0, ROVA_DIR_MOVIE, ROVA_FILE_MP4, kBase,
                 ParseMsg::kNone, 0},
        PathCase{"RunsOfSlashes", "{R}//Movie///2020_01_01_120000_00.MP4", 0, ROVA_DIR_MOVIE, ROVA_FILE_MP4, kBase,
                 ParseMsg::kNone, 0},
        PathCase{"MovieBSTs", "{R}/Movie_b_s/2020_01_01_120000_00_b_s.TS", 0, ROVA_DIR_MOVIE_B_S, ROVA_FILE_TS, kBase,
                 ParseMsg::kNone, 0},
        PathCase{"PhotoWithMp4", "{R}/Photo/2020_01_01_120000_00.MP4", 0, ROVA_DIR_PHOTO, ROVA_FILE_MP4, kBase,
                 ParseMsg::kNone, 0},
        PathCase{"SuffixNotTiedToType", "{R}/Movie/2020_01_01_120000_00_s.MP4", 0, ROVA_DIR_MOVIE, ROVA_FILE_MP4,
                 kBase, ParseMsg::kNone, 0},
        PathCase{"JpgUnderMovie", "{R}/Movie/2021_12_31_235959_42.JPG", 0, ROVA_DIR_MOVIE, ROVA_FILE_JPG,
                 "2021_12_31_235959_42", ParseMsg::kNone, 0},
        PathCase{"EmrIsTypeZero", "{R}/EMR/2020_01_01_120000_00.TS", 0, ROVA_DIR_EMR, ROVA_FILE_TS, kBase,
                 ParseMsg::kNone, 0},
        PathCase{"ComponentTooShort", "{R}/Mov/2020_01_01_120000_00.MP4", kBad, 0, 0, "", ParseMsg::kNotSupport, 1},
        PathCase{"ComponentLowerCase", "{R}/movie/2020_01_01_120000_00.MP4", kBad, 0, 0, "", ParseMsg::kNotSupport,
                 1},
        PathCase{"ComponentTooLong", "{R}/Movies/2020_01_01_120000_00.MP4", kBad, 0, 0, "", ParseMsg::kNotSupport,
                 1},
        PathCase{"IndexAfterSlashRun", "{R}///Movies/2020_01_01_120000_00.MP4", kBad, 0, 0, "",
                 ParseMsg::kNotSupport, 3},
        PathCase{"NoSlashAfterComponent", "{R}/Movie", kBad, 0, 0, "", ParseMsg::kNoNextSlash, 1},
        PathCase{"NoSlashAfterSlashRun", "{R}//Movie", kBad, 0, 0, "", ParseMsg::kNoNextSlash, 2},
        PathCase{"RootWithSlash", "{R}/", kBad, 0, 0, "", ParseMsg::kNoNextSlash, 1},
        PathCase{"RootAlone", "{R}", kBad, 0, 0, "", ParseMsg::kRoot, 0},
        PathCase{"RootPrefixOnly", "{P}/s", kBad, 0, 0, "", ParseMsg::kRoot, 0},
        PathCase{"LongerRootDigit", "{P}/sd2/Movie/2020_01_01_120000_00.MP4", kBad, 0, 0, "", ParseMsg::kRoot, 0},
        PathCase{"LongerRootWord", "{P}/sdcard/Movie/2020_01_01_120000_00.MP4", kBad, 0, 0, "", ParseMsg::kRoot, 0},
        PathCase{"RootOtherCase", "{P}/SD/Movie/2020_01_01_120000_00.MP4", kBad, 0, 0, "", ParseMsg::kRoot, 0},
        PathCase{"Relative", "mnt/sd/Movie/2020_01_01_120000_00.MP4", kBad, 0, 0, "", ParseMsg::kRoot, 0},
        PathCase{"Empty", "", kBad, 0, 0, "", ParseMsg::kRoot, 0},
        PathCase{"DirectoryOnly", "{R}/Movie/", kBad, 0, 0, "", ParseMsg::kNone, 0},
        PathCase{"SubDirectory", "{R}/Movie/sub/2020_01_01_120000_00.MP4", kBad, 0, 0, "", ParseMsg::kNone, 0},
        PathCase{"IllFormedName", "{R}/Movie/2020_01_01_120000_00.mp4", kBad, 0, 0, "", ParseMsg::kNone, 0}),
    [](const auto &info) { return std::string(info.param.label); });

// A path of exactly 255 characters: root, a run of '/', "Movie/" and a name.
std::string PathOfLength(const std::string &root, size_t length) {
    // The tail has 30 characters. With a root of r characters and length 255, 225 - r slashes fill
    // the gap. The length must exceed root plus tail by at least one: zero would leave no
    // separator, and less would wrap the unsigned subtraction.
    std::string tail = "Movie/2020_01_01_120000_00.MP4";
    return root + std::string(length - root.size() - tail.size(), '/') + tail;
}

TEST_F(PathParser, LengthLimitIs255Characters) {
    InitWith(m_root);
    std::string longest = PathOfLength(m_root, 255);
    ASSERT_EQ(255u, longest.size());
    // Starts as a value other than success, so the code must really have been set by the call.
    int32_t ret = -1;
    EXPECT_EQ(uint32_t{ROVA_DIR_MOVIE}, DirTypeOf(longest, &ret));
    EXPECT_EQ(ZU_SUCCESS, ret);
    EXPECT_EQ("", log().text);

    // Too long is decided first, whatever else the path holds.
    for (const std::string &path : {PathOfLength(m_root, 256), std::string(256, 'x'), PathOfLength(m_root, 400)}) {
        // Each path is expected to give exactly two lines, so those of the previous round have to
        // go.
        log().Clear();
        EXPECT_EQ(kNone, DirTypeOf(path, &ret));
        EXPECT_EQ(kBad, ret);
        // The 256 times 'x' also lacks the root, yet the length is what gets reported; that proves
        // the order of the two checks. The message prints the path in full, even at 400
        // characters.
        EXPECT_THAT(MaskedLines(log()),
                    ElementsAre(At("ROVA_CheckFilePath", "pazSrcFilePath:" + path + " too long"),
                                At("ZU_ROVA_GetFileDirType", "ROVA_CheckFilePath error ret:10756")))
            << path.size();
    }
}

TEST_F(PathParser, UsesTheNamesInForce) {
    char names[ROVA_DIR_COUNT][64];
    // `names` is a true array here, so sizeof covers all its rows. It would give the size of a
    // pointer if this moved into a function taking the table as a parameter.
    std::memcpy(names, rova::g_azDefaultDirNames, sizeof(names));
    std::strcpy(names[ROVA_DIR_MOVIE], "Video");
    std::strcpy(names[ROVA_DIR_MOVIE_S], "");
    // This also takes away the name "Park_b", which is why that directory is refused below.
    std::strcpy(names[ROVA_DIR_PARK_B], "Video");  // the lower type wins
    InitWith(m_root, names);

    const std::string name = "/2020_01_01_120000_00.MP4";
    // "Movie" and "Park_b" were renamed and "Movie_s" was emptied, so none of the old defaults
    // still works. "Park_b_s" kept its name and shows that the other slots are unaffected. "Video"
    // stands in two slots and gives ROVA_DIR_MOVIE.
    struct {
        const char *dir;
        int32_t ret;
        uint32_t enDir;
    } rows[] = {
        {"Video", ZU_SUCCESS, ROVA_DIR_MOVIE},   {"Movie", kBad, kNone},   {"Movie_s", kBad, kNone},
        {"Park_b", kBad, kNone},                 {"Park_b_s", ZU_SUCCESS, ROVA_DIR_PARK_B_S},
    };
    for (const auto &row : rows) {
        // Rows that fail are checked for an exact list of lines, so each starts with an empty log.
        log().Clear();
        std::string path = m_root + "/" + row.dir + name;
        int32_t ret = -1;
        EXPECT_EQ(row.enDir, DirTypeOf(path, &ret)) << row.dir;
        EXPECT_EQ(row.ret, ret) << row.dir;
        if (row.ret != ZU_SUCCESS) {
            EXPECT_THAT(MaskedLines(log()),
                        ElementsAre(At("ROVA_CheckFilePath", "pazSrcFilePath:" + path + " index:" +
                                                                 std::to_string(m_root.size() + 1) + ", not support"),
                                    At("ZU_ROVA_GetFileDirType", "ROVA_CheckFilePath error ret:10756")));
        }
    }
}

TEST_F(PathParser, RootWithTrailingSlashIsUsedAsStored) {
    // Init accepts the root with its '/', and the checks below show that it is not trimmed.
    InitWith(m_root + "/");
    // The name is made from the current time, so the clock has to be fixed before CreateFilePath
    // for the expected text to be known.
    FakeClock::Install();
    FakeClock::SetUtc(2020, 1, 1, 12, 0, 0, 0);
    char made[256] = {};
    ASSERT_EQ(ZU_SUCCESS, ZU_ROVA_CreateFilePath(ROVA_FILE_MP4, ROVA_DIR_MOVIE, made, sizeof(made)));
    // The stored '/' and the separator added before the directory name stand side by side.
    EXPECT_EQ(m_root + "//Movie/2020_01_01_120000_00.MP4", made);

    int32_t ret = -1;
    // A made path must parse again: after the stored root comes the second '/', just as the parser
    // requires.
    EXPECT_EQ(uint32_t{ROVA_DIR_MOVIE}, DirTypeOf(made, &ret));
    EXPECT_EQ(ZU_SUCCESS, ret);

    log().Clear();
    // Here the stored root "<tmp>/mnt/sd/" uses up the single slash, and the next character is 'M'
    // where another '/' is needed. The path is refused at the root check, so with such a root
    // callers have to pass paths in the form that CreateFilePath makes.
    std::string single = m_root + "/Movie/2020_01_01_120000_00.MP4";
    EXPECT_EQ(kNone, DirTypeOf(single, &ret));
    EXPECT_EQ(kBad, ret);
    EXPECT_THAT(MaskedLines(log()),
                ElementsAre(At("ROVA_CheckFilePath", "g_azRootDir:" + m_root + "/ pazSrcFilePath:" + single),
                            At("ZU_ROVA_GetFileDirType", "ROVA_CheckFilePath error ret:10756")));
}

}  // namespace
}  // namespace rovatest
