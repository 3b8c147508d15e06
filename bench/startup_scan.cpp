// The library's own start on a card: ZU_ROVA_Init on the root, then
// ZU_ROVA_Scan of all fourteen types in the order rova-record scans them
// (movie and parking types before event types), each timed in this process
// on the monotonic clock.  bench/startup.py runs it on the same freshly
// mounted cards as rova-record, as the floor of what a start must pay.
//
// usage: rova_startup_scan ROOT
// Prints one line: "init_ns=N scan_ns=N count=N".
#include <time.h>

#include <cstdint>
#include <cstdio>

#include "zu_rova.h"

namespace {

// rova-record's kScanOrder (recorder/src/store.cpp).
constexpr uint32_t kScanOrder[] = {
    ROVA_DIR_MOVIE, ROVA_DIR_MOVIE_S, ROVA_DIR_MOVIE_B, ROVA_DIR_MOVIE_B_S, ROVA_DIR_PARK,  ROVA_DIR_PARK_S,
    ROVA_DIR_PARK_B, ROVA_DIR_PARK_B_S, ROVA_DIR_EMR,  ROVA_DIR_EMR_S,     ROVA_DIR_EMR_B, ROVA_DIR_EMR_B_S,
    ROVA_DIR_PHOTO, ROVA_DIR_PHOTO_B};
static_assert(sizeof(kScanOrder) / sizeof(kScanOrder[0]) == ROVA_DIR_COUNT, "every type once");

int64_t NowNs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s ROOT\n", argv[0]);
        return 2;
    }
    const int64_t t0 = NowNs();
    int32_t rc = ZU_ROVA_Init(argv[1], nullptr);
    const int64_t t1 = NowNs();
    if (rc != ZU_SUCCESS) {
        std::fprintf(stderr, "ZU_ROVA_Init %s: 0x%x\n", argv[1], static_cast<unsigned>(rc));
        return 1;
    }
    uint32_t count = 0;
    rc = ZU_ROVA_Scan(kScanOrder, ROVA_DIR_COUNT, &count);
    const int64_t t2 = NowNs();
    if (rc != ZU_SUCCESS) {
        std::fprintf(stderr, "ZU_ROVA_Scan: 0x%x\n", static_cast<unsigned>(rc));
        return 1;
    }
    std::printf("init_ns=%lld scan_ns=%lld count=%u\n", static_cast<long long>(t1 - t0),
                static_cast<long long>(t2 - t1), count);
    (void)ZU_ROVA_DeInit();
    return 0;
}
