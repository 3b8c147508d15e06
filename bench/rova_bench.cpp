// Benchmarks of the file list and the naming calls over a real tree on disk
// (bench/make_tree.py; scripts/bench builds, creates the tree and runs this).
//
// Every list benchmark starts from a fresh scan of the tree: 10240 admitted
// names in four directories, 2000 foreign names dropped.  Work that only
// restores the starting state runs with the timer paused.  The scan itself
// and its contenders are timed in paired rounds by rova_scan_rounds
// (bench/scan_rounds.cpp), not here.
//
// scripts/bench runs this suite once per round, one repetition each, and
// takes every ratio within a round; ROVA_BENCH_ORDER=reversed registers the
// benchmarks in reverse, so that the order of any two alternates from round
// to round.
#include <benchmark/benchmark.h>
#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "bench_tree.h"

namespace {

using rovabench::kTreeAdmitted;
using rovabench::kTreeDirCount;
using rovabench::kTreeDirs;

// The ten types the tree does not hold: a set that matches no entry.
constexpr uint32_t kOtherDirs[] = {ROVA_DIR_EMR,     ROVA_DIR_EMR_S,    ROVA_DIR_PARK,   ROVA_DIR_PARK_S,
                                   ROVA_DIR_EMR_B,   ROVA_DIR_EMR_B_S,  ROVA_DIR_PARK_B, ROVA_DIR_PARK_B_S,
                                   ROVA_DIR_PHOTO,   ROVA_DIR_PHOTO_B};

// Init once; then a fresh scan of the whole tree.  Returns false (and marks
// the benchmark as failed) when the tree is not what make_tree.py makes.
bool FreshList(benchmark::State &state) {
    static bool s_bInit = false;
    if (!s_bInit) {
        if (rovabench::TreeRoot().empty() || ZU_ROVA_Init(rovabench::TreeRoot().c_str(), nullptr) != ZU_SUCCESS) {
            state.SkipWithError("ZU_ROVA_Init failed: set ROVA_BENCH_ROOT to the tree of bench/make_tree.py");
            return false;
        }
        s_bInit = true;
    }
    uint32_t u32Count = 0;
    if (ZU_ROVA_Scan(kTreeDirs, kTreeDirCount, &u32Count) != ZU_SUCCESS || u32Count != kTreeAdmitted) {
        state.SkipWithError("the scan did not find the 10240 names of the tree");
        return false;
    }
    return true;
}

// Removes entries from the end until u32Count are left (the storage keeps
// its capacity).
bool TrimTo(benchmark::State &state, uint32_t u32Count) {
    uint32_t u32Amount = rova::g_rovaScanFileList.u32DirentlistCount;
    while (u32Amount > u32Count) {
        if (ZU_ROVA_DelFileByIndex(u32Amount - 1, &u32Amount) != ZU_SUCCESS) {
            state.SkipWithError("trimming the list failed");
            return false;
        }
    }
    return true;
}

std::string EntryPath(uint32_t u32Index, uint32_t *penDir) {
    char azPath[256];
    if (ZU_ROVA_GetFileByIndex(u32Index, azPath, sizeof(azPath), penDir) != ZU_SUCCESS) {
        return {};
    }
    return azPath;
}

// Replays the insertion search of AddFile over the current list and counts
// the name comparisons: those of the binary search and those of the
// duplicate test over the equal names before the insertion index.  The
// benchmarks check that the index agrees with where the library inserts.
struct SearchReplay {
    uint32_t u32Index = 0;
    uint32_t u32SearchCompares = 0;
    uint32_t u32DuplicateCompares = 0;
};

SearchReplay ReplaySearch(const char *pazName) {
    const rova::RovaScanFileList &list = rova::g_rovaScanFileList;
    static struct dirent s_stNew;
    std::snprintf(s_stNew.d_name, sizeof(s_stNew.d_name), "%s", pazName);
    const struct dirent *pstNew = &s_stNew;
    SearchReplay r;
    int32_t s32Lo = 0;
    int32_t s32Hi = static_cast<int32_t>(list.u32DirentlistCount) - 1;
    while (s32Lo <= s32Hi) {
        int32_t s32Mid = (s32Lo + s32Hi) / 2;
        const struct dirent *pstMid = list.pstDirentList[s32Mid].pstDirent;
        ++r.u32SearchCompares;
        if (::alphasort(&pstNew, &pstMid) > 0) {
            s32Hi = s32Mid - 1;
        } else {
            s32Lo = s32Mid + 1;
        }
    }
    r.u32Index = static_cast<uint32_t>(s32Lo);
    for (uint32_t j = r.u32Index; j > 0; --j) {
        const struct dirent *pstPrev = list.pstDirentList[j - 1].pstDirent;
        ++r.u32DuplicateCompares;
        if (::alphasort(&pstNew, &pstPrev) != 0) {
            break;
        }
    }
    return r;
}

// Counts the allocations the library makes through its platform table.
uint64_t g_u64SeamMallocs = 0;
uint64_t g_u64SeamFrees = 0;
void *CountingMalloc(size_t uSize) {
    ++g_u64SeamMallocs;
    return ::malloc(uSize);
}
void CountingFree(void *p) {
    ++g_u64SeamFrees;
    ::free(p);
}

// A wall clock that moves one second a call, from 2030-01-01 00:00:00 UTC on:
// every new name gets a second of its own (no 100-names-a-second limit) and
// is newer than every clip of the tree.
int64_t g_s64FakeSec = 1893456000;
int FakeGettimeofday(struct timeval *tv) {
    tv->tv_sec = static_cast<time_t>(g_s64FakeSec++);
    tv->tv_usec = 0;
    return 0;
}

int NoLog(const char *, va_list) { return 0; }

// ---------------------------------------------------------------------------
// Adding and removing
// ---------------------------------------------------------------------------

// Adds one name (timed) into a list of range(0) entries and removes it again
// (untimed).  range(1): 0 = a clip newer than every listed one (index 0),
// 1 = a clip between two listed ones in the middle of the list.
void BM_AddFile(benchmark::State &state) {
    const auto u32Size = static_cast<uint32_t>(state.range(0));
    const bool bMiddle = state.range(1) != 0;
    if (!FreshList(state) || !TrimTo(state, u32Size)) {
        return;
    }
    std::string name;
    if (bMiddle) {
        // The clips of the tree start on the minute; 30 s after the clip in the
        // middle of the list lands just before its group of four variants.
        uint32_t enDir = 0;
        std::string mid = EntryPath(u32Size / 2, &enDir);
        name = mid.substr(mid.rfind('/') + 1, rova::kBaseNameLen);
        name.replace(15, 2, "30");
        name += ".MP4";
    } else {
        name = "2030_01_01_000000_00.MP4";
    }
    const std::string path = rovabench::TreeRoot() + "/Movie/" + name;
    const SearchReplay replay = ReplaySearch(name.c_str());
    uint32_t u32Amount = 0;
    for (auto _ : state) {
        if (ZU_ROVA_AddFile(path.c_str(), ROVA_DIR_MOVIE) != ZU_SUCCESS) {
            state.SkipWithError("AddFile failed");
            return;
        }
        state.PauseTiming();
        ZU_ROVA_DelFileByIndex(replay.u32Index, &u32Amount);
        state.ResumeTiming();
    }
    // The replayed index must be where the library put the name.
    uint32_t enDir = 0;
    ZU_ROVA_AddFile(path.c_str(), ROVA_DIR_MOVIE);
    std::string at = EntryPath(replay.u32Index, &enDir);
    if (at != path || enDir != ROVA_DIR_MOVIE) {
        state.SkipWithError("replayed insertion index differs from the library's");
    }
    state.counters["index"] = replay.u32Index;
    state.counters["search_cmp"] = replay.u32SearchCompares;
    state.counters["dup_cmp"] = replay.u32DuplicateCompares;
}

// The shift that an insertion at index 0 makes: one memmove of range(0)
// entries up by one place (range(1) == 1: down by one place, the shift of a
// removal at index 0).
void BM_MemmoveEntries(benchmark::State &state) {
    const auto uCount = static_cast<size_t>(state.range(0));
    const bool bDown = state.range(1) != 0;
    std::vector<rova::RovaDirentEntry> v(uCount + 1, rova::RovaDirentEntry{nullptr, 0});
    rova::RovaDirentEntry *pstDst = bDown ? v.data() : v.data() + 1;
    rova::RovaDirentEntry *pstSrc = bDown ? v.data() + 1 : v.data();
    for (auto _ : state) {
        benchmark::DoNotOptimize(v.data());
        std::memmove(pstDst, pstSrc, uCount * sizeof(rova::RovaDirentEntry));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * uCount * sizeof(rova::RovaDirentEntry)));
}

