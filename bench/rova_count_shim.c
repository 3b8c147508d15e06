/*
 * rova_count_shim.so: an LD_PRELOAD wrapper around the exported ZU_ROVA_
 * functions that counts the calls, and at exit writes "calls <n>" to the
 * file named by ROVA_SHIM_OUT when n is not 0.  scripts/bench-recorder preloads it in the
 * run it profiles with perf, for the number of library calls.
 *
 * It reads no clock: a clock read around each call (a thread CPU clock is a
 * system call, not the vDSO) cost several times the short calls themselves
 * and was counted as the library's.  The library's share of the CPU comes
 * from the sampling profile instead, where this wrapper's own samples fall
 * in its own object.  What a call costs through it is measured by
 * rova_shim_cost (bench/shim_cost.c).  ZU_ROVA_LOG_Printf (variadic) is not
 * wrapped; the recorder does not call it.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>

#include "zu_rova.h"

static atomic_ullong g_calls;

static void *real(const char *name) {
    void *f = dlsym(RTLD_NEXT, name);
    if (f == NULL) {
        fprintf(stderr, "rova_count_shim: %s not found\n", name);
        abort();
    }
    return f;
}

/* WRAP(return type, name, (parameters), (arguments)) */
#define WRAP(ret, name, params, args)                                 \
    ret name params {                                                 \
        static ret(*fn) params;                                       \
        if (fn == NULL) fn = (ret(*) params)real(#name);              \
        atomic_fetch_add_explicit(&g_calls, 1, memory_order_relaxed); \
        return fn args;                                               \
    }

WRAP(int32_t, ZU_ROVA_Init, (const char *a, const char (*b)[64]), (a, b))
WRAP(int32_t, ZU_ROVA_DeInit, (void), ())
WRAP(int32_t, ZU_ROVA_GetDirNames, (char (*a)[64], uint32_t b), (a, b))
WRAP(int32_t, ZU_ROVA_CreateFilePath, (uint32_t a, uint32_t b, char *c, uint32_t d), (a, b, c, d))
WRAP(int32_t, ZU_ROVA_GetRelatedFilePath, (const char *a, uint32_t b, char *c, uint32_t d), (a, b, c, d))
WRAP(int32_t, ZU_ROVA_GetEmrFilePath, (const char *a, char *b, uint32_t c), (a, b, c))
WRAP(int32_t, ZU_ROVA_GetFileDirType, (const char *a, uint32_t *b), (a, b))
WRAP(int32_t, ZU_ROVA_Scan, (const uint32_t *a, uint32_t b, uint32_t *c), (a, b, c))
WRAP(int32_t, ZU_ROVA_AddFile, (const char *a, uint32_t b), (a, b))
WRAP(int32_t, ZU_ROVA_GetFileAmount, (uint32_t *a), (a))
WRAP(int32_t, ZU_ROVA_GetFileByIndex, (uint32_t a, char *b, uint32_t c, uint32_t *d), (a, b, c, d))
WRAP(int32_t, ZU_ROVA_DelFileByIndex, (uint32_t a, uint32_t *b), (a, b))
WRAP(int32_t, ZU_ROVA_GetOldestFileIndex, (const uint32_t *a, uint32_t b, uint32_t *c), (a, b, c))
WRAP(int32_t, ZU_ROVA_GetOldestFilePath, (uint32_t a, char *b, uint32_t c), (a, b, c))
WRAP(int32_t, ZU_ROVA_LOG_SetEnabledLevel, (uint32_t a), (a))
WRAP(int32_t, ZU_ROVA_LOG_SetOutputFunc, (ZU_ROVA_LOG_OUTPUT_FUNC a), (a))

/* A process that made no call writes nothing: perf, started with the same
 * environment as the recorder it profiles, ends after it and would write its
 * own 0 over the recorder's count. */
__attribute__((destructor)) static void report(void) {
    const char *out = getenv("ROVA_SHIM_OUT");
    unsigned long long calls = atomic_load(&g_calls);
    FILE *f = out != NULL && calls > 0 ? fopen(out, "w") : NULL;
    if (f != NULL) {
        fprintf(f, "calls %llu\n", calls);
        fclose(f);
    }
}
