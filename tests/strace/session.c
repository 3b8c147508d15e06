/* A recorder's session over the library, for the system-call check: set up,
 * scan, new paths, adds, counterpart paths, oldest-file queries, removals,
 * a rescan, teardown and one refused Init.  The calls into the library run
 * between two marker calls (access of a path that does not exist), which the
 * checker uses to tell the library's system calls from the program's own:
 * the program writes the files it announces outside the markers, as the
 * recorder application would.
 *
 * Usage: rova_strace_session ROOT BAD_ROOT
 *   ROOT holds a few recordings in Movie and EMR; BAD_ROOT has a level that
 *   is a regular file. */
#define _POSIX_C_SOURCE 200809L
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "zu_rova.h"

static int g_failures = 0;

static void Expect(const char *what, int32_t got, int32_t want) {
    if (got != want) {
        /* Outside any window: reported after the last marker. */
        fprintf(stderr, "session: %s returned %d, expected %d\n", what, (int)got, (int)want);
        ++g_failures;
    }
}

static void Marker(const char *name) { (void)access(name, F_OK); }
#define BEGIN() Marker("/ROVA_STRACE_WINDOW_BEGIN")
#define END() Marker("/ROVA_STRACE_WINDOW_END")

static int WriteFile(const char *path) {
    FILE *f = fopen(path, "wb");
    if (f == NULL) {
        perror(path);
        return -1;
    }
    fputs("clip", f);
    return fclose(f);
}

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s ROOT BAD_ROOT\n", argv[0]);
        return 2;
    }
    const char *root = argv[1];
    const char *badRoot = argv[2];
    /* Log lines leave at once, so that they are written inside the window. */
    setvbuf(stdout, NULL, _IOLBF, 0);

    enum { kMade = 4 };
    static const uint32_t made[kMade][2] = {
        {ROVA_FILE_MP4, ROVA_DIR_MOVIE},
        {ROVA_FILE_MP4, ROVA_DIR_MOVIE_S},
        {ROVA_FILE_TS, ROVA_DIR_EMR},
        {ROVA_FILE_JPG, ROVA_DIR_PHOTO},
    };
    char paths[kMade][256];
    uint32_t all[ROVA_DIR_COUNT];
    uint32_t amount = 0;
    uint32_t i;
    for (i = 0; i < ROVA_DIR_COUNT; ++i) {
        all[i] = i;
    }

    BEGIN();
    Expect("Init", ZU_ROVA_Init(root, NULL), ZU_SUCCESS);
    Expect("second Init", ZU_ROVA_Init(root, NULL), ZU_ROVA_ERR_STATUS); /* a log line */
    Expect("Scan", ZU_ROVA_Scan(all, ROVA_DIR_COUNT, &amount), ZU_SUCCESS);
    for (i = 0; i < kMade; ++i) {
        Expect("CreateFilePath", ZU_ROVA_CreateFilePath(made[i][0], made[i][1], paths[i], sizeof(paths[i])),
               ZU_SUCCESS);
    }
    END();

    for (i = 0; i < kMade; ++i) {
        if (WriteFile(paths[i]) != 0) {
            ++g_failures;
        }
    }

    BEGIN();
    for (i = 0; i < kMade; ++i) {
        Expect("AddFile", ZU_ROVA_AddFile(paths[i], made[i][1]), ZU_SUCCESS);
    }
    Expect("AddFile again", ZU_ROVA_AddFile(paths[0], ROVA_DIR_MOVIE), ZU_ROVA_ERR_FILE_EXIST);
    char derived[256];
    uint32_t dir = ROVA_DIR_COUNT;
    Expect("GetRelatedFilePath", ZU_ROVA_GetRelatedFilePath(paths[0], ROVA_DIR_PARK_B, derived, sizeof(derived)),
           ZU_SUCCESS);
    Expect("GetEmrFilePath", ZU_ROVA_GetEmrFilePath(paths[1], derived, sizeof(derived)), ZU_SUCCESS);
    Expect("GetFileDirType", ZU_ROVA_GetFileDirType(derived, &dir), ZU_SUCCESS);
    Expect("GetFileAmount", ZU_ROVA_GetFileAmount(&amount), ZU_SUCCESS);
    Expect("GetFileByIndex", ZU_ROVA_GetFileByIndex(0, derived, sizeof(derived), &dir), ZU_SUCCESS);
    Expect("GetOldestFilePath", ZU_ROVA_GetOldestFilePath(ROVA_DIR_MOVIE, derived, sizeof(derived)), ZU_SUCCESS);
    const uint32_t clips[] = {ROVA_DIR_MOVIE, ROVA_DIR_EMR};
    for (i = 0; i < 2; ++i) {
        uint32_t index = 0;
        Expect("GetOldestFileIndex", ZU_ROVA_GetOldestFileIndex(clips, 2, &index), ZU_SUCCESS);
        Expect("DelFileByIndex", ZU_ROVA_DelFileByIndex(index, &amount), ZU_SUCCESS);
    }
    Expect("rescan", ZU_ROVA_Scan(all, ROVA_DIR_COUNT, &amount), ZU_SUCCESS);
    Expect("DeInit", ZU_ROVA_DeInit(), ZU_SUCCESS);
    /* A level of this root is a file: lines on stdout and perror on stderr. */
    Expect("Init of a bad root", ZU_ROVA_Init(badRoot, NULL), -1);
    END();

    printf("session: %s, %u files listed at the end\n", g_failures == 0 ? "ok" : "FAILED", (unsigned)amount);
    return g_failures == 0 ? 0 : 1;
}
