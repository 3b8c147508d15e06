// The C++ references of the scan, shared by the benchmark (rova_bench) and by
// rova_scan_list, which prints their lists so that scripts/bench can check
// them against the library's own.
//
// Each reference does the whole job of the scan, so that its time compares
// like with like: one list of every admitted name of the listed directories
// with its type, newest first (byte order of the names, descending).  Names
// that are equal in two types (the grammar does not tie a suffix to a
// directory) keep the order of the type array, as in the library's list:
// the library appends the directories in that order and sorts once with
// glibc's qsort, which is a merge sort and keeps equal entries in place.
// The references that sort with std::sort get the same order from a full
// key, the name and then the position in the type array.
#ifndef ROVA_BENCH_SCAN_REFS_H
#define ROVA_BENCH_SCAN_REFS_H

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "rova_internal.h"
#include "zu_rova.h"

namespace rovabench {

// The directories of one scan, in the order of the type array: each path is
// "<root>/<name>/", as the library forms it.
struct ScanDirs {
    std::vector<std::string> paths;
    std::vector<std::string> names;
    std::vector<uint32_t> types;
};

// The types of directory names, by the library's own name table (the
// module must be initialised).  False, with the first unknown name in
// *pBad, when a name is the directory of no type.
inline bool DirTypes(const std::vector<std::string> &names, std::vector<uint32_t> *pTypes, std::string *pBad) {
    char azNames[ROVA_DIR_COUNT][64];
    if (ZU_ROVA_GetDirNames(azNames, ROVA_DIR_COUNT) != ZU_SUCCESS) {
        *pBad = "(ZU_ROVA_GetDirNames failed)";
        return false;
    }
    pTypes->clear();
    for (const std::string &name : names) {
        uint32_t t = 0;
        while (t < ROVA_DIR_COUNT && name != azNames[t]) {
            ++t;
        }
        if (t == ROVA_DIR_COUNT) {
            *pBad = name;
            return false;
        }
        pTypes->push_back(t);
    }
    return true;
}

// ZU_ROVA_Init on the root (it makes what is missing of the tree) and the
// types of the named directories; on failure says why on standard error and
// returns the exit status (1: Init failed, 2: a name of no type), else 0.
inline int OpenTree(const std::string &root, const std::vector<std::string> &names, std::vector<uint32_t> *pTypes) {
    if (ZU_ROVA_Init(root.c_str(), nullptr) != ZU_SUCCESS) {
        std::fprintf(stderr, "ZU_ROVA_Init(%s) failed\n", root.c_str());
        return 1;
    }
    std::string bad;
    if (!DirTypes(names, pTypes, &bad)) {
        std::fprintf(stderr, "%s is the directory of no type\n", bad.c_str());
        return 2;
    }
    return 0;
}

inline ScanDirs MakeScanDirs(const std::string &root, const std::vector<std::string> &names,
                             const std::vector<uint32_t> &types) {
    ScanDirs d;
    for (const std::string &name : names) {
        d.paths.push_back(root + "/" + name + "/");
    }
    d.names = names;
    d.types = types;
    return d;
}

// ---------------------------------------------------------------------------
// The platform calls alone: scandir with the library's name check as filter,
// the records of every directory appended to one array with their type, one
// qsort with the descending alphasort comparison.  The same calls in the same
// order as the library's scan, without its growth steps and checks.
// ---------------------------------------------------------------------------

inline int PlatformFilter(const struct dirent *pst) {
    return rova::CheckFileNameFormat(pst->d_name, static_cast<uint32_t>(std::strlen(pst->d_name))) == 1;
}

inline int PlatformCompareDesc(const void *a, const void *b) {
    // The entry's first field is the record pointer, the form alphasort takes.
    return ::alphasort(static_cast<const struct dirent **>(const_cast<void *>(b)),
                       static_cast<const struct dirent **>(const_cast<void *>(a)));
}

// Owns the entry array and the scandir records.
class PlatformList {
  public:
    PlatformList() = default;
    PlatformList(const PlatformList &) = delete;
    PlatformList &operator=(const PlatformList &) = delete;
    ~PlatformList() { Release(); }

    void Release() {
        for (uint32_t k = 0; k < m_u32Count; ++k) {
            std::free(m_pstArray[k].pstDirent);
        }
        std::free(m_pstArray);
        m_pstArray = nullptr;
        m_u32Count = 0;
    }

