// rovactl: names of types, kinds and codes; the session; reading the list.
#include <cctype>
#include <cstdio>
#include <cstring>

#include "rovactl.h"

namespace rovactl {

namespace {

struct TypeNames {
    const char *dir;
    const char *enumerator;
};

// Catalogue order: index k is RovaDirType k.
constexpr TypeNames kTypes[] = {
    {"EMR", "ROVA_DIR_EMR"},          {"EMR_s", "ROVA_DIR_EMR_S"},
    {"Movie", "ROVA_DIR_MOVIE"},      {"Movie_s", "ROVA_DIR_MOVIE_S"},
    {"Park", "ROVA_DIR_PARK"},        {"Park_s", "ROVA_DIR_PARK_S"},
    {"EMR_b", "ROVA_DIR_EMR_B"},      {"EMR_b_s", "ROVA_DIR_EMR_B_S"},
    {"Movie_b", "ROVA_DIR_MOVIE_B"},  {"Movie_b_s", "ROVA_DIR_MOVIE_B_S"},
    {"Park_b", "ROVA_DIR_PARK_B"},    {"Park_b_s", "ROVA_DIR_PARK_B_S"},
    {"Photo", "ROVA_DIR_PHOTO"},      {"Photo_b", "ROVA_DIR_PHOTO_B"},
};
static_assert(sizeof(kTypes) / sizeof(kTypes[0]) == ROVA_DIR_COUNT, "one entry per type");

struct KindNames {
    const char *ext;
    const char *enumerator;
};

constexpr KindNames kKinds[] = {
    {"MP4", "ROVA_FILE_MP4"},
    {"JPG", "ROVA_FILE_JPG"},
    {"TS", "ROVA_FILE_TS"},
};
static_assert(sizeof(kKinds) / sizeof(kKinds[0]) == ROVA_FILE_COUNT, "one entry per kind");

struct CodeNames {
    int32_t code;
    const char *name;
};

constexpr CodeNames kCodes[] = {
    {ZU_ROVA_ERR_FAILED, "ZU_ROVA_ERR_FAILED"},
    {ZU_ROVA_ERR_NULL_PTR, "ZU_ROVA_ERR_NULL_PTR"},
    {ZU_ROVA_ERR_NO_MEM, "ZU_ROVA_ERR_NO_MEM"},
    {ZU_ROVA_ERR_INVALID_PATH, "ZU_ROVA_ERR_INVALID_PATH"},
    {ZU_ROVA_ERR_SAME_DIR, "ZU_ROVA_ERR_SAME_DIR"},
    {ZU_ROVA_ERR_STATUS, "ZU_ROVA_ERR_STATUS"},
    {ZU_ROVA_ERR_DIR_UNDEFINED, "ZU_ROVA_ERR_DIR_UNDEFINED"},
    {ZU_ROVA_ERR_SYSTEM, "ZU_ROVA_ERR_SYSTEM"},
    {ZU_ROVA_ERR_FILE_EXIST, "ZU_ROVA_ERR_FILE_EXIST"},
    {ZU_ROVA_ERR_NOT_DIR, "ZU_ROVA_ERR_NOT_DIR"},
};

bool SameIgnoringCase(const std::string &a, const char *b) {
    size_t n = std::strlen(b);
    if (a.size() != n) {
        return false;
    }
    for (size_t i = 0; i < n; ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool ParseType(const std::string &text, uint32_t *penDir) {
    for (uint32_t k = 0; k < ROVA_DIR_COUNT; ++k) {
        if (SameIgnoringCase(text, kTypes[k].dir) || SameIgnoringCase(text, kTypes[k].enumerator)) {
            *penDir = k;
            return true;
        }
    }
    return false;
}

bool ParseKind(const std::string &text, uint32_t *penKind) {
    for (uint32_t k = 0; k < ROVA_FILE_COUNT; ++k) {
        if (SameIgnoringCase(text, kKinds[k].ext) || SameIgnoringCase(text, kKinds[k].enumerator)) {
            *penKind = k;
            return true;
        }
    }
    return false;
}

const char *TypeName(uint32_t enDir) { return enDir < ROVA_DIR_COUNT ? kTypes[enDir].dir : "?"; }

std::string TypeNameList() {
    std::string out;
    for (const TypeNames &t : kTypes) {
        out += (out.empty() ? "" : ", ") + std::string(t.dir);
    }
    return out;
}

std::string KindNameList() {
    std::string out;
    for (const KindNames &k : kKinds) {
        out += (out.empty() ? "" : ", ") + std::string(k.ext);
    }
    return out;
}

std::string CodeName(int32_t code) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%04X", static_cast<unsigned>(code));
    for (const CodeNames &c : kCodes) {
        if (c.code == code) {
            return std::string(c.name) + " (" + hex + ")";
        }
    }
    if (code == -1) {
        // ZU_ROVA_Init passes on the result of a failed mkdir.
        return "-1 (a level of the root could not be created)";
    }
    return std::string("code ") + hex;
}

int ReportCode(const std::string &what, int32_t code) {
    std::fprintf(stderr, "rovactl: %s: %s\n", what.c_str(), CodeName(code).c_str());
    return kExitFailure;
}

int ReportErrno(const std::string &what, int err) {
    std::fprintf(stderr, "rovactl: %s: %s\n", what.c_str(), std::strerror(err));
    return kExitFailure;
}

int LockCard(rova_apps::CardLock *pLock, const std::string &root) {
    std::string message;
    switch (pLock->Take(root, &message)) {
        case rova_apps::CardLock::Outcome::kHeld:
        case rova_apps::CardLock::Outcome::kUnusable:
            return 0;
        case rova_apps::CardLock::Outcome::kBusy:
            std::fprintf(stderr, "rovactl: %s\n", message.c_str());
            return kExitCardInUse;
        case rova_apps::CardLock::Outcome::kFailed:
            break;
    }
    std::fprintf(stderr, "rovactl: %s\n", message.c_str());
    return kExitFailure;
}

Session::Session(const std::string &root) : m_initResult(ZU_ROVA_Init(root.c_str(), nullptr)) {}

Session::~Session() {
    if (m_initResult == ZU_SUCCESS) {
        (void)ZU_ROVA_DeInit();
    }
}

int32_t ReadList(std::vector<Entry> *pEntries) {
    uint32_t u32Amount = 0;
    int32_t rc = ZU_ROVA_GetFileAmount(&u32Amount);
    if (rc != ZU_SUCCESS) {
        return rc;
    }
    pEntries->clear();
    pEntries->reserve(u32Amount);
    char azPath[kPathSize];
    for (uint32_t i = 0; i < u32Amount; ++i) {
        uint32_t enDir = ROVA_DIR_COUNT;
        rc = ZU_ROVA_GetFileByIndex(i, azPath, sizeof azPath, &enDir);
        if (rc != ZU_SUCCESS) {
            return rc;
        }
        pEntries->push_back(Entry{i, enDir, azPath});
    }
    return ZU_SUCCESS;
}

int FindOldest(const uint32_t *enDirs, uint32_t u32DirCount, Entry *pEntry) {
    uint32_t u32Index = 0;
    int32_t rc = ZU_ROVA_GetOldestFileIndex(enDirs, u32DirCount, &u32Index);
    if (rc != ZU_SUCCESS) {
        return ReportCode("ZU_ROVA_GetOldestFileIndex", rc);
    }
    char azPath[kPathSize];
    uint32_t enDir = ROVA_DIR_COUNT;
    rc = ZU_ROVA_GetFileByIndex(u32Index, azPath, sizeof azPath, &enDir);
    if (rc != ZU_SUCCESS) {
        return ReportCode("ZU_ROVA_GetFileByIndex", rc);
    }
    *pEntry = Entry{u32Index, enDir, azPath};
    return 0;
}

namespace {

std::string BaseName(const std::string &path) { return path.substr(path.find_last_of('/') + 1); }

}  // namespace

int32_t FindEntry(const std::string &path, uint32_t enDir, uint32_t *pu32Index) {
    uint32_t u32Amount = 0;
    int32_t rc = ZU_ROVA_GetFileAmount(&u32Amount);
    if (rc != ZU_SUCCESS) {
        return rc;
    }
    // The list is sorted by file name, newest (highest) first: a binary
    // search finds the first entry whose name is not above the one sought,
    // and the entries of that name (one per type that holds it) follow.
    const std::string name = BaseName(path);
    char azPath[kPathSize];
    uint32_t enGot = ROVA_DIR_COUNT;
    uint32_t lo = 0;
    uint32_t hi = u32Amount;
    while (lo < hi) {
        uint32_t mid = lo + (hi - lo) / 2;
        rc = ZU_ROVA_GetFileByIndex(mid, azPath, sizeof azPath, &enGot);
        if (rc != ZU_SUCCESS) {
            return rc;
        }
        if (BaseName(azPath) > name) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    for (uint32_t i = lo; i < u32Amount; ++i) {
        rc = ZU_ROVA_GetFileByIndex(i, azPath, sizeof azPath, &enGot);
        if (rc != ZU_SUCCESS) {
            return rc;
        }
        if (BaseName(azPath) != name) {
            break;
        }
        if (enGot == enDir && path == azPath) {
            *pu32Index = i;
            return ZU_SUCCESS;
        }
    }
    return ZU_ROVA_ERR_FAILED;
}

}  // namespace rovactl
