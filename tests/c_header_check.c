/* A C99 caller of the library: the header must compile as strict C, every
 * exported function must link from the shared library, and a short
 * recording cycle must work through them. */
#define _POSIX_C_SOURCE 200809L

#include "zu_rova.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* Every exported function through a pointer of its declared type: a changed
 * prototype breaks the build, a missing export breaks the link. */
static int32_t (*const pfnInit)(const char *, const char (*)[64]) = ZU_ROVA_Init;
static int32_t (*const pfnDeInit)(void) = ZU_ROVA_DeInit;
/* The row length of 64 belongs to the parameter type, so a library that changed the size of a name
   row would no longer match this pointer. */
static int32_t (*const pfnGetDirNames)(char (*)[64], uint32_t) = ZU_ROVA_GetDirNames;
static int32_t (*const pfnCreateFilePath)(uint32_t, uint32_t, char *, uint32_t) = ZU_ROVA_CreateFilePath;
static int32_t (*const pfnGetRelatedFilePath)(const char *, uint32_t, char *, uint32_t) = ZU_ROVA_GetRelatedFilePath;
static int32_t (*const pfnGetEmrFilePath)(const char *, char *, uint32_t) = ZU_ROVA_GetEmrFilePath;
static int32_t (*const pfnGetFileDirType)(const char *, uint32_t *) = ZU_ROVA_GetFileDirType;
static int32_t (*const pfnScan)(const uint32_t *, uint32_t, uint32_t *) = ZU_ROVA_Scan;
static int32_t (*const pfnAddFile)(const char *, uint32_t) = ZU_ROVA_AddFile;
static int32_t (*const pfnGetFileAmount)(uint32_t *) = ZU_ROVA_GetFileAmount;
static int32_t (*const pfnGetFileByIndex)(uint32_t, char *, uint32_t, uint32_t *) = ZU_ROVA_GetFileByIndex;
static int32_t (*const pfnDelFileByIndex)(uint32_t, uint32_t *) = ZU_ROVA_DelFileByIndex;
static int32_t (*const pfnGetOldestFileIndex)(const uint32_t *, uint32_t, uint32_t *) = ZU_ROVA_GetOldestFileIndex;
static int32_t (*const pfnGetOldestFilePath)(uint32_t, char *, uint32_t) = ZU_ROVA_GetOldestFilePath;
static int32_t (*const pfnSetEnabledLevel)(uint32_t) = ZU_ROVA_LOG_SetEnabledLevel;
static int32_t (*const pfnSetOutputFunc)(ZU_ROVA_LOG_OUTPUT_FUNC) = ZU_ROVA_LOG_SetOutputFunc;
/* The ellipsis has to be part of the pointer type: calling a variadic function through a
   non-variadic type is undefined in C. */
static void (*const pfnPrintf)(const char *, uint32_t, const char *, ...) = ZU_ROVA_LOG_Printf;

/* Rows stand in enumerator order, because a row's index is its directory type: row 2 is
   ROVA_DIR_MOVIE, row 13 ROVA_DIR_PHOTO_B. The cleanup at the end of main builds its paths from
   the same table. */
static const char g_names[ROVA_DIR_COUNT][64] = {
    "EMR", "EMR_s", "Movie", "Movie_s", "Park", "Park_s", "EMR_b",
    "EMR_b_s", "Movie_b", "Movie_b_s", "Park_b", "Park_b_s", "Photo", "Photo_b",
};

static int g_failures = 0;
static int g_hookCalls = 0;
static char g_lastText[256];

/* A failed check is counted and the run goes on, so one run can report several failures. The
   condition is evaluated exactly once, which matters because the library calls themselves stand
   inside it. */
#define CHECK(cond)                                                         \
    do {                                                                    \
        if (!(cond)) {                                                      \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            ++g_failures;                                                   \
        }                                                                   \
    } while (0)

/* Each call overwrites g_lastText, so only the latest text can be compared; vsnprintf cuts a
   longer one to 255 characters and a zero. */
static int Hook(const char *pazFormat, va_list args) {
    ++g_hookCalls;
    return vsnprintf(g_lastText, sizeof(g_lastText), pazFormat, args);
}

