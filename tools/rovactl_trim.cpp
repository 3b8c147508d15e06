// rovactl trim: plan, ask, delete.  The plan and the deletion are the
// programs' shared ones (apps/trim.h), so the card ends as the recorder's
// own start would leave it.
#include "rovactl_trim.h"

#include <unistd.h>

#include <cstdio>
#include <string>

#include "card.h"
#include "rovactl.h"
#include "trim.h"

namespace rovactl {
namespace {

// "the 88 oldest loop clips" / "the oldest recording".
std::string What(const rec::TrimPlan &plan, const TrimOptions &options) {
    // The wording follows the options, not the plan: with events set and photos unset it reads
    // "recordings (loop clips, event clips)", even when no event clip is among the chosen.
    std::string kinds = "loop clips";
    if (options.events || options.photos) {
        kinds = std::string("recordings (loop clips") + (options.events ? ", event clips" : "") +
                (options.photos ? ", photos" : "") + ")";
    }
    // Counts groups, not files. RunTrim prints plan.files next to it, and the two numbers differ
    // when a group has more than one file.
    return "the " + std::to_string(plan.groups.size()) + " oldest " + kinds;
}

// The card's state after the plan (or now, with an empty one).
std::string State(uint32_t recordings, uint64_t freeBytes) {
    return std::to_string(recordings) + " recordings (the list holds " +
           std::to_string(ZU_ROVA_SCAN_FILE_AMOUNT_MAX) + "), " + rec::HumanBytes(freeBytes) + " free";
}

// What stays whatever is deleted, for a person deciding what else may go.
std::string Staying(const rec::TrimPlan &plan) {
    std::string out;
    // A kind with a count of zero is left out, and the comma goes only before a later item: 3
    // events and 1 photo give "3 event clips, 1 photo".
    auto add = [&out](uint32_t n, const char *one, const char *many) {
        if (n != 0) {
            out += (out.empty() ? "" : ", ") + std::to_string(n) + " " + (n == 1 ? one : many);
        }
    };
    add(plan.events, "event clip", "event clips");
    add(plan.photos, "photo", "photos");
    add(plan.heldForCopies, "file of a clip whose event copy a power cut left to be made again",
        "files of clips whose event copy a power cut left to be made again");
    add(plan.notFiles, "entry that is not a file", "entries that are not files");
    // Empty when nothing stays; RunTrim tests for that to leave out its "kept:" part.
    return out;
}

// y or yes, from a person at a terminal.
bool Confirmed(uint32_t files) {
    std::fprintf(stderr, "Delete these %u files? [y/N] ", files);
    std::fflush(stderr);
    // fgets stores at most 15 characters here and keeps the line break, which the comparisons
    // below require. A longer line arrives without its break and a "y" cut off by end of input has
    // none, so both count as no.
    char line[16] = {};
    // End of input or a read error is a no; the line break closes the prompt's line.
    if (std::fgets(line, sizeof line, stdin) == nullptr) {
        std::fprintf(stderr, "\n");
        return false;
    }
    const std::string answer(line);
    return answer == "y\n" || answer == "Y\n" || answer == "yes\n" || answer == "YES\n" || answer == "Yes\n";
}

}  // namespace

// Locks, plans, reports, asks and only then deletes, so each return before rec::RunTrim leaves the
// recordings as they were. A card already within the target is a success (0), while a question not
// answered with yes has its own status, kExitNotConfirmed.
int RunTrim(const std::string &root, const TrimOptions &options) {
    // Held from the plan to the last deletion: a recorder that started
    // meanwhile would be deleted under.
    rova_apps::CardLock lock("rovactl trim");
    if (int status = LockCard(&lock, root); status != 0) {
        return status;
    }
    rec::TrimRequest request;
    request.freeBytes = options.freeBytes;
    request.events = options.events;
    request.photos = options.photos;
    rec::TrimPlan plan;
    std::string error;
    if (!rec::PlanTrim(root, request, &plan, &error)) {
        std::fprintf(stderr, "rovactl: %s\n", error.c_str());
        return kExitFailure;
    }
    std::printf("card %s: %s\n", root.c_str(), State(plan.listed, plan.freeBytes).c_str());
    const std::string staying = Staying(plan);
    // Tested before the empty plan below: a plan that misses the target with no group to delete
    // must end as a failure, not as "nothing to delete".
    if (!plan.reached) {
        std::string target = "at most " + std::to_string(plan.limitTarget) + " recordings";
        // Zero means no free space was asked for, so the target names the recording count alone.
        if (options.freeBytes != 0) {
            target += " and " + rec::HumanBytes(options.freeBytes) + " free";
        }
        std::fprintf(stderr,
                     "rovactl: trim: deleting all it may would still leave %s, short of the target (%s): nothing "
                     "was deleted\n",
                     State(plan.listed - plan.files, plan.freeBytes + plan.frees).c_str(), target.c_str());
        if (!staying.empty()) {
            std::fprintf(stderr, "rovactl: trim: kept: %s%s\n", staying.c_str(),
                         options.events && options.photos ? "" : " (--events and --photos let those go too)");
        }
        return kExitFailure;
    }
    if (plan.groups.empty()) {
        std::printf("trim: nothing to delete: the card is within the target\n");
        return 0;
    }
    // front() and back() need at least one group, which the return above ensures.
    const rec::TrimGroup &first = plan.groups.front();
    const rec::TrimGroup &last = plan.groups.back();
    std::printf("trim: %s, with their counterparts, go: %u files of %s (%s to %s)\n", What(plan, options).c_str(),
                plan.files, rec::HumanBytes(plan.bytes).c_str(), first.base.c_str(), last.base.c_str());
    std::printf("trim: that leaves %s%s%s\n", State(plan.listed - plan.files, plan.freeBytes + plan.frees).c_str(),
                staying.empty() ? "" : "; kept: ", staying.c_str());
    // Stdout may be buffered when it is not a terminal, and the question goes to stderr: without
    // the flush it could appear before the plan it asks about.
    std::fflush(stdout);
    if (!options.yes) {
        // A "y" from a pipe or file is not accepted; without a terminal only --yes lets the
        // deletion go on.
        if (isatty(STDIN_FILENO) != 1) {
            std::fprintf(stderr, "rovactl: trim: nothing deleted: give --yes to delete without a question\n");
            return kExitNotConfirmed;
        }
        if (!Confirmed(plan.files)) {
            std::fprintf(stderr, "rovactl: trim: nothing deleted\n");
            return kExitNotConfirmed;
        }
    }
    // Summed from the callback rather than taken from the plan, so the total below tells what was
    // reported deleted even when the run fails partway.
    uint32_t files = 0;
    uint64_t bytes = 0;
    const bool ok = rec::RunTrim(root, plan,
                                 [&files, &bytes](const std::string &path, uint64_t size) {
                                     std::printf("deleted %s\n", path.c_str());
                                     ++files;
                                     bytes += size;
                                 },
                                 &error);
    std::printf("trim: deleted %u files, %s\n", files, rec::HumanBytes(bytes).c_str());
    if (!ok) {
        std::fprintf(stderr, "rovactl: trim: %s; the rest stays\n", error.c_str());
        return kExitFailure;
    }
    return 0;
}

}  // namespace rovactl
