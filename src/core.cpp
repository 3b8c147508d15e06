// Module core: state, catalogue, status guards, the call frame, and the
// set-up and tear-down of the directory tree.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "rova_internal.h"

namespace rova {

// ---------------------------------------------------------------------------
// Catalogue (indexed by RovaDirType / RovaFileType, generated from the rows of
// ROVA_CATALOGUE)
// ---------------------------------------------------------------------------

const char g_azDefaultDirNames[ROVA_DIR_COUNT][kDirNameBuf] = {ROVA_CATALOGUE(ROVA_CATALOGUE_NAME)};
// Each slot holds at most 7 characters and the closing zero; a longer suffix in the catalogue does
// not compile.
const char g_azFileSuffix[ROVA_DIR_COUNT][8] = {ROVA_CATALOGUE(ROVA_CATALOGUE_SUFFIX)};
// Indexed by file type, so the order is part of the meaning: 0 is MP4, 1 is JPG, 2 is TS. The
// entries carry no dot.
const char g_azFileExt[ROVA_FILE_COUNT][8] = {"MP4", "JPG", "TS"};

// 14 slots of 64 bytes make 896. The public calls take names as rows of 64 bytes, so another slot
// size would no longer match the arrays callers pass in.
static_assert(sizeof(g_azDefaultDirNames) == 896, "14 names of 64 bytes");
static_assert(ROVA_DIR_COUNT == 14 && ROVA_FILE_COUNT == 3, "catalogue sizes");

// ---------------------------------------------------------------------------
// Module state, at its values at load
// ---------------------------------------------------------------------------

std::atomic<uint32_t> g_rovaStatus{ROVA_STATUS_UNINIT};
// Empty until Init has made the root directory, and emptied again by ROVA_ResetDirNames.
// RovaWriteTypeDirAt puts it in front of every type's path.
char g_azRootDir[kPathBuf] = {};
// Starts as a copy of the defaults, so a first Init without names of its own needs no reset
// beforehand. An empty slot marks a type without a directory.
char g_azDirNames[ROVA_DIR_COUNT][kDirNameBuf] = {ROVA_CATALOGUE(ROVA_CATALOGUE_NAME)};
// A null pstDirentList means that no name list is held; DeInit frees the list only when the
// pointer is set.
RovaScanFileList g_rovaScanFileList = {};
pthread_mutex_t g_rovaMutex = PTHREAD_MUTEX_INITIALIZER;

static_assert(std::atomic<uint32_t>::is_always_lock_free, "status read without the lock");

// ---------------------------------------------------------------------------
// Status guards and the call frame
// ---------------------------------------------------------------------------

int32_t CheckRovaStatusCreate() {
    uint32_t u32Status = g_rovaStatus.load();
    // Depends on the numeric order of the status constants: whatever lies below
    // ROVA_STATUS_DESTROYED passes. A new status has to be placed with this comparison in mind.
    if (u32Status < ROVA_STATUS_DESTROYED) {
        return ZU_SUCCESS;
    }
    ROVA_ERR_AT("CheckRovaStatusCreate",
                "status is not ROVA_STATUS_CREATED|ROVA_STATUS_SCANED, current status:%d\n", u32Status);
    return ZU_ROVA_ERR_STATUS;
}

int32_t CheckRovaStatusScan() {
    uint32_t u32Status = g_rovaStatus.load();
    if (u32Status == ROVA_STATUS_SCANED) {
        return ZU_SUCCESS;
    }
    ROVA_ERR_AT("CheckRovaStatusScan", "status is not ROVA_STATUS_SCANED, current status:%d\n", u32Status);
    return ZU_ROVA_ERR_STATUS;
}

// Turns a call's stated need into the matching guard. kNone passes in whatever state the module
// is.
int32_t RovaCheckStatus(RovaNeed need) {
    switch (need) {
        case RovaNeed::kCreated:
            return CheckRovaStatusCreate();
        case RovaNeed::kScanned:
            return CheckRovaStatusScan();
        case RovaNeed::kNone:
            break;
    }
    return ZU_SUCCESS;
}

// The checks are chained on one object and the first failure sticks: later links leave m_result
// alone and log nothing. The order of the links therefore decides which error the caller sees, as
// in Null(...).Status(...), where a null pointer is reported before a wrong status.
RovaChecks &RovaChecks::Null(std::initializer_list<const void *> pointers) {
    if (m_result != ZU_SUCCESS) {
        return *this;
    }
    for (const void *p : pointers) {
        if (p == nullptr) {
            ROVA_ERR("ROVA NULL pointer\n");
            m_result = ZU_ROVA_ERR_NULL_PTR;
            break;
        }
    }
    return *this;
}

RovaChecks &RovaChecks::Dir(uint32_t enDir) {
    // The value is unsigned, so a negative number passed by a C caller arrives as a huge one and
    // is refused too. With 14 types, 13 passes and 14 fails.
    if (m_result == ZU_SUCCESS && enDir >= kDirCount) {
        ROVA_ERR("ROVA enDir:%d out of Range\n", enDir);
        m_result = ZU_ROVA_ERR_FAILED;
    }
    return *this;
}

RovaChecks &RovaChecks::Kind(uint32_t enFileType) {
    if (m_result == ZU_SUCCESS && enFileType >= kFileCount) {
        ROVA_ERR("ROVA fileType out of Range\n");
        m_result = ZU_ROVA_ERR_FAILED;
    }
    return *this;
}

RovaChecks &RovaChecks::Status(RovaNeed need) {
    if (m_result == ZU_SUCCESS) {
        // The need is noted before it is tested, so it stays recorded even when the status is
        // wrong. After an earlier failure it is not touched.
        m_need = need;
        m_result = RovaCheckStatus(need);
    }
    return *this;
}

RovaChecks &RovaChecks::Length(uint32_t u32Length) {
    if (m_result == ZU_SUCCESS && u32Length == 0) {
        ROVA_ERR("ROVA file path length is 0\n");
        m_result = ZU_ROVA_ERR_FAILED;
    }
    return *this;
}

// Holds the module's mutex for the guard's scope. The mutex is a plain one, not recursive, so code
// already running under a guard must not create a second one.
RovaLockGuard::RovaLockGuard() {
    int s32Ret = g_rovaPlat.mutex_lock(&g_rovaMutex);
    if (s32Ret != 0) {
        ROVA_ERR("ROVA mutex lock failed %d!\n", s32Ret);
    }
}

RovaLockGuard::~RovaLockGuard() {
    // A destructor has no way to return an error, so a failing unlock can only be logged.
    int s32Ret = g_rovaPlat.mutex_unlock(&g_rovaMutex);
    if (s32Ret != 0) {
        ROVA_ERR("ROVA mutex lock failed %d!\n", s32Ret);
    }
}

// ---------------------------------------------------------------------------
// Writing a path
// ---------------------------------------------------------------------------

int32_t RovaWritePathAt(int s32Line, const RovaPathTexts &stTexts, uint32_t u32Shown, char *pazBuf,
                        uint32_t u32Size, const char *pazFormat, ...) {
    va_list args;
    va_start(args, pazFormat);
    // The count of u32Size - 1 keeps a byte for the closing zero, so u32Size must be at least 1.
    int n = vsnprintf_s(pazBuf, u32Size, u32Size - 1, pazFormat, args);
    va_end(args);
    // An empty result counts as a failure as well as a negative one, since no usable path has
    // length 0.
    if (n <= 0) {
        if (stTexts.bFailedInHex) {
            ROVA_ERR_AT_LINE(stTexts.pazTag, s32Line, stTexts.pazFailed, static_cast<unsigned>(n));
        } else {
            ROVA_ERR_AT_LINE(stTexts.pazTag, s32Line, stTexts.pazFailed, n);
        }
        return ZU_ROVA_ERR_FAILED;
    }
    if (static_cast<uint32_t>(n) >= u32Size) {
        // Without a pazShort text the failure is returned but not logged. u32Shown is only the
        // number printed in that message; the bound applied is u32Size.
        if (stTexts.pazShort != nullptr) {
            ROVA_ERR_AT_LINE(stTexts.pazTag, s32Line, stTexts.pazShort, u32Shown, n);
        }
        return ZU_ROVA_ERR_FAILED;
    }
    return ZU_SUCCESS;
}

// Joins root, type name and ending: "/card", "Movie" and "" give "/card/Movie". A root ending in
// '/' gives "/card//Movie", which names the same directory. enDir is used as an index unchecked,
// so the caller must have tested its range.
int32_t RovaWriteTypeDirAt(int s32Line, const RovaPathTexts &stTexts, uint32_t u32Shown, char (&azBuf)[kPathBuf],
                           uint32_t enDir, const char *pazEnd) {
    return RovaWritePathAt(s32Line, stTexts, u32Shown, azBuf, kPathBuf, "%s/%s%s", g_azRootDir, g_azDirNames[enDir],
                           pazEnd);
}

// ---------------------------------------------------------------------------
// Initialisation and teardown
// ---------------------------------------------------------------------------

namespace {

bool RovaIsRootByte(unsigned char c) {
    // Clearing bit 5 folds lower case onto upper case; bytes of 0x80 and above
    // stay outside 'A'..'Z'.
    unsigned char upper = static_cast<unsigned char>(c & ~0x20U);
    // Digits are compared unfolded, because clearing bit 5 would turn '0' (0x30) into 0x10. A
    // letter such as 'a' (0x61) becomes 'A' (0x41). A space or '-' is refused, so "/mnt/my-card"
    // is no valid root.
    return (c >= '0' && c <= '9') || (upper >= 'A' && upper <= 'Z') || c == '/' || c == '.' || c == '_';
}

bool ROVA_CheckRootDir(const char *azRootDir) {
    // Looks at no more than kRootMax + 1 bytes. A result of kRootMax + 1 already proves the text
    // too long, without searching for its end.
    size_t n = strnlen(azRootDir, kRootMax + 1);
    if (n == 0 || n > kRootMax) {
        ROVA_ERR_AT("ROVA_CheckRootDir", "RootDir:%s too long\n", azRootDir);
        return false;
    }
    char azTmp[kPathBuf] = {};
    // The root must be absolute: "card/rec" is refused here, before any directory is made.
    if (snprintf_s(azTmp, sizeof(azTmp), kRootMax, "%s", azRootDir) < 0 || azTmp[0] != '/') {
        ROVA_ERR_AT("ROVA_CheckRootDir", "RootDir:%s is invalid path\n", azRootDir);
        return false;
    }
    for (size_t i = 0; i < n; ++i) {
        if (!RovaIsRootByte(static_cast<unsigned char>(azTmp[i]))) {
            ROVA_ERR_AT("ROVA_CheckRootDir", "RootDir:%s is invalid path\n", azRootDir);
            return false;
        }
    }
    return true;
}

// For a path that mkdir reported as existing: is it a directory (links
// followed)?
int32_t CheckRovaPathIsDir(const char *pazPath) {
    struct stat stStat;
    (void)memset_s(&stStat, sizeof(stStat), 0, sizeof(stStat));
    if (g_rovaPlat.stat(pazPath, &stStat) != 0) {
        // Saved at once, because the logging that follows may change errno.
        int s32Errno = errno;
        ROVA_ERR("[%s][%d] stat sys errno:%d\n", "CheckRovaPathIsDir", __LINE__, s32Errno);
        return ZU_ROVA_ERR_SYSTEM;
    }
    // The type is compared as a whole under the mask, since the type codes share bits: a block
    // device (060000) contains the directory bit (040000) and would pass a test of that bit alone.
    if ((stStat.st_mode & S_IFMT) == S_IFDIR) {
        return ZU_SUCCESS;
    }
    ROVA_ERR("[%s][%d] %s is not a directory\n", "CheckRovaPathIsDir", __LINE__, pazPath);
    return ZU_ROVA_ERR_NOT_DIR;
}

// Creates the root level by level.  Returns -1 (mkdir's own result) when a
// level cannot be made, as callers of the original interface expect.
int32_t ROVA_Mkdirs(const char *azRootDir) {
    char azTmp[kPathBuf + 1] = {};
    if (strncpy_s(azTmp, sizeof(azTmp), azRootDir, kPathBuf) != 0) {
        return ZU_ROVA_ERR_FAILED;
    }
    size_t n = std::strlen(azTmp);
    // A '/' at position 0 is never a level of its own; every later one is.
    for (size_t i = 1; i < n; ++i) {
        if (azTmp[i] != '/') {
            continue;
        }
        // Cuts the path here for one mkdir and puts the '/' back afterwards. "/mnt/sd/rec" makes
        // "/mnt", then "/mnt/sd"; the full path is left for the mkdir after the loop.
        azTmp[i] = '\0';
        int s32Ret = g_rovaPlat.mkdir(azTmp, kDirMode);
        if (s32Ret != 0) {
            int s32Errno = errno;
            // An existing directory is fine, so a tree that is partly there is completed. An
            // existing file at this level ends the walk with -1.
            if (s32Errno != EEXIST || CheckRovaPathIsDir(azTmp) != ZU_SUCCESS) {
                ROVA_ERR_AT("ROVA_Mkdirs", "mkdir str:%s fail ret:%d\n", azTmp, s32Ret);
                // The stat and the logging may have changed errno; it is put back so that perror
                // describes the mkdir.
                errno = s32Errno;
                std::perror(azTmp);
                return -1;
            }
        }
        azTmp[i] = '/';
    }
    int s32Ret = g_rovaPlat.mkdir(azTmp, kDirMode);
    if (s32Ret == 0) {
        return ZU_SUCCESS;
    }
    int s32Errno = errno;
    // A root ending in '/' arrives here with its directory just made by the loop, and passes as
    // existing. If the last level is a file, the result is ZU_ROVA_ERR_NOT_DIR, not the -1 given
    // for a level above it.
    if (s32Errno == EEXIST) {
        return CheckRovaPathIsDir(azTmp);
    }
    ROVA_ERR_AT("ROVA_Mkdirs", "mkdir str:%s fail ret:%d len:%u\n", azTmp, s32Ret, static_cast<unsigned>(n));
    errno = s32Errno;
    std::perror(azTmp);
    return -1;
}

// Makes a single level, so the parent must exist; RovaInit makes the root first. An existing
// directory counts as success, which lets Init run again over a tree from an earlier session.
int32_t ROVA_Mkdir(const char *pazPath) {
    int s32Ret = g_rovaPlat.mkdir(pazPath, kDirMode);
    if (s32Ret == 0) {
        return ZU_SUCCESS;
    }
    int s32Errno = errno;
    if (s32Errno == EEXIST) {
        return CheckRovaPathIsDir(pazPath);
    }
    ROVA_ERR_AT("ROVA_Mkdir", "mkdir %s fail ret:%d\n", pazPath, s32Ret);
    ROVA_ERR_AT("ROVA_Mkdir", "[%d] \n", s32Errno);
    return ZU_ROVA_ERR_FAILED;
}

// Puts the names back to the defaults and empties the root, so that names given to one Init do not
// carry over to the next one that passes null.
void ROVA_ResetDirNames() {
    if (memcpy_s(g_azDirNames, sizeof(g_azDirNames), g_azDefaultDirNames, sizeof(g_azDefaultDirNames)) != 0) {
        ROVA_ERR_AT("ROVA_ResetDirNames", "reset rova dir name failed\n");
        return;
    }
    g_azRootDir[0] = '\0';
}

constexpr RovaPathTexts kTypeDirTexts = {"CheckToMkdirForInit", "snprintf_s stTmpDir.azTmpDir fail, ret:%d\n",
                                         nullptr, false};

// Null keeps the names in g_azDirNames; otherwise the array must have a slot for each of the 14
// types. Needs g_azRootDir to be set already. A failure can leave names half replaced, which
// RovaInit undoes.
int32_t CheckToMkdirForInit(const char (*pazDirNamesTmp)[kDirNameBuf]) {
    if (pazDirNamesTmp != nullptr) {
        if (memset_s(g_azDirNames, sizeof(g_azDirNames), 0, sizeof(g_azDirNames)) != 0) {
            return ZU_ROVA_ERR_SYSTEM;
        }
        for (uint32_t k = 0; k < kDirCount; ++k) {
            // A slot is read only within its own 64 bytes: one without a zero
            // yields 64 characters, which do not fit in 63.
            int s32Len = static_cast<int>(strnlen(pazDirNamesTmp[k], kDirNameBuf));
            int s32Ret = snprintf_s(g_azDirNames[k], kDirNameBuf, kDirNameBuf - 1, "%.*s", s32Len,
                                    pazDirNamesTmp[k]);
            if (s32Ret < 0) {
                ROVA_ERR_AT("CheckToMkdirForInit", "snprintf_s g_azDirNames[%d] fail, ret:%d\n", k, s32Ret);
                return ZU_ROVA_ERR_FAILED;
            }
            if (s32Ret >= static_cast<int>(kDirNameBuf)) {
                ROVA_ERR_AT("CheckToMkdirForInit", "snprintf_s pazDirNamesTmp[i]:%s is too long, ret:%d\n",
                            g_azDirNames[k], s32Ret);
                return ZU_ROVA_ERR_FAILED;
            }
        }
    }
    for (uint32_t k = 0; k < kDirCount; ++k) {
        if (g_azDirNames[k][0] == '\0') {
            continue;  // an undefined type gets no directory
        }
        char azTmpDir[kPathBuf] = {};
        if (ROVA_WRITE_TYPE_DIR(kTypeDirTexts, kPathBuf, azTmpDir, k, "") != ZU_SUCCESS) {
            return ZU_ROVA_ERR_FAILED;
        }
        int32_t s32Mk = ROVA_Mkdir(azTmpDir);
        if (s32Mk != ZU_SUCCESS) {
            ROVA_ERR_AT("CheckToMkdirForInit", "mkdir g_azDirNames[%d]:%s fail ret:%d\n", k, g_azDirNames[k], s32Mk);
            // Passed on unchanged, so a file standing where a type's directory belongs reaches
            // Init's caller as ZU_ROVA_ERR_NOT_DIR.
            return s32Mk;
        }
    }
    return ZU_SUCCESS;
}

int32_t RovaInit(const char *azRootDir, const char (*pazDirNamesTmp)[kDirNameBuf]) {
    if (!ROVA_CheckRootDir(azRootDir)) {
        ROVA_ERR_AT("ZU_ROVA_Init", "ROVA init failed:0x%x\n", ZU_ROVA_ERR_INVALID_PATH);
        return ZU_ROVA_ERR_INVALID_PATH;
    }
    uint32_t u32Status = g_rovaStatus.load();
    // Init is accepted only before the first use or after a DeInit. A second Init in between gets
    // ZU_ROVA_ERR_STATUS and leaves root and names as they were.
    if (u32Status != ROVA_STATUS_UNINIT && u32Status != ROVA_STATUS_DESTROYED) {
        ROVA_ERR_AT("ZU_ROVA_Init", "status error, current status:%d\n", u32Status);
        return ZU_ROVA_ERR_STATUS;
    }
    int32_t s32Ret = ROVA_Mkdirs(azRootDir);
    if (s32Ret != ZU_SUCCESS) {
        int s32Errno = errno;
        ROVA_ERR_AT("ZU_ROVA_Init", "ROVA_Mkdirs azRootDir:%s fail ret:%x\n", azRootDir,
                    static_cast<unsigned>(s32Ret));
        errno = s32Errno;
        std::perror(azRootDir);
        return s32Ret;
    }
    // Stored only once the root exists, so a failed ROVA_Mkdirs leaves it untouched, and before
    // CheckToMkdirForInit, which builds its paths from it.
    int s32Len = snprintf_s(g_azRootDir, sizeof(g_azRootDir), kRootMax, "%s", azRootDir);
    if (s32Len <= 0) {
        ROVA_ERR_AT("ZU_ROVA_Init", "snprintf_s pazFilePath fail, ret:%d\n", s32Len);
        return ZU_ROVA_ERR_FAILED;
    }
    s32Ret = CheckToMkdirForInit(pazDirNamesTmp);
    if (s32Ret != ZU_SUCCESS) {
        // Names and root go back, but directories already made stay on the disk. The status has
        // not moved, so Init can be called again and will accept those directories.
        ROVA_ResetDirNames();
        return s32Ret;
    }
    // Set last, because the status can be read without the lock: whoever sees CREATED here finds
    // root, names and directories in place.
    g_rovaStatus.store(ROVA_STATUS_CREATED);
    return ZU_SUCCESS;
}

bool RovaIsUp(uint32_t u32Status) {
    return u32Status == ROVA_STATUS_CREATED || u32Status == ROVA_STATUS_SCANED;
}

// DeInit tests the status itself, with its own message.
int32_t RovaCheckDeInitStatus() {
    uint32_t u32Status = g_rovaStatus.load();
    if (RovaIsUp(u32Status)) {
        return ZU_SUCCESS;
    }
    ROVA_ERR_AT("ZU_ROVA_DeInit", "status error, current status:%d\n", u32Status);
    return ZU_ROVA_ERR_STATUS;
}

// Copies the first u32DirAmount names in the order of the types; the caller's array must have that
// many rows of 64 bytes. Asking for 0 or for more than 14 is an error, and an undefined type comes
// back as an empty string.
int32_t RovaGetDirNames(char (*pazDirNames)[kDirNameBuf], uint32_t u32DirAmount) {
    if (u32DirAmount == 0 || u32DirAmount > kDirCount) {
        ROVA_ERR_AT("ZU_ROVA_GetDirNames", "u32DirAmount :%d is error\n", u32DirAmount);
        return ZU_ROVA_ERR_FAILED;
    }
    for (uint32_t k = 0; k < u32DirAmount; ++k) {
        if (strncpy_s(pazDirNames[k], kDirNameBuf, g_azDirNames[k], kDirNameBuf - 1) != 0) {
            return ZU_ROVA_ERR_FAILED;
        }
    }
    return ZU_SUCCESS;
}

}  // namespace
}  // namespace rova

