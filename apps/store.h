// rova-record: naming and retention over the library.
//
// The one place where the recorder talks to zu_rova about its list.  Every
// list change (add, the oldest -> path -> unlink -> remove sequence of the
// retention rule) runs under one application lock, because an index is good
// only until the next change and the recorder changes the list from several
// threads (muxer threads name clips, the main loop adds closed files).
//
// Invariant: only closed files are in the list (a file is added when its
// muxer has finished it), so retention can never pick a file that is still
// being written.
//
// Retention deletes in recording order.  The card's recordings that were
// there when the run began are older than anything the run records; among
// them the names are the only order the card keeps, so they go oldest name
// first, except that names ahead of the clock (made while it ran ahead) go
// before the others.  The run's own recordings go after them, in the order
// the run made them, whatever their names say: after the clock fell back an
// hour (the same local names come round again), was reset to 2000 before it
// was set, or jumped ahead and back, the names disagree with the recording
// order and would otherwise rotate the newest footage away first.
//
// The start is in two steps, because on FAT a lookup by name is a scan of
// its directory: any work per file over the whole card costs the square of
// its size (ten thousand files: minutes through fusefat).
//  - Open, before the first clip, does only what naming it safely needs:
//    Init and Scan; the names taken (a readdir of each directory, nothing
//    looked up); the repair of the three newest recordings of each
//    directory but the event types', where a power cut leaves its empty
//    reservation and its clip cut before an index (both gone before the
//    scan, their names never made again, so that the newest name and the
//    clock's judgment rest on what is really there); and the counts and
//    newest names that NewRecording and the rule read.  Free space comes
//    from statvfs, known at once, so the first boundary's check that the
//    card is not full of what the rule may not delete needs no sizes.
//  - SweepCard, once recording has begun, looks at every other file: an
//    event copy that a power cut left unmade (its temporary is there) or
//    short is made, a temporary with nothing to make is removed, an empty
//    leftover anywhere is removed, and the bytes of the event clips and
//    the photos are counted.  It takes the lock only for each change,
//    never across the card, and never across a lookup; and it paces itself
//    (PaceSweep), so that a FUSE driver that answers one call at a time
//    still has most of its time for the recording.
// A card of more names than the list can hold (ZU_ROVA_SCAN_FILE_AMOUNT_MAX:
// the scan fails) is brought under it by Open itself, from the names alone
// (TrimToListLimit): the oldest loop clips go, with their counterparts, a
// few clips' files below the limit, each file looked up only to be deleted.
// Event clips and photos are never deleted for it; a card that they alone
// fill is refused as full.
//
// The library lists by name alone, so an entry that is not a regular file
// (a directory, a link, a fifo named like a clip) can be in the list.  The
// rule must never delete one nor count it as footage: each is dropped from
// the list once it is known (at Open by what readdir says, else by the
// rule's or the sweep's lookup) and warned about once, and it still counts
// against the list's limit, as every scan lists it again.
//
// Until the sweep is done the rule stays safe: its free space is the card's
// own; the event and photo quotas, whose figures are not known yet, delete
// nothing (copies and photos still need their room, so the card cannot
// overflow; a quota may be passed by the files made meanwhile, until the
// next one after the sweep); a movie clip with an event copy not yet
// checked is not deleted before its copy is checked (and made when unmade
// or short) at that boundary, lest the copy's footage go with it; an empty
// leftover not yet removed is a name taken, and the rule may delete it like
// any old clip.  With a byte budget (BudgetSpace) the free space itself
// needs every size, and is read before the first clip as at every boundary.
#ifndef ROVA_RECORD_STORE_H
#define ROVA_RECORD_STORE_H

#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "card.h"
#include "zu_rova.h"

