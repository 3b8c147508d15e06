// rovactl: shared pieces of the command-line tool (names of types, kinds and
// codes, the library session, error reporting, the checks on the card).  Only
// the public header is used: the tool is what any recorder application could
// write.
#ifndef ROVACTL_H
#define ROVACTL_H

#include <cstdint>
#include <string>
#include <vector>

#include "cardlock.h"
#include "store.h"
#include "zu_rova.h"

namespace rovactl {

// Exit statuses.  A run stopped by a signal exits with 128 + its number
// (130 for SIGINT, 143 for SIGTERM).
constexpr int kExitFailure = 1;  // a library call, a system call or a check failed
constexpr int kExitUsage = 2;    // the command line was refused
constexpr int kExitCardInUse = 6;  // another program holds the card's lock (as rova-record's status 6)

// Enough for every path the library makes or accepts (at most 255 bytes).
constexpr uint32_t kPathSize = 256;

// Type by directory name ("Movie_b_s") or enumerator ("ROVA_DIR_MOVIE_B_S"),
// compared without regard to case: the fourteen names stay distinct.
bool ParseType(const std::string &text, uint32_t *penDir);
// Kind by extension ("MP4") or enumerator ("ROVA_FILE_MP4"), any case.
bool ParseKind(const std::string &text, uint32_t *penKind);
// Default directory name of a type ("?" for a value out of range).
const char *TypeName(uint32_t enDir);
// "EMR, EMR_s, ..., Photo_b" and "MP4, JPG, TS": the names a user may give.
std::string TypeNameList();
std::string KindNameList();
// "ZU_ROVA_ERR_INVALID_PATH (0x2A04)"; unknown codes as "code 0x1234".
std::string CodeName(int32_t code);

// Prints "rovactl: <what>: <code name>" to standard error; returns the exit
// status for the failure.
int ReportCode(const std::string &what, int32_t code);
// Prints "rovactl: <what>: <strerror(err)>"; returns the exit status.
int ReportErrno(const std::string &what, int err);

// The root as given on the command line, checked against the library's root
// rules before the library sees it, with repeated and trailing '/' removed so
// that every path printed reads <root>/<dir>/<name>.  On a refusal prints
// which rule failed and returns false.
bool CheckRoot(const std::string &given, std::string *pRoot);

// After a failed ZU_ROVA_Init: the path that could not be created or used
// and why ("cannot create /card/EMR: Read-only file system"), found by
// looking at the levels of the root and the type directories; empty when
// nothing on disk explains the failure.
std::string InitFailureCause(const std::string &root);

// Reports a failed ZU_ROVA_Init (the code and, when found, its cause);
// returns the exit status.
int ReportInitFailure(const std::string &root, int32_t code);

// Before the Init of a subcommand that only reads (list, oldest, new,
// related, emr, type), which would otherwise make the tree: 0 when the root
// is a directory in which all fourteen type directories exist.  Otherwise
// prints what is missing and what to do, and returns the exit status;
// nothing is created, so a mistyped root stays missing.
int CheckTreeToRead(const std::string &root);

// Takes the card's lock (cardlock.h) for a subcommand that changes the card
// (init, loop), before the library's Init: 0 once it is held, or when nothing
// can be written through the root (Init then says why); otherwise the
// message is printed and the exit status returned.  Reading subcommands
// take none: they change nothing a recorder relies on.
int LockCard(rova_apps::CardLock *pLock, const std::string &root);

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

// The recording names in each type directory, counted by rovactl itself
// (the library cannot say how many there are once they pass its list
// limit).  A name counts when it has the recording-name form, whatever kind
// of entry carries it: the same rule by which a scan lists names.
struct CardCount {
    uint64_t perType[ROVA_DIR_COUNT] = {};
    // The first type directory that is there but could not be read, with
    // the reason ("/mnt/sd/Movie: Input/output error"); empty when none.
    // Its names are not counted: the library's scan skips such a directory
    // too, without an error.
    std::string unreadable;
    uint64_t Of(const std::vector<uint32_t> &types) const;  // a type given twice counts twice
    uint64_t All() const;
    // Event clips and photos: what trim (as rova-record's start) keeps when
    // it brings a card within the limit.
    uint64_t EventsAndPhotos() const;
};
CardCount CountRecordings(const std::string &root);
// "Movie 10241, EMR 59": the types of the set that hold recordings.
std::string DescribeCount(const CardCount &count, const std::vector<uint32_t> &types);
// The file-name form of the library: YYYY_MM_DD_hhmmss_NN[_s|_b|_b_s].EXT,
// the name a scan lists (rec::ListedName, the grammar rova-record uses).
bool IsRecordingName(const std::string &name);

// When the types' recordings are more than the list can hold, prints why
// the card cannot be listed and what helps (listing fewer types, and
// rovactl trim where deleting loop clips can bring the card within the
// limit), and returns true.
bool ReportPastLimit(const std::string &root, const CardCount &count, const std::vector<uint32_t> &types);
// One warning line for subcommands that do not read the list.
void WarnPastLimit(const CardCount &count);

// Why the library refused a path given to type, related or emr (not under
// the root, unknown directory, not a recording name); empty if the path has
// the form of a recording path.
std::string PathProblem(const std::string &root, const std::string &path);

// One list entry as the library reports it.
using Entry = rec::Entry;

// Reads the whole list (status SCANED); the code of the first failing call
// (rec::ReadLibraryList, the recorder's reading).
inline int32_t ReadList(std::vector<Entry> *pEntries) { return rec::ReadLibraryList(pEntries); }

// The oldest entry whose type is in the set (status SCANED).  On failure
// reports the failing call and returns the exit status; 0 on success.
int FindOldest(const uint32_t *enDirs, uint32_t u32DirCount, Entry *pEntry);

// The index of the entry with this path and type (status SCANED);
// ZU_ROVA_ERR_FAILED when it is not listed.
int32_t FindEntry(const std::string &path, uint32_t enDir, uint32_t *pu32Index);

struct LoopOptions {
    uint32_t clips = 300;
    uint32_t keep = 100;
    uint32_t keepEvents = 100;
    uint64_t clipSize = 64 * 1024;
};

// The loop-recording run, a test tool that writes fake clips: it refuses a
// root that holds any recording.  Returns the process exit status.
int RunLoop(const std::string &root, const LoopOptions &options);

}  // namespace rovactl

#endif  // ROVACTL_H
