/*
 * Smallest consumer of zu_rova: set up the directory tree under a root, ask
 * for the path of the next movie clip, tear down.
 *
 *   rova_example <root>
 *
 * The root is an absolute path of ASCII letters, digits, '/', '.' and '_'.
 *
 * Prints the path and exits 0; on any failure prints the code and exits 1.
 */
#include <stdio.h>
#include <string.h>

#include <zu_rova.h>

int main(int argc, char **argv)
{
    char path[256];
    const char *root;
    size_t rootLen;
    int32_t ret;

    if (argc != 2) {
        fprintf(stderr, "usage: %s <root>\n", argv[0]);
        return 2;
    }
    root = argv[1];
    rootLen = strlen(root);

    ret = ZU_ROVA_Init(root, NULL); /* NULL: the default directory names */
    if (ret != ZU_SUCCESS) {
        fprintf(stderr, "ZU_ROVA_Init: %#x\n", (unsigned)ret);
        return 1;
    }
    ret = ZU_ROVA_CreateFilePath(ROVA_FILE_MP4, ROVA_DIR_MOVIE, path, sizeof(path));
    if (ret != ZU_SUCCESS) {
        fprintf(stderr, "ZU_ROVA_CreateFilePath: %#x\n", (unsigned)ret);
        (void)ZU_ROVA_DeInit();
        return 1;
    }
    printf("%s\n", path);
    /* The path is <root>/Movie/YYYY_MM_DD_hhmmss_NN.MP4. */
    if (strncmp(path, root, rootLen) != 0 || strncmp(path + rootLen, "/Movie/", 7) != 0 ||
        strlen(path + rootLen + 7) != strlen("YYYY_MM_DD_hhmmss_NN.MP4")) {
        fprintf(stderr, "unexpected path %s\n", path);
        (void)ZU_ROVA_DeInit();
        return 1;
    }
    ret = ZU_ROVA_DeInit();
    if (ret != ZU_SUCCESS) {
        fprintf(stderr, "ZU_ROVA_DeInit: %#x\n", (unsigned)ret);
        return 1;
    }
    return 0;
}
