/*
 * rova-cardmodel: the card tests' model of what a power cut keeps.
 *
 * A FUSE file system stacked over a directory (normally a mounted card
 * image) that holds every write() in memory, as the kernel's page cache
 * holds dirty pages, and hands it down to the lower file only when the file
 * is synced, when the write has waited --writeback seconds (the kernel's
 * vm.dirty_expire_centisecs), when more than --dirty-max bytes are held, or
 * at a clean unmount.  SIGUSR1 cuts the power: the held writes are lost (or,
 * with --keep, a random subset reaches the card in a random order) and from
 * then on every operation fails with EIO.  SIGUSR2 stalls the card: every
 * operation that arrives waits (writeback too) until the next SIGUSR2, as a
 * card busy with its own housekeeping answers nothing for seconds; a cut
 * ends a stall, and what waited then fails with EIO.
 *
 *   rova-cardmodel [options] LOWER MOUNTPOINT [fuse options, e.g. -f]
 *
 * The model's limit: directory operations (create, mkdir, unlink, rename,
 * rmdir), truncate and the attribute changes go straight down, so the lower
 * file system's entries and sizes survive a cut that a real card could lose
 * with them, and they are never reordered.  A real card can lose a directory
 * entry too.
 *
 * One mutex guards the whole model (g.lock): every operation runs under it,
 * lower I/O included, except the sleep of --fsync-delay (and a stall's wait
 * on g.unstall, which gives the lock up).  The lower file
 * system sees a write only through hand_down() or the cut.
 */
#define FUSE_USE_VERSION 31
#define _GNU_SOURCE

#include <fuse.h>

#include <assert.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <math.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#define PROG "rova-cardmodel"

/* One write() that has not reached the card: the bytes as written. */
struct held {
    struct held *next; /* the file's next write, in the order written */
    off_t off;
    size_t len;        /* clipped by a truncate; the buffer keeps its size */
    double when;       /* CLOCK_MONOTONIC seconds at the write */
    uint64_t seq;      /* the model's write order across files */
    char data[];
};

/* The held state of one file.  A node lives while it holds writes or an
 * open handle refers to it; one with neither is freed at once. */
struct node {
    struct node *next; /* g.nodes */
    char *path;        /* NULL once unlinked: never handed down, dropped at the last release */
    struct held *first, *last;
    size_t count;
    uint64_t bytes;
    unsigned refs;     /* open handles */
    int err;           /* a failed hand-down's errno, returned by the next fsync (the kernel's errseq) */
    int fd;            /* the lower file, for every hand-down (-1: none yet) */
    off_t down_end;    /* its end during a hand-down or the cut (-1: not yet known) */
};

/* An open file: the lower file opened as the caller asked (less O_APPEND,
 * which would make pwrite ignore its offset) for reads and fstat. */
struct handle {
    int fd;
    bool append;
    bool sync; /* O_SYNC / O_DSYNC: every write is handed down and synced at once */
    struct node *node;
};

/* Why held writes went down: a column of the exit report each. */
enum why { BY_FSYNC, BY_WRITEBACK, BY_CAP, BY_UNMOUNT, WHY_COUNT };
static const char *const kWhyName[WHY_COUNT] = {"fsync", "writeback", "cap", "unmount"};

static struct {
    /* Options (set before the mount, read-only after). */
    double writeback;      /* seconds; 0: no writeback thread */
    double fsync_delay_ms;
    double keep;           /* the chance of each held write to survive a cut */
    uint64_t seed;
    uint64_t dirty_max;
    int lower;             /* LOWER, opened before the mount: every lower call is relative to it */
    int report_fd;

    pthread_mutex_t lock;
    pthread_cond_t wake;   /* the writeback thread's timer; signalled at the unmount */
    pthread_t owner;       /* the lock's holder, for the asserts */
    bool locked;
    pthread_t writeback_thread;
    bool writeback_running;
    bool stopping;
    bool cut;              /* the power is off: every operation answers EIO */
    bool stalled;          /* SIGUSR2: operations wait on g.unstall until the next SIGUSR2 */
    pthread_cond_t unstall;
    double stall_began;
    uint64_t stall_waits;  /* operations that waited in the stall under way */

    struct node *nodes;
    uint64_t held_bytes;   /* sum of every node's bytes */
    uint64_t held_count;
    uint64_t seq;

    uint64_t writes, fsyncs, handdown_errors, dropped_unlinked;
    uint64_t handed_down[WHY_COUNT];
} g = {
    .writeback = 30.0,
    .dirty_max = 256u << 20,
    .lower = -1,
    .report_fd = STDERR_FILENO,
    .lock = PTHREAD_MUTEX_INITIALIZER,
    .unstall = PTHREAD_COND_INITIALIZER,
};

#define ASSERT_LOCKED() assert(g.locked && pthread_equal(g.owner, pthread_self()))

static void lock(void) {
    pthread_mutex_lock(&g.lock);
    g.owner = pthread_self();
    g.locked = true;
}

static void unlock(void) {
    ASSERT_LOCKED();
    g.locked = false;
    pthread_mutex_unlock(&g.lock);
}

/* Under the lock: while the card is stalled, the caller waits (the lock
 * given up meanwhile, so that the signal thread can end the stall).  A cut
 * ends the wait too. */
static void wait_unstalled(void) {
    ASSERT_LOCKED();
    if (g.stalled && !g.cut) {
        g.stall_waits++;
    }
    while (g.stalled && !g.cut) {
        g.locked = false;
        pthread_cond_wait(&g.unstall, &g.lock);
        g.owner = pthread_self();
        g.locked = true;
    }
}

/* Every operation's frame: the lock, a stall's wait, then EIO once the
 * power is cut (also for an operation that was waiting for the lock or in a
 * stall while the cut ran). */
