// rova-record: events and photos.
//
// An event copy is a second file, never a link (FAT has none): each closed
// file of the marked clip is copied to its event path atomically
// (CopyAtomically: a temporary in the event directory, synced, read back and
// compared with the clip, renamed to its event name), then added.  A copy
// that does not read back as its clip is never reported as made: it is told
// (EventResult::mismatched) and made once more; a second mismatch leaves
// that file without a copy (EventResult::failed) and the others go on.  A
// write that fails (a full card: ENOSPC, or EIO and EPERM through fusefat)
// removes the temporary and ends the copy of the clip with an error; the
// clip is not kept for another try: it stays as loop footage, which the rule
// deletes in its turn (a card too full for one copy would otherwise keep
// clips back from the rule at every boundary), and the failure says so.
// Room is made first: the event quota (oldest event clips go) and the free
// space (oldest movie clips go).  Photos are JPEG snapshots written into
// paths reserved through the library.
#ifndef ROVA_RECORD_EVENTS_H
#define ROVA_RECORD_EVENTS_H

#include <string>
#include <vector>

#include "store.h"

namespace rec {

struct CopyFailure {
    std::string path;    // the event file not made
    std::string reason;  // in plain words
};

struct EventResult {
    std::vector<std::string> copies;     // event files made (whole, read back, listed)
    std::vector<std::string> mismatched;  // copies that did not read back as their clip (made once more)
    std::vector<CopyFailure> failed;      // event files not made
    std::vector<std::string> skipped;  // event names already taken: nothing copied
    std::vector<Removal> removed;      // what retention deleted first
    bool shortOfSpace = false;
    // The card has no room for the copy and nothing the rule may delete:
    // no copy was begun (it could not be finished).
    bool noRoom = false;
    uint64_t copyBytes = 0;
};

// An event copy in three steps, so that the bytes are copied away from the
// thread that decides about the card: PlanEvent (that thread: which files,
// and room for them), CopyEventFiles (any thread: the bytes), FinishEvent
// (that thread again: the list).  The clip is kept from the rule from
// PlanEvent until the caller's Store::EventDone after FinishEvent.
struct EventCopy {
    std::string src;
    std::string dst;
    uint32_t enDir = 0;
    uint64_t bytes = 0;
    int err = 0;              // EEXIST: the event name was taken, nothing copied
    bool mismatched = false;  // the first copy did not read back as its clip
    bool remade = false;      // made again by the start's check (Store::SettleCopies), listed
};

// The files of one clip (main stream first) and their event counterparts;
// files without an event type (parking clips) are left out.  Makes room
// for them (EventResult::removed).  *pCopies is empty when there is
// nothing to copy or no room (EventResult::noRoom).  false and *pError when
// a file cannot be read or the rule failed.
bool PlanEvent(Store &store, const NameIndex &names, const std::vector<std::string> &clip,
               std::vector<EventCopy> *pCopies, EventResult *pResult, std::string *pError);

// Off the card thread: first what a power cut left of this clip's copies
// (Store::SettleCopies), then the copies (CopyAtomically), each once more
// after a mismatch.  Changes nothing else of the store.  false and *pError
// when the check could not change the list.
bool CopyEventFiles(Store &store, std::vector<EventCopy> *pCopies, std::string *pError);

// Adds the copies made to the list and tells the rest in *pResult.  false
// and *pError when a copy's write failed (after it went into
// pResult->failed) or the list could not be changed.
bool FinishEvent(Store &store, NameIndex &names, const std::vector<EventCopy> &copies, EventResult *pResult,
                 std::string *pError);

// The three in a row, with Store::EventDone at the end.
bool CopyEvent(Store &store, NameIndex &names, const std::vector<std::string> &clip, EventResult *pResult,
               std::string *pError);

// Writes one JPEG per camera (front first) into a new photo and its rear
// counterpart, and adds them.  *pPaths receives the photo paths.
bool SavePhoto(Store &store, const std::vector<std::vector<unsigned char>> &jpegs, std::vector<std::string> *pPaths,
               std::string *pError);

}  // namespace rec

#endif  // ROVA_RECORD_EVENTS_H