namespace rec {

// Microseconds from a wall-clock reading to 2 ms past the start of the
// library's next naming second (it rounds to the nearest second, so a naming
// second starts at each x.500001 of the clock): at most a second and 2 ms.
uint64_t NamingSecondWait(const struct timeval &now);

// "ZU_ROVA_ERR_INVALID_PATH (0x2A04)".
std::string CodeName(int32_t code);
// Default directory name of a type.
const char *TypeName(uint32_t enDir);
bool IsEventType(uint32_t enDir);
// Movie and parking types: the clips that loop recording may delete.
bool IsLoopType(uint32_t enDir);
bool IsPhotoType(uint32_t enDir);
bool IsParkType(uint32_t enDir);
// The rear camera's types (_b), and the sub-streams' (_s).
bool IsRearType(uint32_t enDir);
bool IsSubStreamType(uint32_t enDir);
// Parses a type by directory name ("Movie_b_s") or enumerator
// ("ROVA_DIR_MOVIE_B_S"), in any letter case.
bool ParseType(const std::string &text, uint32_t *penDir);
// The 20-character time stamp and number that all files of one recording
// share ("2024_03_05_140710_00"); empty for a path without one.
std::string BaseName(const std::string &path);

// The event types and the movie types their copies are made of.
struct CopyOf {
    uint32_t copy;
    uint32_t source;
};
constexpr CopyOf kCopyOf[] = {{ROVA_DIR_EMR, ROVA_DIR_MOVIE},
                              {ROVA_DIR_EMR_S, ROVA_DIR_MOVIE_S},
                              {ROVA_DIR_EMR_B, ROVA_DIR_MOVIE_B},
                              {ROVA_DIR_EMR_B_S, ROVA_DIR_MOVIE_B_S}};

// Movie and parking types before event types, so that among equal names a
// clip stands before its event copy, as after the AddFile calls of a run.
extern const uint32_t kScanOrder[ROVA_DIR_COUNT];

struct RetentionPolicy {
    uint64_t minFree = 0;     // bytes to keep free at every clip boundary
    uint64_t eventQuota = 0;  // most bytes of event clips; 0: no quota
    uint64_t photoQuota = 0;  // most bytes of photos; 0: no quota
    uint32_t listLimit = ZU_ROVA_SCAN_FILE_AMOUNT_MAX;
    uint64_t clipBytes = 0;   // room the next clip needs with all its files
};

// A file removed by the retention rule.
struct Removal {
    std::string path;
    uint32_t enDir = ROVA_DIR_COUNT;
    uint64_t bytes = 0;
    std::string reason;  // "free space", "event quota", "list limit"
};

// One list entry as the library reports it.
struct Entry {
    uint32_t index = 0;
    uint32_t enDir = ROVA_DIR_COUNT;
    std::string path;
};

// The whole list as the library holds it (after a scan), by index; the
// code of the first failing call.  The caller holds the list still (the
// store's lock, or a program of one thread).
int32_t ReadLibraryList(std::vector<Entry> *pEntries);

// What SweepCard did.
struct SweepReport {
    std::vector<std::string> remade;       // event copies left unmade or short by a cut, made
    std::vector<std::string> temporaries;  // temporaries of copies removed, no copy to make
    std::vector<std::string> leftovers;    // empty files removed
    // The list as Open left it, less what the sweep removed: the card's
    // recordings when the run began (the rule may have deleted some since).
    std::vector<Entry> listed;
    bool finished = false;  // false: StopSweep came first
};

// A card past the list's limit is brought this many below it: room for
// the clip being written and the next, named ahead, four streams each, and
// for event copies, before the rule (which counts the files in flight)
// takes over.
constexpr uint32_t kListHeadroom = 16;

// Trimming a card: its recordings of the types that may go, by base name,
// each with all its files of those types, in the order the rule deletes
// them.  Read from the directories' names alone: a card past the list's
// limit cannot be scanned.  A start's trim to the limit (Store::Open) and
// rovactl's trim are made of these.
struct TrimGroup {
    bool early = false;  // named ahead of the clock, or at no time: the rule's first
    std::string base;
    std::vector<std::pair<uint32_t, std::string>> files;  // type, name
};
// The stamp from which a name is ahead of the clock: a recording named
// later was made while the clock ran ahead.
std::string AheadStamp();
// Adds the file `name` of type k to its base's group.
void AddToTrimGroup(std::map<std::string, TrimGroup> *pGroups, uint32_t k, const std::string &name,
                    const std::string &aheadFrom);
// Oldest first as the rule deletes: the names no clock made (ahead of it,
// or at no time) first, then by name.
std::vector<const TrimGroup *> TrimOrder(const std::map<std::string, TrimGroup> &groups);
// One file of a group: unlinked (*pSize its size; `before` told it with
// the size first), found gone already, or not a regular file and left
// alone (*pKind says what it is).
enum class TrimOutcome { kDeleted, kGone, kNotAFile, kFailed };
TrimOutcome DeleteTrimFile(const std::string &path, const std::function<void(uint64_t size)> &before,
                           uint64_t *pSize, std::string *pKind, std::string *pError);

class Store {
public:
    using Notice = std::function<void(const std::string &)>;