static int enter(void) {
    lock();
    wait_unstalled();
    if (g.cut) {
        unlock();
        return -EIO;
    }
    return 0;
}

static double now(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static const char *rel(const char *path) { return path[1] == '\0' ? "." : path + 1; }

static int neg_errno(int r) { return r < 0 ? -errno : r; }

static struct handle *handle_of(const struct fuse_file_info *fi) { return (struct handle *)(uintptr_t)fi->fh; }

/* One line of the report, in one write (the file is opened O_APPEND), so
 * that a test waiting for it never reads half a line. */
static void report(const char *fmt, ...) {
    char line[512];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(line, sizeof line - 1, fmt, ap);
    va_end(ap);
    if (n < 0) {
        return;
    }
    if ((size_t)n > sizeof line - 2) {
        n = (int)sizeof line - 2;
    }
    line[n++] = '\n';
    if (write(g.report_fd, line, (size_t)n) != n) {
        perror(PROG ": report");
    }
}

static int pread_full(int fd, char *buf, size_t size, off_t off, size_t *got) {
    *got = 0;
    while (*got < size) {
        ssize_t r = pread(fd, buf + *got, size - *got, off + (off_t)*got);
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r < 0) {
            return -errno;
        }
        if (r == 0) {
            break;
        }
        *got += (size_t)r;
    }
    return 0;
}

static int pwrite_full(int fd, const char *buf, size_t size, off_t off) {
    size_t done = 0;
    while (done < size) {
        ssize_t r = pwrite(fd, buf + done, size - done, off + (off_t)done);
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r < 0) {
            return -errno;
        }
        done += (size_t)r;
    }
    return 0;
}

/* A held write on its way to the lower file, whose end is *end (-1: not
 * yet known; the model is the lower file's only writer, so it is tracked,
 * not asked again).  A write past the end first fills the gap with zeros,
 * written at the end: fusefat fails (EPERM) and can break the file's
 * cluster chain on a write that starts past the end of the chain, where a
 * kernel driver fills the gap itself. */
static int lower_write(int fd, off_t *end, const char *data, size_t len, off_t off) {
    static const char kZeros[65536];
    if (*end < 0) {
        struct stat st;
        if (fstat(fd, &st) < 0) {
            return -errno;
        }
        *end = st.st_size;
    }
    while (*end < off) {
        size_t gap = off - *end < (off_t)sizeof kZeros ? (size_t)(off - *end) : sizeof kZeros;
        int r = pwrite_full(fd, kZeros, gap, *end);
        if (r < 0) {
            *end = -1;
            return r;
        }
        *end += (off_t)gap;
    }
    int r = pwrite_full(fd, data, len, off);
    if (r < 0) {
        *end = -1; /* a part may have landed: ask again */
    } else if (off + (off_t)len > *end) {
        *end = off + (off_t)len;
    }
    return r;
}

/* ---- Nodes ---------------------------------------------------------------- */

static struct node *node_find(const char *path) {
    ASSERT_LOCKED();
    for (struct node *n = g.nodes; n != NULL; n = n->next) {
        if (n->path != NULL && strcmp(n->path, path) == 0) {
            return n;
        }
    }
    return NULL;
}

static struct node *node_get(const char *path) {
    ASSERT_LOCKED();
    struct node *n = node_find(path);
    if (n != NULL) {
        return n;
    }
    n = calloc(1, sizeof *n);
    if (n == NULL || (n->path = strdup(path)) == NULL) {
        free(n);
        return NULL;
    }
    n->fd = -1;
    n->down_end = -1;
    n->next = g.nodes;
    g.nodes = n;
    return n;
}

/* Frees the node's first held write. */
static void held_pop(struct node *n) {
    ASSERT_LOCKED();
    struct held *w = n->first;
    n->first = w->next;
    if (n->first == NULL) {
        n->last = NULL;
    }
    n->count--;
    n->bytes -= w->len;
    g.held_count--;
    g.held_bytes -= w->len;
    free(w);
}

static void held_drop_all(struct node *n) {
    while (n->first != NULL) {
        held_pop(n);
    }
}

/* Frees a node that neither holds writes nor is open. */
static void node_release_if_idle(struct node *n) {
    ASSERT_LOCKED();
    if (n->refs > 0 || n->first != NULL) {
        return;
    }
    for (struct node **p = &g.nodes; *p != NULL; p = &(*p)->next) {
        if (*p == n) {
            *p = n->next;
            break;
        }
    }
    if (n->fd >= 0) {
        close(n->fd);
    }
    free(n->path);
    free(n);
}

/* What an unlinked file held, once its last handle is closed. */
static void drop_unlinked(struct node *n) {
    g.dropped_unlinked += n->bytes;
    held_drop_all(n);
}

/* Ahead of an unlink or a rename over the file: the model's own open of it
 * would make a libfuse lower (fusefat) hide the file as .fuse_hidden*
 * instead of removing it.  An open handle's own open does that too, as it
 * would without the model. */
static void node_close_fd(struct node *n) {
    if (n != NULL && n->refs == 0 && n->fd >= 0) {
        close(n->fd);
        n->fd = -1;
    }
}

/* The file is gone from the lower directory: its held writes never reach
 * it.  An open handle keeps reading and writing them until it is closed. */
static void node_unlink(struct node *n) {
    ASSERT_LOCKED();
    free(n->path);
    n->path = NULL;
    if (n->refs == 0) {
        drop_unlinked(n);
    }
    node_release_if_idle(n);
}

/* The end of the last held byte (0 when nothing is held). */
static off_t held_end(const struct node *n) {
    off_t end = 0;
    for (const struct held *w = n->first; w != NULL; w = w->next) {
        if (w->off + (off_t)w->len > end) {
            end = w->off + (off_t)w->len;
        }
    }
    return end;
}

