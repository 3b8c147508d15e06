// rovactl: shared pieces of the command-line tool (names of types, kinds and
// codes, the library session, error reporting).  Only the public header is
// used: the tool is what any recorder application could write.
#ifndef ROVACTL_H
#define ROVACTL_H

#include <cstdint>
#include <string>
#include <vector>

#include "zu_rova.h"

namespace rovactl {

// Exit status of a failed library call or system call (CLI11 uses its own
// codes for usage errors).
constexpr int kExitFailure = 1;

// Enough for every path the library makes or accepts (at most 255 bytes).
constexpr uint32_t kPathSize = 256;

// Type by directory name ("Movie_b_s") or enumerator ("ROVA_DIR_MOVIE_B_S"),
// compared without regard to case: the fourteen names stay distinct.
bool ParseType(const std::string &text, uint32_t *penDir);
// Kind by extension ("MP4") or enumerator ("ROVA_FILE_MP4"), any case.
bool ParseKind(const std::string &text, uint32_t *penKind);
// Default directory name of a type ("?" for a value out of range).
const char *TypeName(uint32_t enDir);
// "ZU_ROVA_ERR_INVALID_PATH (0x2A04)"; unknown codes as "code 0x1234".
std::string CodeName(int32_t code);

// Prints "rovactl: <what>: <code name>" to standard error; returns the exit
// status for the failure.
int ReportCode(const std::string &what, int32_t code);
// Prints "rovactl: <what>: <strerror(err)>"; returns the exit status.
int ReportErrno(const std::string &what, int err);

// Initialises the module on a root for the lifetime of the object, so that
// every way out of a subcommand ends with ZU_ROVA_DeInit.
class Session {
public:
    explicit Session(const std::string &root);
    ~Session();
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;
    int32_t InitResult() const { return m_initResult; }

private:
    int32_t m_initResult;
};

// One list entry as the library reports it.
struct Entry {
    uint32_t index;
    uint32_t enDir;
    std::string path;
};

// Reads the whole list (status SCANED); the code of the first failing call.
int32_t ReadList(std::vector<Entry> *pEntries);

// The oldest entry whose type is in the set (status SCANED).  On failure
// reports the failing call and returns the exit status; 0 on success.
int FindOldest(const uint32_t *enDirs, uint32_t u32DirCount, Entry *pEntry);

struct LoopOptions {
    uint32_t clips = 300;
    uint32_t keep = 100;
    uint64_t clipSize = 64 * 1024;
};

// The loop-recording run; returns the process exit status.
int RunLoop(const std::string &root, const LoopOptions &options);

}  // namespace rovactl

#endif  // ROVACTL_H