    Store(SpaceSource &space, NameIndex &names) : m_space(space), m_names(names) {}
    ~Store();
    Store(const Store &) = delete;
    Store &operator=(const Store &) = delete;

    // Init on the root, the name index, the repair of the newest recordings
    // of each directory, the scan (see the top of this file).  false and a
    // message a person can act on when the card cannot be used.
    bool Open(const std::string &root, std::string *pError);
    void Close();
    const std::string &Root() const { return m_root; }
    // Paths of the empty files that Open removed.
    const std::vector<std::string> &Leftovers() const { return m_leftovers; }
    // Clips cut before their first frame (no player shows them) that Open
    // moved aside (MoveAsideUnplayableCutClips), and where to.
    const std::vector<MovedFile> &Unplayable() const { return m_unplayable; }
    // The files Open deleted to bring a card of too many names under the
    // list's limit (reason "list limit").
    const std::vector<Removal> &Trimmed() const { return m_trimmed; }

    // The rest of the start's work, on every file Open did not look at (see
    // the top of this file): event copies that a power cut left unmade or
    // short made, temporaries of copies removed, empty leftovers removed,
    // the event clips' and photos' bytes counted.  Runs once, in any
    // thread, beside every other call: it holds the lock only to make each
    // change, so a clip boundary waits for it a moment at most.  Stops
    // between two files at StopSweep (what is left is the next start's).
    // false and *pError when a list call fails.
    bool SweepCard(SweepReport *pReport, std::string *pError);
    void StopSweep();
    // Until NewRecording has made this run's first recording (true), or
    // StopSweep (false): a sweep begun after it never delays the first
    // clip's name at the card's driver.
    bool WaitForFirstRecording();
    // Whether the event clips' (photos') bytes are counted: the quota
    // applies.
    bool EventsSized() const;
    bool PhotosSized() const;
    // Told of each file SweepCard is about to look at, without the lock
    // held (a test holds the sweep there).
    void SetSweeping(Notice sweeping) { m_sweeping = std::move(sweeping); }

    void SetPolicy(const RetentionPolicy &policy);
    RetentionPolicy Policy() const;
    // Warnings as they happen (the clock behind the card, nothing left to
    // delete, an entry that is not a file, a card past the list's limit);
    // called with the lock held, must not call back.
    void SetNotice(Notice notice) { m_notice = std::move(notice); }
    // Told of each file the rule is about to delete, before it is unlinked
    // (a journal written ahead of the deletion says what a power cut in the
    // middle of a group was doing), of each file Open deletes to bring the
    // card under the list's limit (reason "list limit"), of each empty
    // leftover Open removes
    // (reason "empty leftover") and of each clip cut before its first frame
    // that it moves aside (reason "no index"); of each empty leftover, each
    // event copy that a power cut left unmade or short and each temporary of
    // a copy that SweepCard (or the rule, before it) removes or makes
    // (reasons "empty leftover", "cut copy", "copy temporary"); called with
    // the lock held.
    void SetDeleting(std::function<void(const Removal &)> deleting) { m_deleting = std::move(deleting); }
    // Told of each path just before NewRecording creates it empty (a
    // journal written ahead of the create says which empty file a power cut
    // between the create and the caller's own record left); called with the
    // lock held.
    void SetReserving(Notice reserving) { m_reserving = std::move(reserving); }

    // The paths of a new recording: types[0] from ZU_ROVA_CreateFilePath,
    // each further type its counterpart from ZU_ROVA_GetRelatedFilePath.
    // Every path is reserved (created empty with O_EXCL) before it is
    // returned; a name taken on the card in any letter case is skipped.
    // A name whose base the card holds in any type (an older recording's
    // counterpart or event copy) is skipped too: one base, one recording;
    // so is the name of a recording of this run that the rule deleted in
    // the last day (the clock set back would make it again).
    // When the 100 names of a naming second are used up, waits for the
    // next one.
    bool NewRecording(uint32_t kind, const std::vector<uint32_t> &types, std::vector<std::string> *pPaths,
                      std::string *pError);
    // Gives back a reserved path that will not be written (it is empty).
    void Release(const std::string &path);