using rova::RovaCall;
using rova::RovaChecks;
using rova::RovaNeed;

// Only the root is tested for null: a null pazDirNamesTmp is a valid request for the default
// names.
extern "C" int32_t ZU_ROVA_Init(const char *azRootDir, const char (*pazDirNamesTmp)[64]) {
    // Init alone tests its root rules and the status under the lock.
    return RovaCall(RovaChecks().Null({azRootDir}), [&] { return rova::RovaInit(azRootDir, pazDirNamesTmp); });
}

extern "C" int32_t ZU_ROVA_DeInit(void) {
    // Tested first without the lock, so a call on a module that is not up is turned away without
    // waiting.
    int32_t s32Ret = rova::RovaCheckDeInitStatus();
    if (s32Ret != ZU_SUCCESS) {
        return s32Ret;
    }
    return RovaCall(RovaChecks(), [] {
        // Another DeInit may have finished while this one waited for the lock.
        int32_t s32Status = rova::RovaCheckDeInitStatus();
        if (s32Status != ZU_SUCCESS) {
            return s32Status;
        }
        if (rova::g_rovaScanFileList.pstDirentList != nullptr) {
            rova::RovaFreeScanNameList();
        }
        rova::ROVA_ResetDirNames();
        // DESTROYED is one of the two states Init accepts, so the module can be set up again, with
        // another root if wanted.
        rova::g_rovaStatus.store(rova::ROVA_STATUS_DESTROYED);
        return ZU_SUCCESS;
    });
}

extern "C" int32_t ZU_ROVA_GetDirNames(char (*pazDirNames)[64], uint32_t u32DirAmount) {
    return RovaCall(RovaChecks().Null({pazDirNames}).Status(RovaNeed::kCreated),
                    [&] { return rova::RovaGetDirNames(pazDirNames, u32DirAmount); });
}
