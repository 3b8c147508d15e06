// rova-record: the recordings' thumbnails for the phone page, made on
// demand and kept in memory.
//
// A thumbnail is a small JPEG of a recording's first picture: a clip's
// first frame (a keyframe: every clip begins on one) decoded from its
// sub-stream, or a photo scaled down.  It is made when a page first asks
// for it, from the file on the card, so every recording the card lists has
// one, those of before a restart too: the clip of a crash that cut the
// power is the one looked for first.  Nothing is written: a thumbnail lives
// in a cache bounded in bytes, the least recently shown dropped first, and
// is made again when asked for after that.
//
// One thread of its own makes them, one at a time, so a page's grid of
// fifty costs the recording one decoder's CPU and a card read at a time,
// never the card thread's (whose boundary work must stay on time) nor the
// main loop's.  A request waits for its thumbnail a bounded time and is
// told to come back otherwise; a file that gave none is not tried again
// for a while (a clip still too short to have a frame may later give one).
#ifndef ROVA_RECORD_THUMBS_H
#define ROVA_RECORD_THUMBS_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace rec {

class Thumbnails {
public:
    using Jpeg = std::vector<unsigned char>;
    using Clock = std::chrono::steady_clock;
    // Makes the thumbnail of the file at `path`: false and why when it
    // cannot (no picture in it yet, no decoder).  Called on the cache's own
    // thread only.
    using Maker = std::function<bool(const std::string &path, Jpeg *pJpeg, std::string *pError)>;

    struct Limits {
        size_t bytes = 4u << 20;  // the thumbnails kept, in all
        size_t queued = 64;       // files waiting to be made; past it a request is told to come back
        Clock::duration retryFailed = std::chrono::seconds(10);
    };

    explicit Thumbnails(Maker maker) : Thumbnails(std::move(maker), Limits()) {}
    Thumbnails(Maker maker, Limits limits);
    ~Thumbnails();  // the one being made is finished, the queue dropped
    Thumbnails(const Thumbnails &) = delete;
    Thumbnails &operator=(const Thumbnails &) = delete;

    enum class Answer {
        kReady,   // *pJpeg is it
        kLater,   // not made within the wait (queued, or the queue full): ask again
        kFailed,  // the file gave none (*pError why); not tried again for a while
    };
    // The thumbnail of the file named `name` (its key: "Movie_s/....MP4")
    // at `path`, waiting up to `wait` for it to be made.  Any thread.
    Answer Get(const std::string &name, const std::string &path, std::chrono::milliseconds wait, Jpeg *pJpeg,
               std::string *pError);
    // A file deleted: its thumbnail goes (a later file of the same name, a
    // clock set back, is another picture).
    void Forget(const std::string &name);

    size_t Bytes() const;
    uint64_t Made() const;  // thumbnails made since the start (tests, figures)

private:
    struct Entry {
        std::shared_ptr<const Jpeg> jpeg;  // null: failed
        std::string error;
        Clock::time_point failedAt;
        std::list<std::string>::iterator lru;  // (made ones only)
    };
    void Run();
    void Keep(const std::string &name, std::shared_ptr<const Jpeg> jpeg, const std::string &error);

    Maker m_maker;
    Limits m_limits;
    mutable std::mutex m_mutex;
    std::condition_variable m_queued;
    std::condition_variable m_madeOne;
    std::map<std::string, Entry> m_entries;
    std::list<std::string> m_lru;  // made thumbnails, the most recently shown first
    size_t m_bytes = 0;
    std::deque<std::pair<std::string, std::string>> m_queue;  // (name, path)
    std::set<std::string> m_pending;  // names queued or being made
    uint64_t m_made = 0;
    bool m_closing = false;
    std::thread m_thread;
};

}  // namespace rec

#endif  // ROVA_RECORD_THUMBS_H
