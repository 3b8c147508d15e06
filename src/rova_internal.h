// Private header of the module: its state, catalogue, records, the platform
// seam, the bounded calls and the call frame shared by every operation.
//
// All mutable state below is guarded by g_rovaMutex except the atomics
// (status and log settings), which are read before the lock is taken.
#ifndef ROVA_INTERNAL_H
#define ROVA_INTERNAL_H

#include <dirent.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/types.h>

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <initializer_list>

#include "log/rova_log.h"
#include "zu_rova.h"

namespace rova {

// ---------------------------------------------------------------------------
// Limits and catalogue
// ---------------------------------------------------------------------------

inline constexpr uint32_t kRootMax = 255;      // characters of the root
inline constexpr uint32_t kPathBuf = 256;      // a path buffer: 255 + zero
inline constexpr uint32_t kDirNameBuf = 64;    // a directory name: 63 + zero
inline constexpr uint32_t kBaseNameLen = 20;   // YYYY_MM_DD_hhmmss_NN
inline constexpr uint32_t kListMax = ZU_ROVA_SCAN_FILE_AMOUNT_MAX;
inline constexpr uint32_t kListFirstCapacity = 10;
inline constexpr uint32_t kDirCount = ROVA_DIR_COUNT;
inline constexpr uint32_t kFileCount = ROVA_FILE_COUNT;
inline constexpr mode_t kDirMode = 0760;

enum RovaStatus : uint32_t {
    ROVA_STATUS_CREATED = 0,
    ROVA_STATUS_SCANED = 1,
    ROVA_STATUS_DESTROYED = 2,
    ROVA_STATUS_UNINIT = 3,
};

// The catalogue, one row per directory type in enumerator order:
//   X(enumerator, default directory name, file-name suffix, event type)
// The event type is the type that holds the event copy of the type's clips;
// ROVA_DIR_COUNT means the type has none.  Every per-type table (the default
// names, the names at load, the suffixes, the event map) is generated from
// this one list, and RovaCatalogueInOrder checks at compile time that each
// row stands at its enumerator's index.
#define ROVA_CATALOGUE(X)                                              \
    X(ROVA_DIR_EMR, "EMR", "", ROVA_DIR_COUNT)                         \
    X(ROVA_DIR_EMR_S, "EMR_s", "_s", ROVA_DIR_COUNT)                   \
    X(ROVA_DIR_MOVIE, "Movie", "", ROVA_DIR_EMR)                       \
    X(ROVA_DIR_MOVIE_S, "Movie_s", "_s", ROVA_DIR_EMR_S)               \
    X(ROVA_DIR_PARK, "Park", "", ROVA_DIR_COUNT)                       \
    X(ROVA_DIR_PARK_S, "Park_s", "_s", ROVA_DIR_COUNT)                 \
    X(ROVA_DIR_EMR_B, "EMR_b", "_b", ROVA_DIR_COUNT)                   \
    X(ROVA_DIR_EMR_B_S, "EMR_b_s", "_b_s", ROVA_DIR_COUNT)             \
    X(ROVA_DIR_MOVIE_B, "Movie_b", "_b", ROVA_DIR_EMR_B)               \
    X(ROVA_DIR_MOVIE_B_S, "Movie_b_s", "_b_s", ROVA_DIR_EMR_B_S)       \
    X(ROVA_DIR_PARK_B, "Park_b", "_b", ROVA_DIR_COUNT)                 \
    X(ROVA_DIR_PARK_B_S, "Park_b_s", "_b_s", ROVA_DIR_COUNT)           \
    X(ROVA_DIR_PHOTO, "Photo", "", ROVA_DIR_COUNT)                     \
    X(ROVA_DIR_PHOTO_B, "Photo_b", "_b", ROVA_DIR_COUNT)

// Column selectors for ROVA_CATALOGUE.
#define ROVA_CATALOGUE_ENUM(enDir, name, suffix, event) enDir,
#define ROVA_CATALOGUE_NAME(enDir, name, suffix, event) name,
#define ROVA_CATALOGUE_SUFFIX(enDir, name, suffix, event) suffix,
#define ROVA_CATALOGUE_EVENT(enDir, name, suffix, event) event,

inline constexpr uint32_t kCatalogueOrder[] = {ROVA_CATALOGUE(ROVA_CATALOGUE_ENUM)};

constexpr bool RovaCatalogueInOrder() {
    for (uint32_t k = 0; k < sizeof(kCatalogueOrder) / sizeof(kCatalogueOrder[0]); ++k) {
        if (kCatalogueOrder[k] != k) {
            return false;
        }
    }
    return true;
}
static_assert(sizeof(kCatalogueOrder) / sizeof(kCatalogueOrder[0]) == ROVA_DIR_COUNT, "one row per type");
static_assert(RovaCatalogueInOrder(), "each catalogue row stands at its enumerator's index");

extern const char g_azDefaultDirNames[ROVA_DIR_COUNT][kDirNameBuf];
extern const char g_azFileSuffix[ROVA_DIR_COUNT][8];
extern const char g_azFileExt[ROVA_FILE_COUNT][8];

// ---------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------

// One list entry: an owned directory-entry record (only d_name is read) and
// the type it belongs to.  pstDirent must stay the first field: the sort hands
// &entry to alphasort as a `const struct dirent **`.
struct RovaDirentEntry {
    struct dirent *pstDirent;
    uint32_t enDir;
};

// The file list.  Invariants (checked in debug builds after each change):
//   count <= capacity <= 10240, capacity 0 or 10 * 2^k;
//   entries below count own a non-null record; slots above are never read;
//   names collate non-increasing from index 0 (newest) to count - 1 (oldest).
struct RovaScanFileList {
    RovaDirentEntry *pstDirentList;
    uint32_t u32DirentlistCount;
    uint32_t u32DirentlistCapacity;
    uint32_t aenScanDirs[ROVA_DIR_COUNT];
    uint32_t u32ScanDirCount;
};

// What the parser takes out of a full path.  A fresh record is all zero
// with no type and no kind; the parser only fills it, so each operation
// declares its own and reads it only after a successful parse.
struct RovaPathInfo {
    char azPath[kPathBuf] = {};
    uint32_t u32PathLen = 0;
    uint32_t enDir = ROVA_DIR_COUNT;
    uint32_t fileType = ROVA_FILE_COUNT;
    char azBaseName[kBaseNameLen + 1] = {};
};

// ---------------------------------------------------------------------------
// Module state
// ---------------------------------------------------------------------------

extern std::atomic<uint32_t> g_rovaStatus;
extern char g_azRootDir[kPathBuf];
extern char g_azDirNames[ROVA_DIR_COUNT][kDirNameBuf];
extern RovaScanFileList g_rovaScanFileList;
extern pthread_mutex_t g_rovaMutex;
extern struct tm g_rovaLastTime;
extern int32_t g_rovaFileNum;
extern std::atomic<uint32_t> g_rovaLogEnabledLevel;
extern std::atomic<ZU_ROVA_LOG_OUTPUT_FUNC> g_rovaLogOutputFunc;

// ---------------------------------------------------------------------------
// Platform seam: every fallible platform call goes through this table so that
// tests can make one fail.  The defaults call the libc functions by their
// ordinary names.
// ---------------------------------------------------------------------------

using RovaScandirFilter = int (*)(const struct dirent *);
using RovaScandirCompare = int (*)(const struct dirent **, const struct dirent **);

struct RovaPlatform {
    int (*mkdir)(const char *path, mode_t mode);
    int (*stat)(const char *path, struct stat *st);
    int (*scandir)(const char *dir, struct dirent ***namelist, RovaScandirFilter filter,
                   RovaScandirCompare compare);
    void *(*malloc)(size_t size);
    void (*free)(void *ptr);
    int (*gettimeofday)(struct timeval *tv);
    struct tm *(*localtime_r)(const time_t *t, struct tm *out);
    int (*mutex_lock)(pthread_mutex_t *m);
    int (*mutex_unlock)(pthread_mutex_t *m);
};

extern RovaPlatform g_rovaPlat;
extern const RovaPlatform g_rovaPlatDefault;

// ---------------------------------------------------------------------------
// Bounded calls (the secure-C family, our own small versions)
// ---------------------------------------------------------------------------

// Writes at most count characters and a zero; returns the characters written,
// or -1 when the text does not fit in count characters (the truncated text is
// left, zero-terminated) or an argument is invalid (count >= destMax, ...).
int snprintf_s(char *dest, size_t destMax, size_t count, const char *format, ...)
    ZU_ROVA_PRINTF_FORMAT(4, 5);
int vsnprintf_s(char *dest, size_t destMax, size_t count, const char *format, va_list args)
    ZU_ROVA_PRINTF_FORMAT(4, 0);
// Copies min(strlen(src), count) characters and a zero; 0 on success.
int strncpy_s(char *dest, size_t destMax, const char *src, size_t count);
int memset_s(void *dest, size_t destMax, int c, size_t count);
int memcpy_s(void *dest, size_t destMax, const void *src, size_t count);
int memmove_s(void *dest, size_t destMax, const void *src, size_t count);

// ---------------------------------------------------------------------------
// The call frame
// ---------------------------------------------------------------------------

// The status an operation needs.
enum class RovaNeed { kNone, kCreated, kScanned };

int32_t CheckRovaStatusCreate();
int32_t CheckRovaStatusScan();

// Checks that run before the lock, in the order the operation chains them;
// the first failure logs its message and sticks, later checks do nothing.
class RovaChecks {
public:
    RovaChecks &Null(std::initializer_list<const void *> pointers);
    RovaChecks &Dir(uint32_t enDir);
    RovaChecks &Kind(uint32_t enFileType);
    RovaChecks &Status(RovaNeed need);
    RovaChecks &Length(uint32_t u32Length);