    // ZU_ROVA_AddFile of a closed file.
    bool Add(const std::string &path, uint32_t enDir, std::string *pError);

    // At a clip boundary: deletes the oldest movie or parking clip (in
    // recording order, above) with its counterparts while less than
    // minFree + extraBytes is free, or while the list could not take
    // extraFiles more entries beside the files NewRecording handed out that
    // are not added yet.  Never deletes an event clip, nor a clip kept
    // for its event copy.  *pShort tells that the rule could not be met with
    // what may be deleted.
    bool MakeRoom(uint64_t extraBytes, uint32_t extraFiles, std::vector<Removal> *pRemoved, bool *pShort,
                  std::string *pError);
    // A finished clip marked for an event copy is kept from the rule (at
    // every boundary meanwhile) until EventDone(source): the copy is made on
    // the main loop, later.
    void KeepForCopy(const std::string &source);
    // Before an event copy of copyBytes in copyFiles files of the clip
    // `source`: the oldest event clips go (in recording order) while the
    // quota would be passed, then MakeRoom.  The clip is kept as by
    // KeepForCopy.
    bool MakeEventRoom(const std::string &source, uint64_t copyBytes, uint32_t copyFiles,
                       std::vector<Removal> *pRemoved, bool *pShort, std::string *pError);
    void EventDone(const std::string &source);
    // Before an event copy of the clip `source` is made (off the card
    // thread): the copies of its base that a power cut left are checked and
    // made again first, or, while the sweep is at them, waited for, so that
    // two copies never share a temporary.  *pRemade: the paths of event
    // copies of this base the check (now or earlier) made again.
    bool SettleCopies(const std::string &source, std::set<std::string> *pRemade, std::string *pError);
    // Before a photo of photoBytes in photoFiles files: the oldest photos go
    // (in recording order) while the photo quota would be passed, then
    // MakeRoom, as for a clip.
    bool MakePhotoRoom(uint64_t photoBytes, uint32_t photoFiles, std::vector<Removal> *pRemoved, bool *pShort,
                       std::string *pError);

    bool ReadSpace(Space *pSpace, std::string *pError);
    // Lowest free space that the rule left behind it (at clip boundaries and
    // before event copies).
    uint64_t LowestFree() const;
    // The free space that the last run of the rule saw when it stopped
    // (the figure it judged the boundary by).
    uint64_t RuleFree() const;
    uint64_t EventBytes() const;
    bool ClockBehind() const;
    // This run's own movie or parking clips that the rule deleted.
    uint32_t RunClipsDeleted() const;
    // What the card holds that the rule may not delete, in words ("3 event
    // files, 2 photos, and files that are not recordings").
    std::string Left() const;
    // The last run of the rule could delete nothing more and left less
    // than two clips free (the one in progress and the next), or the list
    // could not take the next clip: the card is full of what the rule may
    // not delete.
    bool Full() const;
    uint32_t NamesSkipped() const;
    uint32_t SecondWaits() const;

    // The whole list, newest first.
    bool ReadList(std::vector<Entry> *pEntries, std::string *pError);
    // The entries of one recording (all files of its base name), as listed.
    bool ReadRecording(const std::string &base, std::vector<Entry> *pEntries, std::string *pError);
    // A person's deletion of one recording (not the rule's): its listed
    // files of the given types go as the rule deletes a group (each told to
    // SetDeleting first with `reason`, then unlinked and dropped; its event
    // copies not yet checked are checked first; an entry that is not a file
    // is dropped and left as it is), and its name is not made again for a
    // day.  A recording kept for its event copy, or in the sweep's hands,
    // is left whole: *pKept.  *pRemoved: the files deleted (none when the
    // recording has no file of these types).
    bool DeleteRecording(const std::string &base, const uint32_t *types, uint32_t count, const char *reason,
                         std::vector<Removal> *pRemoved, bool *pKept, std::string *pError);
    // A fresh scan of the card against the list kept up to date; the scan
    // then replaces the list.  *pDetail says what differs.
    bool ListMatchesCard(std::string *pDetail);

private:
    // The recordings of this run in the order made: a sequence number per
    // base name.  Loop clips and event copies have an order each (an event
    // copy outlives its clip, with the clip's number).
    struct RunOrder {
        std::map<std::string, uint64_t> seqOf;
        std::map<uint64_t, std::string> baseAt;
        void Insert(const std::string &base, uint64_t seq);
        void Erase(const std::string &base);
        bool Has(const std::string &base) const { return seqOf.count(base) != 0; }
    };

