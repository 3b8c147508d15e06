// Every platform call the module makes, made to fail once: the result code,
// the lines logged and the module state afterwards, one table row per call
// site.  Then allocation sweeps: the k-th seam allocation of a scan and of an
// add fails, for k = 1, 2, ... until the operation goes through.
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "list_support.h"
#include "log_lines.h"
#include "rova_fixture.h"

namespace rovatest {
namespace {

// n recordings one second apart, from second `from` on (a larger second is
// newer), in dir.
void MakeFiles(const std::string &dir, int from, int n) { MakeRecordings(dir, Recordings(from, n)); }

// The list as the module holds it, also in states in which the public calls
// refuse to run.
std::vector<ListEntry> Entries() { return PeekList(); }

// What a row sees: the temporary directory, the root, and what arrange()
// recorded for the checks afterwards.
struct Env {
    std::string tmp;
    std::string root;
    std::vector<ListEntry> before;  // the list before the faulted call
    std::string path;               // a path the row works with
    int live = 0;                   // seam allocations still held after the call

    // A file of a type under the root, in its default directory.
    std::string PathOf(uint32_t enDir, const std::string &name) const {
        return root + "/" + rova::g_azDefaultDirNames[enDir] + "/" + name;
    }
};

struct Site {
    const char *name;
    std::function<void(Env &)> arrange;  // module state before the fault
    std::function<void()> inject;
    std::function<int32_t(Env &)> act;
    std::function<int32_t(const Env &)> code;
    std::function<std::vector<std::string>(const Env &)> lines;
    std::function<void(Env &)> after;  // state checks, with the fault removed
};

void PrintTo(const Site &s, std::ostream *os) { *os << s.name; }

void Init(Env &e) { ASSERT_EQ(ZU_SUCCESS, ZU_ROVA_Init(e.root.c_str(), nullptr)); }

void Scan(std::initializer_list<uint32_t> types, uint32_t expect) {
    std::vector<uint32_t> v(types);
    uint32_t amount = 0;
    ASSERT_EQ(ZU_SUCCESS, ZU_ROVA_Scan(v.data(), static_cast<uint32_t>(v.size()), &amount));
    ASSERT_EQ(expect, amount);
}

// A failed Init leaves the module as it was at load: no root, default names.
void ExpectUntouchedAfterInit(const Env &) {
    EXPECT_EQ(rova::ROVA_STATUS_UNINIT, rova::g_rovaStatus.load());
    EXPECT_STREQ("", rova::g_azRootDir);
    EXPECT_EQ(0, std::memcmp(rova::g_azDirNames, rova::g_azDefaultDirNames, sizeof(rova::g_azDirNames)));
}

const char (*CallerNames())[64] {
    static char names[ROVA_DIR_COUNT][64];
    std::memcpy(names, rova::g_azDefaultDirNames, sizeof(names));
    std::strcpy(names[0], "Events");
    return names;
}

std::string Errno(int e) { return std::to_string(e); }

// The clock reads 14:07:09.7 on 5 March 2024 (UTC): names of 14:07:10.
void ClockAndFirstName(Env &e) {
    Init(e);
    FakeClock::Install();
    FakeClock::SetUtc(2024, 3, 5, 14, 7, 9, 700000);
    char buf[256];
    ASSERT_EQ(ZU_SUCCESS, ZU_ROVA_CreateFilePath(ROVA_FILE_MP4, ROVA_DIR_MOVIE, buf, sizeof(buf)));
    ASSERT_EQ(e.root + "/Movie/2024_03_05_140710_00.MP4", buf);
}

int32_t CreateIntoFilledBuffer(Env &e) {
    char buf[256];
    std::memset(buf, 'Z', sizeof(buf));
    int32_t r = ZU_ROVA_CreateFilePath(ROVA_FILE_MP4, ROVA_DIR_MOVIE, buf, sizeof(buf));
    e.path.assign(buf, sizeof(buf));
    return r;
}

// The failed call used no sequence number and wrote nothing.  (The seam is
// back to the real calls here, so the clock is set up again.)
void NextNameIsTheSecond(Env &e) {
    EXPECT_EQ(std::string(256, 'Z'), e.path);
    FakeClock::Install();
    char buf[256];
    ASSERT_EQ(ZU_SUCCESS, ZU_ROVA_CreateFilePath(ROVA_FILE_MP4, ROVA_DIR_MOVIE, buf, sizeof(buf)));
    EXPECT_EQ(e.root + "/Movie/2024_03_05_140710_01.MP4", buf);
}

const Site kSites[] = {
    {"MkdirRootLevel",
     [](Env &) {}, [] { Faults::FailMkdir(2, EACCES); },  // 1: "/tmp", 2: the temporary directory
     [](Env &e) { return ZU_ROVA_Init(e.root.c_str(), nullptr); }, [](const Env &) { return -1; },
     [](const Env &e) {
         return std::vector<std::string>{At("ROVA_Mkdirs", "mkdir str:" + e.tmp + " fail ret:-1"),
                                         At("ZU_ROVA_Init", "ROVA_Mkdirs azRootDir:" + e.root + " fail ret:ffffffff")};
     },
     [](Env &e) {
         ExpectUntouchedAfterInit(e);
         EXPECT_FALSE(Exists(e.root));
     }},
    {"MkdirWholeRoot",
     [](Env &) {}, [] { Faults::FailMkdir(3, EACCES); },
     [](Env &e) { return ZU_ROVA_Init(e.root.c_str(), nullptr); }, [](const Env &) { return -1; },
     [](const Env &e) {
         return std::vector<std::string>{
             At("ROVA_Mkdirs", "mkdir str:" + e.root + " fail ret:-1 len:" + std::to_string(e.root.size())),
             At("ZU_ROVA_Init", "ROVA_Mkdirs azRootDir:" + e.root + " fail ret:ffffffff")};
     },
     [](Env &e) {
         ExpectUntouchedAfterInit(e);
         EXPECT_FALSE(Exists(e.root));
     }},
    {"MkdirTypeDirectory",
     [](Env &) {}, [] { Faults::FailMkdir(4, EIO); },  // the first type directory, under a caller name
     [](Env &e) { return ZU_ROVA_Init(e.root.c_str(), CallerNames()); },
     [](const Env &) { return ZU_ROVA_ERR_FAILED; },
     [](const Env &e) {
         return std::vector<std::string>{At("ROVA_Mkdir", "mkdir " + e.root + "/Events fail ret:-1"),
                                         At("ROVA_Mkdir", "[" + Errno(EIO) + "] "),
                                         At("CheckToMkdirForInit", "mkdir g_azDirNames[0]:Events fail ret:10753")};
     },
     [](Env &e) {
         ExpectUntouchedAfterInit(e);  // the caller's names are gone again
         EXPECT_TRUE(IsDir(e.root));   // what was made stays
         EXPECT_FALSE(Exists(e.root + "/EMR_s"));
     }},
    {"StatExistingRootLevel",
     [](Env &) {}, [] { Faults::FailStat(1, EACCES); },  // "/tmp" exists: mkdir says EEXIST, stat fails
     [](Env &e) { return ZU_ROVA_Init(e.root.c_str(), nullptr); }, [](const Env &) { return -1; },
     [](const Env &e) {
         return std::vector<std::string>{PathIsDirLine("stat sys errno:" + Errno(EACCES)),
                                         At("ROVA_Mkdirs", "mkdir str:/tmp fail ret:-1"),
                                         At("ZU_ROVA_Init", "ROVA_Mkdirs azRootDir:" + e.root + " fail ret:ffffffff")};
     },
     ExpectUntouchedAfterInit},
    {"StatExistingRoot",
     [](Env &e) { MakeDir(e.root); }, [] { Faults::FailStat(3, EIO); },
     [](Env &e) { return ZU_ROVA_Init(e.root.c_str(), nullptr); },
     [](const Env &) { return ZU_ROVA_ERR_SYSTEM; },
     [](const Env &e) {
         return std::vector<std::string>{PathIsDirLine("stat sys errno:" + Errno(EIO)),
                                         At("ZU_ROVA_Init", "ROVA_Mkdirs azRootDir:" + e.root + " fail ret:2a09")};
     },
     ExpectUntouchedAfterInit},
    {"StatExistingTypeDirectory",
     [](Env &e) {
         MakeDir(e.root);
         MakeDir(e.root + "/EMR");
     },
     [] { Faults::FailStat(4, EIO); },
     [](Env &e) { return ZU_ROVA_Init(e.root.c_str(), nullptr); },
     [](const Env &) { return ZU_ROVA_ERR_SYSTEM; },
     [](const Env &) {
         return std::vector<std::string>{PathIsDirLine("stat sys errno:" + Errno(EIO)),
                                         At("CheckToMkdirForInit", "mkdir g_azDirNames[0]:EMR fail ret:10761")};
     },
     ExpectUntouchedAfterInit},
    {"Scandir",
     [](Env &e) {
         Init(e);
         MakeFiles(e.root + "/Movie", 1, 1);
         MakeFiles(e.root + "/EMR", 10, 2);
     },
     [] { Faults::FailScandir(1, EACCES); },
     [](Env &) {
         const uint32_t types[] = {ROVA_DIR_MOVIE, ROVA_DIR_EMR};
         uint32_t amount = 0;
         int32_t r = ZU_ROVA_Scan(types, 2, &amount);
         EXPECT_EQ(2u, amount);
         return r;
     },
     [](const Env &) { return ZU_SUCCESS; },
     [](const Env &e) {
         return std::vector<std::string>{At("RovaScanDir", "scandir " + e.root + "/Movie/ return:-1")};
     },
     [](Env &e) {
         // Listed as not scanned: the type's files cannot be added.
         EXPECT_EQ(rova::ROVA_STATUS_SCANED, rova::g_rovaStatus.load());
         EXPECT_EQ((std::vector<ListEntry>{{e.PathOf(ROVA_DIR_EMR, Recording(11)), ROVA_DIR_EMR},
                                           {e.PathOf(ROVA_DIR_EMR, Recording(10)), ROVA_DIR_EMR}}),
                   Entries());
         EXPECT_EQ(uint32_t{ROVA_DIR_COUNT}, rova::g_rovaScanFileList.aenScanDirs[0]);
         EXPECT_EQ(ZU_ROVA_ERR_FAILED, ZU_ROVA_AddFile(e.PathOf(ROVA_DIR_MOVIE, Recording(1)).c_str(), ROVA_DIR_MOVIE));
     }},
    {"MallocListStorageInScan",
     [](Env &e) {
         Init(e);
         MakeFiles(e.root + "/Movie", 1, 4);  // fits the first block of 10
         MakeFiles(e.root + "/EMR", 20, 8);   // needs a block of 20
     },
     [] { Faults::FailMalloc(2); },
     [](Env &) {
         const uint32_t types[] = {ROVA_DIR_MOVIE, ROVA_DIR_EMR};
         uint32_t amount = 77;
         int32_t r = ZU_ROVA_Scan(types, 2, &amount);
         EXPECT_EQ(77u, amount);
         return r;
     },
     [](const Env &) { return ZU_ROVA_ERR_SYSTEM; },
     [](const Env &) {
         return std::vector<std::string>{At("ROVA_ExpandFileList", "malloc mem error, errno:" + Errno(ENOMEM)),
                                         At("RovaScanDir", "ROVA_ExpandFileList fail, ret:2a09")};
     },
     [](Env &e) {
         // The first directory's entries stay, newest first; the second
         // directory's records were freed; the status is the one before.
         EXPECT_EQ(rova::ROVA_STATUS_CREATED, rova::g_rovaStatus.load());
         EXPECT_EQ((std::vector<ListEntry>{{e.PathOf(ROVA_DIR_MOVIE, Recording(4)), ROVA_DIR_MOVIE},
                                           {e.PathOf(ROVA_DIR_MOVIE, Recording(3)), ROVA_DIR_MOVIE},
                                           {e.PathOf(ROVA_DIR_MOVIE, Recording(2)), ROVA_DIR_MOVIE},
                                           {e.PathOf(ROVA_DIR_MOVIE, Recording(1)), ROVA_DIR_MOVIE}}),
                   Entries());
         EXPECT_EQ(10u, rova::g_rovaScanFileList.u32DirentlistCapacity);
         EXPECT_EQ(0u, rova::g_rovaScanFileList.u32ScanDirCount);
         EXPECT_EQ(1, e.live);  // the block of 10, nothing else
     }},
    {"MallocListStorageInAdd",
     [](Env &e) {
         Init(e);
         MakeFiles(e.root + "/Movie", 1, 10);  // exactly one full block
         Scan({ROVA_DIR_MOVIE}, 10);
         e.before = Entries();
         e.path = e.PathOf(ROVA_DIR_MOVIE, Recording(50));
     },
     [] { Faults::FailMalloc(1); },
     [](Env &e) { return ZU_ROVA_AddFile(e.path.c_str(), ROVA_DIR_MOVIE); },
     [](const Env &) { return ZU_ROVA_ERR_SYSTEM; },
     [](const Env &) {
         return std::vector<std::string>{At("ROVA_ExpandFileList", "malloc mem error, errno:" + Errno(ENOMEM)),
                                         At("ROVA_Addfile", "ROVA_ExpandFileList 1 fail ret:10761"),
                                         At("ZU_ROVA_AddFile", "ROVA_Addfile fail, ret:2a09")};
     },
     [](Env &e) {
         EXPECT_EQ(e.before, Entries());
         EXPECT_EQ(10u, rova::g_rovaScanFileList.u32DirentlistCapacity);
         EXPECT_EQ(0, e.live);
     }},
    {"MallocAddedRecord",
     [](Env &e) {
         Init(e);
         MakeFiles(e.root + "/Movie", 1, 2);
         Scan({ROVA_DIR_MOVIE}, 2);
         e.before = Entries();
         e.path = e.PathOf(ROVA_DIR_MOVIE, Recording(50));
     },
     [] { Faults::FailMalloc(1); },
     [](Env &e) { return ZU_ROVA_AddFile(e.path.c_str(), ROVA_DIR_MOVIE); },
     [](const Env &) { return ZU_ROVA_ERR_NO_MEM; },
     [](const Env &) {
         return std::vector<std::string>{At("ROVA_Addfile", "malloc dirent fail"),
                                         At("ZU_ROVA_AddFile", "ROVA_Addfile fail, ret:2a03")};
     },
     [](Env &e) {
         EXPECT_EQ(e.before, Entries());
         EXPECT_EQ(0, e.live);
         // Nothing half-made is left behind: the same file goes in afterwards.
         EXPECT_EQ(ZU_SUCCESS, ZU_ROVA_AddFile(e.path.c_str(), ROVA_DIR_MOVIE));
         EXPECT_EQ(e.path, Entries().front().path);
     }},
    {"Gettimeofday", ClockAndFirstName, [] { FakeClock::FailWith(EIO); }, CreateIntoFilledBuffer,
     [](const Env &) { return ZU_ROVA_ERR_SYSTEM; },
     [](const Env &) {
         return std::vector<std::string>{At("ZU_ROVA_GetTime", "gettimeofday error, errno:" + Errno(EIO)),
                                         At("ZU_ROVA_CreateFilePath", "ZU_ROVA_GetTime fail, ret:0x2a09")};
     },
     NextNameIsTheSecond},
    {"LocaltimeR", ClockAndFirstName, [] { Faults::FailLocaltime(1, EOVERFLOW); }, CreateIntoFilledBuffer,
     [](const Env &) { return ZU_ROVA_ERR_SYSTEM; },
     [](const Env &) {
         return std::vector<std::string>{At("ZU_ROVA_GetTime", "localtime_r error, errno:" + Errno(EOVERFLOW)),
                                         At("ZU_ROVA_CreateFilePath", "ZU_ROVA_GetTime fail, ret:0x2a09")};
     },
     NextNameIsTheSecond},
    {"MutexLock",
     [](Env &e) {
         Init(e);
         MakeFiles(e.root + "/Movie", 1, 3);
         Scan({ROVA_DIR_MOVIE}, 3);
         e.before = Entries();
     },
     [] { Faults::FailLock(EINVAL); },
     [](Env &) {
         uint32_t amount = 0;
         int32_t r = ZU_ROVA_DelFileByIndex(0, &amount);
         EXPECT_EQ(2u, amount);
         return r;
     },
     [](const Env &) { return ZU_SUCCESS; },
     [](const Env &) { return std::vector<std::string>{Plain("ROVA mutex lock failed " + Errno(EINVAL) + "!")}; },
     [](Env &e) {
         e.before.erase(e.before.begin());
         EXPECT_EQ(e.before, Entries());
         EXPECT_TRUE(MutexIsFree());
     }},
    {"MutexUnlock",
     [](Env &e) {
         Init(e);
         MakeFiles(e.root + "/Movie", 1, 3);
         Scan({ROVA_DIR_MOVIE}, 3);
         e.before = Entries();
         e.path = e.PathOf(ROVA_DIR_MOVIE, Recording(2));
     },
     [] { Faults::FailUnlock(EPERM); },
     [](Env &e) { return ZU_ROVA_AddFile(e.path.c_str(), ROVA_DIR_MOVIE); },
     [](const Env &) { return ZU_ROVA_ERR_FILE_EXIST; },  // a failing call keeps its own result
     [](const Env &) {
         return std::vector<std::string>{At("AddToList", Recording(2) + " is exit at 1 "),
                                         At("ZU_ROVA_AddFile", "ROVA_Addfile fail, ret:2a0a"),
                                         Plain("ROVA mutex lock failed " + Errno(EPERM) + "!")};
     },
     [](Env &e) {
         EXPECT_EQ(e.before, Entries());
         EXPECT_TRUE(MutexIsFree());
     }},
};

class FaultSiteTest : public RovaTest, public ::testing::WithParamInterface<Site> {};

TEST_P(FaultSiteTest, CodeLinesAndStateAfterwards) {
    const Site &site = GetParam();
    Env env{m_tmp.path(), Root(), {}, {}, 0};
    site.arrange(env);
    ASSERT_FALSE(HasFatalFailure());
    log().Clear();
    site.inject();
    int32_t r = site.act(env);
    std::vector<std::string> lines = MaskedLines(log());
    env.live = Faults::LiveAllocations();
    Faults::Reset();
    EXPECT_EQ(site.code(env), r);
    EXPECT_EQ(site.lines(env), lines);
    site.after(env);
    EXPECT_EQ("", ListInvariants());
}

INSTANTIATE_TEST_SUITE_P(EveryCallSite, FaultSiteTest, ::testing::ValuesIn(kSites),
                         [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Allocation sweeps
// ---------------------------------------------------------------------------

class AllocationSweepTest : public RovaTest {};

// Three directories whose listings need blocks of 10, 20 and 40 entries: the
// scan makes one seam allocation per growth.  Each run starts from a list
// that a previous scan built, so the release is part of every run.
TEST_F(AllocationSweepTest, ScanFailsAtEachAllocationUntilItGoesThrough) {
    MakeDir(Root());
    MakeDir(Root() + "/Movie");
    MakeDir(Root() + "/EMR");
    MakeDir(Root() + "/Park");
    MakeFiles(Root() + "/Movie", 100, 3);
    MakeFiles(Root() + "/EMR", 200, 12);
    MakeFiles(Root() + "/Park", 300, 25);
    const uint32_t types[] = {ROVA_DIR_MOVIE, ROVA_DIR_EMR, ROVA_DIR_PARK};
    // Entries kept when the k-th allocation fails: those of the directories
    // listed before the one whose growth failed.
    const size_t kept[] = {0, 3, 15};

    int k = 1;
    for (;; ++k) {
        ASSERT_LE(k, 10) << "the scan never went through";
        ASSERT_EQ(ZU_SUCCESS, ZU_ROVA_Init(Root().c_str(), nullptr));
        uint32_t amount = 0;
        ASSERT_EQ(ZU_SUCCESS, ZU_ROVA_Scan(types, 1, &amount));
        Faults::FailMalloc(k);
        log().Clear();
        amount = 0;
        int32_t r = ZU_ROVA_Scan(types, 3, &amount);
        if (r == ZU_SUCCESS) {
            EXPECT_EQ(40u, amount);
            EXPECT_EQ(40u, Entries().size());
            EXPECT_EQ(3, Faults::MallocCalls());
            EXPECT_EQ(1, Faults::LiveAllocations());  // the block of 40
        } else {
            SCOPED_TRACE("allocation " + std::to_string(k));
            EXPECT_EQ(ZU_ROVA_ERR_SYSTEM, r);
            EXPECT_EQ(0u, amount);
            EXPECT_THAT(MaskedLines(log()),
                        ElementsAre(At("ROVA_ExpandFileList", "malloc mem error, errno:" + Errno(ENOMEM)),
                                    At("RovaScanDir", "ROVA_ExpandFileList fail, ret:2a09")));
            ASSERT_LE(static_cast<size_t>(k), sizeof(kept) / sizeof(kept[0]));
            EXPECT_EQ(kept[k - 1], Entries().size());
            EXPECT_EQ(rova::ROVA_STATUS_SCANED, rova::g_rovaStatus.load());  // from the first scan
            EXPECT_EQ(0u, rova::g_rovaScanFileList.u32ScanDirCount);
            EXPECT_EQ("", ListInvariants());
            EXPECT_EQ(kept[k - 1] > 0 ? 1 : 0, Faults::LiveAllocations());
        }
        ASSERT_EQ(ZU_SUCCESS, ZU_ROVA_DeInit());
        EXPECT_EQ(0, Faults::LiveAllocations()) << "allocation " << k;
        Faults::Reset();
        if (r == ZU_SUCCESS) {
            break;
        }
    }
    EXPECT_EQ(4, k);  // three failing runs, then through
}

// A full first block: the add grows the storage (allocation 1), then makes
// the record (allocation 2).
TEST_F(AllocationSweepTest, AddFailsAtEachAllocationUntilItGoesThrough) {
    ASSERT_EQ(ZU_SUCCESS, ZU_ROVA_Init(Root().c_str(), nullptr));
    MakeFiles(Root() + "/Movie", 100, 10);
    const std::string path = PathOf(ROVA_DIR_MOVIE, Recording(150));
    struct Expect {
        int32_t code;
        std::vector<std::string> lines;
        uint32_t capacity;
        int live;
    };
    const Expect failing[] = {
        {ZU_ROVA_ERR_SYSTEM,
         {At("ROVA_ExpandFileList", "malloc mem error, errno:" + Errno(ENOMEM)),
          At("ROVA_Addfile", "ROVA_ExpandFileList 1 fail ret:10761"),
          At("ZU_ROVA_AddFile", "ROVA_Addfile fail, ret:2a09")},
         10, 0},
        {ZU_ROVA_ERR_NO_MEM,
         {At("ROVA_Addfile", "malloc dirent fail"), At("ZU_ROVA_AddFile", "ROVA_Addfile fail, ret:2a03")},
         20, 1},  // the storage may have grown; the new block is all that is held
    };

    int k = 1;
    for (;; ++k) {
        ASSERT_LE(k, 10) << "the add never went through";
        uint32_t amount = 0;
        const uint32_t movie = ROVA_DIR_MOVIE;
        ASSERT_EQ(ZU_SUCCESS, ZU_ROVA_Scan(&movie, 1, &amount));
        ASSERT_EQ(10u, amount);
        const std::vector<ListEntry> before = Entries();
        Faults::FailMalloc(k);
        log().Clear();
        int32_t r = ZU_ROVA_AddFile(path.c_str(), ROVA_DIR_MOVIE);
        if (r == ZU_SUCCESS) {
            EXPECT_TRUE(log().Lines().empty());
            std::vector<ListEntry> after = Entries();
            ASSERT_EQ(11u, after.size());
            EXPECT_EQ(path, after.front().path);
            EXPECT_EQ(before, std::vector<ListEntry>(after.begin() + 1, after.end()));
            EXPECT_EQ(2, Faults::LiveAllocations());  // block of 20 and the record
        } else {
            SCOPED_TRACE("allocation " + std::to_string(k));
            ASSERT_LE(static_cast<size_t>(k), sizeof(failing) / sizeof(failing[0]));
            const Expect &x = failing[k - 1];
            EXPECT_EQ(x.code, r);
            EXPECT_EQ(x.lines, MaskedLines(log()));
            EXPECT_EQ(before, Entries());
            EXPECT_EQ(x.capacity, rova::g_rovaScanFileList.u32DirentlistCapacity);
            EXPECT_EQ(x.live, Faults::LiveAllocations());
        }
        EXPECT_EQ("", ListInvariants());
        Faults::FailMalloc(0);  // count on, fail nothing
        // A rescan releases through the counting free: nothing of the run
        // stays behind.
        ASSERT_EQ(ZU_SUCCESS, ZU_ROVA_Scan(&movie, 1, &amount));
        EXPECT_EQ(1, Faults::LiveAllocations()) << "allocation " << k;  // only the rescan's block
        Faults::Reset();
        if (r == ZU_SUCCESS) {
            break;
        }
    }
    EXPECT_EQ(3, k);
}

}  // namespace
}  // namespace rovatest
