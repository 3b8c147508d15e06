/*
 * rova_shim_cost: what a library call costs through an LD_PRELOAD wrapper of
 * the library, against the same call made directly, in one process.
 *
 * The call as the program is linked goes through the wrapper when one is
 * preloaded; the direct call goes to the library's own definition, looked up
 * in the library's object (dlsym on its handle searches that object before
 * any preloaded one).  Both make ZU_ROVA_GetFileByIndex(0), the call the
 * recorder makes most, in batches of 1000 timed with CLOCK_MONOTONIC (one
 * clock read per batch), the two kinds of batch taking turns, the order
 * reversed at every turn, so load that comes and goes falls on both alike.
 * Prints "direct_ns=<median ns per call> linked_ns=<median ns per call>".
 * Without a wrapper preloaded the two are the same call: a control of the
 * method.
 *
 * usage: rova_shim_cost ROOT CALLS   (ROOT/Movie must hold a recording)
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include "zu_rova.h"

enum { kBatch = 1000 };

typedef int32_t (*GetFileByIndexFn)(uint32_t, char *, uint32_t, uint32_t *);

static long long now_ns(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

static int compare_ll(const void *a, const void *b) {
    long long x = *(const long long *)a;
    long long y = *(const long long *)b;
    return (x > y) - (x < y);
}

/* One batch's time, or -1 when a call fails. */
static long long batch(GetFileByIndexFn fn) {
    char path[256];
    uint32_t dir = 0;
    long long t0 = now_ns();
    for (int k = 0; k < kBatch; ++k) {
        if (fn(0, path, sizeof path, &dir) != ZU_SUCCESS) {
            return -1;
        }
    }
    return now_ns() - t0;
}

static double median_per_call(long long *times, size_t n) {
    qsort(times, n, sizeof *times, compare_ll);
    return (double)times[n / 2] / kBatch;
}

int main(int argc, char **argv) {
    if (argc != 3 || atol(argv[2]) < 2 * kBatch) {
        fprintf(stderr, "usage: %s ROOT CALLS (CALLS >= %d)\n", argv[0], 2 * kBatch);
        return 2;
    }
    const uint32_t types[] = {ROVA_DIR_MOVIE};
    uint32_t count = 0;
    if (ZU_ROVA_Init(argv[1], NULL) != ZU_SUCCESS || ZU_ROVA_Scan(types, 1, &count) != ZU_SUCCESS || count == 0) {
        fprintf(stderr, "%s: no recording to list in %s/Movie\n", argv[0], argv[1]);
        return 1;
    }
    void *lib = dlopen("libzu_rova.so.1", RTLD_NOW | RTLD_NOLOAD);
    GetFileByIndexFn direct = lib != NULL ? (GetFileByIndexFn)dlsym(lib, "ZU_ROVA_GetFileByIndex") : NULL;
    if (direct == NULL) {
        fprintf(stderr, "%s: the library's own ZU_ROVA_GetFileByIndex not found: %s\n", argv[0], dlerror());
        return 1;
    }
    GetFileByIndexFn linked = ZU_ROVA_GetFileByIndex;
    size_t turns = (size_t)atol(argv[2]) / (2 * kBatch);
    long long *direct_ns = malloc(turns * sizeof *direct_ns);
    long long *linked_ns = malloc(turns * sizeof *linked_ns);
    if (direct_ns == NULL || linked_ns == NULL) {
        return 1;
    }
    for (size_t t = 0; t < turns; ++t) {
        if (t % 2 == 0) {
            direct_ns[t] = batch(direct);
            linked_ns[t] = batch(linked);
        } else {
            linked_ns[t] = batch(linked);
            direct_ns[t] = batch(direct);
        }
        if (direct_ns[t] < 0 || linked_ns[t] < 0) {
            fprintf(stderr, "%s: ZU_ROVA_GetFileByIndex failed\n", argv[0]);
            return 1;
        }
    }
    printf("direct_ns=%.2f linked_ns=%.2f\n", median_per_call(direct_ns, turns), median_per_call(linked_ns, turns));
    free(direct_ns);
    free(linked_ns);
    dlclose(lib);
    ZU_ROVA_DeInit();
    return 0;
}
