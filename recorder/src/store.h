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
#ifndef ROVA_RECORD_STORE_H
#define ROVA_RECORD_STORE_H

#include <sys/time.h>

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
// The 20-character time stamp and number that all files of one recording
// share ("2024_03_05_140710_00"); empty for a path without one.
std::string BaseName(const std::string &path);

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

class Store {
public:
    using Notice = std::function<void(const std::string &)>;

    Store(SpaceSource &space, NameIndex &names) : m_space(space), m_names(names) {}
    ~Store();
    Store(const Store &) = delete;
    Store &operator=(const Store &) = delete;

    // Init on the root, removal of empty leftovers, scan, name index.  false
    // and a message a person can act on when the card cannot be used.
    bool Open(const std::string &root, std::string *pError);
    void Close();
    const std::string &Root() const { return m_root; }
    // Paths of the empty files that Open removed.
    const std::vector<std::string> &Leftovers() const { return m_leftovers; }
    // Clips cut before their first frame (no player shows them) that Open
    // moved aside (MoveAsideUnplayableCutClips), and where to.
    const std::vector<MovedFile> &Unplayable() const { return m_unplayable; }
    // Event copies that a power cut had left unmade or short and Open made.
    const std::vector<std::string> &CompletedCopies() const { return m_completedCopies; }
    // Temporaries of event copies that Open removed, with no copy to make.
    const std::vector<std::string> &CopyTemporaries() const { return m_copyTemporaries; }

    void SetPolicy(const RetentionPolicy &policy);
    RetentionPolicy Policy() const;
    // Warnings as they happen (the clock behind the card, nothing left to
    // delete); called with the lock held, must not call back.
    void SetNotice(Notice notice) { m_notice = std::move(notice); }
    // Told of each file the rule is about to delete, before it is unlinked
    // (a journal written ahead of the deletion says what a power cut in the
    // middle of a group was doing), of each empty leftover Open removes
    // (reason "empty leftover"), of each clip cut before its first frame
    // that it moves aside (reason "no index"), of each event copy cut short
    // that it makes again (reason "cut copy") and of each temporary of a
    // copy that it removes (reason "copy temporary"); called with the lock
    // held.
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
    // extraFiles more entries.  Never deletes an event clip, nor a clip kept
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
    // The last run of the rule could delete nothing more and left less
    // than two clips free (the one in progress and the next), or the list
    // could not take the next clip: the card is full of what the rule may
    // not delete.
    bool Full() const;
    uint32_t NamesSkipped() const;
    uint32_t SecondWaits() const;

    // The whole list, newest first.
    bool ReadList(std::vector<Entry> *pEntries, std::string *pError);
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

    bool DeleteOldestGroup(const uint32_t *types, uint32_t count, RunOrder &order, const char *reason,
                           std::vector<Removal> *pRemoved, bool *pDeleted, std::string *pError);
    int64_t FindBase(const std::string &base, const uint32_t *types, uint32_t count, std::string *pPath,
                     std::string *pError);
    RunOrder &OrderOf(uint32_t enDir);
    bool MakeRoomLocked(uint64_t extraBytes, uint32_t extraFiles, std::vector<Removal> *pRemoved, bool *pShort,
                        std::string *pError);
    bool ReadSpaceLocked(Space *pSpace, std::string *pError);
    bool Protected(const std::string &path) const;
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
    std::vector<std::string> m_completedCopies;
    std::vector<std::string> m_copyTemporaries;
    std::vector<MovedFile> m_unplayable;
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