    // An event copy and the clip it was made of, to be checked for a cut.
    // begun: the copy's temporary is there (a cut came while it was made).
    struct CopyCheck {
        uint32_t enDir;
        std::string copy;
        std::string source;
        bool begun;
    };

    bool DeleteOldestGroup(const uint32_t *types, uint32_t count, RunOrder &order, const char *reason,
                           std::vector<Removal> *pRemoved, bool *pDeleted, std::string *pError);
    bool DeleteGroupLocked(int64_t victim, const std::string &path, const uint32_t *types, uint32_t count,
                           const char *reason, std::vector<Removal> *pRemoved, bool *pDeleted, std::string *pError);
    bool ReadBaseLocked(const std::string &base, std::vector<Entry> *pEntries, std::string *pError);
    int64_t FindBase(const std::string &base, const uint32_t *types, uint32_t count, std::string *pPath,
                     std::string *pError);
    RunOrder &OrderOf(uint32_t enDir);
    bool MakeRoomLocked(uint64_t extraBytes, uint32_t extraFiles, std::vector<Removal> *pRemoved, bool *pShort,
                        std::string *pError);
    bool ReadSpaceLocked(Space *pSpace, std::string *pError);
    bool Protected(const std::string &path) const;
    std::string LeftLocked() const;
    bool ProtectedBase(const std::string &base) const;
    // The index of the entry of this path, -1 when there is none, -2 (and
    // *pError) when a call fails.
    int64_t FindPath(const std::string &path, std::string *pError);
    // The first entry of this base that `match` takes (its path, its type):
    // its index and (if pPath) its path, -1 when none, -2 on a failed call.
    int64_t FindEntry(const std::string &base, const std::function<bool(const char *, uint32_t)> &match,
                      std::string *pPath, std::string *pError);
    // Drops the entry of a file that is gone (if listed) and its name.
    bool DropGone(const std::string &path, uint32_t enDir, std::string *pError);
    // The copies of a base not yet checked, checked (and made again when
    // short) with the lock held throughout: for the rule, which is about to
    // delete the clip.
    bool CheckCopiesLocked(const std::string &base, std::string *pError);
    // The same for SweepCard, the lock taken for each change only.
    bool CheckCopies(const std::string &base, std::string *pError);
    bool RepairCopy(const CopyCheck &c, std::unique_lock<std::mutex> *lock, std::string *pError);
    bool RemoveLeftover(uint32_t enDir, const std::string &path, bool *pRemoved, std::string *pError);
    // Open's part when the names pass the list's limit: the oldest loop
    // clips deleted, in the rule's order, until `listed` (the names the
    // scan would list) is kListHeadroom below the limit.  false and
    // *pError (m_full when only what may not be deleted is left).
    // pNotFiles: the paths known not to be files (more are found on the
    // way), which are never deleted.
    bool TrimToListLimit(const std::string *dirs, uint32_t listed, std::map<std::string, std::string> *pNotFiles,
                         std::string *pError);
    // The entry of this path dropped from the list: 1, or 0 when it was not
    // listed, -1 (and *pError) when a call fails.
    int DropEntry(const std::string &path, std::string *pError);
    // A listed path found not to be a regular file: its entry dropped (and
    // counted off its type), remembered in m_notFiles, said once.
    bool DropNotAFile(const std::string &path, uint32_t enDir, const std::string &kind, std::string *pError);
    void NoteNotAFile(const std::string &path, const std::string &kind);
    void PaceSweep(std::chrono::steady_clock::duration took, int factor);
    void Notify(const std::string &text);
    bool Recount(std::string *pError);
    // m_gone: remembers a gone recording's number; forgets those remembered
    // more than a day of run time ago, and the first beyond the cap.
    void RememberGone(uint64_t number);
    void ForgetOldGone();

