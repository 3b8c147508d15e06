// Trimming a card by hand: plan from the names, then delete.
#include "trim.h"

#include <sys/stat.h>

#include <map>
#include <set>

#include "card.h"

namespace rec {
namespace {

// A file's size, and what deleting it frees: its allocation where the
// file system reports one (a whole cluster for a file of a few bytes), else
// its size.
bool Footprint(const std::string &path, uint64_t *pSize, uint64_t *pFrees) {
    struct stat st;
    // lstat looks at the name itself, so a symbolic link is refused rather than measured by its
    // target. On false both outputs keep their old values.
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return false;
    }
    // st_blocks counts units of 512 bytes whatever the cluster size: a 10-byte file with 64 blocks
    // frees 32768 bytes.
    const uint64_t allocated = static_cast<uint64_t>(st.st_blocks) * 512;
    *pSize = static_cast<uint64_t>(st.st_size);
    *pFrees = allocated != 0 ? allocated : *pSize;
    return true;
}

std::string PathOf(const std::string &root, uint32_t k, const std::string &name) {
    return root + "/" + TypeName(k) + "/" + name;
}

}  // namespace

bool PlanTrim(const std::string &root, const TrimRequest &request, TrimPlan *pPlan, std::string *pError) {
    // Built locally and moved out at the end, so a failed call leaves the caller's plan untouched.
    TrimPlan plan;
    Space space;
    if (!CardSpace(root).Read(&space, pError)) {
        return false;
    }
    plan.freeBytes = space.freeBytes;
    plan.limitTarget = ZU_ROVA_SCAN_FILE_AMOUNT_MAX - kListHeadroom;
    const std::string aheadFrom = AheadStamp();
    const std::string tempPrefix = kCopyTempPrefix;
    std::map<std::string, TrimGroup> groups;
    std::vector<std::string> names[ROVA_DIR_COUNT];
    std::set<std::string> copyBegun;  // bases with a copy a cut left under its temporary
    for (uint32_t k = 0; k < ROVA_DIR_COUNT; ++k) {
        std::map<std::string, std::string> odd;
        names[k] = ListNames(root + "/" + TypeName(k), &odd);
        for (const std::string &name : names[k]) {
            // A copy's temporary name is not counted in listed and joins no group. Only its base
            // is kept, to hold back the clip it was being made from.
            if (IsEventType(k) && name.compare(0, tempPrefix.size(), tempPrefix) == 0 &&
                LooksLikeRecording(name.substr(tempPrefix.size()))) {
                copyBegun.insert(BaseName(name.substr(tempPrefix.size())));
                continue;
            }
            if (!ListedName(name)) {
                continue;
            }
            ++plan.listed;
            // Tested before the type, so an odd name never enters a group. It still counts in
            // listed, and therefore against the limit, though this plan cannot remove it.
            if (odd.count(name) != 0) {
                ++plan.notFiles;
            } else if (IsLoopType(k) || (IsEventType(k) && request.events) || (IsPhotoType(k) && request.photos)) {
                AddToTrimGroup(&groups, k, name, aheadFrom);
            } else {
                ++(IsEventType(k) ? plan.events : plan.photos);
            }
        }
    }
    // A clip whose event copy a cut left short or unmade stays while its
    // copy stays: the recorder makes the copy from it at its next start.
    if (!request.events) {
        for (const CopyOf &c : kCopyOf) {
            const std::set<std::string> sources(names[c.source].begin(), names[c.source].end());
            for (const std::string &name : names[c.copy]) {
                const bool begun = name.compare(0, tempPrefix.size(), tempPrefix) == 0;
                const std::string clip = begun ? name.substr(tempPrefix.size()) : name;
                uint64_t copyBytes = 0;
                uint64_t clipBytes = 0;
                uint64_t frees = 0;
                // An event copy smaller than its clip counts as cut short: 3 MB beside a clip of 8
                // MB holds the clip, while equal sizes do not. Temporaries are skipped here since
                // their bases were collected above.
                if (sources.count(clip) != 0 && !begun && Footprint(PathOf(root, c.copy, name), &copyBytes, &frees) &&
                    Footprint(PathOf(root, c.source, clip), &clipBytes, &frees) && copyBytes < clipBytes) {
                    copyBegun.insert(BaseName(clip));
                }
            }
        }
        // The whole group goes, not just the clip that feeds the copy, and this must happen before
        // the groups are put in order below.
        for (const std::string &base : copyBegun) {
            auto it = groups.find(base);
            if (it != groups.end()) {
                plan.heldForCopies += static_cast<uint32_t>(it->second.files.size());
                groups.erase(it);
            }
        }
    }
    // Reads the running totals, so each group added changes the answer. With 10050 listed, a
    // target of 10000 and groups of 4 files, 12 groups leave 10002 and a 13th is taken, leaving
    // 9998. Either unmet target is enough to go on.
    auto needed = [&request, &plan] {
        return (request.toLimit && plan.listed - plan.files > plan.limitTarget) ||
               (request.freeBytes != 0 && plan.freeBytes + plan.frees < request.freeBytes);
    };
    for (const TrimGroup *g : TrimOrder(groups)) {
        // Asked before each group, so a card already within its targets gets an empty plan. Groups
        // are never split, so the result may pass the target by part of a group.
        if (!needed()) {
            break;
        }
        for (const auto &file : g->files) {
            uint64_t size = 0;
            uint64_t frees = 0;
            // A file that cannot be measured adds no bytes, yet is still counted in files below.
            if (Footprint(PathOf(root, file.first, file.second), &size, &frees)) {
                plan.bytes += size;
                plan.frees += frees;
            }
        }
        plan.files += static_cast<uint32_t>(g->files.size());
        plan.groups.push_back(*g);
    }
    // False when the groups ran out first. The call still returns true, so callers must look at
    // this field to learn that the targets are out of reach.
    plan.reached = !needed();
    *pPlan = std::move(plan);
    return true;
}

bool RunTrim(const std::string &root, const TrimPlan &plan,
             const std::function<void(const std::string &path, uint64_t bytes)> &deleted, std::string *pError) {
    for (const TrimGroup &g : plan.groups) {
        for (const auto &file : g.files) {
            const std::string path = PathOf(root, file.first, file.second);
            uint64_t bytes = 0;
            std::string kind;
            const TrimOutcome outcome = DeleteTrimFile(path, nullptr, &bytes, &kind, pError);
            // Files deleted before the failure stay deleted and have already been reported.
            if (outcome == TrimOutcome::kFailed) {
                return false;
            }
            // Outcomes other than deleted or failed pass without a report, so the reported bytes
            // can total less than the plan's.
            if (outcome == TrimOutcome::kDeleted && deleted) {
                deleted(path, bytes);
            }
        }
    }
    return true;
}

}  // namespace rec