/* After a truncate went down: nothing held reaches past the new size. */
static void held_clip(struct node *n, off_t size) {
    ASSERT_LOCKED();
    struct held **p = &n->first;
    n->last = NULL;
    while (*p != NULL) {
        struct held *w = *p;
        if (w->off >= size) {
            *p = w->next;
            n->count--;
            n->bytes -= w->len;
            g.held_count--;
            g.held_bytes -= w->len;
            free(w);
            continue;
        }
        if (w->off + (off_t)w->len > size) {
            size_t cut = (size_t)(w->off + (off_t)w->len - size);
            w->len -= cut;
            n->bytes -= cut;
            g.held_bytes -= cut;
        }
        n->last = w;
        p = &w->next;
    }
}

/* The node's lower descriptor.  It is the first writable handle's own
 * open (a dup), kept while the file holds writes, so that every hand-down
 * of a file goes through the open its writer used: fusefat loses writes
 * that a new open appends at the end of a file (its cluster chain is walked
 * per open), where one open writing sequentially works.  Opened by path
 * only when the node has none: after a rename, or when its descriptor was
 * closed ahead of an unlink that then failed. */
static int node_fd(struct node *n) {
    ASSERT_LOCKED();
    if (n->fd < 0) {
        n->fd = openat(g.lower, rel(n->path), O_WRONLY | O_CLOEXEC);
        if (n->fd < 0) {
            return -errno;
        }
    }
    return n->fd;
}

/* Hands the node's held writes down to the lower file, oldest first, while
 * they were written before `before` and more than `floor` bytes are held in
 * all.  A write that fails is dropped (as the kernel drops a page whose
 * writeback failed) and its error kept for the file's next fsync. */
static int hand_down(struct node *n, enum why why, double before, uint64_t floor) {
    ASSERT_LOCKED();
    if (n->path == NULL || n->first == NULL) {
        return 0;
    }
    int fd = node_fd(n);
    int err = 0;
    n->down_end = -1;
    while (n->first != NULL && n->first->when < before && g.held_bytes > floor) {
        struct held *w = n->first;
        int r = fd < 0 ? fd : lower_write(fd, &n->down_end, w->data, w->len, w->off);
        if (r < 0) {
            n->err = -r;
            err = r;
            g.handdown_errors++;
        } else {
            g.handed_down[why] += w->len;
        }
        held_pop(n);
    }
    return err;
}

/* Past --dirty-max the oldest writes go down, a file at a time, as the
 * kernel's writeback does when dirty pages pass its threshold. */
static void enforce_cap(void) {
    ASSERT_LOCKED();
    while (g.held_bytes > g.dirty_max) {
        struct node *oldest = NULL;
        for (struct node *n = g.nodes; n != NULL; n = n->next) {
            if (n->path != NULL && n->first != NULL && (oldest == NULL || n->first->seq < oldest->first->seq)) {
                oldest = n;
            }
        }
        if (oldest == NULL) {
            return; /* only unlinked files' writes are left: they never go down */
        }
        hand_down(oldest, BY_CAP, INFINITY, g.dirty_max);
        node_release_if_idle(oldest);
    }
}

/* ---- The power cut -------------------------------------------------------- */

/* splitmix64: a fixed generator, so that a seed means the same choices on
 * every machine. */
