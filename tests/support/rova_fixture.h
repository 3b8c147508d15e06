// Test support: a temporary root, log capture through the hook, a settable
// clock and fault injection through the platform table.
#ifndef ROVA_FIXTURE_H
#define ROVA_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "rova_internal.h"
#include "zu_rova.h"

namespace rovatest {

// Puts the module back to its state at load (status UNINIT, default names,
// no list, naming state zeroed, log level 3, no hook) and restores every
// platform call.  Frees a list left behind.
void ResetModule();

// Everything the log hook received.  Lines are joined from the hook calls
// and split at '\n'; `calls` keeps each hook call's raw format.
struct LogCapture {
    std::vector<std::string> calls;      // formats, in call order
    std::string text;                    // all formatted text
    std::vector<std::string> Lines() const;  // text split at '\n' (complete lines)
    bool Contains(const std::string &needle) const { return text.find(needle) != std::string::npos; }
    void Clear();
};

// Base of the helpers below that hold something until their destruction:
// neither is copied or assigned.
class NonCopyable {
public:
    NonCopyable() = default;
    NonCopyable(const NonCopyable &) = delete;
    NonCopyable &operator=(const NonCopyable &) = delete;
};

// Installs the capture hook (at the given level) until destruction.
class ScopedLogCapture : NonCopyable {
public:
    explicit ScopedLogCapture(uint32_t level = 3);
    ~ScopedLogCapture();
    LogCapture &log();
};

// A fresh directory /tmp/rova_<suite>_XXXXXX (only characters the root rules
// accept), removed with everything below it at destruction.
class TempDir : NonCopyable {
public:
    TempDir();
    ~TempDir();
    const std::string &path() const { return m_path; }

private:
    std::string m_path;
};

// File-system helpers for tests.
void MakeDir(const std::string &path);
void TouchFile(const std::string &path, const std::string &content = "");
bool IsDir(const std::string &path);
bool Exists(const std::string &path);
mode_t ModeOf(const std::string &path);

// Whether g_rovaMutex is free now (taken and released at once if it is): no
// way out of an operation may leave it held.
bool MutexIsFree();

// The clock seen by the library: set it, and every call reads that value.
struct FakeClock {
    static void Install();                        // g_rovaPlat.gettimeofday -> fake
    static void Set(int64_t sec, int64_t usec);
    static void SetUtc(int year, int mon, int day, int hour, int min, int sec, int64_t usec);
    static void FailWith(int err);                // next reads fail with errno err (0: stop failing)
};

// Fault injection for one platform entry: count the calls and fail the n-th
// (1-based) call, once or from then on.
enum class FaultMode { kOnce, kFromThenOn };
struct Faults {
    static void Reset();                         // restore all entries, clear counters
    static void FailMalloc(int nth, FaultMode mode = FaultMode::kOnce);
    static int MallocCalls();
    static int LiveAllocations();                // seam mallocs not yet freed by the seam free
    static void FailMkdir(int nth, int err, FaultMode mode = FaultMode::kOnce);
    static void FailStat(int nth, int err, FaultMode mode = FaultMode::kOnce);
    static void FailScandir(int nth, int err, FaultMode mode = FaultMode::kOnce);
    static void FailLocaltime(int nth, int err, FaultMode mode = FaultMode::kOnce);
    static void FailLock(int result);            // every lock returns result (0 = real)
    static void FailUnlock(int result);          // every unlock returns result (0 = real)
};

// Base fixture: resets the module before and after each test, gives a
// temporary directory and captures the log at level 3.
class RovaTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Root under the temporary directory, e.g. Root() == tmp + "/sd".
    std::string Root() const { return m_tmp.path() + "/sd"; }
    // The default directory of a type under Root(), and a file in it.
    std::string Dir(uint32_t enDir) const { return Root() + "/" + rova::g_azDefaultDirNames[enDir]; }
    std::string PathOf(uint32_t enDir, const std::string &name) const { return Dir(enDir) + "/" + name; }
    // Init with Root() and the default names; asserts success.
    void InitDefault();
    // Scan the given types; asserts success and returns the amount.
    uint32_t ScanTypes(std::initializer_list<uint32_t> types);
    LogCapture &log() { return m_capture->log(); }

    TempDir m_tmp;
    ScopedLogCapture *m_capture = nullptr;
};

}  // namespace rovatest

#endif  // ROVA_FIXTURE_H
