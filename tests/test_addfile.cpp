// Adding a file: its sorted place, duplicates, the checks before insertion,
// the name it is listed under, the list limit and allocation failures.
#include <string>
#include <vector>

#include "list_support.h"
#include "log_lines.h"
#include "rova_fixture.h"

namespace rovatest {
namespace {

class AddFileTest : public RovaTest {
protected:
    // Goes by the path alone: no file is created here, so the tests can add names that do not
    // exist on disk.
    int32_t Add(uint32_t enDir, const std::string &name) const {
        return ZU_ROVA_AddFile(PathOf(enDir, name).c_str(), enDir);
    }
};

TEST_F(AddFileTest, IntoAnEmptyListGoesToIndexZero) {
    InitDefault();
    EXPECT_EQ(0u, ScanTypes({ROVA_DIR_MOVIE}));
    EXPECT_EQ(ZU_SUCCESS, Add(ROVA_DIR_MOVIE, Recording(10)));
    EXPECT_EQ((std::vector<ListEntry>{{PathOf(ROVA_DIR_MOVIE, Recording(10)), ROVA_DIR_MOVIE}}), ReadList());
    EXPECT_EQ("", log().text);
}

struct PlaceCase {
    const char *name;
    std::string file;
    uint32_t index;
};

class AddPlacementTest : public AddFileTest, public ::testing::WithParamInterface<PlaceCase> {};

// Checks the index and then the whole order: the first fixes the place of the new entry, the
// second shows that the other three kept theirs.
TEST_P(AddPlacementTest, LandsAtItsSortedPlace) {
    InitDefault();
    const std::vector<std::string> listed = {Recording(10), Recording(20), Recording(30)};
    MakeRecordings(Dir(ROVA_DIR_MOVIE), listed);
    EXPECT_EQ(3u, ScanTypes({ROVA_DIR_MOVIE}));

    EXPECT_EQ(ZU_SUCCESS, Add(ROVA_DIR_MOVIE, GetParam().file));
    const auto list = ReadList();
    ASSERT_EQ(4u, list.size());
    EXPECT_EQ(PathOf(ROVA_DIR_MOVIE, GetParam().file), list[GetParam().index].path);
    std::vector<std::string> all = listed;
    all.push_back(GetParam().file);
    EXPECT_EQ(NewestFirst(all), Names(list));
}

// Recordings 30, 20, 10 stand at 0, 1, 2 beforehand. 40 goes to 0, 5 to 3, and 25 to 1, between 30
// and 20. Two cases share the second 20: number 1 goes ahead of the listed entry and takes 1, the
// JPG goes right behind it at 2. The last argument turns the case name into part of the test name,
// so the names must be unique.
INSTANTIATE_TEST_SUITE_P(AddFile, AddPlacementTest,
                         ::testing::Values(PlaceCase{"Newest", Recording(40), 0}, PlaceCase{"Oldest", Recording(5), 3},
                                           PlaceCase{"Between", Recording(25), 1},
                                           PlaceCase{"LaterNumberOfTheSameSecond", Recording(20, 1), 1},
                                           PlaceCase{"SameSecondOtherKind", Recording(20, 0, "", "JPG"), 2}),
                         [](const auto &info) { return std::string(info.param.name); });

// The scanned copies of 20 in Movie and Park take indexes 1 and 2 in an order the test leaves
// open: it asks only for the name and for two different types. The EMR copy must then land at 3,
// behind both, and push 10 to 4.
TEST_F(AddFileTest, EventCopyGoesAfterEveryEntryOfTheSameName) {
    InitDefault();
    MakeRecordings(Dir(ROVA_DIR_MOVIE), {Recording(10), Recording(20), Recording(30)});
    MakeRecordings(Dir(ROVA_DIR_PARK), {Recording(20)});
    // EMR is empty but has to be scanned as well, since adding to an unscanned type is refused. 3
    // from Movie, 1 from Park and 0 from EMR make 4.
    EXPECT_EQ(4u, ScanTypes({ROVA_DIR_MOVIE, ROVA_DIR_PARK, ROVA_DIR_EMR}));

    EXPECT_EQ(ZU_SUCCESS, Add(ROVA_DIR_EMR, Recording(20)));
    const auto list = ReadList();
    ASSERT_EQ(5u, list.size());
    EXPECT_EQ((ListEntry{PathOf(ROVA_DIR_EMR, Recording(20)), ROVA_DIR_EMR}), list[3]);
    EXPECT_EQ(Recording(20), BaseName(list[1].path));
    EXPECT_EQ(Recording(20), BaseName(list[2].path));
    EXPECT_NE(list[1].enDir, list[2].enDir);
    EXPECT_EQ(Recording(10), BaseName(list[4].path));
}

// A run of equal names built by insertion, so its order is known:
// 0 Movie/30, 1 Movie/20, 2 Park/20, 3 EMR/20, 4 Movie/10.
struct DuplicateCase {
    const char *name;
    uint32_t enDir;
    int index;  // the listed entry the refusal names
};

class AddDuplicateTest : public AddFileTest, public ::testing::WithParamInterface<DuplicateCase> {};

TEST_P(AddDuplicateTest, IsRefusedWhereverItStandsInTheRun) {
    InitDefault();
    // The inserts put 30 at 0, 10 at 1, 20 at 1 (10 moves to 2), Park at 2 and EMR at 3, which
    // leaves 10 at 4. Each one is asserted, as the index in the case means nothing if one is
    // missing.
    EXPECT_EQ(0u, ScanTypes({ROVA_DIR_MOVIE, ROVA_DIR_PARK, ROVA_DIR_EMR}));
    ASSERT_EQ(ZU_SUCCESS, Add(ROVA_DIR_MOVIE, Recording(30)));
    ASSERT_EQ(ZU_SUCCESS, Add(ROVA_DIR_MOVIE, Recording(10)));
    ASSERT_EQ(ZU_SUCCESS, Add(ROVA_DIR_MOVIE, Recording(20)));
    ASSERT_EQ(ZU_SUCCESS, Add(ROVA_DIR_PARK, Recording(20)));
    ASSERT_EQ(ZU_SUCCESS, Add(ROVA_DIR_EMR, Recording(20)));
    const auto before = ReadList();
    ASSERT_EQ((ListEntry{PathOf(GetParam().enDir, Recording(20)), GetParam().enDir}), before[GetParam().index]);

    Faults::FailMalloc(0);  // count allocations, fail none
    log().Clear();
    EXPECT_EQ(ZU_ROVA_ERR_FILE_EXIST, Add(GetParam().enDir, Recording(20)));
    // The blocks of the earlier adds came from the default malloc and are not in the count.
    // Whatever is live here was allocated by the refused call, so 0 means it gave its record back.
    EXPECT_EQ(0, Faults::LiveAllocations()) << "the refused record was not freed";
    EXPECT_THAT(MaskedLines(log()),
                Contains(At("AddToList", Recording(20) + " is exit at " + std::to_string(GetParam().index) + " ")));
    EXPECT_THAT(MaskedLines(log()), Contains(At("ZU_ROVA_AddFile", "ROVA_Addfile fail, ret:2a0a")));
    EXPECT_EQ(2u, log().Lines().size());
    EXPECT_EQ(before, ReadList());
}

INSTANTIATE_TEST_SUITE_P(AddFile, AddDuplicateTest,
                         ::testing::Values(DuplicateCase{"FirstOfRun", ROVA_DIR_MOVIE, 1},
                                           DuplicateCase{"MiddleOfRun", ROVA_DIR_PARK, 2},
                                           DuplicateCase{"LastOfRun", ROVA_DIR_EMR, 3}),
                         [](const auto &info) { return std::string(info.param.name); });

// With two equal paths in the list, the refusal must name the lower index: recording 10 stands at
// 2 and 3, and the message has to say 2. A search that stops at whichever match it meets could
// report 3.
TEST_F(AddFileTest, DuplicateOfATwiceListedFileNamesTheFirstEntry) {
    InitDefault();
    MakeRecordings(Dir(ROVA_DIR_MOVIE), {Recording(10), Recording(20)});
    EXPECT_EQ(4u, ScanTypes({ROVA_DIR_MOVIE, ROVA_DIR_MOVIE}));  // 20, 20, 10, 10
    const auto before = ReadList();

    EXPECT_EQ(ZU_ROVA_ERR_FILE_EXIST, Add(ROVA_DIR_MOVIE, Recording(10)));
    EXPECT_THAT(MaskedLines(log()), Contains(At("AddToList", Recording(10) + " is exit at 2 ")));
    EXPECT_EQ(before, ReadList());
}

// Refusals before anything is inserted: each logs its own line under the
// operation's tag and leaves the list as it was.
struct RejectCase {
    const char *name;
    std::string relPath;  // below the root
    uint32_t enDir;
    int32_t code;
    std::string message;  // "%s" stands for the full path
};

class AddRejectTest : public AddFileTest, public ::testing::WithParamInterface<RejectCase> {};

TEST_P(AddRejectTest, IsRefusedWithItsMessage) {
    const RejectCase &c = GetParam();
    InitDefault();
    MakeRecordings(Dir(ROVA_DIR_MOVIE), {Recording(10)});
    EXPECT_EQ(1u, ScanTypes({ROVA_DIR_MOVIE}));
    const auto before = ReadList();
    const std::string path = Root() + "/" + c.relPath;
    std::string message = c.message;
    // The full path is known only at run time, as the temporary root gets a random name, so the
    // placeholder is filled in here. Messages without one stay as they are.
    if (auto at = message.find("%s"); at != std::string::npos) {
        message.replace(at, 2, path);
    }

    log().Clear();
    EXPECT_EQ(c.code, ZU_ROVA_AddFile(path.c_str(), c.enDir));
    EXPECT_THAT(MaskedLines(log()), Contains(At("ZU_ROVA_AddFile", message)));
    EXPECT_EQ(before, ReadList());
}

// Movie is the only scanned type. The first two cases pass a Movie path with a type that is not
// Movie's; in the third, path and type agree on EMR, so it is the scan check that refuses. The
// last two fail in the path check with the same code, one over the file name and one over the
// directory Movies in place of Movie.
INSTANTIATE_TEST_SUITE_P(AddFile, AddRejectTest,
                         ::testing::Values(RejectCase{"TypeMismatch", "Movie/" + Recording(20), ROVA_DIR_PARK,
                                                      ZU_ROVA_ERR_FAILED, "pazSrcFilePath:%s enDir:4 is not match"},
                                           // The type is not range-tested: it simply differs from the parsed one.
                                           RejectCase{"TypeOutOfRange", "Movie/" + Recording(20), ROVA_DIR_COUNT,
                                                      ZU_ROVA_ERR_FAILED, "pazSrcFilePath:%s enDir:14 is not match"},
                                           RejectCase{"TypeNotScanned", "EMR/" + Recording(20), ROVA_DIR_EMR,
                                                      ZU_ROVA_ERR_FAILED, "enDir:0 is not scan"},
                                           RejectCase{"NameRefused", "Movie/2024_03_05_000020_00.mp4", ROVA_DIR_MOVIE,
                                                      ZU_ROVA_ERR_INVALID_PATH, "ROVA_CheckFilePath error ret:2a04"},
                                           RejectCase{"DirectoryUnknown", "Movies/" + Recording(20), ROVA_DIR_MOVIE,
                                                      ZU_ROVA_ERR_INVALID_PATH, "ROVA_CheckFilePath error ret:2a04"}),
                         [](const auto &info) { return std::string(info.param.name); });

// The suffix of the listed name comes from the type, not from the path.
struct SuffixCase {
    const char *name;
    uint32_t enDir;
    std::string file;
    std::string listed;
};

class AddSuffixTest : public AddFileTest, public ::testing::WithParamInterface<SuffixCase> {};

TEST_P(AddSuffixTest, ListedNameCarriesTheTypeSuffix) {
    const SuffixCase &c = GetParam();
    InitDefault();
    EXPECT_EQ(0u, ScanTypes({c.enDir}));
    EXPECT_EQ(ZU_SUCCESS, Add(c.enDir, c.file));
    EXPECT_EQ((std::vector<ListEntry>{{PathOf(c.enDir, c.listed), c.enDir}}), ReadList());
}

// Each file is added with a suffix that does not fit its type: _s is dropped for Movie and added
// for MOVIE_S, and for MOVIE_B_S the _b becomes _b_s. The rest of the name stays.
INSTANTIATE_TEST_SUITE_P(
    AddFile, AddSuffixTest,
    ::testing::Values(SuffixCase{"MovieDropsS", ROVA_DIR_MOVIE, Recording(20, 0, "_s"), Recording(20)},
                      SuffixCase{"MovieSGainsS", ROVA_DIR_MOVIE_S, Recording(20), Recording(20, 0, "_s")},
                      SuffixCase{"MovieBSReplacesB", ROVA_DIR_MOVIE_B_S, Recording(20, 0, "_b", "TS"),
                                 Recording(20, 0, "_b_s", "TS")}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(AddFileTest, FullListRefusesEveryFileEvenADuplicate) {
    InitDefault();
    // Fills the list to the maximum of 10240, so one more gives 10240 + 1 > 10240 and the growth
    // step refuses.
    MakeRecordings(Dir(ROVA_DIR_MOVIE), Recordings(0, ZU_ROVA_SCAN_FILE_AMOUNT_MAX));
    EXPECT_EQ(10240u, ScanTypes({ROVA_DIR_MOVIE}));

    log().Clear();
    EXPECT_EQ(ZU_ROVA_ERR_FAILED, Add(ROVA_DIR_MOVIE, Recording(20000)));
    EXPECT_THAT(MaskedLines(log()),
                Contains(At("ROVA_ExpandFileList",
                            "u32DirentlistCount:10240 +  u32size:1 > ZU_ROVA_SCAN_FILE_AMOUNT_MAX:10240")));
    // The same code appears in two bases: 10753 is decimal for the hex 2a01 printed by the public
    // call.
    EXPECT_THAT(MaskedLines(log()), Contains(At("ROVA_Addfile", "ROVA_ExpandFileList 1 fail ret:10753")));
    EXPECT_THAT(MaskedLines(log()), Contains(At("ZU_ROVA_AddFile", "ROVA_Addfile fail, ret:2a01")));

    log().Clear();
    // Recording 5 is already listed, yet the answer is ZU_ROVA_ERR_FAILED and not
    // ZU_ROVA_ERR_FILE_EXIST, because the full list is noticed before duplicates are looked for.
    EXPECT_EQ(ZU_ROVA_ERR_FAILED, Add(ROVA_DIR_MOVIE, Recording(5))) << "room is made before the search";
    EXPECT_FALSE(log().Contains("is exit at")) << log().text;

    uint32_t amount = 0;
    EXPECT_EQ(ZU_SUCCESS, ZU_ROVA_GetFileAmount(&amount));
    EXPECT_EQ(10240u, amount);
    char path[512];
    uint32_t enDir = ROVA_DIR_COUNT;
    ASSERT_EQ(ZU_SUCCESS, ZU_ROVA_GetFileByIndex(0, path, sizeof(path), &enDir));
    EXPECT_EQ(PathOf(ROVA_DIR_MOVIE, Recording(10239)), path);

    // One place free again: the same file now goes in.
    ASSERT_EQ(ZU_SUCCESS, ZU_ROVA_DelFileByIndex(0, &amount));
    // 10239 + 1 reaches the maximum without passing it. Recording 20000 is newer than the rest and
    // takes index 0.
    EXPECT_EQ(ZU_SUCCESS, Add(ROVA_DIR_MOVIE, Recording(20000)));
    ASSERT_EQ(ZU_SUCCESS, ZU_ROVA_GetFileByIndex(0, path, sizeof(path), &enDir));
    EXPECT_EQ(PathOf(ROVA_DIR_MOVIE, Recording(20000)), path);
}

// A list of exactly 10 entries fills its first block, so the next add must
// grow the storage (allocation 1) before it makes the record (allocation 2).
struct AllocCase {
    const char *name;
    int nth;
    int32_t code;
    const char *tag;
    const char *message;
    const char *outer;
};

class AddAllocTest : public AddFileTest, public ::testing::WithParamInterface<AllocCase> {};

TEST_P(AddAllocTest, FailureLeavesTheListAsItWas) {
    const AllocCase &c = GetParam();
    InitDefault();
    MakeRecordings(Dir(ROVA_DIR_MOVIE), Recordings(0, 10));
    EXPECT_EQ(10u, ScanTypes({ROVA_DIR_MOVIE}));
    const auto before = ReadList();

    // Armed after the scan, so call 1 is the first allocation of the add. The fault strikes once:
    // with nth = 1, call 1 fails and calls 2 onward pass, which lets the second attempt succeed
    // without a reset.
    Faults::FailMalloc(c.nth);
    log().Clear();
    EXPECT_EQ(c.code, Add(ROVA_DIR_MOVIE, Recording(100)));
    EXPECT_THAT(MaskedLines(log()), Contains(At(c.tag, c.message)));
    EXPECT_THAT(MaskedLines(log()), Contains(At("ZU_ROVA_AddFile", c.outer)));
    EXPECT_EQ(before, ReadList());

    // The next attempt succeeds and nothing of the failed one is left over.
    EXPECT_EQ(ZU_SUCCESS, Add(ROVA_DIR_MOVIE, Recording(100)));
    EXPECT_EQ(11u, ReadList().size());
    EXPECT_EQ(ZU_SUCCESS, ZU_ROVA_DeInit());
    // Counts only blocks made since the fault was armed, such as the grown storage and the new
    // record. The scanned entries came from the default malloc, and freeing them through the
    // counting free leaves the count alone.
    EXPECT_EQ(0, Faults::LiveAllocations());
}

// errno 12 is the ENOMEM set by the counting malloc. The two causes keep different codes, 2a09 for
// the storage and 2a03 for the record, and the public call passes them on.
INSTANTIATE_TEST_SUITE_P(AddFile, AddAllocTest,
                         ::testing::Values(AllocCase{"Storage", 1, ZU_ROVA_ERR_SYSTEM, "ROVA_ExpandFileList",
                                                     "malloc mem error, errno:12", "ROVA_Addfile fail, ret:2a09"},
                                           AllocCase{"Record", 2, ZU_ROVA_ERR_NO_MEM, "ROVA_Addfile",
                                                     "malloc dirent fail", "ROVA_Addfile fail, ret:2a03"}),
                         [](const auto &info) { return std::string(info.param.name); });

enum class NotScanned { kAtLoad, kInitialised, kDeInitialised };

class AddStatusTest : public AddFileTest, public ::testing::WithParamInterface<NotScanned> {};

// Path and type would be accepted after a scan of Movie, so the status alone causes the refusal.
TEST_P(AddStatusTest, NeedsACompletedScan) {
    uint32_t status = rova::ROVA_STATUS_UNINIT;
    if (GetParam() != NotScanned::kAtLoad) {
        InitDefault();
        EXPECT_EQ(0u, ScanTypes({ROVA_DIR_MOVIE}));
        status = rova::ROVA_STATUS_SCANED;
    }
    if (GetParam() == NotScanned::kInitialised) {
        // A new Init after DeInit: created, but not scanned again.
        ASSERT_EQ(ZU_SUCCESS, ZU_ROVA_DeInit());
        InitDefault();
        status = rova::ROVA_STATUS_CREATED;
    } else if (GetParam() == NotScanned::kDeInitialised) {
        ASSERT_EQ(ZU_SUCCESS, ZU_ROVA_DeInit());
        status = rova::ROVA_STATUS_DESTROYED;
    }

    log().Clear();
    EXPECT_EQ(ZU_ROVA_ERR_STATUS, ZU_ROVA_AddFile((Root() + "/Movie/" + Recording(10)).c_str(), ROVA_DIR_MOVIE));
    EXPECT_THAT(MaskedLines(log()),
                Contains(At("CheckRovaStatusScan",
                            "status is not ROVA_STATUS_SCANED, current status:" + std::to_string(status))));
    // One line only: unlike a duplicate, this refusal gets no second line from the public call.
    EXPECT_EQ(1u, log().Lines().size());
}

INSTANTIATE_TEST_SUITE_P(AddFile, AddStatusTest,
                         ::testing::Values(NotScanned::kAtLoad, NotScanned::kInitialised, NotScanned::kDeInitialised),
                         [](const auto &info) {
                             // There is no default label, so the compiler can warn when an
                             // enumerator is added. kDeInitialised leaves through break to the
                             // final return, which gives every path a value.
                             switch (info.param) {
                                 case NotScanned::kAtLoad:
                                     return std::string("AtLoad");
                                 case NotScanned::kInitialised:
                                     return std::string("InitialisedAgain");
                                 case NotScanned::kDeInitialised:
                                     break;
                             }
                             return std::string("AfterDeInit");
                         });

}  // namespace
}  // namespace rovatest