    int32_t Result() const { return m_result; }
    RovaNeed Need() const { return m_need; }

private:
    int32_t m_result = ZU_SUCCESS;
    RovaNeed m_need = RovaNeed::kNone;
};

// Holds g_rovaMutex for its lifetime.  A failed lock or unlock is logged and
// ignored: the operation goes on and keeps its result.
class RovaLockGuard {
public:
    RovaLockGuard();
    ~RovaLockGuard();
    RovaLockGuard(const RovaLockGuard &) = delete;
    RovaLockGuard &operator=(const RovaLockGuard &) = delete;
};

// Runs the status guard that an operation needs (none for RovaNeed::kNone).
// The frame runs it twice: as the status check before the lock, and again
// once the lock is held, since a test that passed before the lock is stale
// if ZU_ROVA_DeInit ran while the call waited.
int32_t RovaCheckStatus(RovaNeed need);

// One exported operation: the checks before the lock, the lock, the status
// test again, the body (which never locks), one unlock on every way out.  The
// library is built without exceptions and calls nothing that throws, so
// nothing but a return code ever leaves through here.
template <typename Body>
int32_t RovaCall(const RovaChecks &checks, Body &&body) noexcept {
    if (checks.Result() != ZU_SUCCESS) {
        return checks.Result();
    }
    RovaLockGuard lock;
    int32_t s32Ret = RovaCheckStatus(checks.Need());
    if (s32Ret != ZU_SUCCESS) {
        return s32Ret;
    }
    return body();
}

// ---------------------------------------------------------------------------
// Writing a path (with g_rovaMutex held)
// ---------------------------------------------------------------------------

// What a step logs when it cannot write a path: the tag of its location line,
// the text for a failed write (one argument: the write's result, printed in
// hexadecimal where bFailedInHex says so) and the text for a result that
// reaches the buffer size (two: the size the step shows and the result).  A
// step whose rules have no text of the second kind leaves it null.
struct RovaPathTexts {
    const char *pazTag;
    const char *pazFailed;
    const char *pazShort;
    bool bFailedInHex;
};

// Writes a formatted path into pazBuf (u32Size bytes, so at most u32Size - 1
// characters) and reports a failure with the step's own texts: a result of 0
// or less is a failed write; one of u32Size or more a short buffer, shown as
// u32Shown.  Returns ZU_SUCCESS or ZU_ROVA_ERR_FAILED.  Our snprintf_s
// reports a text that does not fit as a failed write, so the short-buffer
// branch never runs here; it stays because each step's rules name it, for a
// platform whose bounded call returns the full length instead.
int32_t RovaWritePathAt(int s32Line, const RovaPathTexts &stTexts, uint32_t u32Shown, char *pazBuf,
                        uint32_t u32Size, const char *pazFormat, ...) ZU_ROVA_PRINTF_FORMAT(6, 7);

// The directory path of a type, root '/' its name in force, followed by
// pazEnd ("/" or ""), written into a path buffer as RovaWritePathAt does.
int32_t RovaWriteTypeDirAt(int s32Line, const RovaPathTexts &stTexts, uint32_t u32Shown, char (&azBuf)[kPathBuf],
                           uint32_t enDir, const char *pazEnd);

// A failure's location line names the line of the step that asked for the
// write, not a line of the helper: steps call the helpers through these.
#define ROVA_WRITE_PATH(texts, buf, size, ...) \
    rova::RovaWritePathAt(__LINE__, (texts), (size), (buf), (size), __VA_ARGS__)
#define ROVA_WRITE_TYPE_DIR(texts, shown, buf, enDir, end) \
    rova::RovaWriteTypeDirAt(__LINE__, (texts), (shown), (buf), (enDir), (end))

// ---------------------------------------------------------------------------
// Internal steps shared between subsystems (all run with g_rovaMutex held)
// ---------------------------------------------------------------------------

// Naming
int32_t CheckFileNameFormat(const char *pazName, uint32_t u32Len);
int32_t CheckFileExtension(const char *pazExt, uint32_t u32Len);
int32_t ROVA_CheckFilePath(const char *pazSrcFilePath, RovaPathInfo *pstInfo);

// File list
int32_t ROVA_ExpandFileList(uint32_t u32size);
void RovaFreeScanNameList();
int CompareFileNameDesc(const void *a, const void *b);
bool RovaListIsSorted();

}  // namespace rova

#endif  // ROVA_INTERNAL_H
