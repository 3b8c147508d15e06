// rova-record: the recorder, which ties the rooms together.
//
// Threads.  The card thread (cardthread.h) does everything that touches the
// card: the retention rule and the names of each clip, ahead of its
// boundary; the syncs of the open clips, every second; a closed file's sync,
// hash and listing; event copies and photos; the journal.  GStreamer's
// streaming threads only take the names the card thread booked (or a spill
// path when none is ready) and hand over what they report.  The main loop
// handles signals, the bus, timers and the status line, and posts events and
// photos to the card thread.  Nothing in a streaming thread or the main loop
// waits for the card.
//
// Locks, in the only order they are taken: m_clipsMutex (the clips booked,
// held for in-memory work only), then the Store's lock; the journal's lock
// and the output's (output.h) are innermost.
//
// Under systemd (service.h) the run says READY once its first clip is
// recording, or once it waits for a card (no card is no failed start), and
// its STATUS at every tick; the watchdog's pings come from the card thread
// (watchdog.h).
//
// A run is one or more sessions, each on one card: open and scan, record,
// finish.  A session ends at a stop (signal, --duration), at a failure, or
// at a fault of the card itself: gone (pulled out, its driver dead), full
// with nothing the rule may delete, or read-only.  After a card is gone the
// run waits for a card and starts a new session on it (or, with
// --card-gone exit, ends with its own status).
//
// One recorder per card: each session takes the card's lock (cardlock.h)
// before anything on the card is touched, and a card another program holds
// is refused with its own status.  The lock is the run's until it ends, but
// for the waits for a card: it goes with the card that went away, and the
// card that comes back has its lock taken afresh (a card that another
// program took meanwhile ends the run as any card in use does).
#ifndef ROVA_RECORD_RECORDER_H
#define ROVA_RECORD_RECORDER_H

#include <glib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "card.h"
#include "cardlock.h"
#include "camera.h"
#include "cardthread.h"
#include "clips.h"
#include "control.h"
#include "events.h"
#include "http.h"
#include "live.h"
#include "options.h"
#include "output.h"
#include "pipeline.h"
#include "rtsp.h"
#include "service.h"
#include "store.h"
#include "watchdog.h"

namespace rec {

// Exit statuses besides 0 (a stop) and 1 (a failure, named on standard
// error); a usage error is the argument parser's.
enum ExitStatus : int {
    kExitOk = 0,
    kExitFailed = 1,
    kExitUsage = 2,     // the command line's status; also: the encoder it names is not on this machine
    kExitCardFull = 3,  // the card is full of what the rule may not delete
    kExitCardGone = 4,  // the card went away (and --card-gone exit)
    kExitReadOnly = 5,  // the card cannot be written
    kExitCardInUse = 6,  // another program (a rova-record, rovactl loop) holds the card's lock
    kExitNoCamera = 7,   // no camera found, or the one named is missing or unusable (camera.h)
};

// The control socket's requests (control.h) are the ControlTarget calls,
// and the HTTP server's (http.h) the HttpTarget calls, made on the servers'
// threads.
class Recorder : private HttpTarget {
public:
    explicit Recorder(const Options &options) : m_options(options) {}
    ~Recorder();
    // The whole run; the process exit status.
    int Run();

private:
    // How a session ended.
    enum class End { kRunning, kStopped, kFailed, kFull, kGone, kReadOnly, kInUse };