int main(void) {
    /* mkdtemp replaces the six X characters in place, so this must be a writable array and not a
       pointer to a literal. */
    char azTmp[] = "/tmp/rova_c_XXXXXX";
    char azRoot[64];
    char azPath[256];
    char azOther[256];
    char azNames[ROVA_DIR_COUNT][64];
    uint32_t au32Dirs[ROVA_DIR_COUNT];
    uint32_t u32Value = 0;
    uint32_t k;

    CHECK(pfnSetOutputFunc(Hook) == ZU_SUCCESS);
    CHECK(pfnSetEnabledLevel(3) == ZU_SUCCESS);
    pfnPrintf("ROVA", 3, "c caller %d\n", 42);
    /* One Printf is expected to reach the hook twice, with the caller's own text in the second
       call. */
    CHECK(g_hookCalls == 2 && strcmp(g_lastText, "c caller 42\n") == 0);
    /* Before Init there is nothing to close, so DeInit must answer with the status error; the same
       call succeeds at the end of the cycle. */
    CHECK(pfnDeInit() == ZU_ROVA_ERR_STATUS);

    /* Every later step needs this directory, so a failure here ends the run instead of being
       counted. */
    if (mkdtemp(azTmp) == NULL) {
        perror("mkdtemp");
        return 1;
    }
    /* The sd directory does not exist yet and this program never makes it: the library has to
       create its own root. */
    snprintf(azRoot, sizeof(azRoot), "%s/sd", azTmp);
    CHECK(pfnInit(azRoot, g_names) == ZU_SUCCESS);
    CHECK(pfnGetDirNames(azNames, ROVA_DIR_COUNT) == ZU_SUCCESS && strcmp(azNames[13], "Photo_b") == 0);

    /* Enumerators run from 0 without gaps, so the array lists every type and au32Dirs + t is a
       one-element list holding type t. */
    for (k = 0; k < ROVA_DIR_COUNT; ++k) {
        au32Dirs[k] = k;
    }
    CHECK(pfnScan(au32Dirs, ROVA_DIR_COUNT, &u32Value) == ZU_SUCCESS && u32Value == 0);

    /* Only a path is produced here. No clip is ever written to it, so the list calls below work on
       an entry without a file behind it. */
    CHECK(pfnCreateFilePath(ROVA_FILE_MP4, ROVA_DIR_MOVIE, azPath, sizeof(azPath)) == ZU_SUCCESS);
    CHECK(strncmp(azPath, azRoot, strlen(azRoot)) == 0);
    CHECK(pfnAddFile(azPath, ROVA_DIR_MOVIE) == ZU_SUCCESS);
    CHECK(pfnGetFileAmount(&u32Value) == ZU_SUCCESS && u32Value == 1);
    CHECK(pfnGetFileByIndex(0, azOther, sizeof(azOther), &u32Value) == ZU_SUCCESS && u32Value == ROVA_DIR_MOVIE);
    CHECK(strcmp(azOther, azPath) == 0);
    CHECK(pfnGetFileDirType(azPath, &u32Value) == ZU_SUCCESS && u32Value == ROVA_DIR_MOVIE);
    /* The related path changes both directory and suffix: a name under Movie ending in .MP4
       becomes one under Movie_s ending in _s.MP4. */
    CHECK(pfnGetRelatedFilePath(azPath, ROVA_DIR_MOVIE_S, azOther, sizeof(azOther)) == ZU_SUCCESS);
    CHECK(strstr(azOther, "/Movie_s/") != NULL && strstr(azOther, "_s.MP4") != NULL);
    /* The catalogue gives ROVA_DIR_EMR as the event type of ROVA_DIR_MOVIE, hence the EMR
       directory. */
    CHECK(pfnGetEmrFilePath(azPath, azOther, sizeof(azOther)) == ZU_SUCCESS && strstr(azOther, "/EMR/") != NULL);
    /* With a single entry in the list, index 0 is the newest and the oldest at once. */
    CHECK(pfnGetOldestFileIndex(au32Dirs + ROVA_DIR_MOVIE, 1, &u32Value) == ZU_SUCCESS && u32Value == 0);
    CHECK(pfnGetOldestFilePath(ROVA_DIR_MOVIE, azOther, sizeof(azOther)) == ZU_SUCCESS);
    CHECK(strcmp(azOther, azPath) == 0);
    CHECK(pfnDelFileByIndex(0, &u32Value) == ZU_SUCCESS && u32Value == 0);
    CHECK(pfnDeInit() == ZU_SUCCESS);

    /* The library made only directories; take them away again. */
    for (k = 0; k < ROVA_DIR_COUNT; ++k) {
        /* A directory name is at most 63 characters: the bound keeps the result
         * within azOther whatever the compiler assumes of g_names[k]. */
        snprintf(azOther, sizeof(azOther), "%s/%.63s", azRoot, g_names[k]);
        /* rmdir refuses a directory that is not empty, so this also proves that no file was left
           behind. The type directories must go before the root, and the root before the temporary
           directory. */
        CHECK(rmdir(azOther) == 0);
    }
    CHECK(rmdir(azRoot) == 0);
    CHECK(rmdir(azTmp) == 0);

    CHECK(pfnSetOutputFunc(NULL) == ZU_SUCCESS);
    if (g_failures != 0) {
        fprintf(stderr, "%d check(s) failed\n", g_failures);
        return 1;
    }
    return 0;
}
