// Prints the list of one scan as "NAME TYPE" lines, newest first, TYPE being
// the directory name of the entry's type: the library's own list (through
// the public calls) or the list of one of the C++ references of the
// benchmark.  bench/check_lists.py compares them with each other and with
// the Python and shell comparators.  "library" is also the process that
// scripts/bench times the shell pipeline against (bench/rounds.py): one
// scan of the library, its list printed, exit, as the pipeline does.
//
// usage: rova_scan_list library|platform|floor|std ROOT DIR...
//   DIR: directory names of the types to scan, in the order of the type array
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "scan_refs.h"

namespace {

int Usage(const char *pazProg) {
    std::fprintf(stderr, "usage: %s library|platform|floor|std ROOT DIR...\n", pazProg);
    return 2;
}

// The library's list.  The type of each entry is named by the library's
// own directory-name table, and the entry's path must lie in that directory.
int PrintLibrary(const std::string &root, const std::vector<uint32_t> &types) {
    uint32_t u32Count = 0;
    int32_t s32Ret = ZU_ROVA_Scan(types.data(), static_cast<uint32_t>(types.size()), &u32Count);
    if (s32Ret != ZU_SUCCESS) {
        std::fprintf(stderr, "ZU_ROVA_Scan: 0x%x\n", static_cast<unsigned>(s32Ret));
        return 1;
    }
    char azNames[ROVA_DIR_COUNT][64];
    if (ZU_ROVA_GetDirNames(azNames, ROVA_DIR_COUNT) != ZU_SUCCESS) {
        std::fprintf(stderr, "ZU_ROVA_GetDirNames failed\n");
        return 1;
    }
    for (uint32_t i = 0; i < u32Count; ++i) {
        char azPath[256];
        uint32_t enDir = ROVA_DIR_COUNT;
        if (ZU_ROVA_GetFileByIndex(i, azPath, sizeof(azPath), &enDir) != ZU_SUCCESS || enDir >= ROVA_DIR_COUNT) {
            std::fprintf(stderr, "ZU_ROVA_GetFileByIndex(%u) failed\n", i);
            return 1;
        }
        const std::string path = azPath;
        const std::string dir = root + "/" + azNames[enDir] + "/";
        if (path.compare(0, dir.size(), dir) != 0 || path.find('/', dir.size()) != std::string::npos) {
            std::fprintf(stderr, "entry %u: %s is not in the directory of its type %s\n", i, azPath, azNames[enDir]);
            return 1;
        }
        std::printf("%s %s\n", path.c_str() + dir.size(), azNames[enDir]);
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 4) {
        return Usage(argv[0]);
    }
    const std::string which = argv[1];
    const std::string root = argv[2];
    std::vector<std::string> names(argv + 3, argv + argc);

    // The root's directory tree is the library's: Init creates what is missing.
    std::vector<uint32_t> types;
    if (int status = rovabench::OpenTree(root, names, &types); status != 0) {
        return status;
    }
    char azNames[ROVA_DIR_COUNT][64];
    if (ZU_ROVA_GetDirNames(azNames, ROVA_DIR_COUNT) != ZU_SUCCESS) {
        std::fprintf(stderr, "ZU_ROVA_GetDirNames failed\n");
        return 1;
    }
    const rovabench::ScanDirs dirs = rovabench::MakeScanDirs(root, names, types);

    int rc = 0;
    if (which == "library") {
        rc = PrintLibrary(root, types);
    } else if (which == "platform") {
        rovabench::PlatformList list;
        if (!list.List(dirs)) {
            std::fprintf(stderr, "platform: a directory cannot be listed, or more than %d names\n",
                         ZU_ROVA_SCAN_FILE_AMOUNT_MAX);
            rc = 1;
        }
        for (uint32_t k = 0; rc == 0 && k < list.Count(); ++k) {
            const rova::RovaDirentEntry &e = list.At(k);
            std::printf("%s %s\n", e.pstDirent->d_name, azNames[e.enDir]);
        }
    } else if (which == "floor") {
        rovabench::FloorList list;
        if (!rovabench::ListFloor(dirs, list)) {
            std::fprintf(stderr, "floor: a directory cannot be read\n");
            rc = 1;
        }
        for (size_t k = 0; rc == 0 && k < list.names.size(); ++k) {
            std::printf("%s %s\n", list.names[k].pazName, names[list.names[k].u32Pos].c_str());
        }
    } else if (which == "std") {
        try {
            for (const rovabench::StdEntry &e : rovabench::ListStd(dirs)) {
                std::printf("%s %s\n", e.name.c_str(), names[e.u32Pos].c_str());
            }
        } catch (const std::exception &ex) {
            std::fprintf(stderr, "std: %s\n", ex.what());
            rc = 1;
        }
    } else {
        rc = Usage(argv[0]);
    }
    ZU_ROVA_DeInit();
    return rc;
}
