/*
 * rova_slow_sync_shim.so: an LD_PRELOAD wrapper that makes a slow card out
 * of any directory, without FUSE.  Every fsync and fdatasync of a regular
 * file under ROVA_SLOW_SYNC_DIR, and every syncfs of a descriptor under it,
 * does the real call and then sleeps ROVA_SLOW_SYNC_MS milliseconds before
 * it returns, as the card model's --fsync-delay does
 * (recorder/tests/cardmodel).  bench/card_stall.py preloads it into
 * rova-record for the gap figures on the machine's own disk.
 *
 * Like the model, it leaves the fsync of a directory as it is (the model's
 * fsyncdir does not sleep); syncfs, which the model never sees, is a whole
 * card's sync and sleeps as a file's does.  The sleep holds only the
 * calling thread, as the model's holds only its caller.  At exit it writes
 * "delayed <n>" to ROVA_SLOW_SYNC_OUT, when set and n is not 0 (a process
 * that delayed nothing, such as GStreamer's plugin scanner, which inherits
 * the environment, must not write its 0 over the recorder's count): a run
 * without the file did not measure a slow card.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

static atomic_ullong g_delayed;

static void *real(const char *name) {
    void *f = dlsym(RTLD_NEXT, name);
    if (f == NULL) {
        fprintf(stderr, "rova_slow_sync_shim: %s not found\n", name);
        abort();
    }
    return f;
}

/* Whether fd names something under the directory (the directory itself
 * included), and, with files_only, a regular file.  Read from
 * /proc/self/fd at every call: the recorder opens and closes its files all
 * the time, so no table of descriptors would stay right. */
static int under_dir(int fd, int files_only) {
    const char *dir = getenv("ROVA_SLOW_SYNC_DIR");
    if (dir == NULL || dir[0] != '/') {
        return 0;
    }
    size_t len = strlen(dir);
    while (len > 1 && dir[len - 1] == '/') {
        --len;
    }
    char link[64];
    char path[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, path, sizeof path - 1);
    if (n < 0) {
        return 0;
    }
    path[n] = '\0';
    if (strncmp(path, dir, len) != 0 || (len > 1 && path[len] != '\0' && path[len] != '/')) {
        return 0;
    }
    struct stat st;
    return !files_only || (fstat(fd, &st) == 0 && S_ISREG(st.st_mode));
}

static void slow_card(void) {
    const char *text = getenv("ROVA_SLOW_SYNC_MS");
    double ms = text != NULL ? strtod(text, NULL) : 0;
    if (!(ms > 0)) {
        return;
    }
    atomic_fetch_add_explicit(&g_delayed, 1, memory_order_relaxed);
    struct timespec ts = {(time_t)(ms / 1000), (long)((ms - 1000.0 * (double)(time_t)(ms / 1000)) * 1e6)};
    while (nanosleep(&ts, &ts) < 0 && errno == EINTR) {
    }
}

/* SYNC(name, files_only): the call, then the card's time; the caller gets
 * the call's errno (the look at /proc between sets its own). */
#define SYNC(name, files_only)                                 \
    int name(int fd) {                                         \
        static int (*fn)(int);                                 \
        if (fn == NULL) fn = (int (*)(int))real(#name);        \
        int r = fn(fd);                                        \
        int saved = errno;                                     \
        if (under_dir(fd, files_only)) slow_card();            \
        errno = saved;                                         \
        return r;                                              \
    }

SYNC(fsync, 1)
SYNC(fdatasync, 1)
SYNC(syncfs, 0)

__attribute__((destructor)) static void report(void) {
    const char *out = getenv("ROVA_SLOW_SYNC_OUT");
    unsigned long long delayed = atomic_load(&g_delayed);
    FILE *f = out != NULL && delayed > 0 ? fopen(out, "w") : NULL;
    if (f != NULL) {
        fprintf(f, "delayed %llu\n", delayed);
        fclose(f);
    }
}
