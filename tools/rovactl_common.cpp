// rovactl: names of types, kinds and codes; the session; reading the list.
#include <cctype>
#include <cstdio>
#include <cstring>

#include "rovactl.h"
#include "store.h"

namespace rovactl {

namespace {

struct KindNames {
    const char *ext;
    const char *enumerator;
};

// A row's position is the kind's value: ParseKind returns the index it matched, so the rows must
// stay in the order of the ROVA_FILE_ values. The assertion below checks their number, not their
// order.
constexpr KindNames kKinds[] = {
    {"MP4", "ROVA_FILE_MP4"},
    {"JPG", "ROVA_FILE_JPG"},
    {"TS", "ROVA_FILE_TS"},
};
static_assert(sizeof(kKinds) / sizeof(kKinds[0]) == ROVA_FILE_COUNT, "one entry per kind");

// The lengths are compared first, so a prefix such as "MP" does not match "MP4" and the loop stays
// within both strings. The casts matter because tolower is undefined for a negative char, which a
// byte above 0x7F may be.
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

// The type table and the recording-name grammar are the programs' shared
// ones (apps/store.h, apps/card.h): rova-record's and rovactl's never
// disagree on a name.
bool ParseType(const std::string &text, uint32_t *penDir) { return rec::ParseType(text, penDir); }

// Writes *penKind on a match and leaves it untouched otherwise, so the caller must look at the
// result first. "mp4" and "rova_file_mp4" both match the first row and give 0.
bool ParseKind(const std::string &text, uint32_t *penKind) {
    for (uint32_t k = 0; k < ROVA_FILE_COUNT; ++k) {
        if (SameIgnoringCase(text, kKinds[k].ext) || SameIgnoringCase(text, kKinds[k].enumerator)) {
            *penKind = k;
            return true;
        }
    }
    return false;
}

const char *TypeName(uint32_t enDir) { return rec::TypeName(enDir); }

std::string TypeNameList() {
    std::string out;
    for (uint32_t k = 0; k < ROVA_DIR_COUNT; ++k) {
        out += (out.empty() ? "" : ", ") + std::string(TypeName(k));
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

std::string CodeName(int32_t code) { return rec::CodeName(code); }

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
        // Leaves the switch for the return below it, which keeps an ordinary failure
        // (kExitFailure) apart from a card in use (kExitCardInUse).
        case rova_apps::CardLock::Outcome::kFailed:
            break;
    }
    std::fprintf(stderr, "rovactl: %s\n", message.c_str());
    return kExitFailure;
}

// A failed Init is kept, not reported: the caller has to look at InitResult() before it goes on to
// other library calls.
Session::Session(const std::string &root) : m_initResult(ZU_ROVA_Init(root.c_str(), nullptr)) {}

Session::~Session() {
    // DeInit is paired with a successful Init alone; after a failed one there is nothing of this
    // session to end. Its result is dropped because a destructor has no way to return it.
    if (m_initResult == ZU_SUCCESS) {
        (void)ZU_ROVA_DeInit();
    }
}

// Two steps: the library gives the index of the oldest entry, then the path and type at that
// index. *pEntry is written once both have succeeded, so a failure leaves it as it was.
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

// Without a '/' find_last_of gives npos, and npos + 1 wraps to 0, so the whole text is returned. A
// path that ends in '/' gives an empty name.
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
        // Since lo < hi, mid stays below hi and so below the amount: every index asked for is in
        // the list. Written this way the sum cannot overflow.
        uint32_t mid = lo + (hi - lo) / 2;
        rc = ZU_ROVA_GetFileByIndex(mid, azPath, sizeof azPath, &enGot);
        if (rc != ZU_SUCCESS) {
            return rc;
        }
        if (BaseName(azPath) > name) {
            lo = mid + 1;
        } else {
            // Keeps mid in reach, since it may itself be the first entry of the name.
            hi = mid;
        }
    }
    // In an empty list, or when every name is above the one sought, lo equals the amount and the
    // loop does not run.
    for (uint32_t i = lo; i < u32Amount; ++i) {
        rc = ZU_ROVA_GetFileByIndex(i, azPath, sizeof azPath, &enGot);
        if (rc != ZU_SUCCESS) {
            return rc;
        }
        if (BaseName(azPath) != name) {
            break;
        }
        // The name alone is not enough, as several types can hold it. The path is compared byte
        // for byte, so another spelling of the same file, with a doubled '/' for instance, does
        // not match.
        if (enGot == enDir && path == azPath) {
            *pu32Index = i;
            return ZU_SUCCESS;
        }
    }
    return ZU_ROVA_ERR_FAILED;
}

}  // namespace rovactl