static uint64_t next_random(uint64_t *state) {
    uint64_t z = (*state += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

static double random_unit(uint64_t *state) { return (double)(next_random(state) >> 11) * 0x1.0p-53; }

/* A held write that a cut may keep, with its file and its place in the
 * cut's random order. */
struct candidate {
    struct held *w;
    struct node *n;
    size_t rank;
};

static int by_seq(const void *a, const void *b) {
    uint64_t x = ((const struct candidate *)a)->w->seq, y = ((const struct candidate *)b)->w->seq;
    return x < y ? -1 : x > y;
}

static int by_rank(const void *a, const void *b) {
    size_t x = ((const struct candidate *)a)->rank, y = ((const struct candidate *)b)->rank;
    return x < y ? -1 : x > y;
}

/* By file (any fixed order of them), then by offset. */
static int by_file_offset(const void *a, const void *b) {
    const struct candidate *x = a, *y = b;
    if (x->n != y->n) {
        return (uintptr_t)x->n < (uintptr_t)y->n ? -1 : 1;
    }
    if (x->w->off != y->w->off) {
        return x->w->off < y->w->off ? -1 : 1;
    }
    return by_rank(a, b);
}

/* Applies the kept writes of one file that cover one run of bytes (each
 * overlaps or touches the next): laid over each other in their random
 * order, then written as one run.  The result is the random order's, and
 * the lower file sees its runs in offset order: fusefat breaks a file's
 * cluster chain when writes land out of order past the end it had when
 * the open began.  Returns how many of the writes reached the file. */
static size_t apply_run(struct candidate *run, size_t count) {
    off_t start = run[0].w->off, end = start;
    for (size_t i = 0; i < count; ++i) {
        off_t wend = run[i].w->off + (off_t)run[i].w->len;
        end = wend > end ? wend : end;
    }
    char *buf = malloc((size_t)(end - start) + 1);
    int fd = node_fd(run[0].n);
    if (buf == NULL || fd < 0) {
        free(buf);
        return 0;
    }
    qsort(run, count, sizeof *run, by_rank);
    for (size_t i = 0; i < count; ++i) {
        memcpy(buf + (run[i].w->off - start), run[i].w->data, run[i].w->len);
    }
    int r = lower_write(fd, &run[0].n->down_end, buf, (size_t)(end - start), start);
    free(buf);
    return r < 0 ? 0 : count;
}

/* The cut: with --keep, a random subset of the held writes reaches the
 * card in a random order; everything else held is lost.  The report line
 * is written last, so a test that sees it knows the lower file system will
 * get nothing more. */
static void cut_power(void) {
    lock();
    if (g.cut) {
        unlock();
        return;
    }
    uint64_t held_writes = g.held_count, held_bytes = g.held_bytes, files = 0;
    uint64_t kept = 0, kept_bytes = 0, chosen = 0;
    size_t count = 0;
    for (struct node *n = g.nodes; n != NULL; n = n->next) {
        n->down_end = -1;
        files += n->first != NULL;
        if (n->path != NULL) {
            count += n->count;
        }
    }
    struct candidate *order = g.keep > 0 && count > 0 ? malloc(count * sizeof *order) : NULL;
    if (g.keep > 0 && count > 0 && order == NULL) {
        fprintf(stderr, PROG ": cut: out of memory, every held write is lost\n");
    }
    if (order != NULL) {
        /* In the order written, then shuffled: the same writes and the same
         * seed make the same choices, whatever the order of the table. */
        size_t i = 0;
        for (struct node *n = g.nodes; n != NULL; n = n->next) {
            for (struct held *w = n->path != NULL ? n->first : NULL; w != NULL; w = w->next) {
                order[i++] = (struct candidate){w, n, 0};
            }
        }
        assert(i == count);
        qsort(order, count, sizeof *order, by_seq);
        uint64_t state = g.seed;
        for (size_t j = count - 1; j > 0; --j) {
            size_t k = (size_t)(next_random(&state) % (j + 1));
            struct candidate t = order[j];
            order[j] = order[k];
            order[k] = t;
        }
        size_t keep = 0;
        for (size_t j = 0; j < count; ++j) {
            if (random_unit(&state) < g.keep) {
                order[keep] = order[j];
                order[keep++].rank = j;
            }
        }
        chosen = keep;
        qsort(order, keep, sizeof *order, by_file_offset);
        for (size_t j = 0; j < keep;) {
            size_t k = j + 1;
            off_t end = order[j].w->off + (off_t)order[j].w->len;
            for (; k < keep && order[k].n == order[j].n && order[k].w->off <= end; ++k) {
                off_t wend = order[k].w->off + (off_t)order[k].w->len;
                end = wend > end ? wend : end;
            }
            size_t landed = apply_run(order + j, k - j);
            kept += landed;
            for (size_t m = j; landed > 0 && m < k; ++m) {
                kept_bytes += order[m].w->len;
            }
            j = k;
        }
    }
    free(order);
    for (struct node *n = g.nodes, *next; n != NULL; n = next) {
        next = n->next;
        held_drop_all(n);
        node_release_if_idle(n);
    }
    g.cut = true;
    pthread_cond_broadcast(&g.unstall); /* a stalled card loses its power too */
    report("cut held_writes=%" PRIu64 " held_bytes=%" PRIu64 " files=%" PRIu64 " kept=%" PRIu64
           " kept_bytes=%" PRIu64 " dropped=%" PRIu64 " errors=%" PRIu64 " seed=%" PRIu64,
           held_writes, held_bytes, files, kept, kept_bytes, held_writes - kept, chosen - kept, g.seed);
    unlock();
}

/* SIGUSR2: a stall begins, or the one under way ends.  The report line of
 * a stall's start is written once no operation can pass any more (a test
 * that sees it knows the card answers nothing); the end's says how many
 * operations waited and how long it lasted. */
static void toggle_stall(void) {
    lock();
    if (g.cut) {
        unlock();
        return;
    }
    g.stalled = !g.stalled;
    if (g.stalled) {
        g.stall_began = now();
        g.stall_waits = 0;
        report("stall on=1");
    } else {
        pthread_cond_broadcast(&g.unstall);
        report("stall on=0 waited=%" PRIu64 " ms=%.0f", g.stall_waits, (now() - g.stall_began) * 1e3);
    }
    unlock();
}

/* SIGUSR1 and SIGUSR2 are blocked in every thread (main blocks them before
 * libfuse starts its own); this one takes them, so the cut and the stall
 * run as ordinary code under the lock.  libfuse would use SIGUSR1 for
 * -o intr, which the model does not take. */
static void *signal_main(void *arg) {
    (void)arg;
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    sigaddset(&set, SIGUSR2);
    for (;;) {
        int sig;
        if (sigwait(&set, &sig) != 0) {
            continue;
        }
        if (sig == SIGUSR1) {
            cut_power();
        } else if (sig == SIGUSR2) {
            toggle_stall();
        }
    }
    return NULL;
}

static void *writeback_main(void *arg) {
    (void)arg;
    lock();
    while (!g.stopping) {
        /* A few times a second, as the kernel's flusher wakes. */
        struct timespec until;
        clock_gettime(CLOCK_MONOTONIC, &until);
        until.tv_nsec += 100 * 1000 * 1000;
        if (until.tv_nsec >= 1000 * 1000 * 1000) {
            until.tv_sec++;
            until.tv_nsec -= 1000 * 1000 * 1000;
        }
        g.locked = false;
        pthread_cond_timedwait(&g.wake, &g.lock, &until);
        g.owner = pthread_self();
        g.locked = true;
        if (g.stopping || g.cut || g.stalled) {
            continue; /* a stalled card takes no writeback either */
        }
        double before = now() - g.writeback;
        for (struct node *n = g.nodes, *next; n != NULL; n = next) {
            next = n->next;
            if (n->path != NULL && n->first != NULL && n->first->when < before) {
                hand_down(n, BY_WRITEBACK, before, 0);
                node_release_if_idle(n);
            }
        }
    }
    unlock();
    return NULL;
}

/* ---- The operations ------------------------------------------------------- */

static void *m_init(struct fuse_conn_info *conn, struct fuse_config *cfg) {
    /* The kernel keeps no copy of its own: no writeback cache, no page
     * cache (direct_io: every read and write reaches the model, which is
     * the page cache here, and nothing is served after a cut), and no
     * attribute or name is remembered, so that a size is always the
     * model's and the card seen between runs is the card as it is. */
    conn->want &= ~FUSE_CAP_WRITEBACK_CACHE;
    cfg->direct_io = 1;
    cfg->kernel_cache = 0;
    cfg->auto_cache = 0;
    cfg->attr_timeout = 0;
    cfg->entry_timeout = 0;
    cfg->negative_timeout = 0;
    /* An unlinked file that is still open is removed at once, not hidden
     * as .fuse_hidden* in the lower directory; its handle works on through
     * fi->fh (nullpath_ok). */
    cfg->hard_remove = 1;
    cfg->nullpath_ok = 1;

    pthread_t t;
    if (pthread_create(&t, NULL, signal_main, NULL) != 0) {
        fprintf(stderr, PROG ": cannot start the signal thread: the power cannot be cut\n");
    } else {
        pthread_detach(t);
    }
    if (g.writeback > 0) {
        pthread_condattr_t attr;
        pthread_condattr_init(&attr);
        pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
        pthread_cond_init(&g.wake, &attr);
        pthread_condattr_destroy(&attr);
        if (pthread_create(&g.writeback_thread, NULL, writeback_main, NULL) != 0) {
            fprintf(stderr, PROG ": cannot start the writeback thread: writes wait for an fsync\n");
        } else {
            g.writeback_running = true;
        }
    }
    return NULL;
}

/* A clean unmount syncs: everything held goes down. */
static void m_destroy(void *private_data) {
    (void)private_data;
    /* Nothing may wait for a SIGUSR2 that no one will send. */
    lock();
    g.stalled = false;
    pthread_cond_broadcast(&g.unstall);
    unlock();
    if (g.writeback_running) {
        lock();
        g.stopping = true;
        pthread_cond_signal(&g.wake);
        unlock();
        pthread_join(g.writeback_thread, NULL);
        g.writeback_running = false;
    }
    lock();
    uint64_t held_at_exit = g.held_bytes;
    for (struct node *n = g.nodes, *next; n != NULL; n = next) {
        next = n->next;
        if (!g.cut) {
            hand_down(n, BY_UNMOUNT, INFINITY, 0);
        }
        drop_unlinked(n); /* an unlinked file's writes; nothing else is left */
        n->refs = 0;
        node_release_if_idle(n);
    }
    if (!g.cut) {
        syncfs(g.lower);
    }
    char down[160];
    int used = 0;
    for (int why = 0; why < WHY_COUNT; ++why) {
        used += snprintf(down + used, sizeof down - (size_t)used, " handed_down_%s=%" PRIu64, kWhyName[why],
                         g.handed_down[why]);
    }
    report("exit%s held_at_exit=%" PRIu64 " dropped_unlinked=%" PRIu64 " handdown_errors=%" PRIu64
           " writes=%" PRIu64 " fsyncs=%" PRIu64 " cut=%d seed=%" PRIu64,
           down, held_at_exit, g.dropped_unlinked, g.handdown_errors, g.writes, g.fsyncs, g.cut ? 1 : 0, g.seed);
    unlock();
}

/* The size is the larger of the lower file's and the end of the last held
 * byte. */
static int m_getattr(const char *path, struct stat *st, struct fuse_file_info *fi) {
    int err = enter();
    if (err) {
        return err;
    }
    struct node *n;
    if (fi != NULL) {
        err = neg_errno(fstat(handle_of(fi)->fd, st));
        n = handle_of(fi)->node;
    } else {
        err = neg_errno(fstatat(g.lower, rel(path), st, AT_SYMLINK_NOFOLLOW));
        n = node_find(path);
    }
    if (err == 0 && n != NULL && S_ISREG(st->st_mode)) {
        off_t end = held_end(n);
        if (end > st->st_size) {
            st->st_size = end;
        }
    }
    unlock();
    return err;
}

static int m_access(const char *path, int mask) {
    int err = enter();
    if (err) {
        return err;
    }
    err = neg_errno(faccessat(g.lower, rel(path), mask, 0));
    unlock();
    return err;
}

static int m_opendir(const char *path, struct fuse_file_info *fi) {
    int err = enter();
    if (err) {
        return err;
    }
    int fd = openat(g.lower, rel(path), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR *d = fd < 0 ? NULL : fdopendir(fd);
    if (d == NULL) {
        err = -errno;
        if (fd >= 0) {
            close(fd);
        }
    } else {
        fi->fh = (uint64_t)(uintptr_t)d;
    }
    unlock();
    return err;
}

/* The whole directory in one call (offset 0 to the filler: libfuse keeps
 * the list for the following reads of the same handle). */
static int m_readdir(const char *path, void *buf, fuse_fill_dir_t filler, off_t off, struct fuse_file_info *fi,
                     enum fuse_readdir_flags flags) {
    (void)path;
    (void)off;
    (void)flags;
    int err = enter();
    if (err) {
        return err;
    }
    DIR *d = (DIR *)(uintptr_t)fi->fh;
    rewinddir(d);
    errno = 0;
    for (struct dirent *e; (e = readdir(d)) != NULL; errno = 0) {
        struct stat st;
        memset(&st, 0, sizeof st);
        st.st_ino = e->d_ino;
        st.st_mode = (mode_t)DTTOIF(e->d_type);
        if (filler(buf, e->d_name, &st, 0, 0) != 0) {
            break;
        }
    }
    err = -errno;
    unlock();
    return err;
}

static int m_releasedir(const char *path, struct fuse_file_info *fi) {
    (void)path;
    lock(); /* also after a cut: a lazy unmount closes what is open */
    wait_unstalled();
    closedir((DIR *)(uintptr_t)fi->fh);
    unlock();
    return 0;
}

static int m_fsyncdir(const char *path, int datasync, struct fuse_file_info *fi) {
    (void)path;
    int err = enter();
    if (err) {
        return err;
    }
    int fd = dirfd((DIR *)(uintptr_t)fi->fh);
    err = neg_errno(datasync ? fdatasync(fd) : fsync(fd));
    unlock();
    return err;
}

static int m_mkdir(const char *path, mode_t mode) {
    int err = enter();
    if (err) {
        return err;
    }
    err = neg_errno(mkdirat(g.lower, rel(path), mode));
    unlock();
    return err;
}

static int m_rmdir(const char *path) {
    int err = enter();
    if (err) {
        return err;
    }
    err = neg_errno(unlinkat(g.lower, rel(path), AT_REMOVEDIR));
    unlock();
    return err;
}

static int m_unlink(const char *path) {
    int err = enter();
    if (err) {
        return err;
    }
    struct node *n = node_find(path);
    node_close_fd(n);
    err = neg_errno(unlinkat(g.lower, rel(path), 0));
    if (err == 0 && n != NULL) {
        node_unlink(n);
    }
    unlock();
    return err;
}

/* Whether path is prefix or lies under it. */
static size_t under(const char *path, const char *prefix) {
    size_t len = strlen(prefix);
    return strncmp(path, prefix, len) == 0 && (path[len] == '\0' || path[len] == '/') ? len : 0;
}

/* Moves the path of n from the prefix `from` (len bytes of it) to `to`.
 * The next hand-down opens the file by its new name: through fusefat an
 * open made before the rename writes to the directory entry the rename
 * removed, and what it wrote is lost. */
static int node_move(struct node *n, size_t len, const char *to) {
    char *moved = malloc(strlen(to) + strlen(n->path + len) + 1);
    if (moved == NULL) {
        return -ENOMEM;
    }
    strcpy(moved, to);
    strcat(moved, n->path + len);
    free(n->path);
    n->path = moved;
    if (n->fd >= 0) {
        close(n->fd);
        n->fd = -1;
    }
    return 0;
}

/* The held writes follow their file, and a directory's files with it; a
 * file the rename replaced is unlinked. */
static int m_rename(const char *from, const char *to, unsigned int flags) {
    int err = enter();
    if (err) {
        return err;
    }
    struct node *replaced = flags & RENAME_EXCHANGE ? NULL : node_find(to);
    node_close_fd(replaced);
    err = neg_errno(renameat2(g.lower, rel(from), g.lower, rel(to), flags));
    if (err == 0 && replaced != NULL) {
        node_unlink(replaced);
    }
    for (struct node *n = err == 0 ? g.nodes : NULL; n != NULL; n = n->next) {
        size_t len;
        if (n->path == NULL) {
            continue;
        }
        if ((len = under(n->path, from)) > 0) {
            err = node_move(n, len, to);
        } else if ((flags & RENAME_EXCHANGE) && (len = under(n->path, to)) > 0) {
            err = node_move(n, len, from);
        }
        if (err != 0) {
            break;
        }
    }
    unlock();
    return err;
}

static int m_chmod(const char *path, mode_t mode, struct fuse_file_info *fi) {
    int err = enter();
    if (err) {
        return err;
    }
    err = neg_errno(fi != NULL ? fchmod(handle_of(fi)->fd, mode) : fchmodat(g.lower, rel(path), mode, 0));
    unlock();
    return err;
}

static int m_chown(const char *path, uid_t uid, gid_t gid, struct fuse_file_info *fi) {
    int err = enter();
    if (err) {
        return err;
    }
    err = neg_errno(fi != NULL ? fchown(handle_of(fi)->fd, uid, gid)
                               : fchownat(g.lower, rel(path), uid, gid, AT_SYMLINK_NOFOLLOW));
    unlock();
    return err;
}

static int m_utimens(const char *path, const struct timespec tv[2], struct fuse_file_info *fi) {
    int err = enter();
    if (err) {
        return err;
    }
    err = neg_errno(fi != NULL ? futimens(handle_of(fi)->fd, tv)
                               : utimensat(g.lower, rel(path), tv, AT_SYMLINK_NOFOLLOW));
    unlock();
    return err;
}

/* A truncate goes down at once; what is held past the new size is gone. */
static int m_truncate(const char *path, off_t size, struct fuse_file_info *fi) {
    int err = enter();
    if (err) {
        return err;
    }
    struct node *n;
    if (fi != NULL) {
        err = neg_errno(ftruncate(handle_of(fi)->fd, size));
        n = handle_of(fi)->node;
    } else {
        int fd = openat(g.lower, rel(path), O_WRONLY | O_CLOEXEC);
        err = neg_errno(fd < 0 ? fd : ftruncate(fd, size));
        if (fd >= 0) {
            close(fd);
        }
        n = node_find(path);
    }
    if (err == 0 && n != NULL) {
        held_clip(n, size);
        node_release_if_idle(n);
    }
    unlock();
    return err;
}

/* open and create: the lower file as asked, and the node that holds its
 * writes.  O_TRUNC reaches the lower file, and clears what was held. */
static int open_lower(const char *path, int flags, mode_t mode, struct fuse_file_info *fi) {
    int err = enter();
    if (err) {
        return err;
    }
    struct handle *h = calloc(1, sizeof *h);
    int fd = h == NULL ? -1 : openat(g.lower, rel(path), (flags & ~(O_APPEND | O_DIRECT)) | O_CLOEXEC, mode);
    struct node *n = fd < 0 ? NULL : node_get(path);
    if (h == NULL || n == NULL) {
        err = h == NULL || fd >= 0 ? -ENOMEM : -errno;
        if (fd >= 0) {
            close(fd);
        }
        free(h);
        unlock();
        return err;
    }
    bool writable = (flags & O_ACCMODE) != O_RDONLY;
    if (writable && n->fd < 0 && (n->fd = fcntl(fd, F_DUPFD_CLOEXEC, 0)) < 0) {
        err = -errno;
        close(fd);
        free(h);
        node_release_if_idle(n);
        unlock();
        return err;
    }
    if (flags & O_TRUNC) {
        held_clip(n, 0);
    }
    n->refs++;
    h->fd = fd;
    h->node = n;
    h->append = (flags & O_APPEND) != 0;
    h->sync = (flags & (O_SYNC | O_DSYNC)) != 0;
    fi->fh = (uint64_t)(uintptr_t)h;
    unlock();
    return 0;
}

static int m_open(const char *path, struct fuse_file_info *fi) { return open_lower(path, fi->flags, 0, fi); }

static int m_create(const char *path, mode_t mode, struct fuse_file_info *fi) {
    return open_lower(path, fi->flags | O_CREAT, mode, fi);
}

/* The lower file's bytes with the held writes laid over them in the order
 * written; a gap between the lower end and a held write reads as zeros. */
static int m_read(const char *path, char *buf, size_t size, off_t off, struct fuse_file_info *fi) {
    (void)path;
    int err = enter();
    if (err) {
        return err;
    }
    struct handle *h = handle_of(fi);
    size_t got;
    err = pread_full(h->fd, buf, size, off, &got);
    if (err == 0) {
        off_t end = off + (off_t)got;
        off_t limit = off + (off_t)size;
        for (const struct held *w = h->node->first; w != NULL; w = w->next) {
            off_t wend = w->off + (off_t)w->len;
            if (wend > end) {
                end = wend < limit ? wend : limit;
            }
        }
        if (end > off + (off_t)got) {
            memset(buf + got, 0, (size_t)(end - off) - got);
        }
        for (const struct held *w = h->node->first; w != NULL; w = w->next) {
            off_t from = w->off > off ? w->off : off;
            off_t to = w->off + (off_t)w->len < limit ? w->off + (off_t)w->len : limit;
            if (from < to) {
                memcpy(buf + (from - off), w->data + (from - w->off), (size_t)(to - from));
            }
        }
        err = (int)(end - off);
    }
    unlock();
    return err;
}

/* Hands a file's writes down and syncs the lower file: fsync, fdatasync
 * and every write of an O_SYNC handle. */
static int sync_file(struct handle *h, int datasync) {
    ASSERT_LOCKED();
    struct node *n = h->node;
    int err = n->err != 0 ? -n->err : 0; /* an earlier writeback's */
    int r = hand_down(n, BY_FSYNC, INFINITY, 0);
    n->err = 0; /* reported now, once */
    if (err == 0) {
        err = r;
    }
    /* The open the writes went down through (an unlinked file's: the
     * handle's own). */
    int fd = n->fd >= 0 ? n->fd : h->fd;
    r = neg_errno(datasync ? fdatasync(fd) : fsync(fd));
    return err != 0 ? err : r;
}

static int m_write(const char *path, const char *buf, size_t size, off_t off, struct fuse_file_info *fi) {
    (void)path;
    int err = enter();
    if (err) {
        return err;
    }
    struct handle *h = handle_of(fi);
    struct node *n = h->node;
    struct held *w = malloc(sizeof *w + size);
    if (w == NULL) {
        unlock();
        return -ENOMEM;
    }
    if (h->append) {
        /* The end the caller sees, held bytes included (the lower handle
         * has no O_APPEND: it would put a hand-down at the lower end). */
        struct stat st;
        if (fstat(h->fd, &st) < 0) {
            err = -errno;
            free(w);
            unlock();
            return err;
        }
        off = held_end(n) > st.st_size ? held_end(n) : st.st_size;
    }
    memcpy(w->data, buf, size);
    w->next = NULL;
    w->off = off;
    w->len = size;
    w->when = now();
    w->seq = ++g.seq;
    if (n->last != NULL) {
        n->last->next = w;
    } else {
        n->first = w;
    }
    n->last = w;
    n->count++;
    n->bytes += size;
    g.held_count++;
    g.held_bytes += size;
    g.writes++;
    if (h->sync) {
        err = sync_file(h, 0);
    }
    enforce_cap();
    unlock();
    return err != 0 ? err : (int)size;
}

/* fsync: the file's held writes go down, the lower file is synced, and
 * then the card takes --fsync-delay to answer, outside the lock: other
 * files' writes do not wait for a slow fsync. */
static int m_fsync(const char *path, int datasync, struct fuse_file_info *fi) {
    (void)path;
    int err = enter();
    if (err) {
        return err;
    }
    err = sync_file(handle_of(fi), datasync);
    g.fsyncs++;
    unlock();
    if (g.fsync_delay_ms > 0) {
        struct timespec ts = {(time_t)(g.fsync_delay_ms / 1000),
                              (long)(fmod(g.fsync_delay_ms, 1000.0) * 1e6)};
        while (nanosleep(&ts, &ts) < 0 && errno == EINTR) {
        }
    }
    return err;
}

/* close(): the lower file's flush, as a passthrough does; nothing held
 * goes down (a close does not sync). */
static int m_flush(const char *path, struct fuse_file_info *fi) {
    (void)path;
    int err = enter();
    if (err) {
        return err;
    }
    int fd = dup(handle_of(fi)->fd);
    err = neg_errno(fd < 0 ? fd : close(fd));
    unlock();
    return err;
}

static int m_release(const char *path, struct fuse_file_info *fi) {
    (void)path;
    lock(); /* also after a cut: a lazy unmount closes what is open */
    wait_unstalled();
    struct handle *h = handle_of(fi);
    close(h->fd);
    struct node *n = h->node;
    n->refs--;
    if (n->path == NULL && n->refs == 0) {
        drop_unlinked(n);
    }
    node_release_if_idle(n);
    free(h);
    unlock();
    return 0;
}

/* The lower numbers unchanged (the card tests read fusefat's own f_bsize
 * and f_ffree through the model). */
static int m_statfs(const char *path, struct statvfs *st) {
    (void)path;
    int err = enter();
    if (err) {
        return err;
    }
    err = neg_errno(fstatvfs(g.lower, st));
    unlock();
    return err;
}

static const struct fuse_operations kOps = {
    .init = m_init,
    .destroy = m_destroy,
    .getattr = m_getattr,
    .access = m_access,
    .opendir = m_opendir,
    .readdir = m_readdir,
    .releasedir = m_releasedir,
    .fsyncdir = m_fsyncdir,
    .mkdir = m_mkdir,
    .rmdir = m_rmdir,
    .unlink = m_unlink,
    .rename = m_rename,
    .chmod = m_chmod,
    .chown = m_chown,
    .utimens = m_utimens,
    .truncate = m_truncate,
    .open = m_open,
    .create = m_create,
    .read = m_read,
    .write = m_write,
    .fsync = m_fsync,
    .flush = m_flush,
    .release = m_release,
    .statfs = m_statfs,
};

/* ---- The command line ----------------------------------------------------- */

static void usage(FILE *to) {
    fprintf(to,
            "usage: " PROG " [options] LOWER MOUNTPOINT [fuse options, e.g. -f]\n"
            "  --writeback SECONDS  hand a held write down once it has waited this long\n"
            "                       (default 30; fractions allowed; 0: only at fsync)\n"
            "  --fsync-delay MS     every fsync/fdatasync sleeps this long before it returns (default 0)\n"
            "  --keep FRACTION      at a cut, each held write survives with this probability\n"
            "                       (default 0), applied in random order\n"
            "  --seed N             the seed of --keep's choices (default: from the time)\n"
            "  --dirty-max BYTES    past this many held bytes the oldest go down (default 268435456)\n"
            "  --report FILE        append the cut, stall and exit report lines here (default: standard error)\n"
            "SIGUSR1 cuts the power.  SIGUSR2 stalls the card: every operation waits until the\n"
            "next SIGUSR2 (or a cut); the report gets 'stall on=1', then 'stall on=0 waited=N ms=T'.\n");
}

/* A number option: the whole value must parse and lie in [min, max]. */
static bool parse_number(const char *name, const char *text, double min, double max, double *out) {
    char *end;
    errno = 0;
    double v = strtod(text, &end);
    if (errno != 0 || end == text || *end != '\0' || !(v >= min && v <= max)) {
        fprintf(stderr, PROG ": %s: '%s' is not a number from %g to %g\n", name, text, min, max);
        return false;
    }
    *out = v;
    return true;
}

static bool parse_integer(const char *name, const char *text, uint64_t min, uint64_t *out) {
    char *end;
    errno = 0;
    unsigned long long v = strtoull(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || text[0] == '-' || v < min) {
        fprintf(stderr, PROG ": %s: '%s' is not a whole number of at least %" PRIu64 "\n", name, text, min);
        return false;
    }
    *out = v;
    return true;
}

int main(int argc, char *argv[]) {
    struct timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    g.seed = (uint64_t)t.tv_sec * 1000000000ull + (uint64_t)t.tv_nsec;
    const char *report_path = NULL;
    int i = 1;
    for (; i < argc && strncmp(argv[i], "--", 2) == 0; i += 2) {
        const char *name = argv[i];
        if (strcmp(name, "--help") == 0) {
            usage(stdout);
            return 0;
        }
        if (i + 1 >= argc) {
            fprintf(stderr, PROG ": %s needs a value\n", name);
            return 2;
        }
        const char *value = argv[i + 1];
        double ms = 0;
        bool ok;
        if (strcmp(name, "--writeback") == 0) {
            ok = parse_number(name, value, 0, 1e9, &g.writeback);
        } else if (strcmp(name, "--fsync-delay") == 0) {
            ok = parse_number(name, value, 0, 3600e3, &ms);
            g.fsync_delay_ms = ms;
        } else if (strcmp(name, "--keep") == 0) {
            ok = parse_number(name, value, 0, 1, &g.keep);
        } else if (strcmp(name, "--seed") == 0) {
            ok = parse_integer(name, value, 0, &g.seed);
        } else if (strcmp(name, "--dirty-max") == 0) {
            ok = parse_integer(name, value, 1, &g.dirty_max);
        } else if (strcmp(name, "--report") == 0) {
            report_path = value;
            ok = true;
        } else {
            fprintf(stderr, PROG ": unknown option %s\n", name);
            usage(stderr);
            return 2;
        }
        if (!ok) {
            return 2;
        }
    }
    if (argc - i < 2) {
        usage(stderr);
        return 2;
    }
    const char *lower = argv[i];
    /* Opened before the mount, so that LOWER may even be the mount point
     * itself, and before libfuse's daemon mode changes to /. */
    g.lower = open(lower, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (g.lower < 0) {
        fprintf(stderr, PROG ": LOWER %s: %s\n", lower, strerror(errno));
        return 1;
    }
    if (report_path != NULL) {
        g.report_fd = open(report_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (g.report_fd < 0) {
            fprintf(stderr, PROG ": --report %s: %s\n", report_path, strerror(errno));
            return 1;
        }
    }
    /* Blocked before libfuse starts a thread: every thread inherits the
     * mask and only the signal thread takes SIGUSR1 and SIGUSR2. */
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    sigaddset(&set, SIGUSR2);
    pthread_sigmask(SIG_BLOCK, &set, NULL);

    /* libfuse sees the program, the mount point and the options after it. */
    argv[i] = argv[0];
    return fuse_main(argc - i, argv + i, &kOps, NULL);
}
