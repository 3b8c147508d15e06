// Hostile cards: what a scan and Init meet on a card that someone else wrote
// to.  Thousands of foreign files, long and non-ASCII names, near misses of
// valid names, directories and links named like recordings, type directories
// that are files or links, a directory removed under the module, and more
// valid names than the list can hold.  Each case gives the code and lines of
// the module's rules, and the list never holds an entry that breaks the
// grammar.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "list_support.h"
#include "log_lines.h"
#include "rova_fixture.h"

namespace rovatest {
namespace {

class HostileTest : public RovaTest {
protected:
    std::string Dir(const char *name) const { return Root() + "/" + name; }

    // Names in the list, in list order; checks the invariants on the way.
    std::vector<std::string> Listed() {
        EXPECT_EQ("", ListInvariants(true));
        return Names(PeekList());
    }

    static std::vector<std::string> NewestFirst(const std::set<std::string> &names) {
        return rovatest::NewestFirst(std::vector<std::string>(names.begin(), names.end()));
    }

    uint32_t ScanMovie() {
        const uint32_t movie = ROVA_DIR_MOVIE;
        uint32_t amount = 0;
        EXPECT_EQ(ZU_SUCCESS, ZU_ROVA_Scan(&movie, 1, &amount));
        return amount;
    }
};

// A valid name; a larger i is a newer recording.
std::string Valid(int i) { return Recording(i); }

TEST_F(HostileTest, ThousandsOfForeignFilesAroundAFewRecordings) {
    InitDefault();
    const char *foreign[] = {"IMG_%04d.JPG", "2021_07_08_%06d_00.MP4.tmp", ".%d.swp", "DCIM%d", "%d"};
    int made = 0;
    for (const char *pattern : foreign) {
        for (int i = 0; i < 800; ++i, ++made) {
            char name[64];
            std::snprintf(name, sizeof(name), pattern, i);
            TouchFile(Dir("Movie") + "/" + name);
        }
    }
    std::set<std::string> valid;
    for (int i : {5, 100, 7, 999999, 42}) {
        valid.insert(Valid(i));
        TouchFile(Dir("Movie") + "/" + Valid(i));
    }
    ASSERT_EQ(4000, made);
    EXPECT_EQ(5u, ScanMovie());
    EXPECT_EQ(NewestFirst(valid), Listed());
    EXPECT_THAT(MaskedLines(log()), IsEmpty());  // dropped names are level-1 details only
}

// Every name that differs from a valid one by one character (replaced,
// dropped or added), next to long and non-ASCII names: the scan lists
// exactly the names that the regular expression of the grammar accepts.
TEST_F(HostileTest, NearMissesLongAndNonAsciiNamesListedExactlyByTheGrammar) {
    InitDefault();
    std::set<std::string> names;
    const std::string bases[] = {"2020_01_01_120000_00.TS", "2020_01_01_120000_00_s.MP4",
                                 "2020_01_01_120000_00_b.JPG", "2020_01_01_120000_00_b_s.MP4"};
    const std::string alphabet = std::string("019_.sbMPJGTS4x -") + '\x80' + '\xc3' + '\xff';
    for (const std::string &base : bases) {
        for (size_t pos = 0; pos <= base.size(); ++pos) {
            for (char c : alphabet) {
                if (pos < base.size()) {
                    std::string replaced = base;
                    replaced[pos] = c;
                    names.insert(replaced);
                }
                std::string added = base;
                added.insert(pos, 1, c);
                names.insert(added);
            }
            if (pos < base.size()) {
                std::string dropped = base;
                dropped.erase(pos, 1);
                names.insert(dropped);
            }
        }
    }
    // 255 bytes, the longest a file name can be: a valid start padded out,
    // and a valid name padded in front.
    names.insert(bases[0] + std::string(255 - bases[0].size(), 'S'));
    names.insert(std::string(255 - bases[1].size(), '1') + bases[1]);
    names.insert(std::string(255, '9'));
    // UTF-8 and stray high bytes inside otherwise valid names.
    names.insert("2020_01_01_12000\xc3\xa9_00.MP4");
    names.insert("2020_01_01_120000_00.MP4\xe2\x80\x8b");
    names.insert("\xef\xbb\xbf" "2020_01_01_120000_00.MP4");
    names.insert("2020_01_01_120000_00.MP4\n");
    names.insert("2020_01_01_120000_00.MP4 ");

    std::set<std::string> expected;
    for (const std::string &n : names) {
        if (n.find('/') != std::string::npos || n == "." || n == "..") {
            continue;
        }
        TouchFile(Dir("Movie") + "/" + n);
        if (RefNameOk(n)) {
            expected.insert(n);
        }
    }
    ASSERT_GT(names.size(), 1500u);
    ASSERT_GT(expected.size(), 50u);  // digits replaced by digits stay valid
    EXPECT_EQ(expected.size(), ScanMovie());
    EXPECT_EQ(NewestFirst(expected), Listed());
    EXPECT_THAT(MaskedLines(log()), IsEmpty());
}

// Only the name decides: sub-directories and links of every kind named like
// recordings are listed, and give paths like any file.
TEST_F(HostileTest, DirectoriesAndLinksNamedLikeRecordingsAreListedByName) {
    InitDefault();
    const std::string movie = Dir("Movie");
    TouchFile(m_tmp.path() + "/target.MP4");
    MakeDir(movie + "/" + Valid(1));                                                      // a directory
    ASSERT_EQ(0, ::symlink((m_tmp.path() + "/target.MP4").c_str(), (movie + "/" + Valid(2)).c_str()));  // file
    ASSERT_EQ(0, ::symlink(m_tmp.path().c_str(), (movie + "/" + Valid(3)).c_str()));     // directory
    ASSERT_EQ(0, ::symlink("/nonexistent/rova", (movie + "/" + Valid(4)).c_str()));      // dangling
    ASSERT_EQ(0, ::symlink(Valid(6).c_str(), (movie + "/" + Valid(5)).c_str()));         // a loop of two
    ASSERT_EQ(0, ::symlink(Valid(5).c_str(), (movie + "/" + Valid(6)).c_str()));
    ASSERT_EQ(0, ::symlink(movie.c_str(), (movie + "/recordings").c_str()));             // badly named
    ASSERT_EQ(0, ::symlink(Valid(7).c_str(), (movie + "/" + Valid(7)).c_str()));         // itself

    EXPECT_EQ(7u, ScanMovie());
    std::vector<std::string> expected;
    for (int i = 7; i >= 1; --i) {
        expected.push_back(Valid(i));
    }
    EXPECT_EQ(expected, Listed());
    char path[256];
    uint32_t dir = ROVA_DIR_COUNT;
    ASSERT_EQ(ZU_SUCCESS, ZU_ROVA_GetFileByIndex(6, path, sizeof(path), &dir));
    EXPECT_EQ(movie + "/" + Valid(1), path);
    EXPECT_THAT(MaskedLines(log()), IsEmpty());
}

// A type directory that is not a directory any more, at Init and at a scan.
struct BrokenDir {
    const char *name;
    std::function<void(const std::string &dir, const std::string &tmp)> make;  // dir does not exist yet
    int32_t initCode;
    std::string initStatLine;  // what CheckRovaPathIsDir says at Init, {dir} for the directory
};

void PrintTo(const BrokenDir &b, std::ostream *os) { *os << b.name; }

const BrokenDir kBroken[] = {
    {"RegularFile", [](const std::string &d, const std::string &) { TouchFile(d, "not a directory"); },
     ZU_ROVA_ERR_NOT_DIR, "{dir} is not a directory"},
    {"DanglingLink",
     [](const std::string &d, const std::string &t) { ASSERT_EQ(0, ::symlink((t + "/gone").c_str(), d.c_str())); },
     ZU_ROVA_ERR_SYSTEM, "stat sys errno:" + std::to_string(ENOENT)},
    {"LinkToItself", [](const std::string &d, const std::string &) { ASSERT_EQ(0, ::symlink(d.c_str(), d.c_str())); },
     ZU_ROVA_ERR_SYSTEM, "stat sys errno:" + std::to_string(ELOOP)},
    {"LinkToAFile",
     [](const std::string &d, const std::string &t) {
         TouchFile(t + "/plain");
         ASSERT_EQ(0, ::symlink((t + "/plain").c_str(), d.c_str()));
     },
     ZU_ROVA_ERR_NOT_DIR, "{dir} is not a directory"},
    {"Removed", [](const std::string &, const std::string &) {}, ZU_SUCCESS, ""},
};

std::string Fill(std::string pattern, const std::string &dir) {
    auto at = pattern.find("{dir}");
    if (at != std::string::npos) {
        pattern.replace(at, 5, dir);
    }
    return pattern;
}

class BrokenTypeDirTest : public HostileTest, public ::testing::WithParamInterface<BrokenDir> {};

TEST_P(BrokenTypeDirTest, AtInitTheTypeFailsAndTheNamesAreReset) {
    const BrokenDir &b = GetParam();
    MakeDir(Root());
    b.make(Dir("Park"), m_tmp.path());
    ASSERT_FALSE(HasFatalFailure());
    int32_t r = ZU_ROVA_Init(Root().c_str(), nullptr);
    EXPECT_EQ(b.initCode, r);
    if (b.initCode == ZU_SUCCESS) {
        EXPECT_TRUE(IsDir(Dir("Park")));  // a missing directory is simply made
        EXPECT_THAT(MaskedLines(log()), IsEmpty());
        return;
    }
    EXPECT_THAT(MaskedLines(log()),
                ElementsAre(PathIsDirLine(Fill(b.initStatLine, Dir("Park"))),
                            At("CheckToMkdirForInit",
                               "mkdir g_azDirNames[4]:Park fail ret:" + std::to_string(b.initCode))));
    EXPECT_EQ(rova::ROVA_STATUS_UNINIT, rova::g_rovaStatus.load());
    EXPECT_STREQ("", rova::g_azRootDir);
    EXPECT_TRUE(IsDir(Dir("Movie")));  // the types before it were made and stay
}

TEST_P(BrokenTypeDirTest, AtAScanTheTypeIsNotScannedAndTheOthersAre) {
    const BrokenDir &b = GetParam();
    InitDefault();
    TouchFile(Dir("Movie") + "/" + Valid(1));
    TouchFile(Dir("EMR") + "/" + Valid(2));
    ASSERT_EQ(0, ::rmdir(Dir("Park").c_str()));
    b.make(Dir("Park"), m_tmp.path());
    ASSERT_FALSE(HasFatalFailure());
    log().Clear();

    const uint32_t types[] = {ROVA_DIR_MOVIE, ROVA_DIR_PARK, ROVA_DIR_EMR};
    uint32_t amount = 0;
    ASSERT_EQ(ZU_SUCCESS, ZU_ROVA_Scan(types, 3, &amount));
    EXPECT_EQ(2u, amount);
    EXPECT_THAT(MaskedLines(log()), ElementsAre(At("RovaScanDir", "scandir " + Dir("Park") + "/ return:-1")));
    EXPECT_EQ((std::vector<std::string>{Valid(2), Valid(1)}), Listed());
    EXPECT_EQ(uint32_t{ROVA_DIR_COUNT}, rova::g_rovaScanFileList.aenScanDirs[1]);
    EXPECT_EQ(ZU_ROVA_ERR_FAILED, ZU_ROVA_AddFile((Dir("Park") + "/" + Valid(3)).c_str(), ROVA_DIR_PARK));
    EXPECT_EQ(ZU_SUCCESS, ZU_ROVA_AddFile((Dir("EMR") + "/" + Valid(3)).c_str(), ROVA_DIR_EMR));
}

INSTANTIATE_TEST_SUITE_P(Kinds, BrokenTypeDirTest, ::testing::ValuesIn(kBroken),
                         [](const auto &info) { return std::string(info.param.name); });

// One directory with more valid names than the list may hold, among foreign
// files: the scan stops at it with nothing listed, every record it was handed
// is freed (the sanitizer build checks), and a smaller scan still works.
TEST_F(HostileTest, OneDirectoryWithMoreValidNamesThanTheListHolds) {
    InitDefault();
    for (int i = 0; i < 10300; ++i) {
        TouchFile(Dir("Movie") + "/" + Valid(i));
    }
    for (int i = 0; i < 500; ++i) {
        TouchFile(Dir("Movie") + "/junk" + std::to_string(i));
    }
    TouchFile(Dir("EMR") + "/" + Valid(1));
    const uint32_t emr = ROVA_DIR_EMR;
    uint32_t amount = 0;
    ASSERT_EQ(ZU_SUCCESS, ZU_ROVA_Scan(&emr, 1, &amount));
    log().Clear();

    const uint32_t movie = ROVA_DIR_MOVIE;
    amount = 77;
    EXPECT_EQ(ZU_ROVA_ERR_FAILED, ZU_ROVA_Scan(&movie, 1, &amount));
    EXPECT_EQ(77u, amount);
    EXPECT_THAT(MaskedLines(log()),
                ElementsAre(At("ROVA_ExpandFileList",
                               "u32DirentlistCount:0 +  u32size:10300 > ZU_ROVA_SCAN_FILE_AMOUNT_MAX:10240"),
                            At("RovaScanDir", "ROVA_ExpandFileList fail, ret:2a01")));
    EXPECT_TRUE(Listed().empty());  // the earlier list was released first
    EXPECT_EQ(nullptr, rova::g_rovaScanFileList.pstDirentList);
    EXPECT_EQ(rova::ROVA_STATUS_SCANED, rova::g_rovaStatus.load());

    ASSERT_EQ(ZU_SUCCESS, ZU_ROVA_Scan(&emr, 1, &amount));
    EXPECT_EQ(1u, amount);
}

}  // namespace
}  // namespace rovatest
