#include "rova_fixture.h"

#include <fcntl.h>
#include <ftw.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <set>
#include <sstream>

namespace rovatest {

namespace {

std::mutex g_captureMutex;
LogCapture g_capture;

// Formats from a copy because vsnprintf leaves the va_list it reads unusable. Text beyond 2047
// characters is cut in the capture, while the returned n is still the full length.
int CaptureHook(const char *format, va_list args) {
    char buf[2048];
    va_list copy;
    va_copy(copy, args);
    int n = std::vsnprintf(buf, sizeof(buf), format, copy);
    va_end(copy);
    std::lock_guard<std::mutex> lock(g_captureMutex);
    g_capture.calls.emplace_back(format);
    if (n > 0) {
        g_capture.text.append(buf);
    }
    return n;
}

// ---- fake clock ----
int64_t g_fakeSec = 0;
int64_t g_fakeUsec = 0;
int g_fakeClockErr = 0;

int FakeGettimeofday(struct timeval *tv) {
    if (g_fakeClockErr != 0) {
        errno = g_fakeClockErr;
        return -1;
    }
    tv->tv_sec = static_cast<time_t>(g_fakeSec);
    tv->tv_usec = static_cast<suseconds_t>(g_fakeUsec);
    return 0;
}

// ---- faults ----

// Which calls of a platform entry fail: the n-th (1-based), once or from then
// on, with errno err.
struct Fault {
    int calls = 0;
    int nth = 0;  // 0: never fail
    FaultMode mode = FaultMode::kOnce;
    int err = 0;

