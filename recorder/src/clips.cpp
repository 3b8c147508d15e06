// rova-record: the clips named and not yet completed.
#include "clips.h"

#include <iterator>

namespace rec {

// Keeps the unfinished clips by fragment number, with an index from path to fragment that must
// change along with them. A clip enters with all its files open, Close ticks them off and moves
// the clip out with the last one, and a MarkDamaged in between is reported by the Close of that
// file. The lowest fragment counts as the oldest. A fragment already booked is left untouched, and
// its paths are not indexed again.
std::pair<ClipBook::iterator, bool> ClipBook::emplace(unsigned fragment, Clip clip) {
    clip.closed.assign(clip.paths.size(), false);
    clip.damaged.assign(clip.paths.size(), false);
    clip.fragment = fragment;
    auto placed = m_clips.emplace(fragment, std::move(clip));
    if (placed.second) {
        for (const std::string &p : placed.first->second.paths) {
            m_byPath.emplace(p, fragment);
        }
    }
    return placed;
}

ClipBook::Closing ClipBook::Close(int stream, const std::string &path, uint64_t bytes) {
    Closing closing;
    // A negative stream becomes a huge index here and fails the size check below, giving kUnknown.
    auto s = static_cast<size_t>(stream);
    auto range = m_byPath.equal_range(path);
    auto byPath = range.first;
    for (; byPath != range.second; ++byPath) {
        const Clip &c = m_clips.at(byPath->second);
        // With fragments 4 and 5 both writing stream 0 to /dev/null, the first close takes 4 and
        // the second, finding it closed there, takes 5.
        if (s < c.paths.size() && c.paths[s] == path && !c.closed[s]) {
            break;
        }
    }
    if (byPath == range.second) {
        return closing;
    }
    Clip &clip = m_clips.at(byPath->second);
    clip.closed[s] = true;
    ++clip.closedCount;
    clip.bytes += bytes;
    closing.spill = clip.spill;
    closing.damaged = clip.damaged[s];
    if (clip.closedCount != clip.closed.size()) {
        closing.result = Result::kClosed;
        return closing;
    }
    // The fragment is read before its entries go: byPath is one of them.
    const unsigned fragment = byPath->second;
    closing.result = Result::kComplete;
    closing.done = std::move(clip);
    for (const std::string &p : closing.done.paths) {
        auto same = m_byPath.equal_range(p);
        for (auto it = same.first; it != same.second;) {
            // Entries of other fragments under the same path stay, as their clips are still open.
            it = it->second == fragment ? m_byPath.erase(it) : std::next(it);
        }
    }
    m_clips.erase(fragment);
    return closing;
}

bool ClipBook::MarkDamaged(int stream) {
    auto s = static_cast<size_t>(stream);
    for (auto &entry : m_clips) {
        Clip &clip = entry.second;
        // If stream 1 is closed in fragment 7 and open in 8, the mark goes to 8.
        if (s < clip.paths.size() && !clip.closed[s]) {
            clip.damaged[s] = true;
            return true;
        }
    }
    return false;
}

std::vector<std::string> ClipBook::OpenFiles() const {
    std::vector<std::string> open;
    for (const auto &entry : m_clips) {
        const Clip &clip = entry.second;
        for (size_t s = 0; s < clip.paths.size(); ++s) {
            if (!clip.closed[s] && clip.paths[s] != "/dev/null") {
                open.push_back(clip.paths[s]);
            }
        }
    }
    return open;
}

void ClipBook::clear() {
    m_clips.clear();
    // An index entry left without its clip would make the lookup in Close throw.
    m_byPath.clear();
}

}  // namespace rec
