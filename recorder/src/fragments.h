// rova-record: one clip per fragment, whichever stream comes first.
//
// Every stream's splitmuxsink asks for the path of its fragment n on its own
// streaming thread; the first to ask names the clip for all of them.  Before
// naming, that thread may have to wait (the lock released) for the main loop
// to catch up, and the other streams of the same fragment arrive meanwhile
// and wait as well.  Whoever wakes first names the clip; everyone else must
// find it when they wake.  A thread that named again would reserve a second
// recording that no stream ever writes: an empty file on the card that the
// list never holds.
#ifndef ROVA_RECORD_FRAGMENTS_H
#define ROVA_RECORD_FRAGMENTS_H

#include <mutex>
#include <utility>

namespace rec {

// The entry of `fragment` in `clips`, made by make() if no stream has made
// it.  wait(lock) runs before a new entry is made and may release and take
// the lock again (a condition variable's wait); `lock` guards `clips`.
template <class Map, class Wait, class Make>
typename Map::iterator FragmentClip(Map &clips, typename Map::key_type fragment, std::unique_lock<std::mutex> &lock,
                                    Wait wait, Make make) {
    auto it = clips.find(fragment);
    if (it != clips.end()) {
        return it;
    }
    wait(lock);
    it = clips.find(fragment);  // named by a stream that woke first
    if (it != clips.end()) {
        return it;
    }
    return clips.emplace(fragment, make()).first;
}

}  // namespace rec

#endif  // ROVA_RECORD_FRAGMENTS_H