// What PauseTiming and ResumeTiming add to each iteration of the benchmarks
// that restore their state untimed (an upper bound of the error they carry).
void BM_PauseResumeOverhead(benchmark::State &state) {
    for (auto _ : state) {
        state.PauseTiming();
        state.ResumeTiming();
    }
}

// Removes (timed) the entry at range(0) == 0 ? the first : the last index of
// 10240 and adds it back (untimed).
void BM_DelFileByIndex(benchmark::State &state) {
    const bool bFirst = state.range(0) == 0;
    if (!FreshList(state)) {
        return;
    }
    const uint32_t u32Index = bFirst ? 0 : kTreeAdmitted - 1;
    uint32_t enDir = 0;
    const std::string path = EntryPath(u32Index, &enDir);
    uint32_t u32Amount = 0;
    for (auto _ : state) {
        if (ZU_ROVA_DelFileByIndex(u32Index, &u32Amount) != ZU_SUCCESS) {
            state.SkipWithError("DelFileByIndex failed");
            return;
        }
        state.PauseTiming();
        ZU_ROVA_AddFile(path.c_str(), enDir);
        state.ResumeTiming();
    }
    if (EntryPath(u32Index, &enDir) != path) {
        state.SkipWithError("the re-added entry is not back at its index");
    }
}