    // Counts first, then compares, so calls are counted even when nothing is set to fail. With nth
    // = 2, calls 1, 2, 3 give false, true, false for kOnce and false, true, true for kFromThenOn.
    bool Hit() {
        ++calls;
        if (nth == 0) {
            return false;
        }
        return mode == FaultMode::kOnce ? calls == nth : calls >= nth;
    }
    void Arm(int n, int e, FaultMode m) {
        calls = 0;
        nth = n;
        err = e;
        mode = m;
    }
};

Fault g_mallocFault;
int g_lockResult = 0;
int g_unlockResult = 0;
std::mutex g_allocMutex;
std::set<void *> g_live;

void *CountingMalloc(size_t size) {
    std::lock_guard<std::mutex> lock(g_allocMutex);
    if (g_mallocFault.Hit()) {
        errno = ENOMEM;
        return nullptr;
    }
    void *p = std::malloc(size);
    if (p != nullptr) {
        g_live.insert(p);
    }
    return p;
}

// The address leaves g_live before it is freed: afterwards another thread's malloc could return
// the same address, and erasing it then would drop a live block. Pointers that came from the
// default malloc are not in the set, and erasing them changes nothing.
void CountingFree(void *p) {
    {
        std::lock_guard<std::mutex> lock(g_allocMutex);
        g_live.erase(p);
    }
    std::free(p);
}

using rova::RovaPlatform;

// The fault of one entry of the platform table (Entry: &RovaPlatform::mkdir
// and so on).
template <auto Entry>
Fault &FaultOf() {
    static Fault fault;
    return fault;
}

// Stands in for a table entry: the calls its fault picks fail with the
// fault's errno and the result Failed; every other call goes to the real
// function, the entry of the default table.
template <auto Entry, auto Failed, typename R, typename... Args>
R FaultyCall(Args... args) {
    Fault &fault = FaultOf<Entry>();
    if (fault.Hit()) {
        errno = fault.err;
        return Failed;
    }
    // Goes through the default table because g_rovaPlat now holds this very function and the call
    // would recurse.
    return (rova::g_rovaPlatDefault.*Entry)(args...);
}

template <auto Entry, auto Failed, typename R, typename... Args>
void InstallFaulty(R (*&entry)(Args...)) {
    entry = FaultyCall<Entry, Failed, R, Args...>;
}

// Arms the fault of a table entry and puts the stand-in into the table.
template <auto Entry, auto Failed>
void Arm(int nth, int err, FaultMode mode) {
    FaultOf<Entry>().Arm(nth, err, mode);
    InstallFaulty<Entry, Failed>(rova::g_rovaPlat.*Entry);
}

// The mutex is really taken, and in FaultyUnlock really released, even when a failure is reported;
// only the result seen by the caller changes.
int FaultyLock(pthread_mutex_t *m) {
    int real = ::pthread_mutex_lock(m);
    return g_lockResult != 0 ? g_lockResult : real;
}

int FaultyUnlock(pthread_mutex_t *m) {
    int real = ::pthread_mutex_unlock(m);
    return g_unlockResult != 0 ? g_unlockResult : real;
}

int RemoveEntry(const char *path, const struct stat *, int, struct FTW *) { return ::remove(path); }

}  // namespace

// ---------------------------------------------------------------------------

std::vector<std::string> LogCapture::Lines() const {
    // For the text a\nb\nc this gives a and b: the unfinished c is dropped, while an empty line
    // stays as an empty string.
    std::vector<std::string> lines;
    std::string::size_type start = 0;
    for (;;) {
        auto end = text.find('\n', start);
        if (end == std::string::npos) {
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

void LogCapture::Clear() {
    std::lock_guard<std::mutex> lock(g_captureMutex);
    calls.clear();
    text.clear();
}

// All captures share g_capture, so old text is cleared before the hook can add to it, and two
// captures must not be alive at once.
ScopedLogCapture::ScopedLogCapture(uint32_t level) {
    g_capture.Clear();
    ZU_ROVA_LOG_SetEnabledLevel(level);
    ZU_ROVA_LOG_SetOutputFunc(CaptureHook);
}

ScopedLogCapture::~ScopedLogCapture() {
    ZU_ROVA_LOG_SetOutputFunc(nullptr);
    ZU_ROVA_LOG_SetEnabledLevel(3);
}

LogCapture &ScopedLogCapture::log() { return g_capture; }

void ResetModule() {
    Faults::Reset();
    using namespace rova;
    if (g_rovaScanFileList.pstDirentList != nullptr) {
        RovaFreeScanNameList();
    }
    g_rovaScanFileList = RovaScanFileList{};
    std::memcpy(g_azDirNames, g_azDefaultDirNames, sizeof(g_azDirNames));
    g_azRootDir[0] = '\0';
    g_rovaStatus.store(ROVA_STATUS_UNINIT);
    g_rovaLastTime = {};
    g_rovaFileNum = -1;
    ZU_ROVA_LOG_SetEnabledLevel(3);
    ZU_ROVA_LOG_SetOutputFunc(nullptr);
}

TempDir::TempDir() {
    // mkdtemp writes the final name over the X's, so this has to be a writable array. If it fails,
    // m_path stays empty and the destructor removes nothing.
    char tmpl[] = "/tmp/rova_test_XXXXXX";
    char *made = ::mkdtemp(tmpl);
    if (made == nullptr) {
        ADD_FAILURE() << "mkdtemp failed: " << std::strerror(errno);
        return;
    }
    m_path = made;
}

TempDir::~TempDir() {
    if (!m_path.empty()) {
        ::nftw(m_path.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
    }
}

void MakeDir(const std::string &path) {
    if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
        ADD_FAILURE() << "mkdir " << path << ": " << std::strerror(errno);
    }
}

void TouchFile(const std::string &path, const std::string &content) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) {
        ADD_FAILURE() << "open " << path << ": " << std::strerror(errno);
        return;
    }
    if (!content.empty() && ::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
        ADD_FAILURE() << "write " << path;
    }
    ::close(fd);
}

bool IsDir(const std::string &path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// lstat, unlike the stat in IsDir, also finds a symbolic link whose target is missing.
bool Exists(const std::string &path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

mode_t ModeOf(const std::string &path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return 0;
    }
    return st.st_mode & 07777;
}

// Calls pthread directly, so results set with FailLock or FailUnlock do not change the answer.
bool MutexIsFree() {
    if (::pthread_mutex_trylock(&rova::g_rovaMutex) != 0) {
        return false;
    }
    ::pthread_mutex_unlock(&rova::g_rovaMutex);
    return true;
}

void FakeClock::Install() { rova::g_rovaPlat.gettimeofday = FakeGettimeofday; }

void FakeClock::Set(int64_t sec, int64_t usec) {
    g_fakeSec = sec;
    g_fakeUsec = usec;
}

// timegm reads the fields as UTC whatever TZ says. SetUtc(1970, 1, 2, 0, 0, 0, 5) fills in year
// 70, month 0, day 2 and sets 86400 s and 5 us.
void FakeClock::SetUtc(int year, int mon, int day, int hour, int min, int sec, int64_t usec) {
    struct tm t {};
    t.tm_year = year - 1900;
    t.tm_mon = mon - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = min;
    t.tm_sec = sec;
    Set(static_cast<int64_t>(::timegm(&t)), usec);
}

void FakeClock::FailWith(int err) { g_fakeClockErr = err; }

// The fake clock leaves the table too, but the time set for it stays. Blocks still held are
// forgotten, so LiveAllocations starts from zero again.
void Faults::Reset() {
    rova::g_rovaPlat = rova::g_rovaPlatDefault;
    g_mallocFault = Fault{};
    FaultOf<&RovaPlatform::mkdir>() = Fault{};
    FaultOf<&RovaPlatform::stat>() = Fault{};
    FaultOf<&RovaPlatform::scandir>() = Fault{};
    FaultOf<&RovaPlatform::localtime_r>() = Fault{};
    g_lockResult = 0;
    g_unlockResult = 0;
    g_fakeClockErr = 0;
    std::lock_guard<std::mutex> lock(g_allocMutex);
    g_live.clear();
}

// malloc and free are swapped together so that g_live stays in step. An nth of 0 counts calls and
// fails none.
void Faults::FailMalloc(int nth, FaultMode mode) {
    std::lock_guard<std::mutex> lock(g_allocMutex);
    g_mallocFault.Arm(nth, ENOMEM, mode);
    rova::g_rovaPlat.malloc = CountingMalloc;
    rova::g_rovaPlat.free = CountingFree;
}

int Faults::MallocCalls() {
    std::lock_guard<std::mutex> lock(g_allocMutex);
    return g_mallocFault.calls;
}

int Faults::LiveAllocations() {
    std::lock_guard<std::mutex> lock(g_allocMutex);
    return static_cast<int>(g_live.size());
}

void Faults::FailMkdir(int nth, int err, FaultMode mode) { Arm<&RovaPlatform::mkdir, -1>(nth, err, mode); }
void Faults::FailStat(int nth, int err, FaultMode mode) { Arm<&RovaPlatform::stat, -1>(nth, err, mode); }
void Faults::FailScandir(int nth, int err, FaultMode mode) { Arm<&RovaPlatform::scandir, -1>(nth, err, mode); }
void Faults::FailLocaltime(int nth, int err, FaultMode mode) {
    Arm<&RovaPlatform::localtime_r, nullptr>(nth, err, mode);
}

void Faults::FailLock(int result) {
    g_lockResult = result;
    rova::g_rovaPlat.mutex_lock = FaultyLock;
}

void Faults::FailUnlock(int result) {
    g_unlockResult = result;
    rova::g_rovaPlat.mutex_unlock = FaultyUnlock;
}

// ---------------------------------------------------------------------------

void RovaTest::SetUp() {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    // Comes before the capture, because the reset also removes the log hook.
    ResetModule();
    m_capture = new ScopedLogCapture(3);
}

void RovaTest::TearDown() {
    delete m_capture;
    m_capture = nullptr;
    ResetModule();
}

void RovaTest::InitDefault() { ASSERT_EQ(ZU_SUCCESS, ZU_ROVA_Init(Root().c_str(), nullptr)); }

uint32_t RovaTest::ScanTypes(std::initializer_list<uint32_t> types) {
    std::vector<uint32_t> v(types);
    uint32_t amount = 0;
    EXPECT_EQ(ZU_SUCCESS, ZU_ROVA_Scan(v.data(), static_cast<uint32_t>(v.size()), &amount));
    return amount;
}

}  // namespace rovatest
