// List queries and removal: amount, entry by index, oldest of a set of
// types, oldest path of one type, removal by index.
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "list_support.h"
#include "log_lines.h"
#include "rova_fixture.h"

namespace rovatest {
namespace {

// Larger than any index, count or type used with the short lists here, so an output that still
// holds it was not written.
constexpr uint32_t kUntouched = 777;

// The list runs from newest to oldest across all types, so the EMR entry stands between the two
// movies.
const char *const kNewest = "2024_03_05_140710_00.MP4";  // Movie, index 0
const char *const kEvent = "2024_03_05_140600_00.MP4";   // EMR, index 1
const char *const kOldest = "2024_03_05_140500_00.MP4";  // Movie, index 2

// Leaves Init to each test, because some need their own root or directory names.
class QueryTest : public RovaTest {
protected:

    // Three entries: Movie 14:07:10, EMR 14:06:00, Movie 14:05:00.
    void MakeExampleList() {
        InitDefault();
        // Given oldest first, the reverse of the list order, so the order the tests rely on does
        // not simply repeat the order of creation.
        MakeRecordings(Dir(ROVA_DIR_MOVIE), {kOldest, kNewest});
        MakeRecordings(Dir(ROVA_DIR_EMR), {kEvent});
        ASSERT_EQ(3u, ScanTypes({ROVA_DIR_MOVIE, ROVA_DIR_EMR}));
        // Drops whatever the set-up logged, so that tests can demand an empty log or an exact
        // number of lines.
        log().Clear();
    }
};

// A set of types to search and the index expected from the example list.
struct OldestIndexCase {
    const char *name;
    std::vector<uint32_t> set;
    int index;  // -1: nothing found
};

class OldestIndexTest : public QueryTest, public ::testing::WithParamInterface<OldestIndexCase> {};

// With the newest entry at index 0, the oldest match is the one with the highest index.
TEST_P(OldestIndexTest, IsTheHighestIndexOfTheSet) {
    const OldestIndexCase &c = GetParam();
    MakeExampleList();
    uint32_t index = kUntouched;
    int32_t ret = ZU_ROVA_GetOldestFileIndex(c.set.data(), static_cast<uint32_t>(c.set.size()), &index);
    if (c.index >= 0) {
        EXPECT_EQ(ZU_SUCCESS, ret);
        EXPECT_EQ(static_cast<uint32_t>(c.index), index);
        EXPECT_EQ("", log().text);
    } else {
        EXPECT_EQ(ZU_ROVA_ERR_FAILED, ret);
        // A failed search must leave the caller's index alone.
        EXPECT_EQ(kUntouched, index);
        // The -1 in the message is the position the backward search ends on after passing index 0
        // without a match.
        EXPECT_THAT(MaskedLines(log()), Contains(At("ZU_ROVA_GetOldestFileIndex", "can't find file index:-1")));
    }
}

// The order of the set does not matter: EMR is named before Movie, yet the answer is 2, the older
// Movie entry. Types without entries are passed over, so Park with EMR gives 1, and a repeated
// type changes nothing. Fourteen is the largest set accepted.
INSTANTIATE_TEST_SUITE_P(
    Queries, OldestIndexTest,
    ::testing::Values(OldestIndexCase{"Movie", {ROVA_DIR_MOVIE}, 2}, OldestIndexCase{"Emr", {ROVA_DIR_EMR}, 1},
                      OldestIndexCase{"EmrAndMovie", {ROVA_DIR_EMR, ROVA_DIR_MOVIE}, 2},
                      OldestIndexCase{"ParkAndEmr", {ROVA_DIR_PARK, ROVA_DIR_EMR}, 1},
                      OldestIndexCase{"RepeatedType", {ROVA_DIR_EMR, ROVA_DIR_EMR}, 1},
                      OldestIndexCase{"AllFourteen", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}, 2},
                      OldestIndexCase{"ParkNotFound", {ROVA_DIR_PARK}, -1},
                      OldestIndexCase{"UnscannedTypesNotFound", {ROVA_DIR_PHOTO, ROVA_DIR_MOVIE_S}, -1}),
    [](const auto &info) { return std::string(info.param.name); });

// Unlike the index query, this one takes a single type and gives back a path.
struct OldestPathCase {
    const char *name;
    uint32_t enDir;
    const char *file;  // nullptr: nothing found
};

class OldestPathTest : public QueryTest, public ::testing::WithParamInterface<OldestPathCase> {};

TEST_P(OldestPathTest, IsTheOldestFileOfTheType) {
    const OldestPathCase &c = GetParam();
    MakeExampleList();
    char path[256] = "untouched";
    int32_t ret = ZU_ROVA_GetOldestFilePath(c.enDir, path, sizeof(path));
    if (c.file != nullptr) {
        EXPECT_EQ(ZU_SUCCESS, ret);
        EXPECT_EQ(PathOf(c.enDir, c.file), path);
    } else {
        EXPECT_EQ(ZU_ROVA_ERR_FAILED, ret);
        EXPECT_STREQ("untouched", path);
        // The line comes from the inner search FindFilePath, not from the public function that was
        // called.
        EXPECT_THAT(MaskedLines(log()),
                    Contains(At("FindFilePath", "can't find enDir:" + std::to_string(c.enDir) + " file index:-1")));
    }
}

// Movie is the telling case: it has entries at 0 and 2, and the path must be that of index 2.
INSTANTIATE_TEST_SUITE_P(Queries, OldestPathTest,
                         ::testing::Values(OldestPathCase{"Emr", ROVA_DIR_EMR, kEvent},
                                           OldestPathCase{"Movie", ROVA_DIR_MOVIE, kOldest},
                                           OldestPathCase{"ParkNotFound", ROVA_DIR_PARK, nullptr}),
                         [](const auto &info) { return std::string(info.param.name); });

// One index to remove from the three entries, and the names that must stay.
struct DeleteCase {
    const char *name;
    uint32_t index;
    std::vector<std::string> left;  // names, newest first
};

class DeleteTest : public QueryTest, public ::testing::WithParamInterface<DeleteCase> {};

TEST_P(DeleteTest, RemovesOneEntryAndKeepsTheOrder) {
    const DeleteCase &c = GetParam();
    MakeExampleList();
    // Taken before the removal, as the model for the expected list.
    auto before = ReadList();
    uint32_t amount = kUntouched;
    EXPECT_EQ(ZU_SUCCESS, ZU_ROVA_DelFileByIndex(c.index, &amount));
    // The amount reported is the count after the removal, 2 of 3.
    EXPECT_EQ(2u, amount);

    uint32_t reported = kUntouched;
    EXPECT_EQ(ZU_SUCCESS, ZU_ROVA_GetFileAmount(&reported));
    EXPECT_EQ(amount, reported);
    // The same position is erased from the copy. Comparing whole entries then shows that the
    // others kept both their content and their order.
    before.erase(before.begin() + c.index);
    const auto after = ReadList();
    EXPECT_EQ(before, after);
    EXPECT_EQ(c.left, Names(after));
    EXPECT_TRUE(Exists(before[0].path)) << "removal never touches the disk";
    EXPECT_EQ("", log().text);
}

INSTANTIATE_TEST_SUITE_P(Queries, DeleteTest,
                         ::testing::Values(DeleteCase{"Middle", 1, {kNewest, kOldest}},
                                           DeleteCase{"First", 0, {kEvent, kOldest}},
                                           DeleteCase{"Last", 2, {kNewest, kEvent}}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(QueryTest, RemovingEveryEntryFromTheOldestEmptiesTheList) {
    MakeExampleList();
    // Each value serves twice: it is the last valid index before the removal and the count after
    // it. With three entries, removing index 2 leaves 2.
    for (uint32_t expected : {2u, 1u, 0u}) {
        uint32_t amount = kUntouched;
        ASSERT_EQ(ZU_SUCCESS, ZU_ROVA_DelFileByIndex(expected, &amount));
        EXPECT_EQ(expected, amount);
    }
    EXPECT_TRUE(ReadList().empty());
    uint32_t amount = kUntouched;
    // Index 0 is valid only while an entry is left. On the empty list it is refused and the amount
    // stays unwritten.
    EXPECT_EQ(ZU_ROVA_ERR_FAILED, ZU_ROVA_DelFileByIndex(0, &amount));
    EXPECT_EQ(kUntouched, amount);
}

// Valid indexes are 0 to 2, so 3 is the first one refused. These refusals log nothing, unlike a
// failed search for the oldest entry.
TEST_F(QueryTest, IndexEqualToTheCountIsRefusedSilently) {
    MakeExampleList();
    const auto before = ReadList();
    char path[256] = "untouched";
    uint32_t enDir = kUntouched;
    uint32_t amount = kUntouched;

    EXPECT_EQ(ZU_ROVA_ERR_FAILED, ZU_ROVA_GetFileByIndex(3, path, sizeof(path), &enDir));
    EXPECT_EQ(ZU_ROVA_ERR_FAILED, ZU_ROVA_DelFileByIndex(3, &amount));
    // Read as a signed number this index would be -1, which is below the count. It has to be
    // compared unsigned to be refused.
    EXPECT_EQ(ZU_ROVA_ERR_FAILED, ZU_ROVA_GetFileByIndex(UINT32_MAX, path, sizeof(path), &enDir));
    EXPECT_STREQ("untouched", path);
    EXPECT_EQ(kUntouched, enDir);
    EXPECT_EQ(kUntouched, amount);
    EXPECT_EQ("", log().text);
    EXPECT_EQ(before, ReadList());

    // The last valid index, with the same buffers: the refused calls changed nothing that a later
    // call needs.
    ASSERT_EQ(ZU_SUCCESS, ZU_ROVA_GetFileByIndex(2, path, sizeof(path), &enDir));
    EXPECT_EQ(PathOf(ROVA_DIR_MOVIE, kOldest), path);
    EXPECT_EQ(static_cast<uint32_t>(ROVA_DIR_MOVIE), enDir);
}

TEST_F(QueryTest, EmptyListHasNothingToGive) {
    InitDefault();
    EXPECT_EQ(0u, ScanTypes({ROVA_DIR_MOVIE}));
    log().Clear();

    uint32_t amount = kUntouched;
    // An amount of 0 is a valid answer and counts as success, while asking for an entry of the
    // empty list fails.
    EXPECT_EQ(ZU_SUCCESS, ZU_ROVA_GetFileAmount(&amount));
    EXPECT_EQ(0u, amount);
    char path[256] = "untouched";
    uint32_t enDir = kUntouched;
    EXPECT_EQ(ZU_ROVA_ERR_FAILED, ZU_ROVA_GetFileByIndex(0, path, sizeof(path), &enDir));
    EXPECT_EQ(ZU_ROVA_ERR_FAILED, ZU_ROVA_DelFileByIndex(0, &amount));
    // Checked before the searches below, because those do log their failure.
    EXPECT_EQ("", log().text);

    const uint32_t set[] = {ROVA_DIR_MOVIE};
    uint32_t index = kUntouched;
    EXPECT_EQ(ZU_ROVA_ERR_FAILED, ZU_ROVA_GetOldestFileIndex(set, 1, &index));
    EXPECT_EQ(kUntouched, index);
    EXPECT_THAT(MaskedLines(log()), Contains(At("ZU_ROVA_GetOldestFileIndex", "can't find file index:-1")));
    EXPECT_EQ(ZU_ROVA_ERR_FAILED, ZU_ROVA_GetOldestFilePath(ROVA_DIR_MOVIE, path, sizeof(path)));
    EXPECT_THAT(MaskedLines(log()), Contains(At("FindFilePath", "can't find enDir:2 file index:-1")));
    EXPECT_STREQ("untouched", path);
}

// A type whose directory name was set empty at Init has no oldest path: the
// test comes before the search, under the lock, and nothing is written.
TEST_F(QueryTest, OldestPathOfAnUndefinedTypeIsDirUndefined) {
    char names[ROVA_DIR_COUNT][64];
    std::memcpy(names, rova::g_azDefaultDirNames, sizeof(names));
    // Type 4 becomes undefined; the number returns as the array index in the expected message.
    names[ROVA_DIR_PARK][0] = '\0';
    ASSERT_EQ(ZU_SUCCESS, ZU_ROVA_Init(Root().c_str(), names));
    MakeRecordings(Dir(ROVA_DIR_MOVIE), {kOldest});
    ASSERT_EQ(1u, ScanTypes({ROVA_DIR_MOVIE}));
    const auto before = ReadList();
    log().Clear();

    char path[256] = "untouched";
    EXPECT_EQ(ZU_ROVA_ERR_DIR_UNDEFINED, ZU_ROVA_GetOldestFilePath(ROVA_DIR_PARK, path, sizeof(path)));
    EXPECT_STREQ("untouched", path);
    // Exactly one line, so the search did not run: it would have added its own message that
    // nothing was found.
    EXPECT_THAT(MaskedLines(log()), ElementsAre(At("ZU_ROVA_GetOldestFilePath", "g_azDirNames[4] undefined")));
    // The refusal happens while the lock is held, so this return path must release it, or the next
    // call that takes the lock would block.
    EXPECT_TRUE(MutexIsFree());
    EXPECT_EQ(before, ReadList());
}

// The count is kept apart from the set so that a case can pass 0 together with a set that is not
// empty.
struct SetCheckCase {
    const char *name;
    std::vector<uint32_t> set;
    uint32_t count;
    const char *message;
};

class SetCheckTest : public QueryTest, public ::testing::WithParamInterface<SetCheckCase> {};

TEST_P(SetCheckTest, RefusesABadSetWithOneLine) {
    const SetCheckCase &c = GetParam();
    MakeExampleList();
    uint32_t index = kUntouched;
    EXPECT_EQ(ZU_ROVA_ERR_FAILED, ZU_ROVA_GetOldestFileIndex(c.set.data(), c.count, &index));
    EXPECT_EQ(kUntouched, index);
    EXPECT_THAT(MaskedLines(log()), Contains(At("ZU_ROVA_GetOldestFileIndex", c.message)));
    // Together with the check above, this makes the expected message the only one.
    EXPECT_EQ(1u, log().Lines().size()) << log().text;
}

// Fifteen valid types fail on the count alone, one above the limit of 14. In the last case both 15
// and 20 are bad, but the check stops at the first, so only enDirs[1] is named.
INSTANTIATE_TEST_SUITE_P(
    Queries, SetCheckTest,
    ::testing::Values(SetCheckCase{"CountZero", {ROVA_DIR_MOVIE}, 0, "u32DirCount is illegal, ret:2a01"},
                      SetCheckCase{"CountFifteen", std::vector<uint32_t>(15, ROVA_DIR_MOVIE), 15,
                                   "u32DirCount is illegal, ret:2a01"},
                      SetCheckCase{"FirstElement", {ROVA_DIR_COUNT}, 1, "enDirs[0] is illegal, ret:2a01"},
                      SetCheckCase{"SecondElement", {2, 14}, 2, "enDirs[1] is illegal, ret:2a01"},
                      SetCheckCase{"OnlyTheFirstBadElement", {2, 15, 20}, 3, "enDirs[1] is illegal, ret:2a01"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(QueryTest, FileByIndexNeedsRoomForTheTerminatingZero) {
    MakeExampleList();
    const std::string expected = PathOf(ROVA_DIR_EMR, kEvent);
    // Length without the terminating zero: n + 1 is the smallest buffer that works, and n must
    // fail.
    const auto n = static_cast<uint32_t>(expected.size());
    std::vector<char> buf(n + 1, 'x');
    uint32_t enDir = kUntouched;

    EXPECT_EQ(ZU_SUCCESS, ZU_ROVA_GetFileByIndex(1, buf.data(), n + 1, &enDir));
    EXPECT_EQ(expected, buf.data());
    EXPECT_EQ(static_cast<uint32_t>(ROVA_DIR_EMR), enDir);

    enDir = kUntouched;
    EXPECT_EQ(ZU_ROVA_ERR_FAILED, ZU_ROVA_GetFileByIndex(1, buf.data(), n, &enDir));
    // The type is written only once the path has fitted, so a caller never gets a type without its
    // path. What the short buffer holds after the failure is not tested.
    EXPECT_EQ(kUntouched, enDir);
    EXPECT_THAT(MaskedLines(log()), Contains(At("ZU_ROVA_GetFileByIndex", "snprintf_s pazFileName fail, ret:-1")));
}

TEST_F(QueryTest, OldestPathNeedsRoomForTheTerminatingZero) {
    MakeExampleList();
    const std::string expected = PathOf(ROVA_DIR_MOVIE, kOldest);
    const auto n = static_cast<uint32_t>(expected.size());
    std::vector<char> buf(n + 1, 'x');

    EXPECT_EQ(ZU_SUCCESS, ZU_ROVA_GetOldestFilePath(ROVA_DIR_MOVIE, buf.data(), n + 1));
    EXPECT_EQ(expected, buf.data());

    // Here the failure is logged by FindFilePath, which forms the full path for the public
    // function.
    EXPECT_EQ(ZU_ROVA_ERR_FAILED, ZU_ROVA_GetOldestFilePath(ROVA_DIR_MOVIE, buf.data(), n));
    EXPECT_THAT(MaskedLines(log()),
                Contains(At("FindFilePath", "GetOldestFilePath snprintf_s pazFilePath fail, ret:-1")));
}

TEST_F(QueryTest, DetailLinesOnlyAtLevelOne) {
    MakeExampleList();
    const uint32_t set[] = {ROVA_DIR_EMR};
    uint32_t index = kUntouched;
    char path[256];
    ASSERT_EQ(ZU_SUCCESS, ZU_ROVA_GetOldestFileIndex(set, 1, &index));
    ASSERT_EQ(ZU_SUCCESS, ZU_ROVA_GetOldestFilePath(ROVA_DIR_EMR, path, sizeof(path)));
    // At the level in force before the change below, successful queries stay silent.
    EXPECT_EQ("", log().text);

    ZU_ROVA_LOG_SetEnabledLevel(1);
    ASSERT_EQ(ZU_SUCCESS, ZU_ROVA_GetOldestFileIndex(set, 1, &index));
    ASSERT_EQ(ZU_SUCCESS, ZU_ROVA_GetOldestFilePath(ROVA_DIR_EMR, path, sizeof(path)));
    // Both searches walk from the end and stop at index 1.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"ZU_ROVA_GetOldestFileIndex", "u32DirCount:1 u32DirentlistCount:3"},
        {"ZU_ROVA_GetOldestFileIndex", "i:2 g_rovaScanFileList.pstDirentList[i].enDir:2 "},
        {"ZU_ROVA_GetOldestFileIndex", "i:1 g_rovaScanFileList.pstDirentList[i].enDir:0 "},
        {"FindFilePath", "enDir:0 u32DirentlistCount:3"},
        {"FindFilePath", "i:2 g_rovaScanFileList.pstDirentList[i].enDir:2 "},
        {"FindFilePath", "i:1 g_rovaScanFileList.pstDirentList[i].enDir:0 "},
    };
    for (const auto &[tag, message] : expected) {
        EXPECT_THAT(MaskedLines(log()), Contains(At(tag, message)).Times(1));
    }
    // Each expected line was found exactly once, so an equal total rules out extra lines. The
    // order of the lines is not checked.
    EXPECT_EQ(expected.size(), log().Lines().size()) << log().text;
}

// A root of 200 characters and a type name of 54 leave the prefix
// root/name/ one character over 255.  Init and a listing of that type
// cannot get there (the directory path itself does not fit), so the entries
// are placed in the list directly.
TEST_F(QueryTest, OldestPathFailsOnTheDirectoryPrefixWhateverTheBuffer) {
    std::string root = m_tmp.path() + "/";
    // Pads the root to exactly 200 characters. The temporary path with its slash has to be no
    // longer than that, because the subtraction is unsigned and would wrap to a huge length.
    root += std::string(200 - root.size(), 'r');
    // Together 200 + 1 + 54 + 1 = 256 characters with both slashes, and a terminating zero on top.
    // The name itself fits its 64-byte slot.
    const std::string longName(54, 'm');
    char names[ROVA_DIR_COUNT][64];
    std::memcpy(names, rova::g_azDefaultDirNames, sizeof(names));
    std::snprintf(names[ROVA_DIR_MOVIE], sizeof(names[ROVA_DIR_MOVIE]), "%s", longName.c_str());
    ASSERT_EQ(ZU_SUCCESS, ZU_ROVA_Init(root.c_str(), names));
    // Starts from an empty list, so the two entries placed next are the only ones, at indexes 0
    // and 1.
    ASSERT_EQ(0u, ScanTypes({ROVA_DIR_EMR}));
    InjectEntry(kNewest, ROVA_DIR_MOVIE);
    InjectEntry(kEvent, ROVA_DIR_EMR);
    // The searches rely on newest-first order, so entries placed by hand must keep it.
    ASSERT_TRUE(rova::RovaListIsSorted());
    log().Clear();

    // Even 4096 bytes do not help, because the failure arises in the internal directory buffer
    // before the caller's buffer is used.
    for (uint32_t length : {1u, 256u, 4096u}) {
        std::vector<char> buf(length, 'x');
        // Ends the filler so that it can be read as a string. With length 1 this zero is the whole
        // buffer.
        buf.back() = '\0';
        const std::string before = buf.data();
        EXPECT_EQ(ZU_ROVA_ERR_FAILED, ZU_ROVA_GetOldestFilePath(ROVA_DIR_MOVIE, buf.data(), length)) << length;
        EXPECT_EQ(before, buf.data()) << length;
    }
    EXPECT_THAT(MaskedLines(log()),
                Contains(At("ZU_ROVA_GetOldestFilePath",
                            "GetOldestFilePath snprintf_s stTmpDir.azTmpDir fail, ret:-1")).Times(3));

    // The same entry's path can still be formed, and a short type name works.
    char path[4096];
    uint32_t enDir = kUntouched;
    // This query succeeds on the same entry, so it does not depend on the directory prefix fitting
    // the smaller buffer.
    ASSERT_EQ(ZU_SUCCESS, ZU_ROVA_GetFileByIndex(0, path, sizeof(path), &enDir));
    EXPECT_EQ(root + "/" + longName + "/" + kNewest, path);
    EXPECT_EQ(static_cast<uint32_t>(ROVA_DIR_MOVIE), enDir);
    // With the name EMR the prefix is 200 + 1 + 3 + 1 = 205 characters and fits, which shows that
    // the long root alone is not the cause.
    ASSERT_EQ(ZU_SUCCESS, ZU_ROVA_GetOldestFilePath(ROVA_DIR_EMR, path, sizeof(path)));
    EXPECT_EQ(root + "/EMR/" + kEvent, path);
}

}  // namespace
}  // namespace rovatest
