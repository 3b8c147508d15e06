// Scans the benchmark tree with the library and prints, as key=value lines,
// what the list holds: the sizes of the records involved, the bytes of the
// entry array and of the records, and the heap that one scan holds at its
// peak and keeps at its end.  Built for the host and for 32-bit ARM (run
// there under qemu-arm), so both figures come from the real scan on each
// platform's own C library.
//
// The heap is counted exactly: this program replaces malloc, calloc, realloc
// and free with wrappers around glibc's own entry points, and glibc routes
// its internal allocations (those of scandir among them) through them too.
//
// usage: rova_size_probe ROOT
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "bench_tree.h"

extern "C" {
void *__libc_malloc(size_t uSize);
void *__libc_calloc(size_t uCount, size_t uSize);
void *__libc_realloc(void *p, size_t uSize);
void __libc_free(void *p);
}

namespace {

// Counted only while a window is open: blocks of other times are not seen.
bool g_bCounting = false;
long long g_s64Live = 0;
long long g_s64Peak = 0;

void Took(void *p) {
    if (p != nullptr && g_bCounting) {
        g_s64Live += static_cast<long long>(malloc_usable_size(p));
        g_s64Peak = std::max(g_s64Peak, g_s64Live);
    }
}

void Gave(void *p) {
    if (p != nullptr && g_bCounting) {
        g_s64Live -= static_cast<long long>(malloc_usable_size(p));
    }
}

}  // namespace

extern "C" void *malloc(size_t uSize) noexcept {
    void *p = __libc_malloc(uSize);
    Took(p);
    return p;
}

extern "C" void *calloc(size_t uCount, size_t uSize) noexcept {
    void *p = __libc_calloc(uCount, uSize);
    Took(p);
    return p;
}

extern "C" void *realloc(void *p, size_t uSize) noexcept {
    Gave(p);
    void *q = __libc_realloc(p, uSize);
    Took(q != nullptr ? q : (uSize != 0 ? p : nullptr));
    return q;
}

extern "C" void free(void *p) noexcept {
    Gave(p);
    __libc_free(p);
}

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s ROOT\n", argv[0]);
        return 2;
    }
    if (ZU_ROVA_Init(argv[1], nullptr) != ZU_SUCCESS) {
        std::fprintf(stderr, "ZU_ROVA_Init(%s) failed\n", argv[1]);
        return 1;
    }
    uint32_t u32Count = 0;
    g_bCounting = true;
    int32_t s32Ret = ZU_ROVA_Scan(rovabench::kTreeDirs, rovabench::kTreeDirCount, &u32Count);
    g_bCounting = false;
    if (s32Ret != ZU_SUCCESS || u32Count != rovabench::kTreeAdmitted) {
        std::fprintf(stderr, "scan found %u names, want %u\n", u32Count, rovabench::kTreeAdmitted);
        return 1;
    }
    rovabench::ListBytes b = rovabench::MeasureList();
    std::printf("pointer_bits=%zu\n", sizeof(void *) * 8);
    std::printf("sizeof_RovaDirentEntry=%zu\n", sizeof(rova::RovaDirentEntry));
    std::printf("sizeof_dirent=%zu\n", sizeof(struct dirent));
    std::printf("offsetof_d_name=%zu\n", offsetof(struct dirent, d_name));
    std::printf("entries=%u\n", b.u32Count);
    std::printf("capacity=%u\n", b.u32Capacity);
    std::printf("array_B=%zu\n", b.uArrayNominal);
    std::printf("array_usable_B=%zu\n", b.uArrayUsable);
    std::printf("record_usable_min_B=%zu\n", b.uRecordMin);
    std::printf("record_usable_max_B=%zu\n", b.uRecordMax);
    std::printf("records_usable_B=%zu\n", b.uRecordsUsable);
    std::printf("records_nominal_B=%zu\n", b.uRecordsNominal);
    std::printf("list_B=%zu\n", b.uArrayUsable + b.uRecordsUsable);
    // What the scan still holds when it returns (should be the list, to the
    // byte) and the most it held at once while it ran.
    std::printf("scan_held_B=%lld\n", g_s64Live);
    std::printf("scan_peak_B=%lld\n", g_s64Peak);
    // A record that AddFile makes is a full-size struct dirent.
    void *pAdded = std::malloc(sizeof(struct dirent));
    std::printf("added_record_usable_B=%zu\n", malloc_usable_size(pAdded));
    std::free(pAdded);
    ZU_ROVA_DeInit();
    return 0;
}
