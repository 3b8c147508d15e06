// rova-record: events and photos.
#include "events.h"

#include <cerrno>
#include <cstring>

namespace rec {
namespace {

constexpr uint32_t kPathSize = 256;

}  // namespace

bool CopyEvent(Store &store, NameIndex &names, const std::vector<std::string> &clip, EventResult *pResult,
               std::string *pError) {
    struct Copy {
        std::string src;
        std::string dst;
        uint32_t enDir;
        uint64_t bytes;
    };
    std::vector<Copy> copies;
    uint64_t total = 0;
    for (const std::string &src : clip) {
        char emr[kPathSize];
        if (ZU_ROVA_GetEmrFilePath(src.c_str(), emr, sizeof emr) != ZU_SUCCESS) {
            continue;  // no event counterpart (a parking clip)
        }
        uint32_t enDir = ROVA_DIR_COUNT;
        int32_t rc = ZU_ROVA_GetFileDirType(emr, &enDir);
        if (rc != ZU_SUCCESS) {
            *pError = "ZU_ROVA_GetFileDirType " + std::string(emr) + ": " + CodeName(rc);
            return false;
        }
        uint64_t bytes = 0;
        if (!FileSize(src, &bytes)) {
            *pError = "cannot read " + src + ": " + std::strerror(errno);
            return false;
        }
        copies.push_back(Copy{src, emr, enDir, bytes});
        total += bytes;
    }
    if (copies.empty()) {
        return true;
    }
    struct Done {
        Store &store;
        const std::string &source;
        ~Done() { store.EventDone(source); }
    } done{store, copies[0].src};
    if (!store.MakeEventRoom(copies[0].src, total, static_cast<uint32_t>(copies.size()), &pResult->removed,
                             &pResult->shortOfSpace, pError)) {
        return false;
    }
    pResult->copyBytes = total;
    // The clip in progress shares what is left: the copy must fit beside
    // the rest of it.
    if (pResult->shortOfSpace && store.RuleFree() < total + store.Policy().clipBytes) {
        pResult->noRoom = true;
        return true;
    }
    for (const Copy &c : copies) {
        // The event copy carries the clip's own name; an older file of that
        // name stays as it is and this file goes without a copy.
        int err = names.Taken(c.dst) ? EEXIST : CopyAtomically(c.src, c.dst, /*replace=*/false);
        if (err == kCopyMismatch) {
            // Never listed as made: said, and made once more from the clip.
            pResult->mismatched.push_back(c.dst);
            err = CopyAtomically(c.src, c.dst, /*replace=*/false);
        }
        if (err == EEXIST) {
            pResult->skipped.push_back(c.dst);
            continue;
        }
        if (err == kCopyMismatch) {
            pResult->failed.push_back(CopyFailure{c.dst, "the copy read back differs from its clip, twice"});
            continue;
        }
        if (err != 0) {
            pResult->failed.push_back(CopyFailure{c.dst, std::strerror(err)});
            *pError = "cannot copy " + c.src + " to " + c.dst + ": " + std::strerror(err);
            return false;
        }
        names.Insert(c.dst);
        if (!store.Add(c.dst, c.enDir, pError)) {
            return false;
        }
        pResult->copies.push_back(c.dst);
    }
    return true;
}

bool SavePhoto(Store &store, const std::vector<std::vector<unsigned char>> &jpegs, std::vector<std::string> *pPaths,
               std::string *pError) {
    std::vector<uint32_t> types{ROVA_DIR_PHOTO};
    if (jpegs.size() > 1) {
        types.push_back(ROVA_DIR_PHOTO_B);
    }
    std::vector<std::string> paths;
    if (!store.NewRecording(ROVA_FILE_JPG, types, &paths, pError)) {
        return false;
    }
    for (size_t i = 0; i < paths.size(); ++i) {
        int err = WriteReservedFile(paths[i], jpegs[i].data(), jpegs[i].size());
        if (err != 0) {
            *pError = "cannot write " + paths[i] + ": " + std::strerror(err);
            for (size_t j = i + 1; j < paths.size(); ++j) {
                store.Release(paths[j]);
            }
            return false;
        }
        if (!store.Add(paths[i], types[i], pError)) {
            return false;
        }
        pPaths->push_back(paths[i]);
    }
    return true;
}

}  // namespace rec