// ---------------------------------------------------------------------------
// Oldest-file search
// ---------------------------------------------------------------------------

// range(0) == 0: the set of the tree's four types, whose oldest entry is the
// last one; 1: the ten other types, which match nothing (every entry is
// compared with every element).
void BM_GetOldestFileIndex(benchmark::State &state) {
    const bool bNone = state.range(0) != 0;
    if (!FreshList(state)) {
        return;
    }
    const uint32_t *pSet = bNone ? kOtherDirs : kTreeDirs;
    const uint32_t u32SetCount = bNone ? sizeof(kOtherDirs) / sizeof(kOtherDirs[0]) : kTreeDirCount;
    const int32_t s32Want = bNone ? ZU_ROVA_ERR_FAILED : ZU_SUCCESS;
    // The not-found line goes to a hook that drops it, not to the console.
    ZU_ROVA_LOG_SetOutputFunc(NoLog);
    uint32_t u32Index = 0;
    for (auto _ : state) {
        if (ZU_ROVA_GetOldestFileIndex(pSet, u32SetCount, &u32Index) != s32Want) {
            state.SkipWithError("unexpected result");
            break;
        }
    }
    ZU_ROVA_LOG_SetOutputFunc(nullptr);
    if (!bNone && u32Index != kTreeAdmitted - 1) {
        state.SkipWithError("the oldest entry of the set is not the last one");
    }
}

// ---------------------------------------------------------------------------
// Naming
// ---------------------------------------------------------------------------

void BM_CreateFilePath(benchmark::State &state) {
    if (!FreshList(state)) {
        return;
    }
    rova::g_rovaPlat.gettimeofday = FakeGettimeofday;
    char azPath[256];
    for (auto _ : state) {
        if (ZU_ROVA_CreateFilePath(ROVA_FILE_MP4, ROVA_DIR_MOVIE, azPath, sizeof(azPath)) != ZU_SUCCESS) {
            state.SkipWithError("CreateFilePath failed");
            break;
        }
        benchmark::DoNotOptimize(azPath);
    }
    rova::g_rovaPlat = rova::g_rovaPlatDefault;
}

void BM_GetRelatedFilePath(benchmark::State &state) {
    if (!FreshList(state)) {
        return;
    }
    const std::string src = rovabench::TreeRoot() + "/Movie/2024_01_01_000000_00.MP4";
    char azPath[256];
    for (auto _ : state) {
        if (ZU_ROVA_GetRelatedFilePath(src.c_str(), ROVA_DIR_MOVIE_S, azPath, sizeof(azPath)) != ZU_SUCCESS) {
            state.SkipWithError("GetRelatedFilePath failed");
            break;
        }
        benchmark::DoNotOptimize(azPath);
    }
}

// ---------------------------------------------------------------------------
// One loop-recording cycle
// ---------------------------------------------------------------------------

