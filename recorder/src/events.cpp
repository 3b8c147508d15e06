// rova-record: events and photos.
#include "events.h"

#include <cerrno>
#include <cstring>
#include <set>

namespace rec {
namespace {

constexpr uint32_t kPathSize = 256;

}  // namespace

bool PlanEvent(Store &store, const NameIndex &names, const std::vector<std::string> &clip,
               std::vector<EventCopy> *pCopies, EventResult *pResult, std::string *pError) {
    std::vector<EventCopy> copies;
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
        EventCopy c;
        c.src = src;
        c.dst = emr;
        c.enDir = enDir;
        c.bytes = bytes;
        // The event copy carries the clip's own name; an older file of that
        // name stays as it is and this file goes without a copy.
        c.err = names.Taken(c.dst) ? EEXIST : 0;
        copies.push_back(std::move(c));
        total += bytes;
    }
    if (copies.empty()) {
        return true;
    }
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
    *pCopies = std::move(copies);
    return true;
}

bool CopyEventFiles(Store &store, std::vector<EventCopy> *pCopies, std::string *pError) {
    if (pCopies->empty()) {
        return true;
    }
    // A copy the check made again is this event's copy: it is whole and
    // listed, and its name taken is no older file in the way.
    std::set<std::string> remade;
    if (!store.SettleCopies(pCopies->front().src, &remade, pError)) {
        return false;
    }
    for (EventCopy &c : *pCopies) {
        if (remade.count(c.dst) != 0) {
            c.remade = true;
            c.err = 0;
            continue;
        }
        if (c.err != 0) {
            continue;
        }
        c.err = CopyAtomically(c.src, c.dst, /*replace=*/false);
        if (c.err == kCopyMismatch) {
            // Never listed as made: said, and made once more from the clip.
            c.mismatched = true;
            c.err = CopyAtomically(c.src, c.dst, /*replace=*/false);
        }
        if (c.err != 0 && c.err != EEXIST && c.err != kCopyMismatch) {
            // A write failed (a full card): the rest would fail too.
            // FinishEvent stops at this one, before those not tried.
            break;
        }
    }
    return true;
}

bool FinishEvent(Store &store, NameIndex &names, const std::vector<EventCopy> &copies, EventResult *pResult,
                 std::string *pError) {
    for (const EventCopy &c : copies) {
        if (c.mismatched) {
            pResult->mismatched.push_back(c.dst);
        }
        if (c.err == EEXIST) {
            pResult->skipped.push_back(c.dst);
            continue;
        }
        if (c.err == kCopyMismatch) {
            pResult->failed.push_back(CopyFailure{c.dst, "the copy read back differs from its clip, twice"});
            continue;
        }
        if (c.err != 0) {
            pResult->failed.push_back(CopyFailure{c.dst, std::strerror(c.err)});
            *pError = "cannot copy " + c.src + " to " + c.dst + ": " + std::strerror(c.err);
            return false;
        }
        if (c.remade) {
            pResult->copies.push_back(c.dst);
            continue;
        }
        names.Insert(c.dst);
        if (!store.Add(c.dst, c.enDir, pError)) {
            return false;
        }
        pResult->copies.push_back(c.dst);
    }
    return true;
}

bool CopyEvent(Store &store, NameIndex &names, const std::vector<std::string> &clip, EventResult *pResult,
               std::string *pError) {
    struct Done {
        Store &store;
        std::string source;
        ~Done() {
            if (!source.empty()) {
                store.EventDone(source);
            }
        }
    } done{store, clip.empty() ? std::string() : clip[0]};
    std::vector<EventCopy> copies;
    if (!PlanEvent(store, names, clip, &copies, pResult, pError)) {
        return false;
    }
    if (!CopyEventFiles(store, &copies, pError)) {
        return false;
    }
    return FinishEvent(store, names, copies, pResult, pError);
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
