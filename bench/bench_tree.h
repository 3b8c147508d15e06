// The benchmark tree that bench/make_tree.py creates, and the helpers the
// benchmark binary and the size probe share.
#ifndef ROVA_BENCH_TREE_H
#define ROVA_BENCH_TREE_H

#include <malloc.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <cstdlib>
#include <string>

#include "rova_internal.h"
#include "zu_rova.h"

namespace rovabench {

// The four variants of a movie clip, 2560 clips each (10240 admitted names),
// plus 500 foreign names per directory.
inline constexpr uint32_t kTreeDirs[] = {ROVA_DIR_MOVIE, ROVA_DIR_MOVIE_S, ROVA_DIR_MOVIE_B, ROVA_DIR_MOVIE_B_S};
inline constexpr const char *kTreeDirNames[] = {"Movie", "Movie_s", "Movie_b", "Movie_b_s"};
inline constexpr uint32_t kTreeDirCount = 4;
inline constexpr uint32_t kTreeAdmitted = 10240;
inline constexpr uint32_t kTreeForeign = 2000;

// Root of the tree: $ROVA_BENCH_ROOT, which scripts/bench sets.
inline std::string TreeRoot() {
    const char *pazRoot = std::getenv("ROVA_BENCH_ROOT");
    return pazRoot != nullptr ? pazRoot : "";
}

// What the list holds, in bytes, as the heap sees it.
struct ListBytes {
    uint32_t u32Count = 0;
    uint32_t u32Capacity = 0;
    size_t uArrayNominal = 0;    // capacity * sizeof(RovaDirentEntry)
    size_t uArrayUsable = 0;     // malloc_usable_size of the entry array
    size_t uRecordsUsable = 0;   // sum of malloc_usable_size of the records
    size_t uRecordsNominal = 0;  // sum of offsetof(d_name) + strlen + 1, rounded to 8
    size_t uRecordMin = 0;
    size_t uRecordMax = 0;
};

inline ListBytes MeasureList() {
    const rova::RovaScanFileList &list = rova::g_rovaScanFileList;
    ListBytes b;
    b.u32Count = list.u32DirentlistCount;
    b.u32Capacity = list.u32DirentlistCapacity;
    b.uArrayNominal = static_cast<size_t>(list.u32DirentlistCapacity) * sizeof(rova::RovaDirentEntry);
    b.uArrayUsable = list.pstDirentList != nullptr ? malloc_usable_size(list.pstDirentList) : 0;
    for (uint32_t i = 0; i < list.u32DirentlistCount; ++i) {
        struct dirent *pst = list.pstDirentList[i].pstDirent;
        size_t uUsable = malloc_usable_size(pst);
        size_t uNominal = (offsetof(struct dirent, d_name) + std::strlen(pst->d_name) + 1 + 7) & ~size_t{7};
        b.uRecordsUsable += uUsable;
        b.uRecordsNominal += uNominal;
        b.uRecordMin = (i == 0 || uUsable < b.uRecordMin) ? uUsable : b.uRecordMin;
        b.uRecordMax = uUsable > b.uRecordMax ? uUsable : b.uRecordMax;
    }
    return b;
}

}  // namespace rovabench

#endif  // ROVA_BENCH_TREE_H