    SpaceSource &m_space;
    NameIndex &m_names;
    Notice m_notice;
    std::function<void(const Removal &)> m_deleting;
    Notice m_reserving;
    mutable std::mutex m_mutex;  // the application lock over the list
    bool m_open = false;
    std::string m_root;
    std::vector<std::string> m_leftovers;
    std::vector<MovedFile> m_unplayable;
    std::vector<Removal> m_trimmed;
    // Listed names that are not regular files (see the top of this file),
    // with what they are; kept out of the list, counted against its limit.
    std::map<std::string, std::string> m_notFiles;
    // Bases of the card's recordings whose stamps are no time
    // (StampIsATime), ordered with the names ahead of the clock, with a bit
    // (1 << type) for each type listed at the start and not deleted since:
    // the rule looks up only those of the types it deletes.
    std::map<std::string, uint32_t> m_timeless;
    // What SweepCard is to look at, as Open left it: the names of each type
    // directory, the paths Open already looked at, and the list.
    std::vector<std::string> m_startNames[ROVA_DIR_COUNT];
    std::set<std::string> m_startChecked;
    std::vector<Entry> m_startList;
    // Event copies with their clip on the card, not yet checked for a cut,
    // by base name: the rule deletes none of those clips before it checked
    // their copies.  m_checking: bases the sweep works on outside the lock
    // (their files are not the rule's meanwhile).
    std::map<std::string, std::vector<CopyCheck>> m_copiesUnchecked;
    std::set<std::string> m_checking;
    std::condition_variable m_checked;  // a base left m_checking
    std::vector<std::string> m_remade;          // event copies made (sweep and rule)
    std::vector<std::string> m_copyTemporaries;  // temporaries removed (sweep and rule)
    bool m_eventsSized = false;
    bool m_photosSized = false;
    std::atomic<bool> m_stopSweep{false};
    bool m_recorded = false;  // NewRecording made one
    // Woken by the first recording and by StopSweep.
    std::condition_variable m_sweepWake;
    Notice m_sweeping;
    RetentionPolicy m_policy;
    std::string m_newestAtStart;      // time stamp of the newest recording found
    std::string m_newestBaseAtStart;  // the newest base not ahead of the clock (m_aheadFrom)
    std::string m_sameMomentFrom;     // stamps from here on are "the same moment" as it
    std::string m_aheadFrom;          // stamps after this are ahead of the clock at the start
    RunOrder m_loopOrder;
    RunOrder m_eventOrder;
    RunOrder m_photoOrder;
    uint64_t m_nextSeq = 0;
    std::set<std::string> m_keep;  // bases of clips waiting for their event copy
    uint32_t m_runClipsDeleted = 0;
    // Paths NewRecording handed out that are neither added nor given back
    // (a file the caller removes itself stays counted: one entry too many
    // is room to spare).
    std::set<std::string> m_reserved;
    // The recordings deleted by the rule (or found empty at the start) in
    // the last day of this run, as numbers (BaseNumber): their names are not
    // made again when the clock goes back.  m_goneOrder holds the same
    // numbers in the order remembered, with the monotonic second of each:
    // the memory lasts a day of run time, whatever the wall clock does (a
    // clock a year ahead and back must not wipe it).
    std::set<uint64_t> m_gone;
    std::deque<std::pair<int64_t, uint64_t>> m_goneOrder;
    bool m_clockBehind = false;
    uint64_t m_eventBytes = 0;
    uint64_t m_photoBytes = 0;
    uint64_t m_lowestFree = UINT64_MAX;
    uint64_t m_ruleFree = 0;
    uint32_t m_skipped = 0;
    uint32_t m_waits = 0;
    bool m_shortWarned = false;
    bool m_full = false;
    // Entries per type, so that the oldest-file query is asked only for
    // types that have one (a query that finds nothing logs a failure).
    uint32_t m_counts[ROVA_DIR_COUNT] = {};
    // Of those, the entries this run made (in m_loopOrder or m_eventOrder).
    uint32_t m_runCounts[ROVA_DIR_COUNT] = {};
};

}  // namespace rec

#endif  // ROVA_RECORD_STORE_H
