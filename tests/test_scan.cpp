// Directory scan: which names are admitted, how directories are merged and
// sorted, what an unlistable directory does, and how a scan that stops
// part-way leaves the list.
#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "list_support.h"
#include "log_lines.h"
#include "rova_fixture.h"

namespace rovatest {
namespace {

class ScanTest : public RovaTest {
protected:

    // Hands back the module's own return code and leaves *amount exactly as ZU_ROVA_Scan left it,
    // so tests can check failing scans. ScanTypes, used where a scan should succeed, yields only
    // the count.
    static int32_t Scan(const std::vector<uint32_t> &types, uint32_t *amount) {
        return ZU_ROVA_Scan(types.data(), static_cast<uint32_t>(types.size()), amount);
    }
};

TEST_F(ScanTest, MergesDirectoriesNewestFirst) {
    InitDefault();
    // The sequence numbers are out of order within each directory and interleave between the two.
    // Neither creation order nor one directory appended to the other would give the expected list;
    // only one sort over all the entries does.
    MakeRecordings(Dir(ROVA_DIR_MOVIE), {Recording(10), Recording(70), Recording(40)});
    MakeRecordings(Dir(ROVA_DIR_PARK), {Recording(30), Recording(80), Recording(20), Recording(60), Recording(50)});

    // EMR stands between the two filled directories and holds no recordings, so it adds nothing
    // and does not end the scan: 3 + 0 + 5 = 8.
    EXPECT_EQ(8u, ScanTypes({ROVA_DIR_MOVIE, ROVA_DIR_EMR, ROVA_DIR_PARK}));

    const std::vector<ListEntry> expected = {
        {PathOf(ROVA_DIR_PARK, Recording(80)), ROVA_DIR_PARK},
        {PathOf(ROVA_DIR_MOVIE, Recording(70)), ROVA_DIR_MOVIE},
        {PathOf(ROVA_DIR_PARK, Recording(60)), ROVA_DIR_PARK},
        {PathOf(ROVA_DIR_PARK, Recording(50)), ROVA_DIR_PARK},
        {PathOf(ROVA_DIR_MOVIE, Recording(40)), ROVA_DIR_MOVIE},
        {PathOf(ROVA_DIR_PARK, Recording(30)), ROVA_DIR_PARK},
        {PathOf(ROVA_DIR_PARK, Recording(20)), ROVA_DIR_PARK},
        {PathOf(ROVA_DIR_MOVIE, Recording(10)), ROVA_DIR_MOVIE},
    };
    EXPECT_EQ(expected, ReadList());
    // An empty directory must not be logged as if it could not be listed.
    EXPECT_EQ("", log().text);
}

TEST_F(ScanTest, DropsForeignNamesAndReportsThemOnlyAtDetailLevel) {
    InitDefault();
    // The admitted names vary in extension (the default, TS and JPG) and in the optional suffix,
    // so the filter cannot pass by knowing one form only.
    const std::vector<std::string> good = {Recording(1), Recording(2, 0, "_b_s", "TS"), Recording(3, 0, "", "JPG")};
    // Each name breaks the pattern in one way: something in front, a lower-case extension, a
    // character after the extension, a year starting with 0, or no pattern at all.
    const std::vector<std::string> foreign = {"._" + Recording(1), "2024_03_05_000001_00.mp4", Recording(4) + "X",
                                              "0999_03_05_000001_00.MP4", "notes.txt"};
    MakeRecordings(Dir(ROVA_DIR_MOVIE), good);
    MakeRecordings(Dir(ROVA_DIR_MOVIE), foreign);
    MakeDir(Dir(ROVA_DIR_MOVIE) + "/System Volume Information");
    std::vector<std::string> dropped = foreign;
    // scandir offers "." and ".." to the filter as well, so they are rejected and reported like
    // the others. That makes 5 + 3 = 8 dropped names.
    dropped.insert(dropped.end(), {".", "..", "System Volume Information"});

    EXPECT_EQ(3u, ScanTypes({ROVA_DIR_MOVIE}));
    EXPECT_EQ(NewestFirst(good), Names(ReadList()));
    EXPECT_EQ("", log().text) << "the filter's lines are detail lines";

    // Level 1 lets the detail lines through. The files are the same as before, so the count must
    // stay at 3 and only the log may differ.
    ZU_ROVA_LOG_SetEnabledLevel(1);
    EXPECT_EQ(3u, ScanTypes({ROVA_DIR_MOVIE}));
    for (const auto &name : dropped) {
        EXPECT_THAT(MaskedLines(log()), Contains(At("Selector", "dir->d_name:" + name)).Times(1)) << name;
    }
    for (const auto &name : good) {
        EXPECT_THAT(MaskedLines(log()), Contains(At("Selector", "dir->d_name:" + name)).Times(0)) << name;
    }
    // The loops above look for particular lines; the total of 8 shows that the rescan logged
    // nothing else, such as a second line for some name.
    EXPECT_EQ(dropped.size(), log().Lines().size());
}

// Two ways a type directory cannot be listed: it is gone, or scandir fails.
enum class Unlistable { kRemoved, kScandirFails };

// Runs the same checks for both causes, since the module must treat a missing directory and a
// failing scandir alike.
class UnlistableDirTest : public ScanTest, public ::testing::WithParamInterface<Unlistable> {};

TEST_P(UnlistableDirTest, IsSkippedAndDoesNotCountAsScanned) {
    InitDefault();
    MakeRecordings(Dir(ROVA_DIR_MOVIE), {Recording(10), Recording(20)});
    if (GetParam() == Unlistable::kRemoved) {
        // rmdir only removes an empty directory, so this branch must not put recordings into Park
        // first.
        ASSERT_EQ(0, ::rmdir(Dir(ROVA_DIR_PARK).c_str()));
    } else {
        // The recording is really there, so if Park were listed in spite of the failure, the
        // amount would be 3 and not 2.
        MakeRecordings(Dir(ROVA_DIR_PARK), {Recording(30)});
        Faults::FailScandir(2, EACCES);  // the second listing: Park
    }

    uint32_t amount = 0;
    // One unlistable directory does not fail the scan. The call succeeds and the amount covers the
    // directories that could be read.
    EXPECT_EQ(ZU_SUCCESS, Scan({ROVA_DIR_MOVIE, ROVA_DIR_PARK}, &amount));
    EXPECT_EQ(2u, amount);
    EXPECT_THAT(MaskedLines(log()), Contains(At("RovaScanDir", "scandir " + Dir(ROVA_DIR_PARK) + "/ return:-1")));
    EXPECT_EQ(NewestFirst({Recording(10), Recording(20)}), Names(ReadList()));

    log().Clear();
    const std::string parkFile = PathOf(ROVA_DIR_PARK, Recording(40));
    // AddFile serves as a probe of the set of scanned types: it refuses a type that the last scan
    // did not cover. Neither of the two paths added here exists on disk, so the different results
    // come from the type alone.
    EXPECT_EQ(ZU_ROVA_ERR_FAILED, ZU_ROVA_AddFile(parkFile.c_str(), ROVA_DIR_PARK));
    EXPECT_THAT(MaskedLines(log()), Contains(At("ZU_ROVA_AddFile", "enDir:4 is not scan")));
    // The counterpart of the refusal above: Movie was listed by the same scan, so the same
    // recording name is accepted there.
    EXPECT_EQ(ZU_SUCCESS, ZU_ROVA_AddFile(PathOf(ROVA_DIR_MOVIE, Recording(40)).c_str(), ROVA_DIR_MOVIE));
}

INSTANTIATE_TEST_SUITE_P(Scan, UnlistableDirTest, ::testing::Values(Unlistable::kRemoved, Unlistable::kScandirFails),
                         [](const auto &info) {
                             // The returned text becomes part of the test's name, where googletest
                             // accepts only letters, digits and underscores.
                             return info.param == Unlistable::kRemoved ? std::string("Removed")
                                                                       : std::string("ScandirFails");
                         });

TEST_F(ScanTest, SubdirectoryNamedLikeARecordingIsListed) {
    InitDefault();
    MakeRecordings(Dir(ROVA_DIR_MOVIE), {Recording(10)});
    // This makes a directory, not a file. The filter judges the name alone, so the entry is
    // admitted and counted, whereas "System Volume Information" in the test above is dropped for
    // its name.
    MakeDir(PathOf(ROVA_DIR_MOVIE, Recording(20)));

    EXPECT_EQ(2u, ScanTypes({ROVA_DIR_MOVIE}));
    EXPECT_EQ((std::vector<std::string>{Recording(20), Recording(10)}), Names(ReadList()));
}

TEST_F(ScanTest, TypeNamedTwiceIsListedTwice) {
    InitDefault();
    MakeRecordings(Dir(ROVA_DIR_MOVIE), {Recording(10), Recording(20)});

    // Repeated types are not merged: each position in the array lists its directory again, so 2
    // files give 2 x 2 = 4 entries.
    EXPECT_EQ(4u, ScanTypes({ROVA_DIR_MOVIE, ROVA_DIR_MOVIE}));
    // The sort brings equal names together. Both entries of a pair have the same path and type, so
    // the test does not depend on the order the sort gives to equal elements.
    const std::vector<ListEntry> expected = {
        {PathOf(ROVA_DIR_MOVIE, Recording(20)), ROVA_DIR_MOVIE},
        {PathOf(ROVA_DIR_MOVIE, Recording(20)), ROVA_DIR_MOVIE},
        {PathOf(ROVA_DIR_MOVIE, Recording(10)), ROVA_DIR_MOVIE},
        {PathOf(ROVA_DIR_MOVIE, Recording(10)), ROVA_DIR_MOVIE},
    };
    EXPECT_EQ(expected, ReadList());
}

TEST_F(ScanTest, RescanReplacesTheList) {
    InitDefault();
    MakeRecordings(Dir(ROVA_DIR_MOVIE), {Recording(10), Recording(20), Recording(30)});
    EXPECT_EQ(3u, ScanTypes({ROVA_DIR_MOVIE}));
    // This entry has no file behind it, so it can only vanish if the next scan discards the old
    // list and reads the directory afresh.
    ASSERT_EQ(ZU_SUCCESS, ZU_ROVA_AddFile(PathOf(ROVA_DIR_MOVIE, Recording(50)).c_str(), ROVA_DIR_MOVIE));

    ASSERT_EQ(0, ::unlink(PathOf(ROVA_DIR_MOVIE, Recording(20)).c_str()));
    MakeRecordings(Dir(ROVA_DIR_MOVIE), {Recording(40)});

    // One file went and one came, so the count is 3 as before. Only the comparison of names proves
    // that the list was rebuilt: 50 and 20 are gone and 40 is new.
    EXPECT_EQ(3u, ScanTypes({ROVA_DIR_MOVIE}));
    EXPECT_EQ((std::vector<std::string>{Recording(40), Recording(30), Recording(10)}), Names(ReadList()));
}

TEST_F(ScanTest, DirCountOutOfRangeIsSilentAndKeepsTheList) {
    InitDefault();
    MakeRecordings(Dir(ROVA_DIR_MOVIE), {Recording(10), Recording(20)});
    EXPECT_EQ(2u, ScanTypes({ROVA_DIR_MOVIE}));
    const auto before = ReadList();

    // All fifteen elements are valid types, so the refusal can only come from the count. The
    // accepted range is 1 to ROVA_DIR_COUNT, which is 14; the loop tries the value just outside
    // each end.
    std::vector<uint32_t> fifteen(15, ROVA_DIR_MOVIE);
    for (uint32_t count : {0u, 15u}) {
        log().Clear();
        // An arbitrary start value, which shows that a refused call does not write to the amount.
        uint32_t amount = 77;
        EXPECT_EQ(ZU_ROVA_ERR_FAILED, ZU_ROVA_Scan(fifteen.data(), count, &amount)) << count;
        EXPECT_EQ(77u, amount);
        EXPECT_EQ("", log().text) << count;
        // The count is checked before the old list is released, so the earlier entries survive. A
        // scan that stops later, as in ScanStopTest, has already lost them.
        EXPECT_EQ(before, ReadList()) << count;
    }
}

// A scan that stops at its second position keeps what the first position
// listed, sorted, and leaves the status where it was.
struct StopCase {
    // Used as the test's name suffix, so it must hold only letters, digits and underscores.
    const char *name;
    uint32_t secondType;
    bool parkUndefined;     // Init with an empty name for Park
    const char *plainLine;  // the line the stop logs, "" for none
};

class ScanStopTest : public ScanTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(ScanStopTest, KeepsEarlierEntriesSortedAndStatusUnchanged) {
    const StopCase &c = GetParam();
    char names[ROVA_DIR_COUNT][64];
    // Copies sizeof(names) = 14 x 64 = 896 bytes, so the default table must keep this layout.
    // Starting from the defaults leaves the other thirteen directories where the fixture's helpers
    // expect them.
    std::memcpy(names, rova::g_azDefaultDirNames, sizeof(names));
    if (c.parkUndefined) {
        names[ROVA_DIR_PARK][0] = '\0';
    }
    ASSERT_EQ(ZU_SUCCESS, ZU_ROVA_Init(Root().c_str(), names));
    // Created in an order that is sorted neither way, so that only the sort
    // can put the entries newest first.
    const std::vector<std::string> movies = {Recording(30), Recording(10), Recording(70), Recording(20),
                                             Recording(60), Recording(40), Recording(80), Recording(50)};
    MakeRecordings(Dir(ROVA_DIR_MOVIE), movies);
    {
        // Checks the test's own precondition. If the file system happened to return the names
        // newest first, a scan without any sort would pass too, so the test stops here rather than
        // prove nothing.
        struct dirent **raw = nullptr;
        // The filter skips "." and ".." by their first character, and the null comparison function
        // leaves the entries in directory order.
        int n = ::scandir(
            Dir(ROVA_DIR_MOVIE).c_str(), &raw, [](const struct dirent *d) { return d->d_name[0] == '2' ? 1 : 0; },
            nullptr);
        ASSERT_EQ(8, n);
        std::vector<std::string> order;
        for (int i = 0; i < n; ++i) {
            order.emplace_back(raw[i]->d_name);
            // scandir allocates each record and the array separately and the caller owns both, so
            // the name is copied out before its record is freed.
            std::free(raw[i]);
        }
        std::free(raw);
        ASSERT_NE(NewestFirst(movies), order) << "the directory already lists newest first";
    }
    // Movie comes first so that its eight entries are already in the list when the second type
    // stops the scan.
    const std::vector<uint32_t> types = {ROVA_DIR_MOVIE, c.secondType};
    uint32_t amount = 99;

