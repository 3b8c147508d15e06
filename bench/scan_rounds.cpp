// Times the library's scan and its C++ contenders in paired rounds, so that
// their ratios hold on a machine that other work shares: within a round the
// contenders take turns call by call (the order reversed at every turn, and
// the first order alternating from round to round), and each round gives the
// median time of every contender's calls.  Load that comes and goes falls on
// all of them alike; a ratio is taken per round, never across rounds.
//
// Every call makes the whole list (bench/scan_refs.h).  What only restores
// the starting state (freeing the previous list) is done outside the timed
// part, for every contender alike.  The first scan of the library sets the
// count that every later call of every contender must make.
//
// Prints one JSON object a line per round:
//   {"round": R, "calls": N, "first": NAME, "loadavg": L, "count": C,
//    "median_ns": {NAME: ns, ...}, "min_ns": {NAME: ns, ...}}
// "first" is the contender that opened the round, "loadavg" the one-minute
// load average of /proc/loadavg at the end of the round.
//
// usage: rova_scan_rounds ROUNDS CALLS ROOT DIR...
//   DIR: directory names of the types to scan, in the order of the type array
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "scan_refs.h"

namespace {

using Clock = std::chrono::steady_clock;

int64_t Since(Clock::time_point t0) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count();
}

// One contender: a timed call into *pNs; false when it failed or its list
// does not hold the expected count.
struct Contender {
    const char *pazName;
    std::function<bool(int64_t *pNs)> call;
};

double Median(std::vector<int64_t> v) {
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 == 1 ? static_cast<double>(v[n / 2]) : (static_cast<double>(v[n / 2 - 1]) + v[n / 2]) / 2.0;
}

double Min(std::vector<int64_t> v) { return static_cast<double>(*std::min_element(v.begin(), v.end())); }

std::string LoadAverage() {
    std::ifstream f("/proc/loadavg");
    std::string one;
    f >> one;
    return one.empty() ? "null" : one;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 5 || std::atoi(argv[1]) < 1 || std::atoi(argv[2]) < 1) {
        std::fprintf(stderr, "usage: %s ROUNDS CALLS ROOT DIR...\n", argv[0]);
        return 2;
    }
    const int rounds = std::atoi(argv[1]);
    const int calls = std::atoi(argv[2]);
    const std::string root = argv[3];
    const std::vector<std::string> names(argv + 4, argv + argc);
    std::vector<uint32_t> types;
    if (int status = rovabench::OpenTree(root, names, &types); status != 0) {
        return status;
    }
    const rovabench::ScanDirs dirs = rovabench::MakeScanDirs(root, names, types);
    const auto u32Types = static_cast<uint32_t>(types.size());

    uint32_t u32Expected = 0;
    if (ZU_ROVA_Scan(types.data(), u32Types, &u32Expected) != ZU_SUCCESS || u32Expected == 0) {
        std::fprintf(stderr, "the library's scan of %s failed or found nothing\n", root.c_str());
        return 1;
    }

    rovabench::PlatformList platform;
    rovabench::FloorList floor;
    floor.names.reserve(u32Expected);
    std::vector<char> buf(1u << 20);
    const std::vector<Contender> contenders = {
        {"library",
         [&](int64_t *pNs) {
             rova::RovaFreeScanNameList();  // what the scan would release first
             uint32_t u32Count = 0;
             Clock::time_point t0 = Clock::now();
             int32_t s32Ret = ZU_ROVA_Scan(types.data(), u32Types, &u32Count);
             *pNs = Since(t0);
             return s32Ret == ZU_SUCCESS && u32Count == u32Expected;
         }},
        // The platform calls alone: scandir with the same check as filter,
        // one array, one qsort.
        {"platform",
         [&](int64_t *pNs) {
             platform.Release();
             Clock::time_point t0 = Clock::now();
             bool bOk = platform.List(dirs);
             *pNs = Since(t0);
             return bOk && platform.Count() == u32Expected;
         }},
        // The floor: getdents64 into one buffer, the same check, one sort.
        {"floor",
         [&](int64_t *pNs) {
             Clock::time_point t0 = Clock::now();
             bool bOk = rovabench::ListFloor(dirs, floor);
             *pNs = Since(t0);
             return bOk && floor.names.size() == u32Expected;
         }},
        // What a C++ programmer would write; the vector is freed after the
        // clock is read, when the lambda returns.
        {"std",
         [&](int64_t *pNs) {
             std::vector<rovabench::StdEntry> list;
             Clock::time_point t0 = Clock::now();
             try {
                 list = rovabench::ListStd(dirs);
             } catch (const std::exception &e) {
                 std::fprintf(stderr, "std: %s\n", e.what());
                 return false;
             }
             *pNs = Since(t0);
             return list.size() == u32Expected;
         }},
        // Not a way of listing but the kernel's share: getdents64 of the
        // directories and nothing else, which every contender pays.
        {"getdents",
         [&](int64_t *pNs) {
             long lBytes = 0;
             long n = 0;
             Clock::time_point t0 = Clock::now();
             for (const std::string &dir : dirs.paths) {
                 int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                 while (fd >= 0 && (n = ::syscall(SYS_getdents64, fd, buf.data(), buf.size())) > 0) {
                     lBytes += n;
                 }
                 if (fd >= 0) {
                     ::close(fd);
                 }
             }
             *pNs = Since(t0);
             return lBytes > 0 && n == 0;
         }},
    };
    const size_t uCount = contenders.size();

    // One untimed turn first: caches, the regex, the floor's buffer.
    for (const Contender &c : contenders) {
        int64_t s64Ns = 0;
        if (!c.call(&s64Ns)) {
            std::fprintf(stderr, "%s: failed, or its list does not hold the library's %u entries\n", c.pazName,
                         u32Expected);
            return 1;
        }
    }
    for (int r = 0; r < rounds; ++r) {
        std::vector<std::vector<int64_t>> times(uCount);
        for (int k = 0; k < calls; ++k) {
            const bool bForward = (r + k) % 2 == 0;
            for (size_t j = 0; j < uCount; ++j) {
                const Contender &c = contenders[bForward ? j : uCount - 1 - j];
                int64_t s64Ns = 0;
                if (!c.call(&s64Ns)) {
                    std::fprintf(stderr, "%s: failed in round %d, or its list does not hold the library's %u entries\n",
                                 c.pazName, r + 1, u32Expected);
                    return 1;
                }
                times[&c - contenders.data()].push_back(s64Ns);
            }
        }
        std::printf("{\"round\": %d, \"calls\": %d, \"first\": \"%s\", \"loadavg\": %s, \"count\": %u", r + 1, calls,
                    contenders[r % 2 == 0 ? 0 : uCount - 1].pazName, LoadAverage().c_str(), u32Expected);
        auto printFigure = [&](const char *pazWhat, double (*figure)(std::vector<int64_t>)) {
            std::printf(", \"%s\": {", pazWhat);
            for (size_t j = 0; j < uCount; ++j) {
                std::printf("%s\"%s\": %.0f", j == 0 ? "" : ", ", contenders[j].pazName, figure(times[j]));
            }
            std::printf("}");
        };
        printFigure("median_ns", Median);
        printFigure("min_ns", Min);
        std::printf("}\n");
        std::fflush(stdout);
    }
    ZU_ROVA_DeInit();
    return 0;
}
