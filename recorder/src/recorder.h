// rova-record: the recorder, which ties the rooms together.
//
// Threads: GStreamer's streaming threads ask for clip paths (the clip
// boundary: retention, then names); the main loop receives closed clips,
// signals and timers (adds files, event copies, photos, progress).  Locks, in
// the only order they are taken: m_clipsMutex, then the Store's lock; the
// journal's lock is innermost.
//
// A run is one or more sessions, each on one card: open and scan, record,
// finish.  A session ends at a stop (signal, --duration), at a failure, or
// at a fault of the card itself: gone (pulled out, its driver dead), full
// with nothing the rule may delete, or read-only.  After a card is gone the
// run waits for a card and starts a new session on it (or, with
// --card-gone exit, ends with its own status).
#ifndef ROVA_RECORD_RECORDER_H
#define ROVA_RECORD_RECORDER_H

#include <glib.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "card.h"
#include "clips.h"
#include "options.h"
#include "pipeline.h"
#include "store.h"

namespace rec {

// Exit statuses besides 0 (a stop) and 1 (a failure, named on standard
// error); a usage error is the argument parser's.
enum ExitStatus : int {
    kExitOk = 0,
    kExitFailed = 1,
    kExitCardFull = 3,  // the card is full of what the rule may not delete
    kExitCardGone = 4,  // the card went away (and --card-gone exit)
    kExitReadOnly = 5,  // the card cannot be written
};

class Recorder {
public:
    explicit Recorder(const Options &options) : m_options(options) {}
    ~Recorder();
    // The whole run; the process exit status.
    int Run();

private:
    // How a session ended.
    enum class End { kRunning, kStopped, kFailed, kFull, kGone, kReadOnly };

    End Session();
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
    void ResolvePolicy();
    uint64_t DefaultMinFree() const;
    std::string Location(int stream, unsigned fragment);
    Clip NameClip(unsigned fragment);
    std::string SpillPath(int stream, unsigned fragment);
    void Boundary();
    void Closed(int stream, const std::string &path);
    void Completed(const Clip &clip);
    void RunCompleted();
    static gboolean OnCompleted(gpointer self);
    void MarkEvent(const char *why);
    void TakePhoto();
    void Fail(const std::string &message);
    void RequestStop();
    void Defer(void (*fn)(Recorder *));
    void FinishLeftovers();
    void KeepUnfinished(const std::string &path, uint32_t type);
    int Summary();
    void Say(const std::string &line);
    void Status();
    void Journal(const std::string &line);
    void Report(const std::vector<Removal> &removed);
    static gboolean OnSignal(gpointer self);
    static gboolean OnUsr1(gpointer self);
    static gboolean OnUsr2(gpointer self);
    static gboolean OnTick(gpointer self);
    static gboolean OnDuration(gpointer self);
    static gboolean OnStopTimeout(gpointer self);
    static gboolean OnPollCard(gpointer self);

    const Options m_options;
    std::vector<uint32_t> m_types;  // per stream
    uint32_t m_kind = ROVA_FILE_MP4;
    int m_streams = 2;
    std::unique_ptr<SpaceSource> m_space;
    NameIndex m_names;
    std::unique_ptr<Store> m_store;
    Pipeline m_pipeline;
    CardWatch m_watch;
    GMainLoop *m_loop = nullptr;
    bool m_waiting = false;    // in WaitForCard (main loop only)
    bool m_quit = false;       // a stop signal or the duration: no further session
    std::atomic<unsigned> m_session{0};  // sessions started, to match deferred stops
    guint m_durationSource = 0;
    guint m_stopTimeout = 0;
    guint m_pollSource = 0;
    bool m_tty = false;

    std::mutex m_clipsMutex;
    std::condition_variable m_clipDone;  // a clip left m_clips (m_clipsMutex)
    ClipBook m_clips;                           // named, not yet completed
    std::deque<Clip> m_completed;               // for the main loop, in order
    bool m_completedQueued = false;             // an idle source will take them
    uint32_t m_copiesPending = 0;               // marked clips not yet copied
    bool m_haveCurrent = false;
    unsigned m_current = 0;
    uint32_t m_named = 0;
    uint64_t m_clipEstimate = 0;  // bytes of one clip with all its streams
    uint64_t m_totalBytes = 0;    // of the card or budget

    std::mutex m_journalMutex;
    FILE *m_journal = nullptr;

    std::atomic<bool> m_failed{false};
    std::atomic<bool> m_stopping{false};
    std::atomic<bool> m_playing{false};  // a pipeline is built (its loop may run)
    std::atomic<End> m_end{End::kRunning};
    std::string m_failure;
    uint32_t m_clipsDone = 0;
    uint64_t m_bytesDone = 0;
    uint32_t m_deleted = 0;
    uint64_t m_deletedBytes = 0;
    uint32_t m_events = 0;
    uint32_t m_eventsSkipped = 0;
    uint32_t m_photos = 0;
    uint64_t m_lastFree = 0;
};

}  // namespace rec

#endif  // ROVA_RECORD_RECORDER_H
