// Module core: status machine and guards, call frame, Init/DeInit/GetDirNames.
#include <gmock/gmock.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "log_lines.h"
#include "rova_fixture.h"

namespace rovatest {
namespace {

// Spelled out by hand instead of read from the module's own table, so a change to the default
// names shows up as a failure. The position is the directory type: slot 2 is Movie, which is why
// the failure lines below say g_azDirNames[2]:Movie. The tests that record mkdir calls also rely
// on this order, because the directories are made from slot 0 upwards.
constexpr const char *kCatalogue[ROVA_DIR_COUNT] = {
    "EMR",     "EMR_s",     "Movie",  "Movie_s",  "Park",  "Park_s",  "EMR_b",
    "EMR_b_s", "Movie_b",   "Movie_b_s", "Park_b", "Park_b_s", "Photo", "Photo_b",
};

// One recording in Movie that the scanned states start with, and a later one.
constexpr const char *kListed = "2024_01_02_030405_00.MP4";
// One second later than kListed, so it sorts as the newer recording. No test here puts it on disk;
// it serves as the path handed to AddFile.
constexpr const char *kFresh = "2024_01_02_030406_00.MP4";

// 14 names of 64 bytes make 896 bytes, the most that GetDirNames can write. The path operations
// are told 256 at most, so the rest of the buffer shows whether anything was written past that.
constexpr uint32_t kBufSize = ROVA_DIR_COUNT * 64;  // big enough for every caller buffer below
constexpr char kFill = 'Z';

// ---- platform seams local to these tests ----

int g_lockCalls = 0;
// Plain globals, because the platform seam takes bare function pointers and a counting function
// has no object to keep its count in.
int g_unlockCalls = 0;
// Forwards to the real mutex and passes its result on, so the operation under test still runs
// locked while it is counted.
int CountingLock(pthread_mutex_t *m) {
    ++g_lockCalls;
    return ::pthread_mutex_lock(m);
}
int CountingUnlock(pthread_mutex_t *m) {
    ++g_unlockCalls;
    return ::pthread_mutex_unlock(m);
}
// Call this after Reach. Bringing the module into a status runs Init, Scan or DeInit, and those
// take the mutex too; zeroing and hooking afterwards leaves just the locks of the call under test
// in the counters.
void CountLocks() {
    g_lockCalls = 0;
    g_unlockCalls = 0;
    rova::g_rovaPlat.mutex_lock = CountingLock;
    rova::g_rovaPlat.mutex_unlock = CountingUnlock;
}

// A ZU_ROVA_DeInit that completed while the caller waited for the mutex: the
// caller gets the lock only after the list is gone, the names are reset, the
// root is empty and the status is DESTROYED.
int DeInitWhileWaiting(pthread_mutex_t *m) {
    // The real lock comes first, so the teardown below happens with the mutex held, as a real
    // DeInit would do it, and the caller's later unlock matches a lock that was taken.
    int s32Ret = ::pthread_mutex_lock(m);
    // The list is freed only when there is one; a module that was created but not scanned has
    // none.
    if (rova::g_rovaScanFileList.pstDirentList != nullptr) {
        rova::RovaFreeScanNameList();
    }
    std::memcpy(rova::g_azDirNames, rova::g_azDefaultDirNames, sizeof(rova::g_azDirNames));
    rova::g_azRootDir[0] = '\0';
    // This is the value the caller's second status test reads. It passed its first test as SCANED,
    // and here it finds DESTROYED once the lock call returns.
    rova::g_rovaStatus.store(rova::ROVA_STATUS_DESTROYED);
    return s32Ret;
}

std::vector<std::string> g_mkdirPaths;
// Notes the path before the call, so directories that already exist and fail with EEXIST are
// listed as well. The real mkdir still runs, because Init goes on to work with the directories it
// made.
int RecordingMkdir(const char *path, mode_t mode) {
    g_mkdirPaths.emplace_back(path);
    return ::mkdir(path, mode);
}

// Builds the line a status refusal logs. The two shared guards have their own wording; any other
// name falls through to the general text, which is what ZU_ROVA_Init and ZU_ROVA_DeInit log under
// their own name. For example ("ZU_ROVA_DeInit", 2) gives "status error, current status:2".
std::string StatusLine(const std::string &guard, uint32_t status) {
    if (guard == "CheckRovaStatusCreate") {
        return At(guard, "status is not ROVA_STATUS_CREATED|ROVA_STATUS_SCANED, current status:" +
                             std::to_string(status));
    }
    if (guard == "CheckRovaStatusScan") {
        return At(guard, "status is not ROVA_STATUS_SCANED, current status:" + std::to_string(status));
    }
    return At(guard, "status error, current status:" + std::to_string(status));
}

// Adds path helpers and Reach to the shared fixture. Tests call Reach first, then install seams or
// arm faults, and then make the one call they check against the log.
class CoreTest : public RovaTest {
protected:
    std::string T() const { return m_tmp.path(); }
    std::string Movie(const char *name) const { return Root() + "/Movie/" + name; }