    // False when a directory cannot be listed or the names pass the list's limit.
    bool List(const ScanDirs &dirs) {
        Release();
        m_pstArray = static_cast<rova::RovaDirentEntry *>(
            std::malloc(ZU_ROVA_SCAN_FILE_AMOUNT_MAX * sizeof(rova::RovaDirentEntry)));
        if (m_pstArray == nullptr) {
            return false;
        }
        bool bOk = true;
        for (size_t i = 0; i < dirs.paths.size(); ++i) {
            struct dirent **ppstNames = nullptr;
            int n = ::scandir(dirs.paths[i].c_str(), &ppstNames, PlatformFilter, nullptr);
            for (int k = 0; k < n; ++k) {
                if (m_u32Count < ZU_ROVA_SCAN_FILE_AMOUNT_MAX) {
                    m_pstArray[m_u32Count++] = rova::RovaDirentEntry{ppstNames[k], dirs.types[i]};
                } else {
                    std::free(ppstNames[k]);
                    bOk = false;
                }
            }
            std::free(ppstNames);
            bOk = bOk && n >= 0;
        }
        std::qsort(m_pstArray, m_u32Count, sizeof(rova::RovaDirentEntry), PlatformCompareDesc);
        return bOk;
    }

    uint32_t Count() const { return m_u32Count; }
    const rova::RovaDirentEntry &At(uint32_t k) const { return m_pstArray[k]; }

  private:
    rova::RovaDirentEntry *m_pstArray = nullptr;
    uint32_t m_u32Count = 0;
};

// ---------------------------------------------------------------------------
// The floor: getdents64 of every directory into one buffer, the same check,
// one std::sort of the admitted names with their position in the type array.
// ---------------------------------------------------------------------------

struct FloorName {
    const char *pazName;  // into FloorList::buf
    uint32_t u32Pos;      // position in the type array
};

struct FloorList {
    std::vector<char> buf = std::vector<char>(8u << 20);
    std::vector<FloorName> names;
};

// Reuses the buffers of `out`.  False when a directory cannot be opened or
// read (a buffer too small for the directories is EINVAL from the kernel).
inline bool ListFloor(const ScanDirs &dirs, FloorList &out) {
    out.names.clear();
    size_t uUsed = 0;
    for (size_t i = 0; i < dirs.paths.size(); ++i) {
        int fd = ::open(dirs.paths[i].c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) {
            return false;
        }
        long n = 0;
        while ((n = ::syscall(SYS_getdents64, fd, out.buf.data() + uUsed, out.buf.size() - uUsed)) > 0) {
            for (size_t off = uUsed; off < uUsed + static_cast<size_t>(n);) {
                const auto *pst = reinterpret_cast<const struct dirent64 *>(out.buf.data() + off);
                if (rova::CheckFileNameFormat(pst->d_name, static_cast<uint32_t>(std::strlen(pst->d_name))) == 1) {
                    out.names.push_back(FloorName{pst->d_name, static_cast<uint32_t>(i)});
                }
                off += pst->d_reclen;
            }
            uUsed += static_cast<size_t>(n);
        }
        ::close(fd);
        if (n < 0) {
            return false;
        }
    }
    std::sort(out.names.begin(), out.names.end(), [](const FloorName &a, const FloorName &b) {
        int c = std::strcmp(a.pazName, b.pazName);
        return c != 0 ? c > 0 : a.u32Pos < b.u32Pos;
    });
    return true;
}

// ---------------------------------------------------------------------------
// What a C++ programmer would write: std::filesystem::directory_iterator over
// each directory, std::regex_match of the name, std::sort of the whole list.
// Throws std::filesystem::filesystem_error when a directory cannot be listed.
// ---------------------------------------------------------------------------

struct StdEntry {
    std::string name;
    uint32_t u32Pos;  // position in the type array
};

inline std::vector<StdEntry> ListStd(const ScanDirs &dirs) {
    static const std::regex s_name("[1-9][0-9]{3}_[0-9]{2}_[0-9]{2}_[0-9]{6}_[0-9]{2}(_s|_b|_b_s)?\\.(MP4|JPG|TS)");
    std::vector<StdEntry> list;
    for (size_t i = 0; i < dirs.paths.size(); ++i) {
        for (const std::filesystem::directory_entry &e : std::filesystem::directory_iterator(dirs.paths[i])) {
            std::string name = e.path().filename().string();
            if (std::regex_match(name, s_name)) {
                list.push_back(StdEntry{std::move(name), static_cast<uint32_t>(i)});
            }
        }
    }
    std::sort(list.begin(), list.end(), [](const StdEntry &a, const StdEntry &b) {
        int c = a.name.compare(b.name);
        return c != 0 ? c > 0 : a.u32Pos < b.u32Pos;
    });
    return list;
}

}  // namespace rovabench

#endif  // ROVA_BENCH_SCAN_REFS_H
