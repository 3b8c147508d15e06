// rovactl trim: a card brought within the list's limit, or to a free space,
// by deleting its oldest loop clips with their counterparts, after saying
// how many and asking.
#ifndef ROVACTL_TRIM_H
#define ROVACTL_TRIM_H

#include <cstdint>
#include <string>

namespace rovactl {

// trim's own status: nothing was deleted because nobody said yes.
constexpr int kExitNotConfirmed = 3;

struct TrimOptions {
    uint64_t freeBytes = 0;  // --free; 0: the list's limit only
    bool events = false;     // --events
    bool photos = false;     // --photos
    bool yes = false;        // --yes: no question asked
};

// The trim subcommand; returns the process exit status.
int RunTrim(const std::string &root, const TrimOptions &options);

}  // namespace rovactl

#endif  // ROVACTL_TRIM_H