    // Brings the module into a status through the public operations; the
    // scanned status lists kListed.
    void Reach(uint32_t status) {
        // Each status other than UNINIT lies behind a successful Init, so that step is shared.
        // UNINIT needs no work, which means the test must start with the module in that state; the
        // assertion at the end checks it.
        if (status != rova::ROVA_STATUS_UNINIT) {
            InitDefault();
        }
        if (status == rova::ROVA_STATUS_SCANED) {
            // The file can be made only after Init, which creates the Movie directory, and must be
            // there before the scan, which is expected to count exactly one file.
            TouchFile(Movie(kListed));
            ASSERT_EQ(1u, ScanTypes({ROVA_DIR_MOVIE}));
        }
        // DESTROYED is reached by Init followed by DeInit. It differs from UNINIT in its number, 2
        // against 3, and the refusal lines print that number.
        if (status == rova::ROVA_STATUS_DESTROYED) {
            ASSERT_EQ(ZU_SUCCESS, ZU_ROVA_DeInit());
        }
        ASSERT_EQ(status, rova::g_rovaStatus.load());
        // Drops whatever the setup logged, so that a test can match the complete log against the
        // lines of its own call.
        log().Clear();
    }
};

// ---------------------------------------------------------------------------
// State at load
// ---------------------------------------------------------------------------

// No fixture: run on its own (as CTest does) this sees the process at load.
TEST(CoreLoadTest, StateAtLoad) {
    EXPECT_EQ(rova::ROVA_STATUS_UNINIT, rova::g_rovaStatus.load());
    EXPECT_STREQ("", rova::g_azRootDir);
    // The string comparison stops at the first zero. The memcmp over all 64 bytes also covers the
    // padding behind the name, so stray bytes after the terminator would be noticed.
    for (uint32_t k = 0; k < ROVA_DIR_COUNT; ++k) {
        EXPECT_STREQ(kCatalogue[k], rova::g_azDirNames[k]) << k;
        EXPECT_EQ(0, std::memcmp(rova::g_azDirNames[k], rova::g_azDefaultDirNames[k], 64)) << "zero padded " << k;
    }
    EXPECT_EQ(nullptr, rova::g_rovaScanFileList.pstDirentList);
    EXPECT_EQ(0u, rova::g_rovaScanFileList.u32DirentlistCount);
    EXPECT_EQ(0u, rova::g_rovaScanFileList.u32DirentlistCapacity);
    EXPECT_EQ(0u, rova::g_rovaScanFileList.u32ScanDirCount);
    // The file number starts at -1, not 0, so this value can be told apart from a first number of
    // 0.
    EXPECT_EQ(-1, rova::g_rovaFileNum);
    EXPECT_EQ(3u, rova::g_rovaLogEnabledLevel.load());
    EXPECT_EQ(nullptr, rova::g_rovaLogOutputFunc.load());
}

// The expected text has the 3 written out on purpose: it fixes the number of ROVA_STATUS_UNINIT as
// it appears in the log, where StatusLine would follow whatever number it is given.
TEST_F(CoreTest, DeInitAtLoadIsAStatusError) {
    EXPECT_EQ(ZU_ROVA_ERR_STATUS, ZU_ROVA_DeInit());
    EXPECT_THAT(MaskedLines(log()), ElementsAre(At("ZU_ROVA_DeInit", "status error, current status:3")));
}

// Walks the module's own default table, unlike the tests that use kCatalogue. It checks that Init
// and that table agree, whatever the names are.
TEST_F(CoreTest, InitCreatesTheFourteenDirectories) {
    InitDefault();
    for (const auto &name : rova::g_azDefaultDirNames) {
        EXPECT_TRUE(IsDir(Root() + "/" + name)) << name;
    }
    EXPECT_EQ(ZU_SUCCESS, ZU_ROVA_DeInit());
}

// ---------------------------------------------------------------------------
// Status machine: every operation in every status
// ---------------------------------------------------------------------------

using OpFn = int32_t (*)(const std::string &root, char *buf, uint32_t *out);

// One public operation with arguments that are valid once the status allows it. The status matrix
// and the teardown test both run the same table, so a new operation added to kOps is covered by
// both.
struct Op {
    const char *name;
    // Also the function name expected in the log line, since it is handed to StatusLine. DeInit
    // does its own test and therefore names itself here.
    const char *guard;   // the status test that refuses it
    bool needsScan;      // else CREATED or SCANED
    // A plain function pointer, so the lambdas in the tables cannot capture anything. Root, buffer
    // and output value come in as arguments.
    OpFn fn;
};

// A free function because the captureless lambdas below have no fixture object and cannot reach
// CoreTest::Movie.
std::string MoviePathOf(const std::string &root, const char *name) { return root + "/Movie/" + name; }

// The arguments in each row are good ones, so the status is the one thing that can refuse the
// call. Index 0 is valid because the scanned state lists one file. The lambdas pass 256 as the
// path size, well within the 896-byte buffer.
const Op kOps[] = {
    {"GetDirNames", "CheckRovaStatusCreate", false,
     [](const std::string &, char *buf, uint32_t *) {
         // Views the flat buffer as rows of 64 bytes. All 14 rows are asked for, which uses the
         // buffer to its last byte.
         return ZU_ROVA_GetDirNames(reinterpret_cast<char(*)[64]>(buf), ROVA_DIR_COUNT);
     }},
    {"Scan", "CheckRovaStatusCreate", false,
     [](const std::string &, char *, uint32_t *out) {
         const uint32_t dirs[] = {ROVA_DIR_MOVIE};
         return ZU_ROVA_Scan(dirs, 1, out);
     }},
    {"CreateFilePath", "CheckRovaStatusCreate", false,
     [](const std::string &, char *buf, uint32_t *) {
         return ZU_ROVA_CreateFilePath(ROVA_FILE_MP4, ROVA_DIR_MOVIE, buf, 256);
     }},
    {"GetRelatedFilePath", "CheckRovaStatusCreate", false,
     [](const std::string &root, char *buf, uint32_t *) {
         // In the created state nobody has made kListed, yet the call is expected to succeed. The
         // related path is worked out from the given path and does not depend on the recording
         // being there; the same goes for the two operations after this one.
         return ZU_ROVA_GetRelatedFilePath(MoviePathOf(root, kListed).c_str(), ROVA_DIR_MOVIE_S, buf, 256);
     }},
    {"GetEmrFilePath", "CheckRovaStatusCreate", false,
     [](const std::string &root, char *buf, uint32_t *) {
         return ZU_ROVA_GetEmrFilePath(MoviePathOf(root, kListed).c_str(), buf, 256);
     }},
    {"GetFileDirType", "CheckRovaStatusCreate", false,
     [](const std::string &root, char *, uint32_t *out) {
         return ZU_ROVA_GetFileDirType(MoviePathOf(root, kListed).c_str(), out);
     }},
    {"DeInit", "ZU_ROVA_DeInit", false, [](const std::string &, char *, uint32_t *) { return ZU_ROVA_DeInit(); }},
    {"GetFileAmount", "CheckRovaStatusScan", true,
     [](const std::string &, char *, uint32_t *out) { return ZU_ROVA_GetFileAmount(out); }},
    {"GetFileByIndex", "CheckRovaStatusScan", true,
     [](const std::string &, char *buf, uint32_t *out) { return ZU_ROVA_GetFileByIndex(0, buf, 256, out); }},
    {"DelFileByIndex", "CheckRovaStatusScan", true,
     [](const std::string &, char *, uint32_t *out) { return ZU_ROVA_DelFileByIndex(0, out); }},
    {"AddFile", "CheckRovaStatusScan", true,
     [](const std::string &root, char *, uint32_t *) {
         // Adds a path whose file does not exist and still expects success without a log line.
         // AddFile extends the list built by the scan, hence the need for the scanned status.
         return ZU_ROVA_AddFile(MoviePathOf(root, kFresh).c_str(), ROVA_DIR_MOVIE);
     }},
    {"GetOldestFileIndex", "CheckRovaStatusScan", true,
     [](const std::string &, char *, uint32_t *out) {
         const uint32_t dirs[] = {ROVA_DIR_MOVIE};
         return ZU_ROVA_GetOldestFileIndex(dirs, 1, out);
     }},
    {"GetOldestFilePath", "CheckRovaStatusScan", true,
     [](const std::string &, char *buf, uint32_t *) { return ZU_ROVA_GetOldestFilePath(ROVA_DIR_MOVIE, buf, 256); }},
};

// Indexed directly by the status number, so the order must follow the enum: 0 created, 1 scanned,
// 2 destroyed, 3 uninit. There is no range check; a value above 3 must not be passed.
const char *StatusName(uint32_t status) {
    static const char *const kNames[] = {"Created", "Scanned", "Destroyed", "Uninit"};
    return kNames[status];
}

// Readable parameter names in test listings.
void PrintTo(const Op &op, std::ostream *os) { *os << op.name; }

class StatusMatrixTest : public CoreTest, public ::testing::WithParamInterface<std::tuple<Op, uint32_t>> {};

// Runs one operation in one status. GetFileAmount in status 0 needs a scan, so it must be refused
// with the CheckRovaStatusScan line ending in 0; in status 1 the same call must succeed and log
// nothing.
TEST_P(StatusMatrixTest, GuardAllowsOrRefuses) {
    const Op &op = std::get<0>(GetParam());
    const uint32_t status = std::get<1>(GetParam());
    Reach(status);
    // The comparison depends on the numbering: CREATED 0 and SCANED 1 lie below DESTROYED 2 and
    // UNINIT 3. A new status inserted into the enum has to keep that split, or this test expects
    // the wrong outcome.
    bool allowed = op.needsScan ? status == rova::ROVA_STATUS_SCANED : status < rova::ROVA_STATUS_DESTROYED;
    char buf[kBufSize];
    std::memset(buf, kFill, sizeof(buf));
    // A value no operation is expected to produce. Together with the 'Z' fill it shows whether a
    // refused call wrote to its outputs.
    uint32_t out = 0xDEADBEEF;
    int32_t s32Ret = op.fn(Root(), buf, &out);
    if (allowed) {
        EXPECT_EQ(ZU_SUCCESS, s32Ret);
        EXPECT_THAT(MaskedLines(log()), IsEmpty());
        // An allowed call may write its outputs and, like Scan or DeInit, change the status, so
        // the untouched checks below apply to refusals alone.
        return;
    }
    EXPECT_EQ(ZU_ROVA_ERR_STATUS, s32Ret);
    EXPECT_THAT(MaskedLines(log()), ElementsAre(StatusLine(op.guard, status)));
    EXPECT_EQ(status, rova::g_rovaStatus.load());
    EXPECT_EQ(0xDEADBEEF, out);
    // Both strings are built with an explicit length, so all 896 bytes are compared and a single
    // zero written at the front would already differ.
    EXPECT_EQ(std::string(sizeof(buf), kFill), std::string(buf, sizeof(buf)));
}

// 13 operations in 4 statuses give 52 tests. The generated names read like "ScanInCreated"; gtest
// requires them to be unique and free of blanks, so the names in kOps must keep to letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(AllOperations, StatusMatrixTest,
                         ::testing::Combine(::testing::ValuesIn(kOps), ::testing::Values(0u, 1u, 2u, 3u)),
                         [](const auto &info) {
                             return std::string(std::get<0>(info.param).name) + "In" +
                                    StatusName(std::get<1>(info.param));
                         });

class SecondInitTest : public CoreTest, public ::testing::WithParamInterface<uint32_t> {};

// A second Init while the module is up must leave the running session alone. It is tried with a
// good root, refused for the status, and then with a bad one, refused for the root.
TEST_P(SecondInitTest, RefusedWithoutTouchingAnything) {
    Reach(GetParam());
    const std::string other = T() + "/other";
    EXPECT_EQ(ZU_ROVA_ERR_STATUS, ZU_ROVA_Init(other.c_str(), nullptr));
    EXPECT_THAT(MaskedLines(log()), ElementsAre(StatusLine("ZU_ROVA_Init", GetParam())));
    // The status test has to come before any directory is made; otherwise a refused Init would
    // leave the other root behind on disk.
    EXPECT_FALSE(Exists(other));

    log().Clear();
    // The root rules run before the status test.
    EXPECT_EQ(ZU_ROVA_ERR_INVALID_PATH, ZU_ROVA_Init((T() + "/bad root").c_str(), nullptr));
    // The rule that failed logs the root, then Init logs its own result in hex. 0x2a04 is the
    // value of ZU_ROVA_ERR_INVALID_PATH that the call returned.
    EXPECT_THAT(MaskedLines(log()),
                ElementsAre(At("ROVA_CheckRootDir", "RootDir:" + T() + "/bad root is invalid path"),
                            At("ZU_ROVA_Init", "ROVA init failed:0x2a04")));
    EXPECT_EQ(GetParam(), rova::g_rovaStatus.load());
    // After both refusals the stored root is still the first one, so paths built later keep
    // pointing to the original card.
    EXPECT_EQ(Root(), rova::g_azRootDir);
}

// Just the two statuses in which the module is up. From 3 and from 2 an Init is permitted, the
// latter being covered by the next test.
INSTANTIATE_TEST_SUITE_P(UpStates, SecondInitTest, ::testing::Values(0u, 1u),
                         [](const auto &info) { return std::string(StatusName(info.param)); });

// DESTROYED is not a final status. A second DeInit is refused with 2 in its line, and an Init with
// the same root, whose directories are still there, leads back to CREATED.
TEST_F(CoreTest, SecondDeInitShowsDestroyedAndInitWorksAgain) {
    Reach(rova::ROVA_STATUS_DESTROYED);
    EXPECT_EQ(ZU_ROVA_ERR_STATUS, ZU_ROVA_DeInit());
    EXPECT_THAT(MaskedLines(log()), ElementsAre(StatusLine("ZU_ROVA_DeInit", 2)));
    EXPECT_EQ(ZU_SUCCESS, ZU_ROVA_Init(Root().c_str(), nullptr));
    EXPECT_EQ(rova::ROVA_STATUS_CREATED, rova::g_rovaStatus.load());
    char buf[256];
    // Goes beyond the status value: a path built from the new root shows that the restarted module
    // has both root and names again.
    EXPECT_EQ(ZU_SUCCESS, ZU_ROVA_CreateFilePath(ROVA_FILE_JPG, ROVA_DIR_PHOTO, buf, sizeof(buf)));
    EXPECT_THAT(buf, ::testing::StartsWith(Root() + "/Photo/"));
}

// ---------------------------------------------------------------------------
// The call frame: which check decides, and whether the lock was taken
// ---------------------------------------------------------------------------

struct FrameCase {
    const char *name;
    // Handed to Reach before the call. With 3 nothing has been initialised, so a case that expects
    // a different error there proves that the other check runs ahead of the status test.
    uint32_t status;
    OpFn fn;
    int32_t code;
    // The complete log of the call, in order. An empty list means that the call is refused without
    // a line, not that the log goes unchecked.
    std::vector<std::string> lines;
    int locks;  // 0: refused before the lock; 1: refused or done under it
};

// These strings must stay above kFrameCases. Objects at namespace scope are initialised in the
// order they stand in the file, and the table copies these values while it is being built.
const std::string kNullLine = Plain("ROVA NULL pointer");
// 14 is the first value past the last type, 13, so it tests the edge of the range.
const std::string kTypeLine = Plain("ROVA enDir:14 out of Range");
const std::string kKindLine = Plain("ROVA fileType out of Range");
const std::string kLengthLine = Plain("ROVA file path length is 0");

// Together the cases pin the order of the checks: null pointers, directory type, file kind,
// status, path length, and only then the lock with the checks that need it, such as counts and
// indexes. A case with "Before" in its name breaks both rules at once, so the code and the line
// show which one came first. Moving a check inside the module makes one of these fail.
const FrameCase kFrameCases[] = {
    {"NullBeforeType", 3,
     [](const std::string &, char *, uint32_t *) { return ZU_ROVA_GetOldestFilePath(14, nullptr, 256); },
     ZU_ROVA_ERR_NULL_PTR, {kNullLine}, 0},
    {"TypeBeforeStatus", 3,
     [](const std::string &, char *buf, uint32_t *) { return ZU_ROVA_GetOldestFilePath(14, buf, 256); },
     ZU_ROVA_ERR_FAILED, {kTypeLine}, 0},
    {"TypeBeforeKind", 3,
     [](const std::string &, char *buf, uint32_t *) { return ZU_ROVA_CreateFilePath(3, 14, buf, 256); },
     ZU_ROVA_ERR_FAILED, {kTypeLine}, 0},
    {"KindBeforeStatus", 3,
     [](const std::string &, char *buf, uint32_t *) { return ZU_ROVA_CreateFilePath(3, 0, buf, 256); },
     ZU_ROVA_ERR_FAILED, {kKindLine}, 0},
    {"CreateStatusBeforeLength", 3,
     [](const std::string &, char *buf, uint32_t *) { return ZU_ROVA_CreateFilePath(0, 0, buf, 0); },
     ZU_ROVA_ERR_STATUS, {StatusLine("CheckRovaStatusCreate", 3)}, 0},
    {"CreateLengthLast", 0,
     [](const std::string &, char *buf, uint32_t *) { return ZU_ROVA_CreateFilePath(0, 0, buf, 0); },
     ZU_ROVA_ERR_FAILED, {kLengthLine}, 0},
    {"ScanStatusBeforeLength", 0,
     [](const std::string &, char *buf, uint32_t *out) { return ZU_ROVA_GetFileByIndex(0, buf, 0, out); },
     ZU_ROVA_ERR_STATUS, {StatusLine("CheckRovaStatusScan", 0)}, 0},
    {"IndexLengthLast", 1,
     [](const std::string &, char *buf, uint32_t *out) { return ZU_ROVA_GetFileByIndex(0, buf, 0, out); },
     ZU_ROVA_ERR_FAILED, {kLengthLine}, 0},
    {"RelatedTypeBeforeStatus", 3,
     [](const std::string &root, char *buf, uint32_t *) {
         // Three things are wrong here: type 14, a module that is not initialised, and length 0.
         // The type decides, without the lock being taken.
         return ZU_ROVA_GetRelatedFilePath(MoviePathOf(root, kListed).c_str(), 14, buf, 0);
     },
     ZU_ROVA_ERR_FAILED, {kTypeLine}, 0},
    {"EmrLengthAfterStatus", 0,
     [](const std::string &root, char *buf, uint32_t *) {
         return ZU_ROVA_GetEmrFilePath(MoviePathOf(root, kListed).c_str(), buf, 0);
     },
     ZU_ROVA_ERR_FAILED, {kLengthLine}, 0},
    {"NullOfAnyPointer", 1,
     [](const std::string &, char *, uint32_t *) {
         const uint32_t dirs[] = {ROVA_DIR_MOVIE};
         // The other arguments are good, so the null output pointer alone must cause the refusal.
         return ZU_ROVA_Scan(dirs, 1, nullptr);
     },
     ZU_ROVA_ERR_NULL_PTR, {kNullLine}, 0},
    {"FileDirTypeNullOut", 0,
     [](const std::string &root, char *, uint32_t *) {
         return ZU_ROVA_GetFileDirType(MoviePathOf(root, kListed).c_str(), nullptr);
     },
     ZU_ROVA_ERR_NULL_PTR, {kNullLine}, 0},
    {"AddFileTypeNotRangeTested", 0,
     [](const std::string &root, char *, uint32_t *) {
         // 99 is no valid type, but the answer is the status error and no range line appears.
         // Unlike the path operations, AddFile does not test the type ahead of the status.
         return ZU_ROVA_AddFile(MoviePathOf(root, kFresh).c_str(), 99);
     },
     ZU_ROVA_ERR_STATUS, {StatusLine("CheckRovaStatusScan", 0)}, 0},
    {"ScanAtLoad", 3,
     [](const std::string &, char *, uint32_t *out) {
         const uint32_t dirs[] = {ROVA_DIR_MOVIE};
         return ZU_ROVA_Scan(dirs, 1, out);
     },
     ZU_ROVA_ERR_STATUS, {StatusLine("CheckRovaStatusCreate", 3)}, 0},
    {"FileAmountAtLoad", 3, [](const std::string &, char *, uint32_t *out) { return ZU_ROVA_GetFileAmount(out); },
     ZU_ROVA_ERR_STATUS, {StatusLine("CheckRovaStatusScan", 3)}, 0},
    {"DirNamesStatusBeforeAmount", 3,
     [](const std::string &, char *buf, uint32_t *) {
         return ZU_ROVA_GetDirNames(reinterpret_cast<char(*)[64]>(buf), 0);
     },
     ZU_ROVA_ERR_STATUS, {StatusLine("CheckRovaStatusCreate", 3)}, 0},
    {"DirNamesAmountUnderLock", 0,
     [](const std::string &, char *buf, uint32_t *) {
         // 15 is one more than there are names and also one row more than the buffer holds, so the
         // refusal has to come before the first copy. It happens under the lock, hence the 1.
         return ZU_ROVA_GetDirNames(reinterpret_cast<char(*)[64]>(buf), 15);
     },
     ZU_ROVA_ERR_FAILED, {At("ZU_ROVA_GetDirNames", "u32DirAmount :15 is error")}, 1},
    {"ScanCountZero", 0,
     [](const std::string &, char *, uint32_t *out) {
         const uint32_t dirs[] = {ROVA_DIR_MOVIE};
         return ZU_ROVA_Scan(dirs, 0, out);
     },
     ZU_ROVA_ERR_FAILED, {}, 1},
    {"ScanCountFifteen", 0,
     [](const std::string &, char *, uint32_t *out) {
         // The elements are all 0, a valid type, so nothing but the count of 15 can be the reason
         // for the refusal. Neither this case nor the count of zero logs a line.
         const uint32_t dirs[15] = {};
         return ZU_ROVA_Scan(dirs, 15, out);
     },
     ZU_ROVA_ERR_FAILED, {}, 1},
    {"GetIndexEqualToCount", 1,
     [](const std::string &, char *buf, uint32_t *out) { return ZU_ROVA_GetFileByIndex(1, buf, 256, out); },
     ZU_ROVA_ERR_FAILED, {}, 1},
    {"DelIndexEqualToCount", 1,
     [](const std::string &, char *, uint32_t *out) { return ZU_ROVA_DelFileByIndex(1, out); },
     ZU_ROVA_ERR_FAILED, {}, 1},
    {"OldestIndexFirstBadElement", 1,
     [](const std::string &, char *, uint32_t *out) {
         // Element 0 is valid, elements 1 and 2 are not. The line names enDirs[1] and nothing is
         // said about the 20 behind it, so the check stops at the first bad element.
         const uint32_t dirs[] = {2, 15, 20};
         return ZU_ROVA_GetOldestFileIndex(dirs, 3, out);
     },
     ZU_ROVA_ERR_FAILED, {At("ZU_ROVA_GetOldestFileIndex", "enDirs[1] is illegal, ret:2a01")}, 1},
    {"OldestIndexCountBeforeElements", 1,
     [](const std::string &, char *, uint32_t *out) {
         // The count of 0 is tested before the array is looked at; otherwise the bad element 20
         // might be reported instead.
         const uint32_t dirs[] = {20};
         return ZU_ROVA_GetOldestFileIndex(dirs, 0, out);
     },
     ZU_ROVA_ERR_FAILED, {At("ZU_ROVA_GetOldestFileIndex", "u32DirCount is illegal, ret:2a01")}, 1},
    {"InitNullFirst", 0, [](const std::string &, char *, uint32_t *) { return ZU_ROVA_Init(nullptr, nullptr); },
     ZU_ROVA_ERR_NULL_PTR, {kNullLine}, 0},
    {"InitRulesUnderLock", 3, [](const std::string &, char *, uint32_t *) { return ZU_ROVA_Init("mnt/sd", nullptr); },
     ZU_ROVA_ERR_INVALID_PATH,
     {At("ROVA_CheckRootDir", "RootDir:mnt/sd is invalid path"), At("ZU_ROVA_Init", "ROVA init failed:0x2a04")}, 1},
    {"DeInitAtLoad", 3, [](const std::string &, char *, uint32_t *) { return ZU_ROVA_DeInit(); },
     ZU_ROVA_ERR_STATUS, {StatusLine("ZU_ROVA_DeInit", 3)}, 0},
};

void PrintTo(const FrameCase &c, std::ostream *os) { *os << c.name; }

class FrameTest : public CoreTest, public ::testing::WithParamInterface<FrameCase> {};

// Each case in the table is a refusal, so the outputs and the status must come out exactly as they
// went in, on top of the code, the lines and the number of locks.
TEST_P(FrameTest, FirstFailingCheckDecides) {
    const FrameCase &c = GetParam();
    Reach(c.status);
    // Placed after Reach, since its Init and Scan would otherwise be counted as locks of the call.
    CountLocks();
    char buf[kBufSize];
    std::memset(buf, kFill, sizeof(buf));
    uint32_t out = 0xDEADBEEF;
    EXPECT_EQ(c.code, c.fn(Root(), buf, &out));
    EXPECT_THAT(MaskedLines(log()), ElementsAreArray(c.lines));
    EXPECT_EQ(c.locks, g_lockCalls);
    // The same number as for the lock: a call refused under the lock must release it on that way
    // out too, and a call refused earlier must not unlock at all.
    EXPECT_EQ(c.locks, g_unlockCalls);
    EXPECT_EQ(0xDEADBEEF, out);
    EXPECT_EQ(std::string(sizeof(buf), kFill), std::string(buf, sizeof(buf)));
    EXPECT_EQ(c.status, rova::g_rovaStatus.load());
}

INSTANTIATE_TEST_SUITE_P(Precedence, FrameTest, ::testing::ValuesIn(kFrameCases),
                         [](const auto &info) { return std::string(info.param.name); });

// A failed lock or unlock is one extra line; the call goes on and keeps its result.
struct MutexFaultCase {
    const char *name;
    uint32_t status;
    OpFn fn;
    int32_t code;
    // The lines of the operation itself. The test adds the mutex line in front or at the end, so
    // each case serves both faults.
    std::vector<std::string> bodyLines;
};

const MutexFaultCase kMutexFaultCases[] = {
    {"CreateFilePath", 0,
     [](const std::string &, char *buf, uint32_t *) {
         return ZU_ROVA_CreateFilePath(ROVA_FILE_MP4, ROVA_DIR_MOVIE, buf, 256);
     },
     ZU_SUCCESS, {}},
    {"Init", 3, [](const std::string &root, char *, uint32_t *) { return ZU_ROVA_Init(root.c_str(), nullptr); },
     ZU_SUCCESS, {}},
    {"DeInit", 1, [](const std::string &, char *, uint32_t *) { return ZU_ROVA_DeInit(); }, ZU_SUCCESS, {}},
    {"OldestIndexRefused", 1,
     [](const std::string &, char *, uint32_t *out) {
         // The one case that fails for a reason of its own. It shows that a mutex fault neither
         // hides that error nor replaces its code.
         const uint32_t dirs[] = {2, 15, 20};
         return ZU_ROVA_GetOldestFileIndex(dirs, 3, out);
     },
     ZU_ROVA_ERR_FAILED, {At("ZU_ROVA_GetOldestFileIndex", "enDirs[1] is illegal, ret:2a01")}},
};

void PrintTo(const MutexFaultCase &c, std::ostream *os) { *os << c.name; }

class MutexFaultTest : public CoreTest,
                       public ::testing::WithParamInterface<std::tuple<MutexFaultCase, bool>> {};

TEST_P(MutexFaultTest, LoggedOnceResultKept) {
    const MutexFaultCase &c = std::get<0>(GetParam());
    const bool unlock = std::get<1>(GetParam());
    // The fault is armed after this, because Reach locks and unlocks as well and could use it up.
    Reach(c.status);
    std::vector<std::string> lines = c.bodyLines;
    if (unlock) {
        Faults::FailUnlock(EPERM);
        // The unlock comes after the body, so its line is the last one. Both sides log the same
        // text; the error number tells them apart, EPERM here and EINVAL for the lock.
        lines.push_back(Plain("ROVA mutex lock failed " + std::to_string(EPERM) + "!"));
    } else {
        Faults::FailLock(EINVAL);
        // The lock comes before the body, so its line goes in front. For the refused index lookup
        // this gives two lines: first the mutex line, then the one about enDirs[1].
        lines.insert(lines.begin(), Plain("ROVA mutex lock failed " + std::to_string(EINVAL) + "!"));
    }
    char buf[kBufSize];
    uint32_t out = 0;
    EXPECT_EQ(c.code, c.fn(Root(), buf, &out));
    EXPECT_THAT(MaskedLines(log()), ElementsAreArray(lines));
    // Whichever side reported the fault, the mutex must not stay locked, or the next call into the
    // module would hang.
    EXPECT_TRUE(MutexIsFree());
}

INSTANTIATE_TEST_SUITE_P(LockAndUnlock, MutexFaultTest,
                         ::testing::Combine(::testing::ValuesIn(kMutexFaultCases), ::testing::Bool()),
                         [](const auto &info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "Unlock" : "Lock");
                         });

