// rova-record: the live view, a few JPEG frames a second of the front
// camera for the phone page (served as multipart MJPEG by the HTTP server).
//
// Nothing is encoded while nobody watches: a viewer holds a Viewer for as
// long as its answer streams, and the main loop asks Wanted() before it
// hands a frame over.  Frames are encoded on the live view's own thread,
// never on the main loop, a streaming thread or the card thread, so a phone
// watching costs the recording nothing but CPU; a frame that comes while
// the one before is still being encoded replaces the waiting one (only the
// newest is worth showing).  Viewers wait for a frame newer than the one
// they sent, with a bound, so a stalled camera ends no answer by itself.
#ifndef ROVA_RECORD_LIVE_H
#define ROVA_RECORD_LIVE_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace rec {

class LiveView {
public:
    using Jpeg = std::vector<unsigned char>;
    // Encodes one frame; an empty result is a frame lost (said by whoever
    // made the job, not here).
    using Job = std::function<Jpeg()>;

    LiveView();
    ~LiveView();  // Close(), then the encoder's thread is joined
    LiveView(const LiveView &) = delete;
    LiveView &operator=(const LiveView &) = delete;

    // A viewer's presence, for as long as the handle lives.
    class Viewer {
    public:
        explicit Viewer(LiveView &view) : m_view(&view) { ++m_view->m_viewers; }
        ~Viewer() { --m_view->m_viewers; }
        Viewer(const Viewer &) = delete;
        Viewer &operator=(const Viewer &) = delete;

    private:
        LiveView *m_view;
    };

    bool Wanted() const { return m_viewers.load() > 0 && !m_closed.load(); }
    int Viewers() const { return m_viewers.load(); }

    // Queues a frame's encoding, replacing one that waits; from any thread.
    void Submit(Job job);

    // Waits up to `timeout` for a frame newer than *pSeq: true with it and
    // its number; false when none came in time or the view is closed.
    bool WaitNewer(uint64_t *pSeq, Jpeg *pJpeg, std::chrono::milliseconds timeout);

    // Ends every wait at once and takes no more jobs (the recorder's stop).
    void Close();
    bool Closed() const { return m_closed.load(); }

private:
    void Run();

    std::atomic<int> m_viewers{0};
    std::atomic<bool> m_closed{false};
    std::mutex m_mutex;
    std::condition_variable m_jobReady;
    std::condition_variable m_frameReady;
    Job m_job;          // the one waiting to be encoded
    uint64_t m_seq = 0; // frames published
    std::shared_ptr<const Jpeg> m_frame;
    std::thread m_thread;
};

}  // namespace rec

#endif  // ROVA_RECORD_LIVE_H