// At a list of range(0) entries: the path of a new clip, its entry added,
// the oldest movie clip found and its entry removed.  The storage has its
// full capacity, so the only allocation a cycle should make is the record of
// the added file.
void BM_LoopCycle(benchmark::State &state) {
    const auto u32Size = static_cast<uint32_t>(state.range(0));
    if (!FreshList(state) || !TrimTo(state, u32Size)) {
        return;
    }
    const uint32_t u32CapacityBefore = rova::g_rovaScanFileList.u32DirentlistCapacity;
    rova::g_rovaPlat.gettimeofday = FakeGettimeofday;
    rova::g_rovaPlat.malloc = CountingMalloc;
    rova::g_rovaPlat.free = CountingFree;
    g_u64SeamMallocs = 0;
    g_u64SeamFrees = 0;
    char azPath[256];
    uint32_t u32Index = 0;
    uint32_t u32Amount = 0;
    for (auto _ : state) {
        if (ZU_ROVA_CreateFilePath(ROVA_FILE_MP4, ROVA_DIR_MOVIE, azPath, sizeof(azPath)) != ZU_SUCCESS ||
            ZU_ROVA_AddFile(azPath, ROVA_DIR_MOVIE) != ZU_SUCCESS ||
            ZU_ROVA_GetOldestFileIndex(kTreeDirs, kTreeDirCount, &u32Index) != ZU_SUCCESS ||
            ZU_ROVA_DelFileByIndex(u32Index, &u32Amount) != ZU_SUCCESS) {
            state.SkipWithError("cycle failed");
            break;
        }
    }
    rova::g_rovaPlat = rova::g_rovaPlatDefault;
    const double dCycles = static_cast<double>(state.iterations());
    state.counters["mallocs_per_cycle"] = static_cast<double>(g_u64SeamMallocs) / dCycles;
    state.counters["frees_per_cycle"] = static_cast<double>(g_u64SeamFrees) / dCycles;
    state.counters["capacity_changed"] = rova::g_rovaScanFileList.u32DirentlistCapacity != u32CapacityBefore;
    if (u32Amount != u32Size) {
        state.SkipWithError("the cycle changed the list size");
    }
}

// The suite, in the order of registration.
using Shape = void (*)(benchmark::internal::Benchmark *);
struct SuiteEntry {
    const char *pazName;
    void (*fn)(benchmark::State &);
    Shape shape;
};
const SuiteEntry kSuite[] = {
    {"BM_AddFile", BM_AddFile,
     [](benchmark::internal::Benchmark *b) {
         b->ArgNames({"entries", "middle"})->Args({1000, 0})->Args({10239, 0})->Args({10239, 1});
         b->Unit(benchmark::kMicrosecond);
     }},
    {"BM_MemmoveEntries", BM_MemmoveEntries,
     [](benchmark::internal::Benchmark *b) {
         b->ArgNames({"entries", "down"})->Args({1000, 0})->Args({10239, 0})->Args({10239, 1});
         b->Unit(benchmark::kMicrosecond);
     }},
    {"BM_PauseResumeOverhead", BM_PauseResumeOverhead,
     [](benchmark::internal::Benchmark *b) { b->Unit(benchmark::kMicrosecond); }},
    {"BM_DelFileByIndex", BM_DelFileByIndex,
     [](benchmark::internal::Benchmark *b) { b->ArgName("last")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond); }},
    {"BM_GetOldestFileIndex", BM_GetOldestFileIndex,
     [](benchmark::internal::Benchmark *b) { b->ArgName("none")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond); }},
    {"BM_CreateFilePath", BM_CreateFilePath, [](benchmark::internal::Benchmark *) {}},
    {"BM_GetRelatedFilePath", BM_GetRelatedFilePath, [](benchmark::internal::Benchmark *) {}},
    {"BM_LoopCycle", BM_LoopCycle,
     [](benchmark::internal::Benchmark *b) {
         b->ArgName("entries")->Arg(1000)->Arg(2560)->Arg(5120)->Arg(10239)->Unit(benchmark::kMicrosecond);
     }},
};

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 2;
    }
    const char *pazOrder = std::getenv("ROVA_BENCH_ORDER");
    const bool bReversed = pazOrder != nullptr && std::strcmp(pazOrder, "reversed") == 0;
    const size_t uCount = sizeof(kSuite) / sizeof(kSuite[0]);
    for (size_t i = 0; i < uCount; ++i) {
        const SuiteEntry &e = kSuite[bReversed ? uCount - 1 - i : i];
        e.shape(benchmark::RegisterBenchmark(e.pazName, e.fn)->UseRealTime());
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