    End Session();
    bool TakeCardLock();
    bool WaitForCard();
    void ResetSession();
    bool CheckCard();
    void CardFault(End end, const std::string &why);
    // A write that failed while `during` on a card that is there and
    // writable, with less free than `needed` and the next clip: the card
    // filled up under it.  Ends the session as full; false when it was not.
    bool FilledUp(const std::string &during, uint64_t needed, const std::string &message);
    static int StatusOf(End end);
    bool OpenCard();
    void PrintCard();
    void SweepCard();
    void ReportSweep();
    void ResolvePolicy();
    uint64_t DefaultMinFree() const;
    // Streaming threads.
    std::string TakePath(int stream, unsigned fragment);
    void OnCut(unsigned fragment);
    std::string SpillName(int stream, unsigned fragment) const;
    // The card thread.
    void PrepareClip(unsigned fragment, std::chrono::steady_clock::time_point cutAt);
    Clip NameClip(unsigned fragment);
    std::string SpillPath(int stream, unsigned fragment);
    void Boundary();
    void OnClosed(int stream, const std::string &path);
    void FinishClose(int stream, const std::string &path, uint64_t size, int syncError, const std::string &hash);
    void Completed(Clip clip);
    // What became of an event copy, for its asker (`after`): the result and
    // the failure that ended it, if one did.
    using CopyDone = std::function<void(const EventResult &result, const std::string &error)>;
    void CopyClip(const Clip &clip, CopyDone after = nullptr);
    void StartNextCopy();
    void ReportEvent(const Clip &clip, const EventResult &result, bool ok, const std::string &error);
    void SyncOpenClips();
    void Trigger(const std::string &why, uint64_t running);
    void RecordTrigger(const std::string &line);
    void TriggersDone();
    void CopyLeftTriggers(std::function<void()> then);
    void SavePhotoOnCard(const std::vector<std::vector<unsigned char>> &jpegs);
    // The main loop.
    void MarkEvent(const char *why);
    void TakePhoto();
    void Fail(const std::string &message);
    void RequestStop();
    void Defer(void (*fn)(Recorder *));
    void FinishLeftovers();
    void KeepUnfinished(const std::string &path, uint32_t type);
    int Summary();
    void Say(const std::string &line, Priority priority = Priority::kInfo);
    void Status();
    std::string StatusText() const;
    void SayStopping(const std::string &line);
    // A line of the journal; `ahead` when it says what is about to be done
    // to the card (it is synced before the deed, so that a power cut in
    // between leaves the line).
    void Journal(const std::string &line, bool ahead = false);
    void Report(const std::vector<Removal> &removed);
    static gboolean OnSignal(gpointer self);
    static gboolean OnUsr1(gpointer self);
    static gboolean OnUsr2(gpointer self);
    static gboolean OnTick(gpointer self);
    static gboolean OnDuration(gpointer self);
    static gboolean OnStopTimeout(gpointer self);
    static gboolean OnPollCard(gpointer self);
    static gboolean OnWatchdog(gpointer self);
    static gboolean OnLiveTick(gpointer self);
    // The control socket's threads.
    bool StartControl();
    const char *StateName() const;
    Reply Event() override;
    Reply Photo() override;
    Reply Stop() override;
    ControlStatus Snapshot() override;
    // The HTTP server (http.h): started beside the control socket; its
    // requests go to the card thread as CardCalls (HttpAct: a protect's or
    // a delete's question and answer).
    struct HttpAct;
    void StartServers();
    enum class PasswordGiven { kYes, kNone, kRefused };
    PasswordGiven ServerPassword(std::string *pPassword, std::string *pWhy);
    bool BindFailed(const std::string &error, int err, bool first, const char *without, guint *pRetry,
                    GSourceFunc retry);
    bool ServeHttp(bool first);
    static gboolean OnHttpRetry(gpointer self);
    // The RTSP server (rtsp.h), started beside the HTTP server with its
    // password: the sub-stream's frames, from every pipeline of the run,
    // through m_rtspFeed.
    bool ServeRtsp(bool first);
    static gboolean OnRtspRetry(gpointer self);
    Listing List() override;
    Done Protect(const std::string &id, const std::string &client) override;
    Done Delete(const std::string &id, bool events, const std::string &client) override;
    LiveView *Live() override { return &m_live; }
    // The card thread: a protect's copy begun (or refused), a deletion done.
    void ProtectOnCard(const std::string &id, const std::string &client, const std::shared_ptr<HttpAct> &act);
    void DeleteOnCard(const std::string &id, bool events, const std::string &client,
                      const std::shared_ptr<HttpAct> &act);
    Done AwaitAct(const std::shared_ptr<HttpAct> &act, std::chrono::seconds finish, const char *busy);
    std::string Relative(const std::string &path) const;

    const Options m_options;
    // Chosen once, before the first session (camera.h).
    std::vector<CameraSource> m_sources;
    EncoderChoice m_encoder;
    std::vector<uint32_t> m_types;  // per stream
    uint32_t m_kind = ROVA_FILE_MP4;
    int m_streams = 2;
    std::unique_ptr<SpaceSource> m_space;
    NameIndex m_names;
    std::unique_ptr<Store> m_store;
    Pipeline m_pipeline;
    // The live view's frames (live.h): the front camera's newest, at the
    // sub-stream's size, kLiveFps a second while someone watches.
    LiveView m_live;
    CardWatch m_watch;
    rova_apps::CardLock m_cardLock{"rova-record"};
    GMainLoop *m_loop = nullptr;
    // Written by the main loop; the control socket reads them.
    std::atomic<bool> m_waiting{false};  // in WaitForCard
    std::atomic<bool> m_quit{false};     // a stop signal or the duration: no further session
    std::atomic<unsigned> m_session{0};  // sessions started, to match deferred stops
    // Defer's calls, from any thread, until the main loop's idle runs them:
    // handed over under this mutex, which the sanitizers see, rather than in
    // memory that only GLib's (uninstrumented) main context orders.
    struct DeferredCall {
        unsigned session;
        void (*fn)(Recorder *);
    };
    std::mutex m_deferredMutex;
    std::vector<DeferredCall> m_deferred;
    guint m_durationSource = 0;
    guint m_stopTimeout = 0;
    guint m_pollSource = 0;
    bool m_tty = false;
    ServiceNotifier m_service;
    // The card thread's pings, while it runs (Session).
    std::unique_ptr<CardWatchdog> m_watchdog;

