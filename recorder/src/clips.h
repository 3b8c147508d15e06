// rova-record: the clips named and not yet completed.
//
// A clip is one fragment of every stream: its files are named together at
// the boundary and closed one by one, each on its own muxer's streaming
// thread, in any order.  The book finds a closed file's clip by its path
// and hands the clip out once its last file is closed, so that the files of
// a clip join the list together.
//
// Not locked: the recorder holds its clips lock around every call.  The
// book is map-like (find, end, emplace by fragment) for FragmentClip.
#ifndef ROVA_RECORD_CLIPS_H
#define ROVA_RECORD_CLIPS_H

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace rec {

struct Clip {
    std::vector<std::string> paths;  // per stream
    std::vector<bool> closed;        // per stream
    std::vector<bool> damaged;       // per stream: a write to the file failed
    uint32_t closedCount = 0;
    uint64_t bytes = 0;
    bool marked = false;
    bool spill = false;  // no name could be had: outside the library's names
    uint32_t number = 0;  // of the clips completed in this run
    unsigned fragment = 0;  // its place on the pipeline's grid of boundaries
    bool copied = false;    // its event copy was made (or tried)
};

class ClipBook {
public:
    using key_type = unsigned;
    using Map = std::map<unsigned, Clip>;
    using iterator = Map::iterator;

    iterator find(unsigned fragment) { return m_clips.find(fragment); }
    iterator end() { return m_clips.end(); }
    iterator begin() { return m_clips.begin(); }
    // Books the clip of a fragment with every path of it; `closed` is sized
    // to its streams, and its fragment set.
    std::pair<iterator, bool> emplace(unsigned fragment, Clip clip);

    enum class Result {
        kUnknown,   // no clip in the book has this file open
        kClosed,    // closed; other files of its clip are still open
        kComplete,  // the last file of its clip: the clip is out of the book
    };
    struct Closing {
        Result result = Result::kUnknown;
        bool spill = false;    // of the file's clip
        bool damaged = false;  // a write to this file failed (MarkDamaged)
        Clip done;             // kComplete: the whole clip
    };
    // The file of `stream` at `path` was closed with `bytes` in it.  A path
    // can stand in several clips at once (the spill clips of a card that
    // went away all write to /dev/null): the oldest clip with that stream
    // still open at that path is the one it closes.
    Closing Close(int stream, const std::string &path, uint64_t bytes);
    // A write to the file `stream` is writing failed: the oldest clip with
    // that stream still open (a stream writes its fragments in order).  Its
    // muxer may still close it whole-looking, at the stop.  False when the
    // stream has no file open in the book.
    bool MarkDamaged(int stream);
    // The files named and not yet closed, /dev/null left out.
    std::vector<std::string> OpenFiles() const;

    bool empty() const { return m_clips.empty(); }
    size_t size() const { return m_clips.size(); }
    void clear();

private:
    Map m_clips;
    std::multimap<std::string, unsigned> m_byPath;  // path -> fragment, oldest first
};

}  // namespace rec

#endif  // ROVA_RECORD_CLIPS_H
