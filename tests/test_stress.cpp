// Concurrency: eight threads run every kind of operation against one module
// while a ninth tears it down and sets it up again under another root.
//
// Checked while it runs:
//  - at every unlock of the module mutex (a seam wrapper, so the check runs
//    with the mutex still held) the list keeps its invariants, and an
//    operation that reports an amount reports the count the list had then;
//  - no base name is handed out twice (the real clock, moving forward);
//  - every path returned with success lies under the root in force;
//  - each log hook receives whole lines (prefix and message together);
//  - a watchdog aborts the run if it does not finish (a deadlock).
// Built with -fsanitize=thread by the TSan stage, where any data race fails
// the run as well.
#include <pthread.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "list_support.h"
#include "rova_fixture.h"

namespace rovatest {
namespace {

constexpr int kWorkers = 8;
constexpr int kIterations = 20000;  // per worker; each iteration is one step below
constexpr int kMaxCycles = 2000;  // DeInit/Init cycles at most
constexpr auto kWatchdog = std::chrono::seconds(240);

// ---- what the threads share ----

std::string g_roots[2];
// Even: g_roots[(epoch / 2) % 2] is in force and no Init or DeInit runs.
// Odd: the lifecycle thread is between DeInit and Init.
std::atomic<uint64_t> g_epoch{0};

std::mutex g_errMutex;
std::vector<std::string> g_errors;
// Threads collect their failures here and the main thread reports them after the joins. It can run
// while the module mutex or g_namesMutex is held, so it must not call into the module or take
// either of them.
void Fail(const std::string &what) {
    std::lock_guard<std::mutex> lock(g_errMutex);
    // Keeps the first 20 messages, because one broken invariant could otherwise repeat at each of
    // many thousands of unlocks.
    if (g_errors.size() < 20) {
        g_errors.push_back(what);
    }
}

std::mutex g_namesMutex;
std::set<std::string> g_names;
std::atomic<int64_t> g_maxClock{0};
std::atomic<bool> g_clockWentBack{false};

// ---- the checking unlock ----

std::atomic<uint64_t> g_lockedOps{0};
// Per thread, so an amount is compared with the count at this thread's own last unlock, whatever
// other threads have done to the list since.
thread_local uint32_t t_countAtUnlock = 0;

// Replaces the unlock in the platform table. Everything is read before the real unlock, since
// after it another thread may change the list at once.
int CheckingUnlock(pthread_mutex_t *m) {
    std::string err = ListInvariants(false);
    if (!err.empty()) {
        Fail("at unlock: " + err);
    }
    t_countAtUnlock = rova::g_rovaScanFileList.u32DirentlistCount;
    // Relaxed order is enough for a plain total that is read after the threads have been joined.
    g_lockedOps.fetch_add(1, std::memory_order_relaxed);
    return pthread_mutex_unlock(m);
}

// ---- two counting log hooks; a line is two calls, prefix then message ----

struct HookCount {
    // A hook that receives whole lines ends with equal numbers here; a line split between two
    // hooks leaves both unequal.
    std::atomic<uint64_t> prefixes{0};
    std::atomic<uint64_t> messages{0};
};
HookCount g_hooks[2];

void Count(HookCount &h, const char *format, va_list args) {
    char buf[512];
    va_list copy;
    // Formatting uses up a va_list, so it works on a copy and leaves the caller's list as it was.
    va_copy(copy, args);
    // The text is thrown away. Formatting it makes the call read each argument, so one that is
    // already invalid can show up here.
    std::vsnprintf(buf, sizeof(buf), format, copy);  // the arguments must match the format
    va_end(copy);
    // The format string tells the two calls of a line apart: the prefix has exactly this format,
    // and everything else counts as a message.
    if (std::strcmp(format, "[%s] ") == 0) {
        h.prefixes.fetch_add(1, std::memory_order_relaxed);
    } else {
        h.messages.fetch_add(1, std::memory_order_relaxed);
    }
}
int HookA(const char *format, va_list args) {
    Count(g_hooks[0], format, args);
    return 0;
}
int HookB(const char *format, va_list args) {
    Count(g_hooks[1], format, args);
    return 0;
}

// ---- checks on results ----

bool StartsWith(const std::string &s, const std::string &prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

// A success path made between two readings of the epoch.
void CheckUnderRoot(const char *op, const std::string &path, uint64_t e1, uint64_t e2) {
    bool ok;
    // Two equal, even readings mean that the root did not change during the call, so exactly one
    // root is right: epoch 6 gives (6 / 2) % 2 = 1. In any other case the call may have met either
    // root.
    if (e1 == e2 && e1 % 2 == 0) {
        // The added slash is needed because the roots end in "sd" and "sd2"; without it, a path
        // under the second would also match the first.
        ok = StartsWith(path, g_roots[(e1 / 2) % 2] + "/");
    } else {
        ok = StartsWith(path, g_roots[0] + "/") || StartsWith(path, g_roots[1] + "/");
    }
    if (!ok) {
        Fail(std::string(op) + " returned " + path + " outside the root in force");
    }
}

std::string BaseNameOf(const std::string &path) {
    std::string file = path.substr(path.rfind('/') + 1);
    // Keeps the date, time and counter, as in 2024_01_01_120000_01, which has 20 characters. Two
    // names that differ only in suffix or extension therefore count as the same base name.
    return file.substr(0, 20);
}

void NoteClock() {
    struct timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    int64_t now = ts.tv_sec;
    int64_t seen = g_maxClock.load();
    // Allows one second of lag, since another thread may store a newer second after this one has
    // read the clock. With 100 seen, 99 passes and 98 counts as the clock going back.
    if (now + 1 < seen) {
        g_clockWentBack = true;
    }
    // A failed exchange loads the current maximum into seen, so the loop ends as soon as some
    // thread has stored a value at least as high.
    while (now > seen && !g_maxClock.compare_exchange_weak(seen, now)) {
    }
}

void RecordName(const std::string &path) {
    std::string base = BaseNameOf(path);
    std::lock_guard<std::mutex> lock(g_namesMutex);
    // Uniqueness rests on the clock moving forward, so a repeated name is not judged once the
    // clock has gone back.
    if (!g_names.insert(base).second && !g_clockWentBack) {
        Fail("base name handed out twice: " + base);
    }
}

void CheckAmount(const char *op, uint32_t amount) {
    // Valid only straight after the operation on the same thread, because each further module call
    // that unlocks overwrites the remembered count.
    if (amount != t_countAtUnlock) {
        Fail(std::string(op) + " reported " + std::to_string(amount) + " with " + std::to_string(t_countAtUnlock) +
             " entries listed");
    }
}

const uint32_t kAllTypes[ROVA_DIR_COUNT] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};

// ---- the threads ----

void Worker(int t) {
    char buf[512];
    std::string last;  // the last path this thread was given
    for (int i = 0; i < kIterations; ++i) {
        // 5 and 14 have no common factor, so a worker passes through all the directory types, and
        // the offset t keeps the workers on different ones.
        const uint32_t type = static_cast<uint32_t>((i * 5 + t) % ROVA_DIR_COUNT);
        const uint32_t kind = static_cast<uint32_t>((i + t) % ROVA_FILE_COUNT);
        uint64_t e1 = g_epoch.load();
        // The offset t also puts the workers on different operations at the same i. Two of the
        // nine steps create files.
        switch ((i + t) % 9) {
            case 0:
            case 1: {
                NoteClock();
                if (ZU_ROVA_CreateFilePath(kind, type, buf, sizeof(buf)) == ZU_SUCCESS) {
                    last = buf;
                    CheckUnderRoot("CreateFilePath", last, e1, g_epoch.load());
                    RecordName(last);
                    (void)ZU_ROVA_AddFile(last.c_str(), type);
                }
                break;
            }
            case 2: {
                const uint32_t set[] = {type, (type + 3) % ROVA_DIR_COUNT, (type + 7) % ROVA_DIR_COUNT};
                uint32_t index = 0;
                uint32_t amount = 0;
                // The mutex is released between the two calls, so the index may point to another
                // entry by the time of the deletion. Only the reported amount is checked, not
                // which file went.
                if (ZU_ROVA_GetOldestFileIndex(set, 3, &index) == ZU_SUCCESS &&
                    ZU_ROVA_DelFileByIndex(index, &amount) == ZU_SUCCESS) {
                    CheckAmount("DelFileByIndex", amount);
                }
                break;
            }
            case 3: {
                uint32_t dir = ROVA_DIR_COUNT;
                // A list shorter than the index, or a module that is down, makes the call fail.
                // That is normal here, so only successes are checked.
                if (ZU_ROVA_GetFileByIndex(static_cast<uint32_t>(i % 7), buf, sizeof(buf), &dir) == ZU_SUCCESS) {
                    CheckUnderRoot("GetFileByIndex", buf, e1, g_epoch.load());
                    if (dir >= ROVA_DIR_COUNT || !RefNameOk(std::strrchr(buf, '/') + 1)) {
                        Fail(std::string("GetFileByIndex gave ") + buf);
                    }
                }
                uint32_t amount = 0;
                if (ZU_ROVA_GetFileAmount(&amount) == ZU_SUCCESS) {
                    CheckAmount("GetFileAmount", amount);
                }
                break;
            }
            case 4: {
                uint32_t amount = 0;
                // In this step i + t is 4 modulo 9, which fixes i % 3 for each worker: workers 1,
                // 4 and 7 scan all the types, the others scan three.
                const uint32_t n = (i % 3 == 0) ? ROVA_DIR_COUNT : 3;
                // With three types the start is at most 11, so the slice ends at index 11 + 2 =
                // 13, the last one in the table.
                if (ZU_ROVA_Scan(kAllTypes + (n == 3 ? type % 12 : 0), n, &amount) == ZU_SUCCESS) {
                    CheckAmount("Scan", amount);
                }
                break;
            }
            case 5: {
                // Nothing to relate to until this worker has created its first path.
                if (last.empty()) {
                    break;
                }
                const uint32_t target = (type + 1) % ROVA_DIR_COUNT;
                if (ZU_ROVA_GetRelatedFilePath(last.c_str(), target, buf, sizeof(buf)) == ZU_SUCCESS) {
                    uint64_t e2 = g_epoch.load();
                    CheckUnderRoot("GetRelatedFilePath", buf, e1, e2);
                    uint32_t back = ROVA_DIR_COUNT;
                    // The type is judged only if all three epoch readings agree; otherwise the
                    // path may belong to one root while the lookup runs under the other.
                    if (ZU_ROVA_GetFileDirType(buf, &back) == ZU_SUCCESS && e1 == e2 && e2 == g_epoch.load() &&
                        back != target) {
                        Fail(std::string("GetFileDirType of ") + buf + " gave " + std::to_string(back));
                    }
                }
                if (ZU_ROVA_GetEmrFilePath(last.c_str(), buf, sizeof(buf)) == ZU_SUCCESS) {
                    CheckUnderRoot("GetEmrFilePath", buf, e1, g_epoch.load());
                }
                break;
            }
            case 6: {
                static const uint32_t kLevels[] = {3, 1, 4, 3, 2};
                // i / 9 rises by one on each visit, so the worker steps through the levels and
                // swaps the hook each time, while other threads may be in the middle of logging.
                ZU_ROVA_LOG_SetEnabledLevel(kLevels[(i / 9) % 5]);
                ZU_ROVA_LOG_SetOutputFunc((i / 9) % 2 == 0 ? HookA : HookB);
                break;
            }
            case 7: {
                if (ZU_ROVA_GetOldestFilePath(type, buf, sizeof(buf)) == ZU_SUCCESS) {
                    CheckUnderRoot("GetOldestFilePath", buf, e1, g_epoch.load());
                }
                break;
            }
            default: {
                char names[ROVA_DIR_COUNT][64];
                if (ZU_ROVA_GetDirNames(names, ROVA_DIR_COUNT) == ZU_SUCCESS &&
                    std::memcmp(names[2], "Movie", 6) != 0) {
                    Fail(std::string("GetDirNames gave ") + names[2] + " for Movie");
                }
                break;
            }
        }
    }
}

void Lifecycle(const std::atomic<int> *running, int *cycles) {
    int c = 0;
    while (running->load() > 0 && c < kMaxCycles) {
        ++c;
        // The epoch turns odd before DeInit and even only after the new scan. Workers that overlap
        // the change thus see an odd or a changed value and do not insist on one root.
        g_epoch.store(2 * static_cast<uint64_t>(c) - 1);
        if (ZU_ROVA_DeInit() != ZU_SUCCESS) {
            Fail("DeInit failed in cycle " + std::to_string(c));
        }
        // Uses the same rule as the epoch: in cycle 3 the epoch goes to 5, then 6, and both c % 2
        // and (6 / 2) % 2 select root 1.
        if (ZU_ROVA_Init(g_roots[c % 2].c_str(), nullptr) != ZU_SUCCESS) {
            Fail("Init failed in cycle " + std::to_string(c));
        }
        uint32_t amount = 0;
        if (ZU_ROVA_Scan(kAllTypes, ROVA_DIR_COUNT, &amount) != ZU_SUCCESS) {
            Fail("Scan failed in cycle " + std::to_string(c));
        }
        g_epoch.store(2 * static_cast<uint64_t>(c));
        // Leaves the workers some time with a settled root, in which the strict path check
        // applies.
        std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    *cycles = c;
}

class StressTest : public RovaTest {};

TEST_F(StressTest, MixedOperationsWhileTheModuleCycles) {
    g_roots[0] = m_tmp.path() + "/sd";
    g_roots[1] = m_tmp.path() + "/sd2";
    // Older recordings on both cards, so that scans find something.
    for (const std::string &root : g_roots) {
        MakeDir(root);
        for (const char *dir : {"Movie", "EMR", "Park_b_s", "Photo"}) {
            MakeDir(root + "/" + dir);
            for (int k = 0; k < 25; ++k) {
                const char *ext = std::strcmp(dir, "Photo") == 0 ? "JPG" : "MP4";
                // Places the recordings one day apart, 25 in each of four directories on each
                // card, so a full scan of one root finds 4 x 25 = 100.
                TouchFile(root + "/" + dir + "/" + Recording(int64_t{k} * 86400, 0, "", ext));
            }
        }
    }
    ASSERT_EQ(ZU_SUCCESS, ZU_ROVA_Init(g_roots[0].c_str(), nullptr));
    uint32_t amount = 0;
    ASSERT_EQ(ZU_SUCCESS, ZU_ROVA_Scan(kAllTypes, ROVA_DIR_COUNT, &amount));
    ASSERT_EQ(100u, amount);

    ZU_ROVA_LOG_SetOutputFunc(HookA);
    // Installed before any thread starts and restored after the last join, because the table entry
    // is an ordinary pointer that the threads read without a lock.
    rova::g_rovaPlat.mutex_unlock = CheckingUnlock;

    std::mutex doneMutex;
    std::condition_variable doneCv;
    bool done = false;
    std::thread watchdog([&] {
        std::unique_lock<std::mutex> lock(doneMutex);
        // Returns false only if the time runs out with done still unset. The predicate also covers
        // a run that finishes before this thread starts to wait.
        if (!doneCv.wait_for(lock, kWatchdog, [&] { return done; })) {
            std::fprintf(stderr, "stress: no progress within the time limit (deadlock?)\n");
            // Deadlocked threads cannot be joined, so ending the process is the only way out.
            std::abort();
        }
    });

    auto t0 = std::chrono::steady_clock::now();
    std::atomic<int> running{kWorkers};
    int cycles = 0;
    std::thread lifecycle(Lifecycle, &running, &cycles);
    std::vector<std::thread> workers;
    for (int t = 0; t < kWorkers; ++t) {
        // t is copied because the loop changes it; running is taken by reference and outlives the
        // threads, which are joined below.
        workers.emplace_back([t, &running] {
            Worker(t);
            running.fetch_sub(1);
        });
    }
    for (auto &w : workers) {
        w.join();
    }
    // The lifecycle thread ends once the last worker has brought running to 0. Its write to cycles
    // may be read only after this join.
    lifecycle.join();
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    {
        std::lock_guard<std::mutex> lock(doneMutex);
        // Set under the lock, so the change cannot fall between the watchdog's test of done and
        // its wait, where the notification would be lost.
        done = true;
    }
    doneCv.notify_one();
    watchdog.join();

    ZU_ROVA_LOG_SetOutputFunc(nullptr);
    rova::g_rovaPlat.mutex_unlock = rova::g_rovaPlatDefault.mutex_unlock;

    for (const std::string &e : g_errors) {
        ADD_FAILURE() << e;
    }
    std::printf("stress: %d workers x %d iterations, %d DeInit/Init cycles, %llu locked operations, "
                "%zu names, %.2f s%s\n",
                kWorkers, kIterations, cycles, static_cast<unsigned long long>(g_lockedOps.load()), g_names.size(),
                secs, g_clockWentBack ? " (the clock went back: uniqueness not judged)" : "");
    // Guards against a run that passes without having tested anything: at least one teardown and
    // one created name are required.
    EXPECT_GT(cycles, 0);
    EXPECT_GT(g_names.size(), 0u);
    for (const HookCount &h : g_hooks) {
        // Compared for each hook on its own, because in the sum a prefix sent to one hook and its
        // message sent to the other would cancel out.
        EXPECT_EQ(h.prefixes.load(), h.messages.load()) << "a line was split between outputs";
    }
    EXPECT_GT(g_hooks[0].messages.load() + g_hooks[1].messages.load(), 0u);

    // Quiescent: the public view and the list agree.
    EXPECT_EQ("", ListInvariants(true));
    ASSERT_EQ(rova::ROVA_STATUS_SCANED, rova::g_rovaStatus.load());
    // The last cycle decides the root in force, by the same c % 2 rule as in Lifecycle.
    const std::string root = g_roots[cycles % 2];
    ASSERT_EQ(ZU_SUCCESS, ZU_ROVA_GetFileAmount(&amount));
    ASSERT_EQ(rova::g_rovaScanFileList.u32DirentlistCount, amount);
    char buf[512];
    std::string previous;
    for (uint32_t i = 0; i < amount; ++i) {
        uint32_t dir = ROVA_DIR_COUNT;
        ASSERT_EQ(ZU_SUCCESS, ZU_ROVA_GetFileByIndex(i, buf, sizeof(buf), &dir));
        ASSERT_TRUE(StartsWith(buf, root + "/")) << buf;
        std::string name = std::strrchr(buf, '/') + 1;
        EXPECT_TRUE(RefNameOk(name)) << name;
        if (i > 0) {
            // Newest first means that names never increase along the list. Equal neighbours are
            // allowed, since two directories may hold the same name.
            EXPECT_GE(previous, name) << "index " << i;
        }
        previous = name;
    }
    uint32_t dir = ROVA_DIR_COUNT;
    // Valid indexes run from 0 to amount - 1, so the amount itself is the first one that must be
    // refused.
    EXPECT_EQ(ZU_ROVA_ERR_FAILED, ZU_ROVA_GetFileByIndex(amount, buf, sizeof(buf), &dir));
}

}  // namespace
}  // namespace rovatest