    // Workers enough for the syncs of a slow card (each open file's periodic
    // one and each closed file's final one can be in flight at once), and one
    // for the start's sweep, which holds its worker for the session's first
    // minutes on a big card.
    CardThread m_card{9};
    // The sweep's outcome: written by its job, read by the task after it.
    SweepReport m_sweep;
    std::string m_sweepError;
    std::mutex m_clipsMutex;
    std::condition_variable m_clipBooked;  // a clip was booked or left the book (m_clipsMutex)
    ClipBook m_clips;                      // named, not yet completed
    uint32_t m_copiesPending = 0;          // marked clips not yet copied
    bool m_haveCurrent = false;
    unsigned m_current = 0;
    uint32_t m_named = 0;
    // The card thread's boundary work (the rule and the next clip's names)
    // from the cut to the names booked: how many, and the slowest, against
    // the lead a boundary gives it (Pipeline::kCutLead).  Written by the
    // card thread, read by the summary.
    std::atomic<uint32_t> m_boundaries{0};
    std::atomic<int64_t> m_slowestBoundaryUs{0};
    // Card thread only: an event keeps every clip up to this fragment; the
    // recent completed clips, for the seconds before a trigger; files whose
    // sync is in flight, and those whose directory was synced.
    bool m_markAny = false;
    unsigned m_markThrough = 0;
    std::deque<Clip> m_recent;
    std::map<unsigned, Clip> m_finished;  // completed, waiting for older clips still open
    std::set<std::string> m_syncing;
    std::set<std::string> m_dirSynced;
    uint32_t m_triggersOpen = 0;  // triggers whose clips are not all copied
    unsigned m_fragmentsCompleted = 0;  // every fragment below this one has completed
    // Event copies wait here for the one in flight: one at a time, so that
    // each makes its room on a card that holds the copy before it.  `after`
    // runs on the card thread once the copy is done.
    struct PendingCopy {
        Clip clip;
        CopyDone after;
    };
    std::deque<PendingCopy> m_copies;
    bool m_copying = false;
    std::vector<std::pair<unsigned, uint64_t>> m_triggerEnds;  // (last fragment, trigger number)
    uint64_t m_clipEstimate = 0;  // bytes of one clip with all its streams
    uint64_t m_totalBytes = 0;    // of the card or budget

    std::mutex m_journalMutex;
    FILE *m_journal = nullptr;

    std::atomic<bool> m_failed{false};
    std::atomic<bool> m_stopping{false};
    std::atomic<bool> m_playing{false};  // a pipeline is built (its loop may run)
    std::atomic<End> m_end{End::kRunning};
    std::mutex m_failureMutex;
    std::string m_failure;  // the first failure or fault (m_failureMutex)
    std::string m_lastError;  // the run's last failure or fault, kept across sessions (m_failureMutex)
    // Written by the card thread; the status line reads them on the main
    // loop.
    std::atomic<uint32_t> m_clipsDone{0};
    std::atomic<uint64_t> m_bytesDone{0};
    std::atomic<uint32_t> m_deleted{0};
    uint64_t m_deletedBytes = 0;
    std::atomic<uint32_t> m_events{0};
    uint32_t m_eventsSkipped = 0;
    std::atomic<uint32_t> m_photos{0};
    std::atomic<uint64_t> m_lastFree{0};
    // The control socket: requests numbered as they are taken, and the
    // main stream's clip being written (m_clipNowMutex, held for the copy
    // only: a streaming thread sets it).
    std::atomic<uint64_t> m_eventsAsked{0};
    std::atomic<uint64_t> m_photosAsked{0};
    std::mutex m_clipNowMutex;
    std::string m_clipNow;
    // Card thread only: recordings whose protect (an HTTP request) is being
    // copied.
    std::set<std::string> m_protecting;
    HttpServerOptions m_httpOptions;
    guint m_httpRetry = 0;  // the main loop's retry of a bind to an address not up yet
    RtspServerOptions m_rtspOptions;
    guint m_rtspRetry = 0;
    RtspFeed m_rtspFeed{RtspFeed::QueueBytesFor(m_options.subBitrate)};
    // Last, so that they stop first: their threads call into the members
    // above.
    std::unique_ptr<ControlServer> m_control;
    std::unique_ptr<HttpServer> m_http;
    std::unique_ptr<RtspServer> m_rtsp;
};

}  // namespace rec

#endif  // ROVA_RECORD_RECORDER_H
