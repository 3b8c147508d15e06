// rova-record: events and photos.
//
// An event copy is a second file, never a link (FAT has none): each closed
// file of the marked clip is copied with O_EXCL to its event path, synced,
// and added.  Room is made first: the event quota (oldest event clips go)
// and the free space (oldest movie clips go).  Photos are JPEG snapshots
// written into paths reserved through the library.
#ifndef ROVA_RECORD_EVENTS_H
#define ROVA_RECORD_EVENTS_H

#include <string>
#include <vector>

#include "store.h"

namespace rec {

struct EventResult {
    std::vector<std::string> copies;   // event files made
    std::vector<std::string> skipped;  // event names already taken: nothing copied
    std::vector<Removal> removed;      // what retention deleted first
    bool shortOfSpace = false;
    // The card has no room for the copy and nothing the rule may delete:
    // no copy was begun (it could not be finished).
    bool noRoom = false;
    uint64_t copyBytes = 0;
};

// Copies the closed files of one clip (main stream first) to their event
// counterparts.  Files without an event type (parking clips) are left out.
bool CopyEvent(Store &store, NameIndex &names, const std::vector<std::string> &clip, EventResult *pResult,
               std::string *pError);

// Writes one JPEG per camera (front first) into a new photo and its rear
// counterpart, and adds them.  *pPaths receives the photo paths.
bool SavePhoto(Store &store, const std::vector<std::vector<unsigned char>> &jpegs, std::vector<std::string> *pPaths,
               std::string *pError);

}  // namespace rec

#endif  // ROVA_RECORD_EVENTS_H
