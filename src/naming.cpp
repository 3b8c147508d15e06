// File naming: the name grammar, the path parser, new time-stamped paths and
// the counterpart paths of a recording.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "rova_internal.h"

namespace rova {

// Same-second naming state; lives as long as the process (Init and DeInit
// leave it alone).  The zeroed time (day 0) equals no real time, so the first
// name after load always gets number 00.
struct tm g_rovaLastTime = {};
int32_t g_rovaFileNum = -1;

namespace {

// The event type of each type (the catalogue's last column): only the movie
// types have one.
constexpr uint32_t kEventDir[ROVA_DIR_COUNT] = {ROVA_CATALOGUE(ROVA_CATALOGUE_EVENT)};

// The time stamp YYYY_MM_DD_hhmmss_NN: 'N' is '1'..'9', '9' any digit, '_'
// itself.  Only character classes are tested, never ranges.
constexpr std::string_view kStampPattern = "N999_99_99_999999_99";
static_assert(kStampPattern.size() == kBaseNameLen, "stamp is the base name");
constexpr uint32_t kShortestName = 23;  // a "TS" file without suffix

bool RovaIsDigit(char c) { return c >= '0' && c <= '9'; }

// The part of `text` from `pos` on; empty when pos is past the end.  (The
// library is built without exceptions, so string_view::substr, which throws,
// is not used.)
std::string_view RovaTail(std::string_view text, size_t pos) {
    return pos < text.size() ? std::string_view(text.data() + pos, text.size() - pos) : std::string_view();
}

bool RovaStampMatches(std::string_view name) {
    for (size_t i = 0; i < kStampPattern.size(); ++i) {
        char want = kStampPattern[i];
        char c = name[i];
        bool ok = (want == 'N') ? (c >= '1' && c <= '9') : (want == '9') ? RovaIsDigit(c) : (c == want);
        if (!ok) {
            return false;
        }
    }
    return true;
}

// Where the extension starts after the suffix form at position 20, or 0 when
// the form is none of ".", "_s.", "_b.", "_b_s.".  Reads no character at or
// beyond name.size().
size_t RovaExtensionStart(std::string_view name) {
    auto at = [&](size_t i, char c) { return i < name.size() && name[i] == c; };
    if (at(20, '.')) {
        return 21;
    }
    if (!at(20, '_')) {
        return 0;
    }
    if (at(21, 's')) {
        return at(22, '.') ? 23 : 0;
    }
    if (!at(21, 'b')) {
        return 0;
    }
    if (at(22, '.')) {
        return 23;
    }
    return (at(22, '_') && at(23, 's') && at(24, '.')) ? 25 : 0;
}

// Index of the kind whose extension is exactly `ext`, or ROVA_FILE_COUNT.
uint32_t RovaFindExtension(std::string_view ext) {
    for (uint32_t k = 0; k < kFileCount; ++k) {
        if (ext == std::string_view(g_azFileExt[k])) {
            return k;
        }
    }
    return ROVA_FILE_COUNT;
}

// The file-name part of a path (after the directory component).
int32_t CheckPathRule(std::string_view rest, RovaPathInfo *pstInfo) {
    size_t start = rest.find_first_not_of('/');
    std::string_view name = (start == std::string_view::npos) ? std::string_view() : RovaTail(rest, start);
    char azName[kPathBuf] = {};
    if (strncpy_s(azName, sizeof(azName), name.data(), kPathBuf - 1) != 0) {
        return ZU_ROVA_ERR_INVALID_PATH;
    }
    if (CheckFileNameFormat(azName, static_cast<uint32_t>(name.size())) != 1) {
        return ZU_ROVA_ERR_INVALID_PATH;
    }
    if (strncpy_s(pstInfo->azBaseName, sizeof(pstInfo->azBaseName), azName, kBaseNameLen) != 0) {
        return ZU_ROVA_ERR_INVALID_PATH;
    }
    // The grammar guarantees an extension after the first '.'.
    pstInfo->fileType = RovaFindExtension(RovaTail(name, name.find('.') + 1));
    return ZU_SUCCESS;
}

// ---------------------------------------------------------------------------
// New file paths
// ---------------------------------------------------------------------------

bool RovaSameSecond(const struct tm &a, const struct tm &b) {
    return a.tm_year == b.tm_year && a.tm_mon == b.tm_mon && a.tm_mday == b.tm_mday && a.tm_hour == b.tm_hour &&
           a.tm_min == b.tm_min && a.tm_sec == b.tm_sec;
}

}  // namespace

int32_t CheckFileExtension(const char *pazExt, uint32_t u32Len) {
    return RovaFindExtension(std::string_view(pazExt, u32Len)) < kFileCount ? 1 : 0;
}

int32_t CheckFileNameFormat(const char *pazName, uint32_t u32Len) {
    if (u32Len < kShortestName) {
        return 0;
    }
    std::string_view name(pazName, u32Len);
    if (!RovaStampMatches(name)) {
        return 0;
    }
    size_t extStart = RovaExtensionStart(name);
    if (extStart == 0) {
        return 0;
    }
    return CheckFileExtension(pazName + extStart, static_cast<uint32_t>(u32Len - extStart));
}

// root '/'+ dir '/'+ name.  Runs with g_rovaMutex held, so the root and the
// names cannot change under it.  Allocates nothing.
int32_t ROVA_CheckFilePath(const char *pazSrcFilePath, RovaPathInfo *pstInfo) {
    size_t u32Len = strnlen(pazSrcFilePath, kPathBuf);
    if (u32Len >= kPathBuf) {
        ROVA_ERR_AT("ROVA_CheckFilePath", "pazSrcFilePath:%s too long\n", pazSrcFilePath);
        return ZU_ROVA_ERR_INVALID_PATH;
    }
    std::string_view path(pazSrcFilePath, u32Len);
    std::string_view root(g_azRootDir);
    if (path.size() <= root.size() || std::string_view(path.data(), root.size()) != root ||
        path[root.size()] != '/') {
        ROVA_ERR_AT("ROVA_CheckFilePath", "g_azRootDir:%s pazSrcFilePath:%s\n", g_azRootDir, pazSrcFilePath);
        return ZU_ROVA_ERR_INVALID_PATH;
    }
    pstInfo->u32PathLen = static_cast<uint32_t>(u32Len);
    if (strncpy_s(pstInfo->azPath, sizeof(pstInfo->azPath), pazSrcFilePath, u32Len) != 0) {
        return ZU_ROVA_ERR_INVALID_PATH;
    }
    size_t index = path.find_first_not_of('/', root.size() + 1);
    if (index == std::string_view::npos) {
        index = path.size();
    }
    size_t slash = path.find('/', index);
    if (slash == std::string_view::npos) {
        ROVA_ERR_AT("ROVA_CheckFilePath", "pazSrcFilePath:%s index:%d, not find next '/'\n", pazSrcFilePath,
                    static_cast<int>(index));
        return ZU_ROVA_ERR_INVALID_PATH;
    }
    std::string_view component(path.data() + index, slash - index);
    for (uint32_t k = 0; k < kDirCount; ++k) {
        if (component == std::string_view(g_azDirNames[k])) {
            pstInfo->enDir = k;
            break;
        }
    }
    if (pstInfo->enDir >= kDirCount) {
        ROVA_ERR_AT("ROVA_CheckFilePath", "pazSrcFilePath:%s index:%d, not support\n", pazSrcFilePath,
                    static_cast<int>(index));
        return ZU_ROVA_ERR_INVALID_PATH;
    }
    return CheckPathRule(RovaTail(path, slash), pstInfo);
}

namespace {

// Forms the 20-character base name of the present moment and grants its
// sequence number.  A number granted here is used up even if the caller then
// cannot form its path.
int32_t ZU_ROVA_GetTime(char *pazBaseName) {
    struct timeval stTime = {};
    if (g_rovaPlat.gettimeofday(&stTime) != 0) {
        int s32Errno = errno;
        ROVA_ERR_AT("ZU_ROVA_GetTime", "gettimeofday error, errno:%d\n", s32Errno);
        errno = s32Errno;
        std::perror("gettimeofday");
        return ZU_ROVA_ERR_SYSTEM;
    }
    // Nearest second: exactly half a second keeps the second.
    int64_t s64Sec = static_cast<int64_t>(stTime.tv_sec);
    if (stTime.tv_usec > 500000) {
        ++s64Sec;
    }
    time_t tSec = static_cast<time_t>(s64Sec);
    struct tm stNow = {};
    if (g_rovaPlat.localtime_r(&tSec, &stNow) == nullptr) {
        int s32Errno = errno;
        ROVA_ERR_AT("ZU_ROVA_GetTime", "localtime_r error, errno:%d\n", s32Errno);
        errno = s32Errno;
        std::perror("localtime_r");
        return ZU_ROVA_ERR_SYSTEM;
    }
    ROVA_DETAIL_AT("ZU_ROVA_GetTime", "%4d_%02d%02d_%02d%02d%02d  %lld\n", stNow.tm_year + 1900, stNow.tm_mon + 1,
                   stNow.tm_mday, stNow.tm_hour, stNow.tm_min, stNow.tm_sec,
                   static_cast<long long>(stTime.tv_usec));
    if (RovaSameSecond(stNow, g_rovaLastTime)) {
        int32_t s32Before = g_rovaFileNum;
        ++g_rovaFileNum;
        if (s32Before >= 99) {
            ROVA_ERR_AT("ZU_ROVA_GetTime", "num=%d, file name over lenght error!\n", g_rovaFileNum);
            return ZU_ROVA_ERR_FAILED;
        }
    } else {
        g_rovaFileNum = 0;
    }
    if (memcpy_s(&g_rovaLastTime, sizeof(g_rovaLastTime), &stNow, sizeof(stNow)) != 0) {
        return ZU_ROVA_ERR_SYSTEM;
    }
    if (snprintf_s(pazBaseName, kBaseNameLen + 1, kBaseNameLen, "%4d_%02d_%02d_%02d%02d%02d_%02d",
                   stNow.tm_year + 1900, stNow.tm_mon + 1, stNow.tm_mday, stNow.tm_hour, stNow.tm_min, stNow.tm_sec,
                   g_rovaFileNum) < 0) {
        return ZU_ROVA_ERR_FAILED;  // a five-digit year
    }
    return ZU_SUCCESS;
}

constexpr RovaPathTexts kCreatePathTexts = {
    "ZU_ROVA_CreateFilePath", "CreateFilePath snprintf_s pazFilePath fail, ret:%d\n",
    "CreateFilePath snprintf_s u32Length:%d is not length enough, ret:%d\n", false};

int32_t RovaCreateFilePath(uint32_t enFileType, uint32_t enDir, char *pazFilePath, uint32_t u32Length) {
    if (g_azDirNames[enDir][0] == '\0') {
        ROVA_ERR_AT("ZU_ROVA_CreateFilePath", "g_azDirNames[%d] undefined\n", enDir);
        return ZU_ROVA_ERR_DIR_UNDEFINED;
    }
    char azBaseName[kBaseNameLen + 1] = {};
    int32_t s32Ret = ZU_ROVA_GetTime(azBaseName);
    if (s32Ret != ZU_SUCCESS) {
        ROVA_ERR_AT("ZU_ROVA_CreateFilePath", "ZU_ROVA_GetTime fail, ret:0x%x\n", static_cast<unsigned>(s32Ret));
        return s32Ret;
    }
    return ROVA_WRITE_PATH(kCreatePathTexts, pazFilePath, u32Length, "%s/%s/%s%s.%s", g_azRootDir,
                           g_azDirNames[enDir], azBaseName, g_azFileSuffix[enDir], g_azFileExt[enFileType]);
}

// ---------------------------------------------------------------------------
// Derived paths
// ---------------------------------------------------------------------------

// root/dir/base<suffix>.<ext> of the target type; the source's own suffix,
// which follows the base name, is dropped.
#define ROVA_WRITE_DERIVED(texts, buf, size, enTarget, info)                                                  \
    ROVA_WRITE_PATH(texts, buf, size, "%s/%s/%s%s.%s", g_azRootDir, g_azDirNames[enTarget], (info).azBaseName, \
                    g_azFileSuffix[enTarget], g_azFileExt[(info).fileType])

constexpr RovaPathTexts kRelatedPathTexts = {
    "ZU_ROVA_GetRelatedFilePath", "GetRelatedFilePath snprintf_s pazFilePath fail, ret:%x\n",
    "GetRelatedFilePath snprintf_s u32Length:%d is not length enough, ret:%d\n", true};

constexpr RovaPathTexts kEmrPathTexts = {
    "ZU_ROVA_GetEmrFilePath", "GetEmrFilePath snprintf_s pazFilePath fail, ret:%d\n",
    "GetEmrFilePath snprintf_s u32Length:%d is not length enough, ret:%d\n", false};

int32_t RovaGetRelatedFilePath(const char *pazSrcFilePath, uint32_t enDir, char *pazFilePath, uint32_t u32Length) {
    RovaPathInfo stInfo;
    int32_t s32Ret = ROVA_CheckFilePath(pazSrcFilePath, &stInfo);
    if (s32Ret != ZU_SUCCESS) {
        ROVA_ERR_AT("ZU_ROVA_GetRelatedFilePath", "ROVA_CheckFilePath error ret:%x\n", static_cast<unsigned>(s32Ret));
        return s32Ret;
    }
    if (stInfo.enDir == enDir) {
        return ZU_ROVA_ERR_SAME_DIR;
    }
    if (g_azDirNames[enDir][0] == '\0') {
        ROVA_ERR_AT("ZU_ROVA_GetRelatedFilePath", "enDir:%d is not define\n", enDir);
        return ZU_ROVA_ERR_DIR_UNDEFINED;
    }
    return ROVA_WRITE_DERIVED(kRelatedPathTexts, pazFilePath, u32Length, enDir, stInfo);
}

int32_t RovaGetEmrFilePath(const char *pazSrcFilePath, char *pazFilePath, uint32_t u32Length) {
    RovaPathInfo stInfo;
    int32_t s32Ret = ROVA_CheckFilePath(pazSrcFilePath, &stInfo);
    if (s32Ret != ZU_SUCCESS) {
        ROVA_ERR_AT("ZU_ROVA_GetEmrFilePath", "ROVA_CheckFilePath error ret:%d\n", s32Ret);
        return s32Ret;
    }
    uint32_t enEvent = kEventDir[stInfo.enDir];
    if (enEvent >= kDirCount || stInfo.fileType == ROVA_FILE_JPG) {
        return ZU_ROVA_ERR_INVALID_PATH;
    }
    // The event type's name is not tested: an empty one gives root//base.ext.
    return ROVA_WRITE_DERIVED(kEmrPathTexts, pazFilePath, u32Length, enEvent, stInfo);
}

int32_t RovaGetFileDirType(const char *pazSrcFilePath, uint32_t *penDir) {
    RovaPathInfo stInfo;
    int32_t s32Ret = ROVA_CheckFilePath(pazSrcFilePath, &stInfo);
    if (s32Ret != ZU_SUCCESS) {
        ROVA_ERR_AT("ZU_ROVA_GetFileDirType", "ROVA_CheckFilePath error ret:%d\n", s32Ret);
        return s32Ret;
    }
    *penDir = stInfo.enDir;
    return ZU_SUCCESS;
}

}  // namespace
}  // namespace rova

