// Trimming a card by hand (rovactl trim): the oldest loop clips with their
// counterparts deleted until the card is within the list's limit or has the
// free space asked for, planned first so that a person can say yes to a
// number, then carried out.  The same groups, order and deletion as the
// recorder's start on a card past the limit (store.h).  Nothing is written;
// event clips and photos go only when asked.
#ifndef ROVA_APPS_TRIM_H
#define ROVA_APPS_TRIM_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "store.h"

namespace rec {

struct TrimRequest {
    bool toLimit = true;     // within the list's limit, with room to record (kListHeadroom)
    uint64_t freeBytes = 0;  // at least this much free once done; 0: no such target
    bool events = false;     // event clips may go too
    bool photos = false;     // photos may go too
};

struct TrimPlan {
    uint32_t listed = 0;     // recording names on the card (what a scan would list)
    uint64_t freeBytes = 0;  // free on the card now
    uint32_t limitTarget = 0;  // most recordings once done (with toLimit)
    std::vector<TrimGroup> groups;  // to delete, oldest first
    uint32_t files = 0;             // their files
    uint64_t bytes = 0;             // and bytes
    uint64_t frees = 0;             // what deleting them frees (their allocation)
    bool reached = true;            // the targets are met once they are gone
    // What stays whatever the plan: by the request (events, photos), an
    // event copy that a cut left to be made again from its clip (the
    // recorder's next start makes it: the clip stays until then), and names
    // that are not files (never recordings).
    uint32_t events = 0;
    uint32_t photos = 0;
    uint32_t heldForCopies = 0;
    uint32_t notFiles = 0;
};

// Reads the names of the card's type directories (and the sizes of the
// files it would delete) and plans.  false and *pError when the card
// cannot be read.
bool PlanTrim(const std::string &root, const TrimRequest &request, TrimPlan *pPlan, std::string *pError);

// Deletes the plan's files, oldest group first; `deleted` is told each one
// (path, bytes) as it goes.  Files already gone are passed over and a file
// that is no longer a regular file is left alone.  false and *pError at the
// first file that cannot be deleted (the rest stay).
bool RunTrim(const std::string &root, const TrimPlan &plan,
             const std::function<void(const std::string &path, uint64_t bytes)> &deleted, std::string *pError);

}  // namespace rec

#endif  // ROVA_APPS_TRIM_H
