// rova-record: RTSP of the front camera's sub-stream (--rtsp ADDRESS:PORT),
// for players such as VLC: rtsp://ADDRESS:PORT/live, through
// gst-rtsp-server.
//
// Who may watch.  The HTTP server's password or PIN (httpaccess.h), user
// name "rova", digest authentication only: the PIN never crosses the Wi-Fi
// in clear (Basic would send it, merely base64, with every request).  Wrong
// guesses are held off per client as the HTTP server's logins are
// (Guesses): without that a four-digit PIN falls to a few minutes of
// DESCRIBEs.  Without a password the server is not started.  Only the
// address given is bound, and the stream goes over the RTSP connection
// itself (RTP over TCP): no UDP port is opened, on any address.
//
// What the recording pays.  Nothing it waits for.  The sub-stream's encoded
// frames are offered (RtspFeed::Offer) by a probe in the thread of the
// encoder that made them; while no client's media exists that is one atomic
// load.  While one exists a reference to the frame (no copy of its bytes)
// goes into the media's appsrc, which never blocks (block=false) and, once
// it holds RtspFeed::kQueueTime of frames (a client reading slowly, a media
// not playing yet), drops the oldest (leaky-type=downstream).  The media is
// shared between clients: one appsrc, one payloader, whatever the number of
// players.
//
// Time.  The media's clock is not the recording's pipeline's, and a card
// put back starts a new pipeline whose times begin again, so each frame is
// restamped (Restamp): its times plus one offset that maps the first frame
// a media gets onto the media's running time of its arrival, kept while
// frames arrive near where it puts them (the spacing between frames, and
// the order of presentation and decoding, are the encoder's own); a new
// offset when they stop doing so.  A media's first frame is a keyframe, and
// frames are handed over only while the media plays (its running time is
// known then).
//
// Threads.  The server's listening socket is served by a GMainContext of
// its own on the server's thread, never the recorder's main loop:
// gst-rtsp-server prepares a media in the thread that handles the request
// and waits there until its first frame reaches the payloader, and a
// request waiting on a camera must not hold the signals, the bus or the
// status line.  The clients' requests run on gst-rtsp-server's thread pool
// (one thread for every connection), each media's bus on a thread of its
// own.  A request comes while no frame does (the recorder waits for a
// card): it is answered 503 at once rather than left waiting for a frame.
//
// No struct with a time_t crosses gst-rtsp-server's API here: what is used
// takes objects, strings, integers and GstClockTime (the session and
// connection calls that take a GTimeVal are not used).
#ifndef ROVA_RECORD_RTSP_H
#define ROVA_RECORD_RTSP_H

#include <gst/gst.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "httpparse.h"

namespace rec {

// The mount point and the one user name.
inline constexpr const char *kRtspPath = "/live";
inline constexpr const char *kRtspUser = "rova";

// A frame's times onto a media's time line (see above).  Not thread-safe:
// its one caller holds the feed's lock.
class Restamp {
public:
    // Frames that land further than this from their arrival get a new
    // offset.
    static constexpr uint64_t kResync = GST_SECOND;

    // The frame's presentation and decoding times (either may be
    // GST_CLOCK_TIME_NONE, not both) arriving at the media's running time
    // `now`: false to drop it (no clock yet, or a frame that depends on
    // others before the first keyframe), else its times on the media's
    // line.  They do not go back: a new offset puts its first frame after
    // the last one given, unless that lay more than kResync ahead of its
    // own arrival (a line gone wrong, not to be kept to).
    bool Map(uint64_t pts, uint64_t dts, bool keyframe, uint64_t now, uint64_t *pPts, uint64_t *pDts);
    // A new media: the next frame given is a keyframe, on a new offset.
    void Reset();

private:
    bool m_started = false;
    int64_t m_offset = 0;
    uint64_t m_last = GST_CLOCK_TIME_NONE;  // the last decoding time given
};

// The sub-stream's frames on their way to the media's appsrc.  Lives as
// long as the recorder, across pipelines and servers.  Thread-safe.
class RtspFeed {
public:
    // How much the appsrc holds before it drops its oldest frames: a
    // second of them, and at most `queueBytes` (QueueBytesFor: two seconds
    // of the stream's bit rate, a keyframe being large).
    static constexpr uint64_t kQueueTime = GST_SECOND;
    static uint64_t QueueBytesFor(int kbits);
    explicit RtspFeed(uint64_t queueBytes = 1 << 20) : m_queueBytes(queueBytes) {}
    ~RtspFeed();
    RtspFeed(const RtspFeed &) = delete;
    RtspFeed &operator=(const RtspFeed &) = delete;

    // The stream's caps (each change), and each of its frames: called in
    // the encoder's streaming thread; neither waits for anything but the
    // feed's lock, which is held for pointers and counters only.
    void SetCaps(GstCaps *caps);
    void Offer(GstBuffer *frame);
    // Whether frames came lately (a media prepared now would get one).
    bool Flowing() const;

    // The appsrc of the media that clients play, set never to block, fed
    // from its configuration until its owner (the media: only its address
    // is kept) is unprepared or gone; Detach for another owner than the
    // attached one is nothing.  Called on gst-rtsp-server's threads.
    void Attach(const void *owner, GstElement *appsrc);
    void Detach(const void *owner);

private:
    const uint64_t m_queueBytes;
    std::atomic<bool> m_attached{false};
    std::atomic<int64_t> m_lastOffer{0};  // steady clock, ns; 0: none yet
    std::mutex m_mutex;
    GstCaps *m_caps = nullptr;        // (m_mutex)
    GstElement *m_appsrc = nullptr;   // (m_mutex)
    const void *m_owner = nullptr;    // (m_mutex)
    Restamp m_restamp;                // (m_mutex)
};

struct RtspServerOptions {
    HttpAddress address;
    std::string password;
};

class RtspServer {
public:
    // What the server tells a person (a client playing, a wrong password),
    // to the recorder's output; `warning` for what may be an intruder.
    // Called on gst-rtsp-server's threads.
    using Notice = std::function<void(const std::string &line, bool warning)>;

    RtspServer(RtspFeed &feed, Notice notice);
    ~RtspServer();  // Stop()
    RtspServer(const RtspServer &) = delete;
    RtspServer &operator=(const RtspServer &) = delete;

    // The elements of the media (appsrc, h264parse, rtph264pay): empty when
    // they are all installed, else what is missing and its package.
    static std::string MissingElements();
    // Binds the address (only it) and serves on the server's thread; false
    // and why when it cannot (*pErrno: the bind's errno, 0 for another
    // reason).
    bool Start(const RtspServerOptions &options, std::string *pError, int *pErrno = nullptr);
    uint16_t Port() const;
    // Closes every client and the socket, and waits (a bounded time) until
    // the clients' and the media's threads are gone.  Idempotent.
    void Stop();

    struct Impl;

private:
    RtspFeed &m_feed;
    Notice m_notice;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace rec

#endif  // ROVA_RECORD_RTSP_H