using rova::RovaCall;
using rova::RovaChecks;
using rova::RovaNeed;

extern "C" int32_t ZU_ROVA_CreateFilePath(uint32_t enFileType, uint32_t enDir, char *pazFilePath,
                                          uint32_t u32Length) {
    return RovaCall(
        RovaChecks().Null({pazFilePath}).Dir(enDir).Kind(enFileType).Status(RovaNeed::kCreated).Length(u32Length),
        [&] { return rova::RovaCreateFilePath(enFileType, enDir, pazFilePath, u32Length); });
}

extern "C" int32_t ZU_ROVA_GetRelatedFilePath(const char *pazSrcFilePath, uint32_t enDir, char *pazFilePath,
                                              uint32_t u32Length) {
    return RovaCall(
        RovaChecks().Null({pazSrcFilePath, pazFilePath}).Dir(enDir).Status(RovaNeed::kCreated).Length(u32Length),
        [&] { return rova::RovaGetRelatedFilePath(pazSrcFilePath, enDir, pazFilePath, u32Length); });
}

extern "C" int32_t ZU_ROVA_GetEmrFilePath(const char *pazSrcFilePath, char *pazFilePath, uint32_t u32Length) {
    return RovaCall(RovaChecks().Null({pazSrcFilePath, pazFilePath}).Status(RovaNeed::kCreated).Length(u32Length),
                    [&] { return rova::RovaGetEmrFilePath(pazSrcFilePath, pazFilePath, u32Length); });
}

extern "C" int32_t ZU_ROVA_GetFileDirType(const char *pazSrcFilePath, uint32_t *penDir) {
    return RovaCall(RovaChecks().Null({pazSrcFilePath, penDir}).Status(RovaNeed::kCreated),
                    [&] { return rova::RovaGetFileDirType(pazSrcFilePath, penDir); });
}
