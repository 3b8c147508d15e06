/*
 * rova_cpu_shim.so: an LD_PRELOAD wrapper around the exported ZU_ROVA_
 * functions that adds up the CPU time (CLOCK_THREAD_CPUTIME_ID) each thread
 * spends inside them, and at exit writes "calls <n> cpu_ns <t>" to the file
 * named by ROVA_SHIM_OUT.  Used by scripts/bench-recorder to find the
 * library's share of rova-record's CPU time.  ZU_ROVA_LOG_Printf (variadic)
 * is not wrapped; the recorder does not call it.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include "zu_rova.h"

static atomic_ullong g_calls;
static atomic_ullong g_ns;

static unsigned long long now_ns(void) {
    struct timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return (unsigned long long)ts.tv_sec * 1000000000ull + (unsigned long long)ts.tv_nsec;
}

static void *real(const char *name) {
    void *f = dlsym(RTLD_NEXT, name);
    if (f == NULL) {
        fprintf(stderr, "rova_cpu_shim: %s not found\n", name);
        abort();
    }
    return f;
}

/* WRAP(return type, name, (parameters), (arguments)) */
#define WRAP(ret, name, params, args)                                 \
    ret name params {                                                 \
        static ret(*fn) params;                                       \
        if (fn == NULL) fn = (ret(*) params)real(#name);              \
        unsigned long long t0 = now_ns();                             \
        ret r = fn args;                                              \
        atomic_fetch_add(&g_ns, now_ns() - t0);                       \
        atomic_fetch_add(&g_calls, 1);                                \
        return r;                                                     \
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

__attribute__((destructor)) static void report(void) {
    const char *out = getenv("ROVA_SHIM_OUT");
    FILE *f = out != NULL ? fopen(out, "w") : NULL;
    if (f != NULL) {
        fprintf(f, "calls %llu cpu_ns %llu\n", (unsigned long long)g_calls, (unsigned long long)g_ns);
        fclose(f);
    }
}