// Each operation passed its status test before the lock, but the module was
// torn down while it waited: the test under the lock refuses it.
class StatusUnderLockTest : public CoreTest, public ::testing::WithParamInterface<Op> {};

// Covers the gap between the first status test and the lock. An operation that trusted the first
// test alone would go on with an empty root and a list that is gone.
TEST_P(StatusUnderLockTest, TornDownWhileWaiting) {
    const Op &op = GetParam();
    // SCANED is the one status that both shared guards and DeInit accept, so each operation gets
    // past its first test and as far as the lock.
    Reach(rova::ROVA_STATUS_SCANED);
    // Installed after Reach; earlier, the teardown would already run inside the Init that Reach
    // makes.
    rova::g_rovaPlat.mutex_lock = DeInitWhileWaiting;
    char buf[kBufSize];
    std::memset(buf, kFill, sizeof(buf));
    uint32_t out = 0xDEADBEEF;
    EXPECT_EQ(ZU_ROVA_ERR_STATUS, op.fn(Root(), buf, &out));
    EXPECT_THAT(MaskedLines(log()), ElementsAre(StatusLine(op.guard, rova::ROVA_STATUS_DESTROYED)));
    EXPECT_EQ(rova::ROVA_STATUS_DESTROYED, rova::g_rovaStatus.load());
    EXPECT_EQ(0xDEADBEEF, out);
    EXPECT_EQ(std::string(sizeof(buf), kFill), std::string(buf, sizeof(buf)));
    // The list must still be empty afterwards: Scan must not have built a new one for a module
    // that is down, and DeInit must have refused instead of freeing a second time.
    EXPECT_EQ(nullptr, rova::g_rovaScanFileList.pstDirentList);
    EXPECT_TRUE(MutexIsFree());
}