    // From CREATED: the status stays, the entries kept are sorted.
    log().Clear();
    EXPECT_EQ(ZU_ROVA_ERR_FAILED, Scan(types, &amount));
    // The amount is written only by a scan that completes, so the start value of 99 must still be
    // there.
    EXPECT_EQ(99u, amount);
    EXPECT_EQ(static_cast<uint32_t>(rova::ROVA_STATUS_CREATED), rova::g_rovaStatus.load());
    EXPECT_EQ(NewestFirst(movies), Names(PeekList()));
    if (c.plainLine[0] != '\0') {
        EXPECT_THAT(MaskedLines(log()), Contains(Plain(c.plainLine)));
        EXPECT_EQ(1u, log().Lines().size()) << log().text;
    } else {
        EXPECT_EQ("", log().text);
    }

    // From SCANED with a list: the list is readable and sorted, but the
    // release took the scanned set, so no type counts as scanned.
    MakeRecordings(Dir(ROVA_DIR_EMR), {Recording(5)});
    // A complete scan moves the status to SCANED with one entry, from EMR. The next call then has
    // an old list and an old scanned set to replace.
    EXPECT_EQ(1u, ScanTypes({ROVA_DIR_EMR}));
    EXPECT_EQ(ZU_ROVA_ERR_FAILED, Scan(types, &amount));
    EXPECT_EQ(static_cast<uint32_t>(rova::ROVA_STATUS_SCANED), rova::g_rovaStatus.load());
    // The EMR entry is gone: the stopping scan released the old list before it began and then kept
    // what Movie gave.
    EXPECT_EQ(NewestFirst(movies), Names(ReadList()));
    log().Clear();
    // Movie is refused although its entries are in the list, because a type counts as scanned only
    // after a scan that completes.
    EXPECT_EQ(ZU_ROVA_ERR_FAILED, ZU_ROVA_AddFile(PathOf(ROVA_DIR_MOVIE, Recording(90)).c_str(), ROVA_DIR_MOVIE));
    EXPECT_THAT(MaskedLines(log()), Contains(At("ZU_ROVA_AddFile", "enDir:2 is not scan")));
}

INSTANTIATE_TEST_SUITE_P(Scan, ScanStopTest,
                         ::testing::Values(StopCase{"TypeOutOfRange", ROVA_DIR_COUNT, false,
                                                    "ROVA enDir:14 out of Range"},
                                           StopCase{"UndefinedType", ROVA_DIR_PARK, true, ""}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(ScanTest, StopsAtTheDirectoryThatPassesTheListLimit) {
    InitDefault();
    // Two disjoint ranges of names whose sizes add up to the limit: 6000 + 4240 = 10240.
    const auto movies = Recordings(0, 6000);
    const auto events = Recordings(6000, 4240);
    MakeRecordings(Dir(ROVA_DIR_MOVIE), movies);
    MakeRecordings(Dir(ROVA_DIR_EMR), events);
    EXPECT_EQ(10240u, ScanTypes({ROVA_DIR_MOVIE, ROVA_DIR_EMR})) << "exactly the limit is accepted";

    // One more file makes the second directory 4241 entries, so the need is 6000 + 4241 = 10241,
    // one past the limit.
    MakeRecordings(Dir(ROVA_DIR_EMR), {Recording(20000)});
    log().Clear();
    uint32_t amount = 0;
    EXPECT_EQ(ZU_ROVA_ERR_FAILED, Scan({ROVA_DIR_MOVIE, ROVA_DIR_EMR}, &amount));
    EXPECT_THAT(MaskedLines(log()),
                Contains(At("ROVA_ExpandFileList",
                            "u32DirentlistCount:6000 +  u32size:4241 > ZU_ROVA_SCAN_FILE_AMOUNT_MAX:10240")));
    EXPECT_THAT(MaskedLines(log()), Contains(At("RovaScanDir", "ROVA_ExpandFileList fail, ret:2a01")));
    // One line comes from the growth step and one from its caller. Nothing else is logged, so the
    // scan does not go on after the failure.
    EXPECT_EQ(2u, log().Lines().size());

    const auto kept = ReadList();
    // The whole second directory is refused, not just the one file too many, because the room is
    // requested for all its entries at once.
    EXPECT_EQ(NewestFirst(movies), Names(kept));
    for (const auto &e : kept) {
        // ASSERT rather than EXPECT, so that a wrong type ends the loop at once instead of
        // producing up to 6000 failures.
        ASSERT_EQ(static_cast<uint32_t>(ROVA_DIR_MOVIE), e.enDir);
    }
}

// Tracks the records that scandir hands over, so a test can tell which are
// still allocated.  Chains to whatever free the fault table installed.
struct RecordTracker {
    static std::set<void *> &Live() {
        static std::set<void *> live;
        return live;
    }
    // Returns a reference to the stored function pointer, so Install can assign through the call
    // and Free can call through it.
    static void (*&NextFree())(void *) {
        static void (*next)(void *) = nullptr;
        return next;
    }
    static int Scandir(const char *dir, struct dirent ***list, rova::RovaScandirFilter filter,
                       rova::RovaScandirCompare compare) {
        // Calls the system function directly, so a scandir fault set up earlier has no effect once
        // the tracker is installed. On failure n is -1 and nothing is recorded.
        int n = ::scandir(dir, list, filter, compare);
        for (int i = 0; i < n; ++i) {
            Live().insert((*list)[i]);
        }
        return n;
    }
    static void Free(void *p) {
        // Erasing an address that was not recorded does nothing, so the name array and the list
        // storage can pass through here as well.
        Live().erase(p);
        NextFree()(p);
    }
    static void Install() {
        Live().clear();
        // Install must run after Faults::FailMalloc. If Free were still in the table at this
        // point, it would be saved as its own successor and the first release would recurse
        // without end.
        NextFree() = rova::g_rovaPlat.free;
        rova::g_rovaPlat.scandir = Scandir;
        rova::g_rovaPlat.free = Free;
    }
};

TEST_F(ScanTest, StorageAllocationFailureFreesTheRecordsOfThatDirectory) {
    InitDefault();
    const auto movies = Recordings(0, 8);   // first growth: capacity 10
    const auto parks = Recordings(100, 5);  // 13 entries need a second growth
    MakeRecordings(Dir(ROVA_DIR_MOVIE), movies);
    MakeRecordings(Dir(ROVA_DIR_PARK), parks);
    // The run without faults proves that the setup needs 13 entries, and it brings the status to
    // SCANED, which lets ReadList work after the failing scans below.
    EXPECT_EQ(13u, ScanTypes({ROVA_DIR_MOVIE, ROVA_DIR_PARK}));

    struct Step {
        int nth;                             // the storage allocation that fails
        std::vector<std::string> keptNames;  // what the list holds afterwards
    };
    // In step 1 the first growth fails, so Movie's 8 records are freed and the list stays empty.
    // In step 2 Movie fits into 10 slots, then 8 + 5 = 13 needs new storage, and that failure
    // costs only Park's 5 records.
    for (const Step &step : {Step{1, {}}, Step{2, NewestFirst(movies)}}) {
        SCOPED_TRACE(step.nth);
        Faults::FailMalloc(step.nth);
        RecordTracker::Install();
        log().Clear();
        uint32_t amount = 0;
        EXPECT_EQ(ZU_ROVA_ERR_SYSTEM, Scan({ROVA_DIR_MOVIE, ROVA_DIR_PARK}, &amount));
        EXPECT_THAT(MaskedLines(log()), Contains(At("ROVA_ExpandFileList", "malloc mem error, errno:12")));
        EXPECT_THAT(MaskedLines(log()), Contains(At("RovaScanDir", "ROVA_ExpandFileList fail, ret:2a09")));
        EXPECT_EQ(step.keptNames, Names(ReadList()));
        // Only the records the list holds are still allocated.
        EXPECT_EQ(step.keptNames.size(), RecordTracker::Live().size());
    }
    // The 8 records kept by step 2 are still owned by the list, so DeInit has to release them and
    // the storage before the two checks below can hold.
    EXPECT_EQ(ZU_SUCCESS, ZU_ROVA_DeInit());
    EXPECT_TRUE(RecordTracker::Live().empty());
    EXPECT_EQ(0, Faults::LiveAllocations()) << "list storage left behind";
}

}  // namespace
}  // namespace rovatest