INSTANTIATE_TEST_SUITE_P(AllOperations, StatusUnderLockTest, ::testing::ValuesIn(kOps),
                         [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Init: the root rules
// ---------------------------------------------------------------------------

enum class RootVerdict { kOk, kTooLong, kInvalid };

struct RootCase {
    const char *name;
    // A function rather than a string, because most roots start with the temporary directory,
    // whose path is known only while the test runs.
    std::string (*make)(const std::string &tmp);
    // The verdict picks the expected message as well as the outcome. kTooLong also stands for the
    // empty root, which is refused with the same text.
    RootVerdict verdict;
};

// Makes a root of exactly total characters. With a tmp of 20 and a total of 255 it adds a slash
// and 234 letters: 20 + 1 + 234 = 255. The total must be larger than the length of tmp, because
// the subtraction is unsigned and would wrap round.
std::string Padded(const std::string &tmp, size_t total) { return tmp + "/" + std::string(total - tmp.size() - 1, 'a'); }

// The characters are chosen at the edges of the allowed ranges: in ASCII '@' comes right before
// 'A', the backtick right before 'a' and '{' right after 'z'. The bytes 0x80 and 0xe1 are negative
// where char is signed, so a careless comparison or a locale-dependent letter test would treat
// them differently. 255 and 256 mark the two sides of the length limit.
const RootCase kRootCases[] = {
    {"Empty", [](const std::string &) { return std::string(); }, RootVerdict::kTooLong},
    {"Length255", [](const std::string &t) { return Padded(t, 255); }, RootVerdict::kOk},
    {"Length256", [](const std::string &t) { return Padded(t, 256); }, RootVerdict::kTooLong},
    {"Relative", [](const std::string &) { return std::string("mnt/sd"); }, RootVerdict::kInvalid},
    {"Blank", [](const std::string &t) { return t + "/sd card"; }, RootVerdict::kInvalid},
    {"Dash", [](const std::string &t) { return t + "/sd-1"; }, RootVerdict::kInvalid},
    {"Byte80", [](const std::string &t) { return t + "/sd\x80"; }, RootVerdict::kInvalid},
    {"ByteE1", [](const std::string &t) { return t + "/sd\xe1"; }, RootVerdict::kInvalid},
    {"Backtick", [](const std::string &t) { return t + "/sd`"; }, RootVerdict::kInvalid},
    {"Brace", [](const std::string &t) { return t + "/sd{"; }, RootVerdict::kInvalid},
    {"At", [](const std::string &t) { return t + "/sd@"; }, RootVerdict::kInvalid},
    {"LettersDigitsDotUnderscore", [](const std::string &t) { return t + "/mnt/SD_1.0/rec"; }, RootVerdict::kOk},
    {"SingleSlash", [](const std::string &) { return std::string("/"); }, RootVerdict::kOk},
};

// Fourteen empty names: no type directory is made, so only the root counts.
const char kNoNames[ROVA_DIR_COUNT][64] = {};

void PrintTo(const RootCase &c, std::ostream *os) { *os << c.name; }

class RootRuleTest : public CoreTest, public ::testing::WithParamInterface<RootCase> {};

// Accepted roots must exist afterwards and be stored unchanged. Refused ones must leave the
// status, the stored root, the names and the disk as they were.
TEST_P(RootRuleTest, Verdict) {
    const std::string root = GetParam().make(T());
    const int32_t s32Ret = ZU_ROVA_Init(root.c_str(), kNoNames);
    if (GetParam().verdict == RootVerdict::kOk) {
        EXPECT_EQ(ZU_SUCCESS, s32Ret);
        EXPECT_THAT(MaskedLines(log()), IsEmpty());
        EXPECT_TRUE(IsDir(root));
        EXPECT_EQ(root, rova::g_azRootDir);
        EXPECT_EQ(rova::ROVA_STATUS_CREATED, rova::g_rovaStatus.load());
        return;
    }
    // The texts begin with a blank because they follow the root directly. For the empty root the
    // line therefore reads "RootDir: too long".
    const char *message = GetParam().verdict == RootVerdict::kTooLong ? " too long" : " is invalid path";
    EXPECT_EQ(ZU_ROVA_ERR_INVALID_PATH, s32Ret);
    EXPECT_THAT(MaskedLines(log()), ElementsAre(At("ROVA_CheckRootDir", "RootDir:" + root + message),
                                                At("ZU_ROVA_Init", "ROVA init failed:0x2a04")));
    EXPECT_EQ(rova::ROVA_STATUS_UNINIT, rova::g_rovaStatus.load());
    EXPECT_STREQ("", rova::g_azRootDir);
    EXPECT_STREQ("Movie", rova::g_azDirNames[ROVA_DIR_MOVIE]);  // caller names not taken
    // The disk is checked for absolute roots only. An empty or relative path would be looked up
    // from the directory the tests run in, which says nothing about Init.
    if (!root.empty() && root[0] == '/') {
        EXPECT_FALSE(Exists(root));
    }
}

INSTANTIATE_TEST_SUITE_P(Roots, RootRuleTest, ::testing::ValuesIn(kRootCases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Init: what it creates
// ---------------------------------------------------------------------------

class UmaskTest : public CoreTest, public ::testing::WithParamInterface<mode_t> {};

TEST_P(UmaskTest, DirectoriesAre0760LessTheMask) {
    // The mask belongs to the whole process, so it is put back before the first assertion. An
    // ASSERT that fails returns at once and would leave the changed mask to whatever runs next.
    const mode_t old = ::umask(GetParam());
    // Two new levels, so that the intermediate directory is checked for its mode as well as the
    // root.
    const std::string root = T() + "/lvl/sd";
    const int32_t s32Ret = ZU_ROVA_Init(root.c_str(), nullptr);
    ::umask(old);
    ASSERT_EQ(ZU_SUCCESS, s32Ret);
    // 0760 with mask 0022 gives 0740, with 0077 it gives 0700, and with 0000 it stays 0760. Init
    // must neither override the mask nor correct the mode afterwards.
    const mode_t want = 0760 & ~GetParam();
    EXPECT_EQ(want, ModeOf(T() + "/lvl"));
    EXPECT_EQ(want, ModeOf(root));
    for (const char *name : kCatalogue) {
        EXPECT_EQ(want, ModeOf(root + "/" + name)) << name;
    }
}

INSTANTIATE_TEST_SUITE_P(Masks, UmaskTest, ::testing::Values(0000, 0022, 0077));

struct LevelCase {
    const char *name;
    const char *suffix;                // root = tmp + suffix
    std::vector<std::string> levels;   // mkdir calls after "/tmp" and tmp, relative to tmp
};

// Each slash after the first character ends a level, and the last call takes the whole root.
// "/a//b" thus gives "/a", then "/a/" for the second slash, then "/a//b". A trailing slash gives
// "/sd" and then "/sd/", the same directory twice, which must count as existing and not as an
// error.
const LevelCase kLevelCases[] = {
    {"Plain", "/sd", {"/sd"}},
    {"Deep", "/x/y/z", {"/x", "/x/y", "/x/y/z"}},
    {"TrailingSlash", "/sd/", {"/sd", "/sd/"}},
    {"RepeatedSlash", "/a//b", {"/a", "/a/", "/a//b"}},
};

void PrintTo(const LevelCase &c, std::ostream *os) { *os << c.name; }

class LevelTest : public CoreTest, public ::testing::WithParamInterface<LevelCase> {};

// Compares the full sequence of mkdir calls, so order, repeats and spelling all matter, not just
// the directories that result.
TEST_P(LevelTest, RootMadeLevelByLevelAndStoredAsGiven) {
    const LevelCase &c = GetParam();
    const std::string root = T() + c.suffix;
    g_mkdirPaths.clear();
    rova::g_rovaPlat.mkdir = RecordingMkdir;
    ASSERT_EQ(ZU_SUCCESS, ZU_ROVA_Init(root.c_str(), nullptr));
    EXPECT_THAT(MaskedLines(log()), IsEmpty());

    // Levels that already exist are tried as well, so the record starts with these two. This
    // requires the temporary directory to lie directly below /tmp; a deeper one would add levels
    // here.
    std::vector<std::string> want = {"/tmp", T()};
    for (const auto &level : c.levels) {
        want.push_back(T() + level);
    }
    for (const char *name : kCatalogue) {
        // Joined with a slash of its own even when the root ends in one, so the trailing-slash
        // case expects "/sd//EMR". The root is used as given and not tidied up.
        want.push_back(root + "/" + name);
    }
    EXPECT_EQ(want, g_mkdirPaths);
    EXPECT_EQ(root, rova::g_azRootDir);
    for (const char *name : kCatalogue) {
        EXPECT_TRUE(IsDir(root + "/" + name)) << name;
    }
}

INSTANTIATE_TEST_SUITE_P(Roots, LevelTest, ::testing::ValuesIn(kLevelCases),
                         [](const auto &info) { return std::string(info.param.name); });

// The root is a link to "real", and Movie inside it is a link to "clips". For both, mkdir reports
// that the name exists, so Init accepts them only if its directory test follows links. The other
// type directories must then appear in "real".
TEST_F(CoreTest, LinksToDirectoriesAreAccepted) {
    MakeDir(T() + "/real");
    MakeDir(T() + "/clips");
    ASSERT_EQ(0, ::symlink((T() + "/real").c_str(), Root().c_str()));
    ASSERT_EQ(0, ::symlink((T() + "/clips").c_str(), (T() + "/real/Movie").c_str()));
    ASSERT_EQ(ZU_SUCCESS, ZU_ROVA_Init(Root().c_str(), nullptr));
    EXPECT_THAT(MaskedLines(log()), IsEmpty());
    EXPECT_TRUE(IsDir(T() + "/real/EMR"));
    EXPECT_TRUE(IsDir(T() + "/real/Photo_b"));
}

// ---------------------------------------------------------------------------
// Init: failures, with their lines, perror output and what is left behind
// ---------------------------------------------------------------------------

// The lines a case expects: mostly whole lines, a pattern where the bounded
// call's result may be any of several values.
using Lines = std::vector<::testing::Matcher<std::string>>;

// One way for Init to fail. The entries are functions of the temporary directory and the root
// because files, lines and perror output all contain paths that exist only at run time.
struct InitFailCase {
    const char *name;
    std::string (*root)(const std::string &tmp);
    // Runs right before Init is prepared. It either puts something in the way on disk or arms a
    // fault by the number of the call that is to fail.
    void (*setup)(const std::string &tmp, const std::string &root);
    void (*names)(char (*slots)[64]);  // null: Init gets no names
    int32_t code;
    Lines (*lines)(const std::string &tmp, const std::string &root);
    std::vector<std::string> (*perrors)(const std::string &tmp, const std::string &root);
    bool reset;  // the default names come back and the root is forgotten
};

std::string SdRoot(const std::string &t) { return t + "/sd"; }
std::vector<std::string> NoPerror(const std::string &, const std::string &) { return {}; }
// The result is passed as text since this line prints it in hex: -1 appears as ffffffff and
// ZU_ROVA_ERR_NOT_DIR as 2a0b.
std::string MkdirsLine(const std::string &root, const char *ret) {
    return At("ZU_ROVA_Init", "ROVA_Mkdirs azRootDir:" + root + " fail ret:" + ret);
}

// The call numbers follow from a root of tmp/sd. mkdir and stat first see /tmp, then tmp, then the
// root, so 1 to 3 are the root levels and the type directories start at 4. Failures among the root
// levels leave the names and the root untouched; failures among the type directories reset them.
const InitFailCase kInitFailCases[] = {
    {"RootIsAFile", SdRoot, [](const std::string &, const std::string &root) { TouchFile(root); }, nullptr,
     ZU_ROVA_ERR_NOT_DIR,
     [](const std::string &, const std::string &root) -> Lines {
         return {PathIsDirLine(root + " is not a directory"), MkdirsLine(root, "2a0b")};
     },
     [](const std::string &, const std::string &root) -> std::vector<std::string> { return {root}; }, false},
    {"LevelIsAFile", [](const std::string &t) { return t + "/f/sd"; },
     [](const std::string &t, const std::string &) { TouchFile(t + "/f"); }, nullptr, -1,
     [](const std::string &t, const std::string &root) -> Lines {
         // Three lines, from the inside out: the path test, the level that failed, and Init with
         // the whole root. A bad intermediate level comes back as -1, while a bad last level, as
         // in the case above, keeps its specific code.
         return {PathIsDirLine(t + "/f is not a directory"), At("ROVA_Mkdirs", "mkdir str:" + t + "/f fail ret:-1"),
                 MkdirsLine(root, "ffffffff")};
     },
     [](const std::string &t, const std::string &root) -> std::vector<std::string> { return {t + "/f", root}; },
     false},
    {"LevelMkdirFails", SdRoot,
     [](const std::string &, const std::string &) { Faults::FailMkdir(2, EACCES); }, nullptr, -1,
     [](const std::string &t, const std::string &root) -> Lines {
         // Call 2 is the temporary directory itself, so the line names that path and not the root.
         return {At("ROVA_Mkdirs", "mkdir str:" + t + " fail ret:-1"), MkdirsLine(root, "ffffffff")};
     },
     [](const std::string &t, const std::string &root) -> std::vector<std::string> { return {t, root}; }, false},
    {"LastLevelMkdirFails", SdRoot,
     [](const std::string &, const std::string &) { Faults::FailMkdir(3, EACCES); }, nullptr, -1,
     [](const std::string &, const std::string &root) -> Lines {
         // A failure on the last level has its own wording with the length of the root, which
         // tells it apart from an intermediate level. The root is reported twice through perror,
         // once for the mkdir and once by Init.
         return {At("ROVA_Mkdirs", "mkdir str:" + root + " fail ret:-1 len:" + std::to_string(root.size())),
                 MkdirsLine(root, "ffffffff")};
     },
     [](const std::string &, const std::string &root) -> std::vector<std::string> { return {root, root}; }, false},
    {"LevelStatFails", SdRoot, [](const std::string &, const std::string &) { Faults::FailStat(1, EIO); }, nullptr,
     -1,
     [](const std::string &, const std::string &root) -> Lines {
         // The very first stat belongs to /tmp, the first level. It exists already, so mkdir
         // leaves the decision to the path test, and that fails here.
         return {PathIsDirLine("stat sys errno:" + std::to_string(EIO)),
                 At("ROVA_Mkdirs", "mkdir str:/tmp fail ret:-1"), MkdirsLine(root, "ffffffff")};
     },
     [](const std::string &, const std::string &root) -> std::vector<std::string> { return {"/tmp", root}; }, false},
    {"RootStatFails", SdRoot,
     [](const std::string &, const std::string &root) {
         // The root must already exist so that its level gets a stat at all: /tmp is 1, tmp is 2
         // and the root is 3. The fault is armed last, after the directory has been made.
         MakeDir(root);
         Faults::FailStat(3, EIO);
     },
     nullptr, ZU_ROVA_ERR_SYSTEM,
     [](const std::string &, const std::string &root) -> Lines {
         return {PathIsDirLine("stat sys errno:" + std::to_string(EIO)), MkdirsLine(root, "2a09")};
     },
     [](const std::string &, const std::string &root) -> std::vector<std::string> { return {root}; }, false},
    {"TypeDirIsAFile", SdRoot,
     [](const std::string &, const std::string &root) {
         MakeDir(root);
         TouchFile(root + "/Movie");
     },
     nullptr, ZU_ROVA_ERR_NOT_DIR,
     [](const std::string &, const std::string &root) -> Lines {
         // This line prints the result in decimal, unlike the one for the root: 10763 is 0x2a0b,
         // ZU_ROVA_ERR_NOT_DIR. Likewise 10753 is 0x2a01 and 10761 is 0x2a09 in the cases below.
         return {PathIsDirLine(root + "/Movie is not a directory"),
                 At("CheckToMkdirForInit", "mkdir g_azDirNames[2]:Movie fail ret:10763")};
     },
     NoPerror, true},
    {"TypeDirMkdirFails", SdRoot,
     [](const std::string &, const std::string &) { Faults::FailMkdir(3 + 3, EACCES); }, nullptr,
     ZU_ROVA_ERR_FAILED,
     [](const std::string &, const std::string &root) -> Lines {
         // Three root levels, then EMR, EMR_s and Movie: the sixth mkdir is slot 2. The mkdir
         // itself returns -1, but Init answers with ZU_ROVA_ERR_FAILED, printed as 10753.
         return {At("ROVA_Mkdir", "mkdir " + root + "/Movie fail ret:-1"),
                 At("ROVA_Mkdir", "[" + std::to_string(EACCES) + "] "),
                 At("CheckToMkdirForInit", "mkdir g_azDirNames[2]:Movie fail ret:10753")};
     },
     NoPerror, true},
    {"TypeDirStatFails", SdRoot,
     [](const std::string &, const std::string &root) {
         // With root and EMR both present, the fourth stat falls on EMR: three root levels, then
         // slot 0.
         MakeDir(root);
         MakeDir(root + "/EMR");
         Faults::FailStat(4, EIO);
     },
     nullptr, ZU_ROVA_ERR_SYSTEM,
     [](const std::string &, const std::string &) -> Lines {
         return {PathIsDirLine("stat sys errno:" + std::to_string(EIO)),
                 At("CheckToMkdirForInit", "mkdir g_azDirNames[0]:EMR fail ret:10761")};
     },
     NoPerror, true},
    // 250 bytes: root/EMR has 254 characters, root/EMR_s would need 256.
    {"TypeDirDoesNotFit", [](const std::string &t) { return Padded(t, 250); },
     [](const std::string &, const std::string &) {}, nullptr, ZU_ROVA_ERR_FAILED,
     [](const std::string &, const std::string &) -> Lines {
         return {::testing::MatchesRegex(R"(\[ROVA\] \[CheckToMkdirForInit\]\[L\]:\[ROVA\] )"
                                         R"(snprintf_s stTmpDir\.azTmpDir fail, ret:(0|-[0-9]+))")};
     },
     NoPerror, true},
    // The last slot holds 64 characters and no zero; it must be read within
    // its own 64 bytes (the array ends right behind it).
    {"NameWithoutZero", SdRoot, [](const std::string &, const std::string &) {},
     [](char (*slots)[64]) { std::memset(slots[13], 'x', 64); }, ZU_ROVA_ERR_FAILED,
     [](const std::string &, const std::string &) -> Lines {
         // Slot 13 is the last one and the only one changed, so the index in the line shows that
         // the 13 names before it were accepted.
         return {At("CheckToMkdirForInit", "snprintf_s g_azDirNames[13] fail, ret:-1")};
     },
     NoPerror, true},
};

void PrintTo(const InitFailCase &c, std::ostream *os) { *os << c.name; }

class InitFailureTest : public CoreTest, public ::testing::WithParamInterface<InitFailCase> {};

// Compares everything a failed Init leaves behind: code, log, status, names, root, the directories
// on disk and the perror output.
TEST_P(InitFailureTest, LinesCodeAndLeftovers) {
    const InitFailCase &c = GetParam();
    const std::string root = c.root(T());
    c.setup(T(), root);
    // Markers that show whether the call reset the names and the root.
    std::strcpy(rova::g_azDirNames[ROVA_DIR_PHOTO_B], "Pics");
    std::strcpy(rova::g_azRootDir, "/stale");
    std::unique_ptr<char[][64]> names;
    if (c.names != nullptr) {
        // Allocated at exactly 14 times 64 = 896 bytes, so a read past the last slot leaves the
        // allocation and a memory checker can report it. The names start as the defaults, and the
        // case then spoils what it needs.
        names.reset(new char[ROVA_DIR_COUNT][64]);
        std::memcpy(names.get(), rova::g_azDefaultDirNames, sizeof(rova::g_azDefaultDirNames));
        c.names(names.get());
    }

    ::testing::internal::CaptureStderr();
    // Without a names function the pointer is still null, so Init uses its default names. The
    // capture encloses this call alone and is ended before the first expectation.
    const int32_t s32Ret = ZU_ROVA_Init(root.c_str(), names.get());
    const std::string err = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(c.code, s32Ret);
    EXPECT_THAT(MaskedLines(log()), ElementsAreArray(c.lines(T(), root)));
    EXPECT_EQ(rova::ROVA_STATUS_UNINIT, rova::g_rovaStatus.load());
    if (c.reset) {
        // The marker "Pics" must have given way to the default name. In the other branch both
        // markers survive, which shows that the failure came before Init touched its stored state.
        EXPECT_STREQ("Photo_b", rova::g_azDirNames[ROVA_DIR_PHOTO_B]);
        EXPECT_STREQ("", rova::g_azRootDir);
        EXPECT_TRUE(IsDir(root)) << "directories already made stay";
    } else {
        EXPECT_STREQ("Pics", rova::g_azDirNames[ROVA_DIR_PHOTO_B]);
        EXPECT_STREQ("/stale", rova::g_azRootDir);
    }
    // perror: one "<path>: <reason>" line per report, in order.
    const std::vector<std::string> perrors = c.perrors(T(), root);
    std::vector<std::string> errLines;
    // Cuts the captured text at each newline. For "a: x" and "b: y" the first end is 4, so the
    // next start is 5. Text behind the last newline would not be counted.
    for (size_t start = 0, end; (end = err.find('\n', start)) != std::string::npos; start = end + 1) {
        errLines.push_back(err.substr(start, end - start));
    }
    // An ASSERT, because the loop below indexes both lists with the same counter.
    ASSERT_EQ(perrors.size(), errLines.size()) << err;
    for (size_t i = 0; i < perrors.size(); ++i) {
        // Compares the path only; the reason behind the colon comes from the C library and may be
        // worded differently.
        EXPECT_THAT(errLines[i], ::testing::StartsWith(perrors[i] + ": "));
    }
}

INSTANTIATE_TEST_SUITE_P(Failures, InitFailureTest, ::testing::ValuesIn(kInitFailCases),
                         [](const auto &info) { return std::string(info.param.name); });

// The failure comes in the middle of the type directories: the 250-byte root still has room for
// EMR but not for EMR_s. What was made so far is not removed again.
TEST_F(CoreTest, TypeDirectoryFailureKeepsWhatWasMade) {
    const std::string root = Padded(T(), 250);
    EXPECT_EQ(ZU_ROVA_ERR_FAILED, ZU_ROVA_Init(root.c_str(), nullptr));
    EXPECT_TRUE(IsDir(root + "/EMR"));
    EXPECT_FALSE(Exists(root + "/EMR_s"));
    // Nothing of the failed call sticks: a later Init with a short root works.
    log().Clear();
    InitDefault();
    EXPECT_TRUE(IsDir(Root() + "/Photo_b"));
}

// ---------------------------------------------------------------------------
// Caller names and GetDirNames
// ---------------------------------------------------------------------------

TEST_F(CoreTest, CallerNamesUntilTheNextReset) {
    // Starts from the defaults and changes three slots, covering a renamed type, a type that is
    // switched off by an empty name, and a name of the greatest length, 63 characters and the
    // zero.
    char names[ROVA_DIR_COUNT][64];
    std::memcpy(names, rova::g_azDefaultDirNames, sizeof(names));
    std::strcpy(names[ROVA_DIR_MOVIE], "Video");
    names[ROVA_DIR_MOVIE_S][0] = '\0';
    std::memset(names[ROVA_DIR_EMR], 'e', 63);  // the longest name that fits
    names[ROVA_DIR_EMR][63] = '\0';
    const std::string longName(63, 'e');

    ASSERT_EQ(ZU_SUCCESS, ZU_ROVA_Init(Root().c_str(), names));
    EXPECT_TRUE(IsDir(Root() + "/Video"));
    EXPECT_TRUE(IsDir(Root() + "/" + longName));
    EXPECT_FALSE(Exists(Root() + "/Movie"));
    EXPECT_FALSE(Exists(Root() + "/Movie_s"));

    char got[ROVA_DIR_COUNT][64];
    ASSERT_EQ(ZU_SUCCESS, ZU_ROVA_GetDirNames(got, ROVA_DIR_COUNT));
    EXPECT_EQ(longName, got[ROVA_DIR_EMR]);
    EXPECT_STREQ("Video", got[ROVA_DIR_MOVIE]);
    // The empty name is handed back as it is, so a caller can see which types are switched off.
    EXPECT_STREQ("", got[ROVA_DIR_MOVIE_S]);

    char path[256];
    // Slot 3 has no name, so no path can be built for it, although 3 is a valid type. The error is
    // its own code, not the one for a type out of range. The log holds this single line, so Init
    // accepted the three special names silently.
    EXPECT_EQ(ZU_ROVA_ERR_DIR_UNDEFINED, ZU_ROVA_CreateFilePath(ROVA_FILE_MP4, ROVA_DIR_MOVIE_S, path, sizeof(path)));
    EXPECT_THAT(MaskedLines(log()), ElementsAre(At("ZU_ROVA_CreateFilePath", "g_azDirNames[3] undefined")));
    EXPECT_EQ(ZU_SUCCESS, ZU_ROVA_CreateFilePath(ROVA_FILE_MP4, ROVA_DIR_MOVIE, path, sizeof(path)));
    EXPECT_THAT(path, ::testing::StartsWith(Root() + "/Video/"));

    // DeInit restores the defaults; Init without names makes them.
    ASSERT_EQ(ZU_SUCCESS, ZU_ROVA_DeInit());
    ASSERT_EQ(ZU_SUCCESS, ZU_ROVA_Init(Root().c_str(), nullptr));
    // These two were missing after the first Init, so their presence shows that the caller's names
    // did not survive the DeInit.
    EXPECT_TRUE(IsDir(Root() + "/Movie"));
    EXPECT_TRUE(IsDir(Root() + "/Movie_s"));
}

class DirNamesAmountTest : public CoreTest, public ::testing::WithParamInterface<uint32_t> {};

// Checks each byte of all 14 slots, including those that were not asked for.
TEST_P(DirNamesAmountTest, WritesOnlyTheNamesAskedFor) {
    InitDefault();
    const uint32_t amount = GetParam();
    char got[ROVA_DIR_COUNT][64];
    std::memset(got, '#', sizeof(got));
    ASSERT_EQ(ZU_SUCCESS, ZU_ROVA_GetDirNames(got, amount));
    for (uint32_t k = 0; k < ROVA_DIR_COUNT; ++k) {
        std::string want(64, '#');
        if (k < amount) {
            // Name and terminator replace the same number of fill characters, so the length stays
            // 64. For EMR that is 4 bytes with 60 '#' behind them: the copy is expected to stop at
            // the zero and not pad the slot.
            want.replace(0, std::strlen(kCatalogue[k]) + 1, kCatalogue[k], std::strlen(kCatalogue[k]) + 1);
        }
        // The explicit length is needed here; without it the string would end at the terminator
        // and the bytes behind it would go unchecked.
        EXPECT_EQ(want, std::string(got[k], 64)) << "slot " << k;
    }
}

INSTANTIATE_TEST_SUITE_P(Amounts, DirNamesAmountTest, ::testing::Values(1u, 3u, 14u));

class DirNamesRangeTest : public CoreTest, public ::testing::WithParamInterface<uint32_t> {};

// 0 and 15 are the nearest values outside the valid range of 1 to 14. The refusal must leave all
// 896 bytes as they were, not just the slots up to the limit.
TEST_P(DirNamesRangeTest, OutOfRangeAmount) {
    InitDefault();
    char got[ROVA_DIR_COUNT][64];
    std::memset(got, '#', sizeof(got));
    EXPECT_EQ(ZU_ROVA_ERR_FAILED, ZU_ROVA_GetDirNames(got, GetParam()));
    EXPECT_THAT(MaskedLines(log()),
                ElementsAre(At("ZU_ROVA_GetDirNames", "u32DirAmount :" + std::to_string(GetParam()) + " is error")));
    EXPECT_EQ(std::string(sizeof(got), '#'), std::string(&got[0][0], sizeof(got)));
}

INSTANTIATE_TEST_SUITE_P(Amounts, DirNamesRangeTest, ::testing::Values(0u, 15u));

// ---------------------------------------------------------------------------
// DeInit
// ---------------------------------------------------------------------------

TEST_F(CoreTest, DeInitAfterScanFreesTheList) {
    InitDefault();
    TouchFile(Root() + "/Movie/" + kListed);
    // A second type and another extension, so the list holds entries from two scanned directories
    // when it is freed.
    TouchFile(Root() + "/Park/2024_01_02_030407_00.TS");
    ASSERT_EQ(2u, ScanTypes({ROVA_DIR_MOVIE, ROVA_DIR_PARK}));
    ASSERT_EQ(ZU_SUCCESS, ZU_ROVA_DeInit());

    const rova::RovaScanFileList &list = rova::g_rovaScanFileList;
    EXPECT_EQ(nullptr, list.pstDirentList);
    EXPECT_EQ(0u, list.u32DirentlistCount);
    // The capacity must return to 0 together with the pointer. If it kept its old value, a later
    // scan could take the missing array for one that still has room.
    EXPECT_EQ(0u, list.u32DirentlistCapacity);
    EXPECT_EQ(0u, list.u32ScanDirCount);
    EXPECT_STREQ("", rova::g_azRootDir);
    EXPECT_TRUE(Exists(Root() + "/Movie/" + kListed)) << "nothing on disk is touched";

    uint32_t amount = 0;
    // The count is already 0, but the caller gets a status error and not an amount of 0, so a
    // closed module cannot be mistaken for an empty card.
    EXPECT_EQ(ZU_ROVA_ERR_STATUS, ZU_ROVA_GetFileAmount(&amount));
    log().Clear();
    // A different root, so all the directories must be newly made; with the old root they would
    // exist anyway and prove nothing.
    const std::string again = T() + "/again";
    ASSERT_EQ(ZU_SUCCESS, ZU_ROVA_Init(again.c_str(), nullptr));
    for (const char *name : kCatalogue) {
        EXPECT_TRUE(IsDir(again + "/" + name)) << name;
    }
}

}  // namespace
}  // namespace rovatest
