// rova-record: the recorder, which ties the rooms together.
#include "recorder.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstring>
#include <memory>

#include "events.h"
#include "httpaccess.h"
#include "testpause.h"

namespace rec {
namespace {

constexpr uint32_t kMovieTypes[] = {ROVA_DIR_MOVIE, ROVA_DIR_MOVIE_S, ROVA_DIR_MOVIE_B, ROVA_DIR_MOVIE_B_S};
constexpr uint32_t kParkTypes[] = {ROVA_DIR_PARK, ROVA_DIR_PARK_S, ROVA_DIR_PARK_B, ROVA_DIR_PARK_B_S};
// Seconds an end of stream may take before the run gives up on it.
constexpr guint kStopTimeoutSeconds = 15;
// The live view's frame rate: enough to aim a camera by, little enough that
// a Pi encodes it beside the recording (one JPEG at the sub-stream's size
// every half second, and none while nobody watches).
constexpr guint kLiveFps = 2;
// The recordings' thumbnails on the phone page: three to a phone's row.
constexpr int kThumbnailWidth = 320;
// The watchdog's interval while a card put back is scanned (on the main
// thread, which pings no one): as long as the unit gives a start for its
// scan and repair (TimeoutStartSec= of debian/rova-record.service).
constexpr std::chrono::seconds kScanWatchdog{300};

// printf into a string, for the lines written whole (output.h).
__attribute__((format(printf, 1, 2))) std::string Format(const char *format, ...) {
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    int n = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::string text(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0) {
        std::vsnprintf(&text[0], text.size() + 1, format, again);
    }
    va_end(again);
    return text;
}

// SHA-256 of a file, for the journal: a closed clip must never change.
std::string FileHash(const std::string &path) {
    FILE *f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        return "-";
    }
    GChecksum *sum = g_checksum_new(G_CHECKSUM_SHA256);
    unsigned char buffer[64 * 1024];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) {
        g_checksum_update(sum, buffer, static_cast<gssize>(n));
    }
    std::fclose(f);
    std::string hex = g_checksum_get_string(sum);
    g_checksum_free(sum);
    return hex;
}


}  // namespace

Recorder::~Recorder() {
    m_rtsp.reset();
    m_http.reset();  // their threads call in
    m_control.reset();
    SetTestPauseAnnounce(nullptr);
    if (m_journal != nullptr) {
        std::fclose(m_journal);
    }
    if (m_loop != nullptr) {
        g_main_loop_unref(m_loop);
    }
}

void Recorder::Say(const std::string &line, Priority priority) { WriteLine(stdout, priority, line, m_tty); }

// A stop begins: said, and told to systemd (whose watchdog ends with it).
void Recorder::SayStopping(const std::string &line) {
    Say(line, Priority::kNotice);
    m_service.Stopping(line);
}

void Recorder::Journal(const std::string &line, bool ahead) {
    std::lock_guard<std::mutex> lock(m_journalMutex);
    if (m_journal != nullptr) {
        std::fprintf(m_journal, "%s\n", line.c_str());
        std::fflush(m_journal);
        if (ahead) {
            (void)fdatasync(fileno(m_journal));
        }
    }
}

void Recorder::Fail(const std::string &message) {
    // A failure on a card that went away or cannot be written is that
    // fault, said once in plain words.
    if (m_end == End::kRunning) {
        std::string why;
        CardState state = m_watch.Probe(&why);
        if (state != CardState::kPresent) {
            CardFault(state == CardState::kGone ? End::kGone : End::kReadOnly, why);
            return;
        }
    }
    bool first = !m_failed.exchange(true);
    m_clipBooked.notify_all();
    if (first) {
        {
            std::lock_guard<std::mutex> lock(m_failureMutex);
            m_failure = message;
            m_lastError = message;
        }
        End running = End::kRunning;
        m_end.compare_exchange_strong(running, End::kFailed);
        WriteLine(stderr, Priority::kError, "rova-record: " + message, m_tty);
    }
    RequestStop();
}

// Runs fn on the main loop, unless the session that asked has ended or the
// run is waiting for a card by then.
void Recorder::Defer(void (*fn)(Recorder *)) {
    {
        std::lock_guard<std::mutex> lock(m_deferredMutex);
        m_deferred.push_back({m_session, fn});
    }
    // One idle for each call; the first to run takes every call waiting, in
    // the order asked, and the others find none.
    g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        [](gpointer self) -> gboolean {
            auto *r = static_cast<Recorder *>(self);
            std::vector<DeferredCall> calls;
            {
                std::lock_guard<std::mutex> lock(r->m_deferredMutex);
                calls.swap(r->m_deferred);
            }
            for (const DeferredCall &call : calls) {
                if (call.session == r->m_session && !r->m_waiting) {
                    call.fn(r);
                }
            }
            return G_SOURCE_REMOVE;
        },
        this, nullptr);
}

void Recorder::RequestStop() {
    if (m_stopping.exchange(true) || !m_playing) {
        return;
    }
    // Only the main loop touches the pipeline's state: hand the stop over.
    Defer([](Recorder *r) {
        r->m_pipeline.Stop();
        r->m_stopTimeout = g_timeout_add_seconds(kStopTimeoutSeconds, &Recorder::OnStopTimeout, r);
    });
}

void Recorder::CardFault(End end, const std::string &why) {
    End running = End::kRunning;
    if (!m_end.compare_exchange_strong(running, end)) {
        return;  // the first fault is the one to report
    }
    m_failed = true;
    m_clipBooked.notify_all();
    std::string message = why;
    switch (end) {
        case End::kGone:
            // (Before the pipeline plays nothing was recording: a card
            // that was never there.)
            message += m_options.cardGone == "exit" ? (m_playing ? "; recording stopped" : "; nothing is recorded")
                                                    : (m_playing ? "; recording stopped, waiting for a card"
                                                                 : "; waiting for a card");
            break;
        case End::kReadOnly:
            message += "; nothing is recorded";
            break;
        default:
            break;
    }
    {
        std::lock_guard<std::mutex> lock(m_failureMutex);
        m_failure = message;
        m_lastError = message;
    }
    // A card gone while the run waits for the next one is a warning; every
    // other fault ends the run.
    WriteLine(stderr, end == End::kGone && m_options.cardGone != "exit" ? Priority::kWarning : Priority::kError,
              "rova-record: " + message, m_tty);
    Journal(std::string("card ") + (end == End::kGone       ? "gone"
                                    : end == End::kFull     ? "full"
                                    : end == End::kReadOnly ? "read-only"
                                                            : "in-use"));
    if (!m_playing) {
        m_stopping = true;  // before the pipeline: the session just ends
    } else if (end == End::kGone) {
        // Nothing can reach the card any more, not even the end of the
        // clips in progress: stop at once.
        m_stopping = true;
        Defer([](Recorder *r) { g_main_loop_quit(r->m_loop); });
    } else {
        RequestStop();
    }
}

// fusefat says only "Input/output error" or "Operation not permitted" when
// its clusters run out, so a full card is told by its free space.  A copy
// can fill it although there was room when it began: the muxers run up to a
// clip ahead of the main loop that copies.
bool Recorder::FilledUp(const std::string &during, uint64_t needed, const std::string &message) {
    std::string why;
    Space space;
    std::string error;
    if (m_end != End::kRunning || m_watch.Probe(&why) != CardState::kPresent || !m_store->ReadSpace(&space, &error) ||
        space.freeBytes >= needed + m_store->Policy().clipBytes) {
        return false;
    }
    CardFault(End::kFull, "the card filled up while " + during + " (" + HumanBytes(space.freeBytes) +
                              " free): " + message + "; recording stopped");
    return true;
}

// Probes the card (after the scan, at every boundary); false (and the
// fault) when it is gone or cannot be written.
bool Recorder::CheckCard() {
    std::string why;
    CardState state = m_watch.Probe(&why);
    if (state == CardState::kPresent) {
        return true;
    }
    CardFault(state == CardState::kGone ? End::kGone : End::kReadOnly, why);
    return false;
}

int Recorder::StatusOf(End end) {
    switch (end) {
        case End::kRunning:
        case End::kStopped:
            return kExitOk;
        case End::kFull:
            return kExitCardFull;
        case End::kGone:
            return kExitCardGone;
        case End::kReadOnly:
            return kExitReadOnly;
        case End::kInUse:
            return kExitCardInUse;
        case End::kFailed:
            break;
    }
    return kExitFailed;
}

bool Recorder::OpenCard() {
    std::vector<std::string> dirs;
    for (uint32_t k = 0; k < ROVA_DIR_COUNT; ++k) {
        dirs.push_back(m_options.root + "/" + TypeName(k));
    }
    if (m_options.maxBytes.set) {
        m_space = std::make_unique<BudgetSpace>(static_cast<uint64_t>(m_options.maxBytes.value), dirs);
    } else {
        m_space = std::make_unique<CardSpace>(m_options.root);
    }
    m_store = std::make_unique<Store>(*m_space, m_names);  // one per session: a fresh scan
    m_store->SetNotice([this](const std::string &text) { Say(text, Priority::kWarning); });
    m_store->SetDeleting([this](const Removal &r) {
        // (card repair: "copy temporary", the temporary of an event copy a cut left)
        Journal(r.reason == "empty leftover"   ? "leftover " + r.path
                : r.reason == "no index"       ? "unplayable " + r.path
                : r.reason == "cut copy"       ? "recopying " + r.path
                : r.reason == "copy temporary" ? "temporary " + r.path
                                               : "deleting " + r.path + " " + r.reason,
                true);
    });
    m_store->SetReserving([this](const std::string &path) { Journal("reserving " + path, true); });
    std::string error;
    if (!m_store->Open(m_options.root, &error)) {
        // Full: more names than the list holds, and too few that may go.
        if (m_store->Full()) {
            CardFault(End::kFull, error);
        } else {
            Fail(error);
        }
        return false;
    }
    Space space;
    if (!m_store->ReadSpace(&space, &error)) {
        Fail(error);
        return false;
    }
    m_totalBytes = space.totalBytes;
    m_lastFree = space.freeBytes;
    return true;
}

void Recorder::PrintCard() {
    Report(m_store->Trimmed());  // journalled ahead as they went, as the rule's
    for (const std::string &path : m_store->Leftovers()) {
        Say("removed empty leftover " + path);  // journalled as it went
    }
    for (const MovedFile &moved : m_store->Unplayable()) {
        Journal("moved-aside " + moved.from + " " + moved.to);
        Say("moved aside " + moved.from + " to " + moved.to + ": cut short (a power cut, a card pulled out) before "
            "its first frame reached the card, no player can show it; kept outside the list for a person to look at",
            Priority::kWarning);
    }
    std::vector<Entry> entries;
    std::string error;
    uint32_t perType[ROVA_DIR_COUNT] = {};
    if (m_store->ReadList(&entries, &error)) {
        for (const Entry &e : entries) {
            ++perType[e.enDir < ROVA_DIR_COUNT ? e.enDir : 0];
        }
    }
    std::string counts;
    for (uint32_t k = 0; k < ROVA_DIR_COUNT; ++k) {
        if (perType[k] != 0) {
            counts += (counts.empty() ? "" : ", ") + std::string(TypeName(k)) + " " + std::to_string(perType[k]);
        }
    }
    Say("card " + m_options.root + ": " + std::to_string(entries.size()) + " recordings" +
        (counts.empty() ? "" : " (" + counts + ")") + ", " + HumanBytes(m_lastFree) + " free of " +
        HumanBytes(m_totalBytes) + (m_options.maxBytes.set ? " (budget)" : ""), Priority::kNotice);
    if (!entries.empty()) {
        Say("newest " + entries.front().path + ", oldest " + entries.back().path);
    }
}

// The start's work on every file that naming the first clip does not need
// (Store::SweepCard), on a worker of the card thread: it begins after the
// first clip has its name, and stops at the session's end.
void Recorder::SweepCard() {
    (void)m_store->WaitForFirstRecording();  // stopped first: the sweep stops at once
    if (!m_store->SweepCard(&m_sweep, &m_sweepError) && m_sweepError.empty()) {
        m_sweepError = "the sweep of the card failed";
    }
}

// On the card thread, after SweepCard: what it did, then the list the
// session began with, one "listed" line an entry.
void Recorder::ReportSweep() {
    if (!m_sweepError.empty()) {
        Fail(m_sweepError);
        return;
    }
    for (const std::string &path : m_sweep.remade) {
        Say("made the event copy " + path + ": a power cut had left it unmade or short");
    }
    for (const std::string &path : m_sweep.temporaries) {
        Say("removed " + path + ": an event copy a power cut left unfinished, whose clip is gone or whose copy is "
            "whole");
    }
    for (const std::string &path : m_sweep.leftovers) {
        Say("removed empty leftover " + path);  // journalled as it went
    }
    for (const Entry &e : m_sweep.listed) {
        Journal("listed " + e.path);
    }
    Journal("scanned " + std::to_string(m_sweep.listed.size()));
}

void Recorder::ResolvePolicy() {
    RetentionPolicy policy;
    int cameras = m_options.rear ? 2 : 1;
    // A clip with all its streams at the encoders' rates, a quarter over for
    // the rate control's swings; grown to the largest clip seen.
    double seconds = m_options.clipSeconds;
    uint64_t estimate = static_cast<uint64_t>((m_options.bitrate + m_options.subBitrate) * 1000.0 / 8.0 * seconds *
                                              1.25 * cameras);
    m_clipEstimate = std::max(m_clipEstimate, estimate);
    policy.minFree = m_options.minFree.set ? m_options.minFree.Resolve(m_totalBytes) : DefaultMinFree();
    policy.eventQuota = m_options.eventQuota.set ? m_options.eventQuota.Resolve(m_totalBytes)
                                                 : static_cast<uint64_t>(m_totalBytes * 0.30);
    policy.photoQuota = m_options.photoQuota.set ? m_options.photoQuota.Resolve(m_totalBytes)
                                                 : static_cast<uint64_t>(m_totalBytes * 0.05);
    policy.clipBytes = m_clipEstimate;
    m_store->SetPolicy(policy);
}

// Room for the clip being written and the next, each with its event copy;
// on a card too small for that, half the card (the run warns at its start).
uint64_t Recorder::DefaultMinFree() const { return std::min(4 * m_clipEstimate, m_totalBytes / 2); }

std::string Recorder::SpillPath(int stream, unsigned fragment) {
    // Outside the library's names (never listed, never deleted by the
    // retention rule) and outside every type directory, so the footage is
    // kept for a person to find.
    for (unsigned n = 0;; ++n) {
        std::string path = m_options.root + "/rova_spill_" + std::to_string(getpid()) + "_" +
                           std::to_string(fragment) + "_" + std::to_string(stream) + "_" + std::to_string(n) +
                           (m_kind == ROVA_FILE_TS ? ".ts" : ".mp4");
        int err = ReserveFile(path);
        if (err == 0 || err != EEXIST) {
            return path;  // on another error the muxer reports it, and the run stops
        }
    }
}

void Recorder::Report(const std::vector<Removal> &removed) {
    for (const Removal &r : removed) {
        ++m_deleted;
        m_deletedBytes += r.bytes;
        Journal("deleted " + r.path + " " + r.reason);
        if (!m_tty) {
            Say("deleted " + r.path + " (" + r.reason + ")");
        }
    }
}

// At a clip boundary, before the next clip's files exist.  m_clipsMutex held.
void Recorder::Boundary() {
    std::vector<Removal> removed;
    bool shortOfRoom = false;
    std::string error;
    if (!m_store->MakeRoom(0, static_cast<uint32_t>(m_streams), &removed, &shortOfRoom, &error)) {
        Report(removed);
        Fail(error);
        return;
    }
    Report(removed);
    m_lastFree = m_store->RuleFree();
    Journal("boundary " + std::to_string(m_lastFree) + " " + std::to_string(m_store->Policy().minFree) +
            (shortOfRoom ? " short" : ""));
    // A clip kept for its event copy is the rule's to delete once the copy
    // is made: the card is full only when no copy is waiting.
    if (m_store->Full() && m_copiesPending == 0) {
        // Nothing left that the rule may delete, and not even room for the
        // next clip: better no clip than one that cannot be finished.
        CardFault(End::kFull, "the card is full: " + HumanBytes(m_lastFree) + " free, two clips need about " +
                                  HumanBytes(2 * m_store->Policy().clipBytes) +
                                  ", and nothing the rule may delete is left: " + m_store->Left() +
                                  "; recording stopped");
    }
}

// The path of a stream's fragment, in its streaming thread under
// splitmuxsink's lock: the names the card thread booked for it, or, when the
// card has not booked them in time, a spill file (outside the library's
// names, kept for a person to find) that the muxer creates itself.  Never
// waits for the card.
std::string Recorder::TakePath(int stream, unsigned fragment) {
    std::lock_guard<std::mutex> lock(m_clipsMutex);
    auto it = m_clips.find(fragment);
    if (it == m_clips.end()) {
        Clip clip;
        clip.spill = true;
        End end = m_end;
        bool cardFault = end == End::kGone || end == End::kFull || end == End::kReadOnly;
        for (int s = 0; s < m_streams; ++s) {
            clip.paths.push_back(cardFault ? std::string("/dev/null") : SpillName(s, fragment));
        }
        it = m_clips.emplace(fragment, std::move(clip)).first;
        if (!cardFault) {
            std::string first = it->second.paths[0];
            m_card.Post([this, first] {
                Say("the card did not name a clip in time: its footage goes to " + first + " and its counterparts",
                    Priority::kWarning);
                Journal("spill " + first);
            });
        }
    }
    const std::string &path = it->second.paths[static_cast<size_t>(stream)];
    if (stream == 0 && path != "/dev/null") {
        std::lock_guard<std::mutex> now(m_clipNowMutex);
        m_clipNow = path;
    }
    return path;
}

// A name no file has had, made without touching the card (the muxer's sink
// creates it): the run's process id, the fragment and stream, and the
// microseconds of the wall clock.
std::string Recorder::SpillName(int stream, unsigned fragment) const {
    return m_options.root + "/rova_spill_" + std::to_string(getpid()) + "_" + std::to_string(fragment) + "_" +
           std::to_string(stream) + "_" + std::to_string(g_get_real_time()) +
           (m_kind == ROVA_FILE_TS ? ".ts" : ".mp4");
}

// The front camera's streaming thread: fragment's boundary is near.  The
// card thread names it; a live source goes on at once (TakePath spills if
// the names come late), a source that is not live waits for them (it loses
// nothing by waiting, and a test picture runs faster than any card).
void Recorder::OnCut(unsigned fragment) {
    const auto cutAt = std::chrono::steady_clock::now();
    m_card.Post([this, fragment, cutAt] { PrepareClip(fragment, cutAt); });
    if (m_options.nonLive) {
        // Paced by the card as a camera would be: the clip named, and the
        // clips before the two that splitmuxsink may still be writing (the
        // one the boundary closes holds its last GOP until the next one is
        // whole, and the source is held before that) synced and listed.
        std::unique_lock<std::mutex> lock(m_clipsMutex);
        m_clipBooked.wait_for(lock, std::chrono::seconds(20), [&] {
            return (m_clips.find(fragment) != m_clips.end() && m_clips.size() <= 3) || m_failed || m_stopping;
        });
    }
}

// The card thread, ahead of a boundary: the rule, then the clip's names,
// booked for the streaming threads.
void Recorder::PrepareClip(unsigned fragment, std::chrono::steady_clock::time_point cutAt) {
    {
        std::lock_guard<std::mutex> lock(m_clipsMutex);
        if (m_clips.find(fragment) != m_clips.end()) {
            return;  // spilled already: a stream asked before the card named it
        }
    }
    Clip clip = NameClip(fragment);
    std::lock_guard<std::mutex> lock(m_clipsMutex);
    if (m_clips.find(fragment) != m_clips.end()) {
        // A stream asked while the names were made: it writes a spill file,
        // so these stay empty and go back.
        for (const std::string &p : clip.paths) {
            if (!clip.spill) {
                m_store->Release(p);
                Journal("released " + p);
            }
        }
        return;
    }
    m_clips.emplace(fragment, std::move(clip));
    m_current = fragment;
    m_haveCurrent = true;
    m_clipBooked.notify_all();
    const int64_t took =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - cutAt).count();
    ++m_boundaries;
    if (took > m_slowestBoundaryUs.load()) {
        m_slowestBoundaryUs = took;
    }
}

// The clip of a fragment: retention at the boundary, then its names.  On
// the card thread (or before the pipeline plays, for the first clip).
Clip Recorder::NameClip(unsigned fragment) {
    Clip clip;
    bool named = false;
    if (!m_failed && CheckCard()) {
        Boundary();
        std::string error;
        if (!m_failed) {
            named = m_store->NewRecording(m_kind, m_types, &clip.paths, &error);
            if (!named) {
                Fail("no path for the next clip: " + error);
            }
        }
    }
    if (!named) {
        // splitmuxsink needs a path all the same.  A card that is gone,
        // full or read-only gets nothing (a file in the directory under a
        // lost mount would be a file on another disk); otherwise the
        // footage goes to a spill file outside the library's names.
        End end = m_end;
        bool cardFault = end == End::kGone || end == End::kFull || end == End::kReadOnly;
        clip.spill = true;
        clip.paths.clear();
        for (int s = 0; s < m_streams; ++s) {
            clip.paths.push_back(cardFault ? std::string("/dev/null") : SpillPath(s, fragment));
        }
    }
    if (!clip.spill) {
        for (const std::string &p : clip.paths) {
            Journal("reserved " + p);
        }
    }
    ++m_named;
    if (!clip.spill) {
        // --event-every marks whole clips, for the tests; a trigger keeps
        // the clips of its window (Trigger).
        clip.marked = (m_options.eventEvery != 0 && m_named % m_options.eventEvery == 0) ||
                      (m_markAny && fragment <= m_markThrough);
    }
    return clip;
}

// The card thread: a muxer closed a file.  Its sync (and hash) run on a
// worker, timed for the watchdog (a hash reads one clip: seconds, even on a
// slow card); the close is judged when they are done.
void Recorder::OnClosed(int stream, const std::string &path) {
    if (path == "/dev/null") {
        FinishClose(stream, path, 0, 0, std::string());
        return;
    }
    bool hash = m_journal != nullptr;
    // The directory's entry was synced with the file's first sync while it
    // was written; otherwise it is synced now with the file.
    bool directory = m_dirSynced.count(path) == 0;
    auto result = std::make_shared<std::pair<int, std::string>>(0, std::string());
    auto size = std::make_shared<uint64_t>(0);
    m_card.OffloadSync(
        [path, hash, directory, result, size] {
            (void)FileSize(path, size.get());
            result->first = directory ? SyncFile(path) : SyncOpenFile(path, false);
            if (hash) {
                result->second = FileHash(path);
            }
        },
        [this, stream, path, result, size] { FinishClose(stream, path, *size, result->first, result->second); });
}

// The card thread, once a closed file is synced.
void Recorder::FinishClose(int stream, const std::string &path, uint64_t size, int syncError,
                           const std::string &hash) {
    ClipBook::Closing closing;
    {
        std::lock_guard<std::mutex> lock(m_clipsMutex);
        closing = m_clips.Close(stream, path, size);
    }
    m_clipBooked.notify_all();  // a test picture waits for the book to shrink
    if (closing.result == ClipBook::Result::kUnknown) {
        return;
    }
    if (!closing.spill) {
        // "closed" says the file is on the card whole: never of one whose
        // sync failed (the card went away, or its writes failed).
        if (syncError != 0) {
            Journal("unsynced " + path + " " + std::to_string(size) + " " + std::strerror(syncError));
            Fail("cannot sync " + path + ": " + std::strerror(syncError));
        } else if (closing.damaged) {
            Journal("damaged " + path + " " + std::to_string(size));
        } else if (m_journal != nullptr) {
            Journal("closed " + path + " " + std::to_string(size) + " " + hash);
        }
    }
    if (closing.result == ClipBook::Result::kComplete) {
        unsigned fragment = closing.done.fragment;
        m_finished.emplace(fragment, std::move(closing.done));
    }
    // Clips join the list in the order they were recorded (the rule deletes
    // in that order), though their files' syncs finish in any order: a clip
    // waits here for every older one still open.
    for (;;) {
        auto next = m_finished.begin();
        if (next == m_finished.end()) {
            break;
        }
        {
            std::lock_guard<std::mutex> lock(m_clipsMutex);
            if (m_clips.begin() != m_clips.end() && m_clips.begin()->first < next->first) {
                break;
            }
        }
        Clip clip = std::move(next->second);
        m_finished.erase(next);
        Completed(std::move(clip));
    }
}

// The card thread: every file of a clip is closed.  The files join the
// list together (retention then never parts a clip from its counterparts).
void Recorder::Completed(Clip done) {
    m_fragmentsCompleted = std::max(m_fragmentsCompleted, done.fragment + 1);
    if (done.spill) {
        return;
    }
    bool damaged = false;
    if (done.marked) {
        // Kept from the rule before it is listed, until its copy is made.
        m_store->KeepForCopy(done.paths[0]);
    }
    for (size_t s = 0; s < done.paths.size(); ++s) {
        std::string error;
        if (done.damaged[s]) {
            // The muxer finished a file that a write had failed in (at the
            // stop after the error): as much of it as reached the card.
            damaged = true;
            KeepUnfinished(done.paths[s], m_types[s]);
        } else if (!m_store->Add(done.paths[s], m_types[s], &error)) {
            Fail(error);
        }
    }
    if (done.marked && damaged) {
        done.marked = false;
        m_store->EventDone(done.paths[0]);
        Say("event copy of " + done.paths[0] + " not made: a write to the clip failed", Priority::kWarning);
        Journal("event-skipped " + done.paths[0]);
    }
    ++m_clipsDone;
    done.number = m_clipsDone;
    m_bytesDone += done.bytes;
    if (done.bytes > m_clipEstimate) {
        m_clipEstimate = done.bytes;
        RetentionPolicy policy = m_store->Policy();
        policy.clipBytes = m_clipEstimate;
        if (!m_options.minFree.set) {
            policy.minFree = DefaultMinFree();
        }
        m_store->SetPolicy(policy);
    }
    if (!m_tty) {
        Say("clip " + std::to_string(done.number) + ": " + done.paths[0] + " (" + std::to_string(done.paths.size()) +
            " files, " + HumanBytes(done.bytes) + "), " + HumanBytes(m_lastFree) + " free");
    }
    if (done.marked) {
        CopyClip(done);
        done.marked = false;
        done.copied = true;
    }
    // The clips an event may still reach back to.
    m_recent.push_back(done);
    size_t keep = static_cast<size_t>(m_options.preEvent / std::max(0.5, m_options.clipSeconds)) + 2;
    while (m_recent.size() > keep) {
        m_recent.pop_front();
    }
    TriggersDone();
    if (m_options.photoEvery != 0 && done.number % m_options.photoEvery == 0) {
        Defer([](Recorder *r) { r->TakePhoto(); });
    }
}

// The card thread: the event copy of a completed clip, each of its files to
// its own event counterpart.
void Recorder::CopyClip(const Clip &clip, CopyDone after) {
    m_copies.push_back(PendingCopy{clip, std::move(after)});
    StartNextCopy();
}

// The card thread: the next event copy, unless one is in flight.  Its room
// is made here (the rule is the card thread's), its bytes are copied on a
// worker, and the list changes here once they are on the card.
void Recorder::StartNextCopy() {
    if (m_copying || m_copies.empty()) {
        return;
    }
    PendingCopy next = std::move(m_copies.front());
    m_copies.pop_front();
    const Clip clip = std::move(next.clip);
    auto done = [this, after = std::move(next.after)](const EventResult &result, const std::string &error) {
        m_copying = false;
        if (after) {
            after(result, error);
        }
        StartNextCopy();
        TriggersDone();
    };
    if (access(clip.paths[0].c_str(), F_OK) != 0) {
        // Deleted before its event reached back to it (by the rule, before
        // the trigger; or, after a power cut, by the repair).
        m_store->EventDone(clip.paths[0]);
        Say("event copy of " + clip.paths[0] + " not made: the clip is gone", Priority::kWarning);
        Journal("event-skipped " + clip.paths[0]);
        done(EventResult{}, "the clip is gone");
        return;
    }
    auto result = std::make_shared<EventResult>();
    auto copies = std::make_shared<std::vector<EventCopy>>();
    std::string error;
    bool ok = m_end != End::kGone && PlanEvent(*m_store, m_names, clip.paths, copies.get(), result.get(), &error);
    if (!ok || copies->empty()) {
        m_store->EventDone(clip.paths[0]);
        ReportEvent(clip, *result, ok, error);
        done(*result, ok || !error.empty() ? error : "the card is gone");
        return;
    }
    m_copying = true;
    auto settled = std::make_shared<std::string>();  // the check's error, if any
    m_card.Offload([this, copies, settled] { CopyEventFiles(*m_store, copies.get(), settled.get()); },
                   [this, clip, copies, result, done, settled] {
                       std::string error = *settled;
                       bool ok = error.empty() && FinishEvent(*m_store, m_names, *copies, result.get(), &error);
                       m_store->EventDone(clip.paths[0]);
                       ReportEvent(clip, *result, ok, error);
                       done(*result, ok ? std::string() : error);
                   });
}

void Recorder::ReportEvent(const Clip &clip, const EventResult &result, bool ok, const std::string &error) {
    Report(result.removed);
    m_events += static_cast<uint32_t>(result.copies.size() != 0 ? 1 : 0);
    m_eventsSkipped += static_cast<uint32_t>(result.skipped.size());
    for (const std::string &p : result.copies) {
        Journal("event " + p);
    }
    // (verified event copies: a mismatch is never reported as made)
    for (const std::string &p : result.mismatched) {
        Journal("event-mismatch " + p);
        Say("event copy " + p + " did not read back as its clip: not made, copied once more", Priority::kWarning);
    }
    for (const CopyFailure &f : result.failed) {
        Journal("event-failed " + f.path + " " + f.reason);
        Say("event copy " + f.path + " not made (" + f.reason + "); its clip " + clip.paths[0] +
            " stays as loop footage", Priority::kWarning);
    }
    for (const std::string &p : result.skipped) {
        Say("event copy " + p + " exists, not overwritten", Priority::kWarning);
    }
    if (result.noRoom) {
        Say("event copy of " + clip.paths[0] + " not made: " + HumanBytes(m_store->RuleFree()) +
            " free, the copy needs " + HumanBytes(result.copyBytes) + ", and nothing the rule may delete is left: " +
            m_store->Left(), Priority::kWarning);
        Journal("event-skipped " + clip.paths[0]);
    }
    if (!ok) {
        if (!FilledUp("an event copy was made", result.copyBytes, error)) {
            Fail(error);
        }
    } else if (!result.copies.empty() && !m_tty) {
        Say("event: " + result.copies[0] + " (" + std::to_string(result.copies.size()) + " files)");
    }
}

// The card thread, twice a second: each file still being written is synced
// (fdatasync, through a descriptor of our own) on a worker, so that a power
// cut keeps the open clip to within about a second.  A file whose last sync
// has not returned (a slow card) is not asked again meanwhile.
void Recorder::SyncOpenClips() {
    std::vector<std::string> open;
    {
        std::lock_guard<std::mutex> lock(m_clipsMutex);
        open = m_clips.OpenFiles();
    }
    for (const std::string &path : open) {
        if (!m_syncing.insert(path).second) {
            continue;
        }
        // The directory's entry once, with the file's first sync; known
        // synced only when that sync has returned without an error.
        bool directory = m_dirSynced.count(path) == 0;
        auto err = std::make_shared<int>(0);
        m_card.OffloadSync([path, directory, err] { *err = SyncOpenFile(path, directory); },
                       [this, path, directory, err] {
                           m_syncing.erase(path);
                           if (directory && *err == 0) {
                               m_dirSynced.insert(path);
                           }
                       });
    }
    // Forget the directories of files closed since (their close synced them).
    for (auto it = m_dirSynced.begin(); it != m_dirSynced.end();) {
        it = std::find(open.begin(), open.end(), *it) == open.end() ? m_dirSynced.erase(it) : std::next(it);
    }
}

// The card thread: an event at running time `running`.  Its trigger is on
// the card at once (a synced line of the root's rova_events file), so that
// a power cut before its copies are made leaves it for the next start; then
// every clip that overlaps [trigger - pre, trigger + post] is kept and
// copied: those completed already now, the open one and those to come when
// they close.
void Recorder::Trigger(const std::string &why, uint64_t running) {
    if (m_options.park) {
        Say("event (" + why + ") ignored: parking clips have no event copies", Priority::kNotice);
        return;
    }
    uint64_t first = m_pipeline.FirstRunningTime();
    if (first == GST_CLOCK_TIME_NONE || running == GST_CLOCK_TIME_NONE || running < first) {
        // Before the first frame (a camera still starting): the event is of
        // the recording about to begin, its window from its first clip.
        first = 0;
        running = 0;
    }
    auto clipNs = static_cast<uint64_t>(m_options.clipSeconds * GST_SECOND);
    auto preNs = static_cast<uint64_t>(m_options.preEvent * GST_SECOND);
    auto postNs = static_cast<uint64_t>(m_options.postEvent * GST_SECOND);
    uint64_t from = running > first + preNs ? running - preNs : first;
    auto fromFragment = static_cast<unsigned>((from - first) / clipNs);
    auto toFragment = static_cast<unsigned>((running + postNs - first) / clipNs);

    GDateTime *now = g_date_time_new_now_local();
    gchar *stamp = g_date_time_format(now, "%Y_%m_%d_%H%M%S");
    g_date_time_unref(now);
    RecordTrigger("trigger " + std::string(stamp) + " " + std::to_string(m_options.preEvent) + " " +
                  std::to_string(m_options.postEvent) + " " + std::to_string(m_options.clipSeconds));
    g_free(stamp);
    ++m_triggersOpen;
    m_triggerEnds.emplace_back(toFragment, 0);

    m_markAny = true;
    m_markThrough = std::max(m_markThrough, toFragment);
    std::string firstPath;
    uint32_t kept = 0;
    {
        std::lock_guard<std::mutex> lock(m_clipsMutex);
        for (auto it = m_clips.begin(); it != m_clips.end(); ++it) {
            Clip &clip = it->second;
            if (it->first >= fromFragment && it->first <= toFragment && !clip.spill && !clip.marked) {
                clip.marked = true;
                ++kept;
                if (firstPath.empty()) {
                    firstPath = clip.paths[0];
                }
            }
        }
    }
    std::vector<Clip> before;
    for (Clip &clip : m_recent) {
        if (clip.fragment >= fromFragment && !clip.copied) {
            clip.copied = true;
            before.push_back(clip);
        }
    }
    auto seconds = [](double s) { return std::to_string(s).substr(0, std::to_string(s).find('.') + 2); };
    Say("event (" + why + "): " + (firstPath.empty() ? std::string("no clip in progress") : firstPath) +
        " is copied when it closes, with every clip from " + seconds(m_options.preEvent) + " s before to " +
        seconds(m_options.postEvent) + " s after (" + std::to_string(before.size()) + " closed already)",
        Priority::kNotice);
    for (const Clip &clip : before) {
        m_store->KeepForCopy(clip.paths[0]);  // all of them, before the first copy makes room
    }
    for (const Clip &clip : before) {
        CopyClip(clip);
    }
    TriggersDone();
}

// Appends a trigger to the root's rova_events file and syncs it (on a
// worker: the file is small, the card may be slow).
void Recorder::RecordTrigger(const std::string &line) {
    Journal(line, true);
    std::string path = m_options.root + "/rova_events";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
        Say("cannot record the event on the card (" + path + "): " + std::strerror(errno), Priority::kWarning);
        return;
    }
    std::string text = line + "\n";
    bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    m_card.OffloadSync([fd] { (void)fdatasync(fd); close(fd); }, nullptr);
    if (!written) {
        Say("cannot record the event on the card (" + path + "): " + std::strerror(errno), Priority::kWarning);
    }
}

// The card thread: the triggers whose every clip has closed (and been
// copied) are done; once none is left the file of triggers goes.
void Recorder::TriggersDone() {
    bool open = false;
    {
        std::lock_guard<std::mutex> lock(m_clipsMutex);
        open = m_clips.begin() != m_clips.end();
    }
    // Once every clip has completed (the end), no trigger waits for more.
    const bool ended = !open && m_fragmentsCompleted > 0;
    for (auto it = m_triggerEnds.begin(); it != m_triggerEnds.end();) {
        if (ended || it->first < m_fragmentsCompleted) {
            it = m_triggerEnds.erase(it);
            --m_triggersOpen;
        } else {
            ++it;
        }
    }
    // The copies themselves must be on the card before the triggers go.
    if (m_triggersOpen == 0 && m_triggerEnds.empty() && !m_copying && m_copies.empty()) {
        std::string path = m_options.root + "/rova_events";
        if (unlink(path.c_str()) == 0) {
            Journal("triggers-done");
        }
    }
}

// The card thread, once recording has begun: triggers a power cut left in
// the root's rova_events file.  Each keeps the loop clips (by the time of
// their names) that overlap its window; those without their event copy get
// it now.
void Recorder::CopyLeftTriggers(std::function<void()> then) {
    std::string path = m_options.root + "/rova_events";
    FILE *f = std::fopen(path.c_str(), "r");
    if (f == nullptr) {
        then();
        return;
    }
    struct Window {
        std::string from, to;  // name stamps, YYYY_MM_DD_hhmmss
    };
    std::vector<Window> windows;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, f) != nullptr) {
        char stamp[32] = {};
        double pre = 0, post = 0, clip = 0;
        if (std::sscanf(buffer, "trigger %31s %lf %lf %lf", stamp, &pre, &post, &clip) != 4) {
            continue;
        }
        int y, mo, d, h, mi, se;
        if (std::sscanf(stamp, "%4d_%2d_%2d_%2d%2d%2d", &y, &mo, &d, &h, &mi, &se) != 6) {
            continue;
        }
        GTimeZone *tz = g_time_zone_new_local();
        GDateTime *at = g_date_time_new(tz, y, mo, d, h, mi, se);
        g_time_zone_unref(tz);
        if (at == nullptr) {
            continue;
        }
        // A clip named at s holds [s, s + clip): it overlaps the window when
        // s > trigger - pre - clip and s <= trigger + post.
        GDateTime *from = g_date_time_add_seconds(at, -(pre + clip));
        GDateTime *to = g_date_time_add_seconds(at, post);
        gchar *f1 = g_date_time_format(from, "%Y_%m_%d_%H%M%S");
        gchar *f2 = g_date_time_format(to, "%Y_%m_%d_%H%M%S");
        windows.push_back(Window{f1, f2});
        g_free(f1);
        g_free(f2);
        g_date_time_unref(from);
        g_date_time_unref(to);
        g_date_time_unref(at);
    }
    std::fclose(f);
    std::vector<Entry> entries;
    std::string error;
    std::vector<Clip> pending;
    if (!windows.empty() && m_store->ReadList(&entries, &error)) {
        std::set<std::string> done;
        for (const Entry &e : entries) {
            if (!IsLoopType(e.enDir) || e.enDir != m_types[0]) {
                continue;
            }
            std::string stamp = BaseName(e.path).substr(0, 17);
            bool inside = false;
            for (const Window &w : windows) {
                inside = inside || (stamp > w.from && stamp <= w.to);
            }
            if (!inside || !done.insert(e.path).second) {
                continue;
            }
            Clip clip;
            clip.paths.push_back(e.path);
            for (size_t s = 1; s < m_types.size(); ++s) {
                char related[4096] = {};
                if (ZU_ROVA_GetRelatedFilePath(e.path.c_str(), m_types[s], related, sizeof related) != 0) {
                    break;
                }
                if (access(related, F_OK) == 0) {
                    clip.paths.push_back(related);
                }
            }
            // Every clip of the windows is kept from the rule before the
            // first copy makes room.
            m_store->KeepForCopy(e.path);
            pending.push_back(std::move(clip));
        }
    }
    // Told once the last of them is on the card; the file of triggers goes
    // with the last copy (TriggersDone).
    const size_t triggers = windows.size();
    const size_t clips = pending.size();
    auto told = [this, triggers, clips, then = std::move(then)] {
        Say("events a power cut had left: " + std::to_string(triggers) + " trigger(s), " + std::to_string(clips) +
            " clip(s) copied", Priority::kNotice);
        Journal("left-triggers " + std::to_string(triggers) + " " + std::to_string(clips));
        then();
    };
    if (pending.empty()) {
        told();
        TriggersDone();
        return;
    }
    for (size_t i = 0; i + 1 < pending.size(); ++i) {
        CopyClip(pending[i]);
    }
    CopyClip(pending.back(), [told](const EventResult &, const std::string &) { told(); });
}

// The main loop, at SIGUSR1: the trigger's running time now; the card
// thread does the rest.
void Recorder::MarkEvent(const char *why) {
    std::string reason = why;
    uint64_t running = m_pipeline.RunningTime();
    m_card.Post([this, reason, running] { Trigger(reason, running); });
}

// The main loop, at SIGUSR2 (or after every --photo-every clips): the
// newest frames are taken here (a reference each); their JPEGs are encoded
// on a worker and written by the card thread.
void Recorder::TakePhoto() {
    auto frames = std::make_shared<std::vector<GstSample *>>();
    for (int camera = 0; camera < (m_options.rear ? 2 : 1); ++camera) {
        GstSample *frame = m_pipeline.NewestFrame(camera);
        if (frame == nullptr) {
            for (GstSample *f : *frames) {
                gst_sample_unref(f);
            }
            Say(m_stopping ? "photo skipped: the recording has ended" : "photo skipped: no frame yet",
                Priority::kWarning);
            return;
        }
        frames->push_back(frame);
    }
    auto jpegs = std::make_shared<std::vector<std::vector<unsigned char>>>(frames->size());
    auto error = std::make_shared<std::string>();
    m_card.Offload(
        [frames, jpegs, error] {
            for (size_t i = 0; i < frames->size() && error->empty(); ++i) {
                if (!Pipeline::EncodeJpeg((*frames)[i], &(*jpegs)[i], error.get()) && error->empty()) {
                    *error = "JPEG conversion failed";
                }
            }
            for (GstSample *f : *frames) {
                gst_sample_unref(f);
            }
        },
        [this, jpegs, error] {
            if (!error->empty()) {
                Say("photo skipped: " + *error, Priority::kWarning);
                return;
            }
            SavePhotoOnCard(*jpegs);
        });
}

// The card thread: a photo's JPEGs into new paths.  A photo that cannot be
// written is said and skipped; a card that filled up is a full card.
void Recorder::SavePhotoOnCard(const std::vector<std::vector<unsigned char>> &jpegs) {
    if (m_end != End::kRunning) {
        return;
    }
    std::vector<std::string> paths;
    std::string error;
    // Room as for a clip (the photo quota first, then the free space).
    uint64_t bytes = 0;
    for (const auto &jpeg : jpegs) {
        bytes += jpeg.size();
    }
    std::vector<Removal> removed;
    bool shortOfRoom = false;
    bool room = m_store->MakePhotoRoom(bytes, static_cast<uint32_t>(jpegs.size()), &removed, &shortOfRoom, &error);
    Report(removed);
    if (!room) {
        Fail(error);
        return;
    }
    if (!SavePhoto(*m_store, jpegs, &paths, &error)) {
        if (!FilledUp("a photo was written", 0, error)) {
            Say("photo not saved: " + error, Priority::kWarning);
            Journal("photo-failed " + error);
        }
        return;
    }
    ++m_photos;
    for (const std::string &p : paths) {
        Journal("photo " + p);
    }
    if (!m_tty) {
        Say("photo: " + paths[0]);
    }
}

// The main loop, every second: systemd's STATUS=, and a terminal's status
// line.
void Recorder::Status() {
    const std::string text = StatusText();
    m_service.Status(text);
    if (!m_tty || m_waiting) {
        return;
    }
    std::lock_guard<std::mutex> lock(OutputMutex());
    std::fprintf(stdout, "\r\033[K%s", text.c_str());
    std::fflush(stdout);
}

std::string Recorder::StatusText() const {
    if (m_waiting) {
        return "waiting for a card at " + (m_watch.MountDir().empty() ? m_options.root : m_watch.MountDir());
    }
    return Format("recording: %u clips, %s free, %u deleted, %u events, %u photos", m_clipsDone.load(),
                  HumanBytes(m_lastFree).c_str(), m_deleted.load(), m_events.load(), m_photos.load());
}

// After the pipeline stopped: files named but never closed (after a
// failure) are either empty (given back) or cut short (kept and listed:
// they play up to their last fragment).
void Recorder::FinishLeftovers() {
    std::unique_lock<std::mutex> lock(m_clipsMutex);
    for (auto &entry : m_clips) {
        Clip &clip = entry.second;
        for (size_t s = 0; s < clip.paths.size() && !clip.spill; ++s) {
            if (!clip.closed[s] || clip.damaged[s]) {
                KeepUnfinished(clip.paths[s], m_types[s]);
                continue;
            }
            uint64_t size = 0;
            if (!FileSize(clip.paths[s], &size) || size == 0) {
                m_store->Release(clip.paths[s]);
                continue;
            }
            std::string error;
            (void)SyncFile(clip.paths[s]);
            (void)m_store->Add(clip.paths[s], m_types[s], &error);
        }
    }
    m_clips.clear();
    // Clips completed after an older one that never was.
    for (auto &entry : m_finished) {
        lock.unlock();
        Completed(std::move(entry.second));
        lock.lock();
    }
    m_finished.clear();
}

// A file its muxer did not finish, or finished after a write to it failed:
// empty, it is given back; stopped before its first frame, no player can
// show it, so it is moved aside; otherwise it is kept and listed (it plays
// up to where it stops).
void Recorder::KeepUnfinished(const std::string &path, uint32_t type) {
    uint64_t size = 0;
    if (!FileSize(path, &size) || size == 0) {
        m_store->Release(path);
        return;
    }
    if (!CutClipPlays(path)) {
        // (card repair: moved aside, not deleted)
        Journal("unplayable " + path);
        std::string dest;
        if (MoveAside(path, UnplayableDir(m_options.root), &dest) == 0 || !dest.empty()) {
            m_names.Erase(path);
            Journal("moved-aside " + path + " " + dest);
            Say("moved aside " + path + " to " + dest + ": it ended before its first frame, no player can show it; "
                "kept outside the list for a person to look at", Priority::kWarning);
        }
        return;
    }
    std::string error;
    (void)SyncFile(path);
    if (m_store->Add(path, type, &error)) {
        Say("kept unfinished " + path, Priority::kWarning);
    }
}

int Recorder::Summary() {
    // A card that is gone can be neither scanned nor measured.
    bool gone = m_end == End::kGone;
    std::string detail;
    bool same = gone || m_store->ListMatchesCard(&detail);
    Space space;
    std::string error;
    if (!gone && m_store->ReadSpace(&space, &error)) {
        m_lastFree = space.freeBytes;
    }
    uint64_t lowest = m_store->LowestFree();
    std::lock_guard<std::mutex> lock(OutputMutex());
    // One block under one lock; the first line clears a terminal's status line.
    bool first = true;
    auto line = [this, &first](const std::string &text, Priority priority = Priority::kInfo) {
        WriteLineLocked(stdout, priority, text, first && m_tty);
        first = false;
    };
    line(Format("clips:          %u (%s)", m_clipsDone.load(), HumanBytes(m_bytesDone).c_str()));
    line(Format("deleted:        %u files (%s)", m_deleted.load(), HumanBytes(m_deletedBytes).c_str()));
    line(Format("events:         %u%s", m_events.load(),
                m_eventsSkipped != 0 ? (" (" + std::to_string(m_eventsSkipped) + " names taken, not copied)").c_str()
                                     : ""));
    line(Format("photos:         %u", m_photos.load()));
    line(Format("free space:     %s %s, lowest %s, kept above %s", HumanBytes(m_lastFree).c_str(),
                gone ? "when last read" : "now", lowest == UINT64_MAX ? "-" : HumanBytes(lowest).c_str(),
                HumanBytes(m_store->Policy().minFree).c_str()));
    line(Format("names skipped:  %u (taken on the card), second waits: %u", m_store->NamesSkipped(),
                m_store->SecondWaits()));
    if (m_boundaries != 0) {
        // What the card thread took of each boundary's lead: past it, the
        // clip would have spilled.
        line(Format("boundaries:     %u named, the slowest in %.1f ms of the %u ms lead", m_boundaries.load(),
                    static_cast<double>(m_slowestBoundaryUs.load()) / 1000.0,
                    static_cast<unsigned>(Pipeline::kCutLead / GST_MSECOND)));
    }
    if (m_store->ClockBehind()) {
        // The card's recordings go first, then this run's in the order
        // recorded.
        const uint32_t own = m_store->RunClipsDeleted();
        line(Format("clock:          behind the card; %s",
                    own == 0 ? "no clip of this run was deleted"
                             : (std::to_string(own) + " clip" + (own == 1 ? "" : "s") +
                                " of this run deleted, after the card's older recordings")
                                   .c_str()));
    }
    if (gone) {
        line("list check:     not made, the card is gone");
    } else {
        line(Format("list check:     %s%s", same ? "ok, " : "FAILED: ", detail.c_str()),
             same ? Priority::kInfo : Priority::kError);
    }
    std::fflush(stdout);
    return same ? 0 : 1;
}

gboolean Recorder::OnSignal(gpointer self) {
    auto *r = static_cast<Recorder *>(self);
    r->m_quit = true;
    if (r->m_waiting) {
        r->SayStopping("stopping: no longer waiting for a card");
        g_main_loop_quit(r->m_loop);
        return G_SOURCE_CONTINUE;
    }
    if (r->m_stopping) {
        r->Say("stopping already; finishing the last clip", Priority::kNotice);
        return G_SOURCE_CONTINUE;
    }
    r->SayStopping("stopping: finishing the last clip");
    r->RequestStop();
    return G_SOURCE_CONTINUE;
}

gboolean Recorder::OnUsr1(gpointer self) {
    static_cast<Recorder *>(self)->MarkEvent("SIGUSR1");
    return G_SOURCE_CONTINUE;
}

gboolean Recorder::OnUsr2(gpointer self) {
    static_cast<Recorder *>(self)->TakePhoto();
    return G_SOURCE_CONTINUE;
}

// The control socket, before anything on the card is touched.  A socket
// that was asked for (--control-socket, on the command line or in the
// configuration file) and cannot be served refuses the start; the default
// is served when it can be, and otherwise said once: a dashcam that records
// without it serves better than one that does not record.
bool Recorder::StartControl() {
    if (m_options.controlSocket.empty()) {
        return true;
    }
    ControlSocketOptions socket;
    socket.path = m_options.controlSocket;
    socket.mode = static_cast<mode_t>(m_options.socketMode);
    socket.group = m_options.socketGroup;
    ControlTarget &target = *this;  // (a private base: converted here)
    auto server = std::make_unique<ControlServer>(target);
    std::string error;
    if (server->Start(socket, &error)) {
        m_control = std::move(server);
        Say("control socket " + socket.path);
        return true;
    }
    // An error when it ends the start, a warning when the recorder goes on.
    WriteLine(stderr, m_options.controlSocketGiven ? Priority::kError : Priority::kWarning,
              "rova-record: " + error +
                  (m_options.controlSocketGiven ? ""
                                                : "; recording without a control socket (--control-socket PATH "
                                                  "names another, '' turns it off)"),
              m_tty);
    return !m_options.controlSocketGiven;
}

// The control socket's threads from here to Snapshot: they read atomics and
// post to the main loop, as the signals do; nothing waits for the card.
const char *Recorder::StateName() const {
    if (m_waiting) {
        return "waiting-for-card";
    }
    if (m_stopping || m_quit) {
        return "stopping";
    }
    return m_playing ? "recording" : "starting";
}

ControlTarget::Reply Recorder::Event() {
    const std::string state = StateName();
    if (state == "waiting-for-card") {
        return {503, "no card: waiting for a card at " + m_options.root, 0};
    }
    if (state == "stopping") {
        return {409, "the recording is stopping", 0};
    }
    if (m_options.park) {
        return {409, "parking clips have no event copies", 0};
    }
    // While starting, the event is of the recording about to begin (as a
    // SIGUSR1 then is): it runs once the main loop does.
    const uint64_t number = ++m_eventsAsked;
    Defer([](Recorder *r) { r->MarkEvent("control socket"); });
    return {200, "", number};
}

ControlTarget::Reply Recorder::Photo() {
    const std::string state = StateName();
    if (state == "waiting-for-card") {
        return {503, "no card: waiting for a card at " + m_options.root, 0};
    }
    if (state == "starting") {
        return {503, "no frame yet: the recording is starting", 0};
    }
    if (state == "stopping") {
        return {409, "the recording is stopping", 0};
    }
    const uint64_t number = ++m_photosAsked;
    Defer([](Recorder *r) { r->TakePhoto(); });
    return {200, "", number};
}

ControlTarget::Reply Recorder::Stop() {
    // As SIGTERM: OnSignal on the main loop, whatever the state (it also
    // ends a wait for a card).
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer self) -> gboolean {
            (void)OnSignal(self);
            return G_SOURCE_REMOVE;
        },
        this, nullptr);
    return {200, "", 0};
}

ControlStatus Recorder::Snapshot() {
    ControlStatus s;
    s.state = StateName();
    s.root = m_options.root;
    {
        std::lock_guard<std::mutex> lock(m_clipNowMutex);
        s.clip = m_clipNow;
    }
    s.clips = m_clipsDone;
    s.bytes = m_bytesDone;
    s.deleted = m_deleted;
    s.freeBytes = m_lastFree;
    s.events = m_events;
    s.photos = m_photos;
    {
        std::lock_guard<std::mutex> lock(m_failureMutex);
        s.lastError = m_lastError;
    }
    return s;
}

// The HTTP and RTSP servers, after the control socket.  Neither refuses
// the start: without a password neither is served at all (it would let
// anyone on the network in), and one that cannot bind is said; either way
// the recorder records.  An address not on the machine yet (the Wi-Fi of an
// access point that comes up after the service) is tried again every few
// seconds.
void Recorder::StartServers() {
    if (m_options.http.empty() && m_options.rtsp.empty()) {
        return;
    }
    std::string password;
    std::string why;
    const PasswordGiven given = ServerPassword(&password, &why);
    const auto refuse = [&](const char *server, const std::string &where, const char *open) {
        std::string line = std::string("rova-record: the ") + server + " server on " + where + " is not started: " + why;
        if (given == PasswordGiven::kNone) {
            line += std::string(", and a server without one would let anyone on the network ") + open;
        }
        WriteLine(stderr, Priority::kWarning, line + "; recording without it", m_tty);
    };
    std::string unused;
    if (!m_options.http.empty()) {
        if (given != PasswordGiven::kYes) {
            refuse("HTTP", m_options.http, "watch, download and delete the recordings");
        } else {
            (void)ParseHttpAddress(m_options.http, &m_httpOptions.address, &unused);  // checked with the options
            m_httpOptions.www = m_options.www;
            m_httpOptions.thumbnail = [](const std::string &path, Thumbnails::Jpeg *pJpeg, std::string *pError) {
                return Pipeline::MakeThumbnail(path, kThumbnailWidth, pJpeg, pError);
            };
            m_httpOptions.password = password;
            (void)ServeHttp(true);
        }
    }
    if (!m_options.rtsp.empty()) {
        if (given != PasswordGiven::kYes) {
            refuse("RTSP", m_options.rtsp, "watch the camera");
        } else {
            (void)ParseHttpAddress(m_options.rtsp, &m_rtspOptions.address, &unused);  // checked with the options
            m_rtspOptions.password = password;
            (void)ServeRtsp(true);
        }
    }
}

// The servers' password: http-password-file's, else http-password's; when
// there is none or the one given is refused, *pWhy says so.  The warnings
// about how it is given are said here, once for both servers.
Recorder::PasswordGiven Recorder::ServerPassword(std::string *pPassword, std::string *pWhy) {
    pPassword->clear();
    if (!m_options.httpPasswordFile.empty()) {
        if (!m_options.httpPassword.empty()) {
            WriteLine(stderr, Priority::kWarning,
                      "rova-record: warning: http-password is not used: http-password-file names the password's "
                      "file",
                      m_tty);
        }
        std::string password;
        if (!ReadPasswordFile(m_options.httpPasswordFile, &password, pWhy)) {
            return PasswordGiven::kRefused;
        }
        *pPassword = password;
        return PasswordGiven::kYes;
    }
    if (!m_options.httpPassword.empty()) {
        if (!CheckPassword(m_options.httpPassword, pWhy)) {
            return PasswordGiven::kRefused;
        }
        *pPassword = m_options.httpPassword;
        WriteLine(stderr, Priority::kWarning,
                  "rova-record: warning: the HTTP password is set by http-password, in the configuration file or "
                  "on the command line, which every user of this machine may read; http-password-file keeps it in "
                  "a file of its own (mode 0640)",
                  m_tty);
        return PasswordGiven::kYes;
    }
    *pWhy = std::string("no password is set (http-password-file, or http-password, in ") + kDefaultConfig + ")";
    return PasswordGiven::kNone;
}

// A server that did not bind: an address not on the machine yet is tried
// again every 5 s from the main loop (the first time, the retry is set up:
// *pRetry); any other failure is said, and the recorder goes on without
// the server.  False while it is tried again.
bool Recorder::BindFailed(const std::string &error, int err, bool first, const char *without, guint *pRetry,
                          GSourceFunc retry) {
    if (err == EADDRNOTAVAIL) {
        if (first) {
            WriteLine(stderr, Priority::kWarning,
                      "rova-record: " + error + ": the address is not on this machine (yet: its network may come "
                      "up later); tried again every 5 s, recording meanwhile",
                      m_tty);
            *pRetry = g_timeout_add_seconds(5, retry, this);
        }
        return false;
    }
    WriteLine(stderr, Priority::kWarning, "rova-record: " + error + "; recording without " + without, m_tty);
    if (!first && *pRetry != 0) {
        *pRetry = 0;  // the retry returns G_SOURCE_REMOVE
    }
    return true;
}

// Binds and serves; false while the address is not on the machine yet.
bool Recorder::ServeHttp(bool first) {
    HttpTarget &target = *this;  // (a private base: converted here)
    auto server = std::make_unique<HttpServer>(target, [this](const std::string &line, bool warning) {
        Say(line, warning ? Priority::kWarning : Priority::kInfo);
    });
    std::string error;
    int err = 0;
    if (server->Start(m_httpOptions, &error, &err)) {
        m_http = std::move(server);
        const HttpAddress &a = m_httpOptions.address;
        Say("http server on http://" + (a.ipv6 ? "[" + a.host + "]" : a.host) + ":" + std::to_string(m_http->Port()) +
                "/",
            Priority::kNotice);
        return true;
    }
    return BindFailed(error, err, first, "the HTTP server", &m_httpRetry, &Recorder::OnHttpRetry);
}

gboolean Recorder::OnHttpRetry(gpointer self) {
    auto *r = static_cast<Recorder *>(self);
    if (!r->ServeHttp(false)) {
        return G_SOURCE_CONTINUE;
    }
    r->m_httpRetry = 0;
    return G_SOURCE_REMOVE;
}

bool Recorder::ServeRtsp(bool first) {
    auto server = std::make_unique<RtspServer>(m_rtspFeed, [this](const std::string &line, bool warning) {
        Say(line, warning ? Priority::kWarning : Priority::kInfo);
    });
    std::string error;
    int err = 0;
    if (server->Start(m_rtspOptions, &error, &err)) {
        m_rtsp = std::move(server);
        const HttpAddress &a = m_rtspOptions.address;
        Say("rtsp server on rtsp://" + (a.ipv6 ? "[" + a.host + "]" : a.host) + ":" + std::to_string(m_rtsp->Port()) +
                kRtspPath,
            Priority::kNotice);
        return true;
    }
    return BindFailed(error, err, first, "the RTSP server", &m_rtspRetry, &Recorder::OnRtspRetry);
}

gboolean Recorder::OnRtspRetry(gpointer self) {
    auto *r = static_cast<Recorder *>(self);
    if (!r->ServeRtsp(false)) {
        return G_SOURCE_CONTINUE;
    }
    r->m_rtspRetry = 0;
    return G_SOURCE_REMOVE;
}

namespace {

// How long an HTTP request waits for the card thread to take it up (a
// boundary's rule and a file's close take it for less), and then for the
// list to be read.
constexpr auto kCardTakesUp = std::chrono::seconds(3);
constexpr auto kListRead = std::chrono::seconds(5);
// How long a protect waits for its copy (a clip of a minute, copied and
// read back on a slow card) and a delete for its files, before it answers
// 202 and the work goes on.
constexpr auto kProtectWait = std::chrono::seconds(15);
constexpr auto kDeleteWait = std::chrono::seconds(10);

const uint32_t kMovieStreams[] = {ROVA_DIR_MOVIE, ROVA_DIR_MOVIE_S, ROVA_DIR_MOVIE_B, ROVA_DIR_MOVIE_B_S};

}  // namespace

// A protect's or a delete's question to the card thread, and its answer
// (CardCall: written on the card thread before Finish).
struct Recorder::HttpAct {
    CardCall call;
    Done done;
};

std::string Recorder::Relative(const std::string &path) const {
    const std::string prefix = m_options.root + "/";
    return path.compare(0, prefix.size(), prefix) == 0 ? path.substr(prefix.size()) : path;
}

HttpTarget::Listing Recorder::List() {
    Listing listing;
    if (!m_card.Running()) {
        listing.status = 503;
        listing.error = m_waiting ? "no card: waiting for a card at " + m_options.root
                                  : std::string("the card is not being recorded on yet (") + StateName() + ")";
        return listing;
    }
    struct Question {
        CardCall call;
        bool ok = false;
        std::string error;
        std::vector<Entry> entries;
    };
    auto q = std::make_shared<Question>();
    m_card.Post([this, q] {
        if (q->call.Begin()) {
            q->ok = m_store->ReadList(&q->entries, &q->error);
            q->call.Finish();
        }
    });
    const auto now = CardThread::Clock::now();
    if (q->call.Wait(now + kCardTakesUp, now + kCardTakesUp + kListRead) != CardCall::Outcome::kFinished) {
        listing.status = 503;
        listing.error = "the card is busy: its list could not be read in time; try again";
        return listing;
    }
    if (!q->ok) {
        listing.status = 500;
        listing.error = q->error;
        return listing;
    }
    listing.root = m_options.root;
    listing.files.reserve(q->entries.size());
    for (const Entry &e : q->entries) {
        listing.files.push_back(ListedFile{e.enDir, e.path});
    }
    return listing;
}

HttpTarget::Done Recorder::AwaitAct(const std::shared_ptr<HttpAct> &act, std::chrono::seconds finish,
                                    const char *busy) {
    const auto now = CardThread::Clock::now();
    switch (act->call.Wait(now + kCardTakesUp, now + finish)) {
        case CardCall::Outcome::kFinished:
            return act->done;
        case CardCall::Outcome::kBegun: {
            Done done;
            done.status = 202;  // begun, and going on
            return done;
        }
        case CardCall::Outcome::kNotBegun:
            break;
    }
    Done done;
    done.status = 503;
    done.error = std::string("the card is busy: ") + busy + "; nothing was done, try again";
    return done;
}

HttpTarget::Done Recorder::Protect(const std::string &id, const std::string &client) {
    if (!m_card.Running()) {
        return Done{503, "no card is being recorded on now (" + std::string(StateName()) + ")", {}, {}};
    }
    auto act = std::make_shared<HttpAct>();
    m_card.Post([this, id, client, act] {
        if (act->call.Begin()) {
            ProtectOnCard(id, client, act);
        }
    });
    return AwaitAct(act, kProtectWait, "the protect was not taken up in time");
}

HttpTarget::Done Recorder::Delete(const std::string &id, bool events, const std::string &client) {
    if (!m_card.Running()) {
        return Done{503, "no card is being recorded on now (" + std::string(StateName()) + ")", {}, {}};
    }
    auto act = std::make_shared<HttpAct>();
    m_card.Post([this, id, events, client, act] {
        if (act->call.Begin()) {
            DeleteOnCard(id, events, client, act);
        }
    });
    return AwaitAct(act, kDeleteWait, "the delete was not taken up in time");
}

// The card thread: the event copy of a listed movie clip with its
// counterparts, through the copy an event makes (CopyClip: PlanEvent's
// ZU_ROVA_GetEmrFilePath, room made, copied, read back, listed).  The answer
// comes when the copy is done, or at once for a refusal.
void Recorder::ProtectOnCard(const std::string &id, const std::string &client, const std::shared_ptr<HttpAct> &act) {
    auto answer = [act](int status, const std::string &error, std::vector<std::string> names = {}) {
        act->done = Done{status, error, std::move(names), {}};
        act->call.Finish();
    };
    std::vector<Entry> entries;
    std::string error;
    if (!m_store->ReadRecording(id, &entries, &error)) {
        answer(500, error);
        return;
    }
    Clip clip;
    bool park = false;
    bool photo = false;
    std::vector<std::string> copies;  // the event copies there already
    for (uint32_t type : kMovieStreams) {
        for (const Entry &e : entries) {
            if (e.enDir == type) {
                clip.paths.push_back(e.path);
            }
        }
    }
    for (const Entry &e : entries) {
        park = park || IsParkType(e.enDir);
        photo = photo || IsPhotoType(e.enDir);
        if (IsEventType(e.enDir)) {
            copies.push_back(Relative(e.path));
        }
    }
    if (clip.paths.empty()) {
        if (!copies.empty()) {
            answer(200, "", copies);  // its clip went; the copy is what is left
        } else if (entries.empty()) {
            answer(404, "no recording " + id + " in the card's list (the clip being recorded is listed once it is "
                        "closed; POST /event keeps the one in progress)");
        } else {
            answer(409, std::string(id) + " is " + (park ? "a parking clip" : photo ? "a photo" : "no movie clip") +
                            ": only movie clips have event copies");
        }
        return;
    }
    if (m_protecting.count(id) != 0) {
        answer(202, "");  // its copy is being made already
        return;
    }
    bool all = true;
    std::vector<std::string> names;
    for (const std::string &p : clip.paths) {
        char emr[256];
        all = all && ZU_ROVA_GetEmrFilePath(p.c_str(), emr, sizeof emr) == ZU_SUCCESS && m_names.Taken(emr);
        names.push_back(Relative(emr));
    }
    if (all) {
        answer(200, "", names);  // protected already
        return;
    }
    Say("http: protecting " + id + " (" + clip.paths[0] + "), asked from " + client, Priority::kNotice);
    Journal("protect " + clip.paths[0]);
    m_protecting.insert(id);
    m_store->KeepForCopy(clip.paths[0]);  // from the rule until the copy is made
    CopyClip(clip, [this, id, act](const EventResult &result, const std::string &error) {
        m_protecting.erase(id);
        std::vector<std::string> made;
        for (const std::string &p : result.copies) {
            made.push_back(Relative(p));
        }
        for (const std::string &p : result.skipped) {
            made.push_back(Relative(p));  // an older copy of that name stays
        }
        if (!made.empty() && result.failed.empty()) {
            act->done = Done{200, "", made, {}};
        } else if (result.noRoom) {
            act->done = Done{507, "no room for the event copy: " + HumanBytes(m_store->RuleFree()) + " free, the "
                                  "copy needs " + HumanBytes(result.copyBytes) + ", and nothing the rule may delete "
                                  "is left: " + m_store->Left(), made, {}};
        } else {
            std::string why = error;
            for (const CopyFailure &f : result.failed) {
                why += (why.empty() ? "" : "; ") + f.path + ": " + f.reason;
            }
            act->done = Done{500, "the event copy was not made" + (why.empty() ? std::string() : ": " + why), made,
                             {}};
        }
        act->call.Finish();
    });
}

// The card thread: a recording's files deleted, as the rule deletes a
// group (Store::DeleteRecording), each journalled ahead; its event copies
// only when asked.
void Recorder::DeleteOnCard(const std::string &id, bool events, const std::string &client,
                            const std::shared_ptr<HttpAct> &act) {
    auto answer = [act](int status, const std::string &error) {
        act->done.status = status;
        act->done.error = error;
        act->call.Finish();
    };
    std::vector<Entry> entries;
    std::string error;
    if (!m_store->ReadRecording(id, &entries, &error)) {
        answer(500, error);
        return;
    }
    bool others = false;
    bool copies = false;
    for (const Entry &e : entries) {
        (IsEventType(e.enDir) ? copies : others) = true;
    }
    if (entries.empty()) {
        answer(404, "no recording " + id + " in the card's list");
        return;
    }
    if (!others && !events) {
        answer(409, id + " is an event clip: it is deleted only when asked for (DELETE /api/recordings/" + id +
                        "?events=1)");
        return;
    }
    if (m_protecting.count(id) != 0) {
        answer(409, id + " is being protected: its event copy is being made; try again once it is made");
        return;
    }
    std::vector<uint32_t> types;
    for (uint32_t k = 0; k < ROVA_DIR_COUNT; ++k) {
        if (events || !IsEventType(k)) {
            types.push_back(k);
        }
    }
    std::vector<Removal> removed;
    bool kept = false;
    if (!m_store->DeleteRecording(id, types.data(), static_cast<uint32_t>(types.size()), "requested", &removed,
                                  &kept, &error)) {
        for (const Removal &r : removed) {
            Journal("deleted " + r.path + " requested");
        }
        if (CheckCard()) {
            Say("http: delete of " + id + " failed: " + error, Priority::kWarning);
        }
        answer(500, error);
        return;
    }
    if (kept) {
        answer(409, id + " is kept for an event copy being made; try again once it is made");
        return;
    }
    for (const Removal &r : removed) {
        Journal("deleted " + r.path + " requested");
        act->done.names.push_back(Relative(r.path));
    }
    std::sort(act->done.names.begin(), act->done.names.end());
    if (!events) {
        for (const Entry &e : entries) {
            if (IsEventType(e.enDir)) {
                act->done.kept.push_back(Relative(e.path));
            }
        }
    }
    // A trigger that reaches back no longer copies it.
    m_recent.erase(std::remove_if(m_recent.begin(), m_recent.end(),
                                  [&id](const Clip &c) { return !c.paths.empty() && BaseName(c.paths[0]) == id; }),
                   m_recent.end());
    Say("http: deleted " + id + " (" + std::to_string(removed.size()) + " files" +
            (act->done.kept.empty() ? "" : ", its event copies kept") + "), asked from " + client,
        Priority::kNotice);
    answer(200, "");
}

gboolean Recorder::OnTick(gpointer self) {
    static_cast<Recorder *>(self)->Status();
    return G_SOURCE_CONTINUE;
}

gboolean Recorder::OnDuration(gpointer self) {
    auto *r = static_cast<Recorder *>(self);
    r->m_durationSource = 0;  // removed by returning G_SOURCE_REMOVE
    r->m_quit = true;
    r->m_service.Stopping("stopping: the duration is over");
    if (r->m_waiting) {
        g_main_loop_quit(r->m_loop);
    } else {
        r->RequestStop();
    }
    return G_SOURCE_REMOVE;
}

gboolean Recorder::OnStopTimeout(gpointer self) {
    auto *r = static_cast<Recorder *>(self);
    r->m_stopTimeout = 0;
    r->Fail("the pipeline did not finish within " + std::to_string(kStopTimeoutSeconds) + " s of the stop");
    g_main_loop_quit(r->m_loop);
    return G_SOURCE_REMOVE;
}

// The main loop, every half interval of systemd's watchdog: the card
// thread's check (watchdog.h) while a session has one; otherwise (waiting
// for a card) nothing can hang, and the loop pings itself.
// The main loop, kLiveFps times a second: the front camera's newest frame
// to the live view's encoder while someone watches.  Only the main loop
// asks the pipeline for its frames (a card that went takes the pipeline
// down on this thread).
gboolean Recorder::OnLiveTick(gpointer self) {
    auto *r = static_cast<Recorder *>(self);
    if (!r->m_live.Wanted() || !r->m_playing || r->m_waiting || r->m_stopping) {
        return G_SOURCE_CONTINUE;
    }
    GstSample *newest = r->m_pipeline.NewestFrame(0);
    if (newest == nullptr) {
        return G_SOURCE_CONTINUE;
    }
    // A frame that waits and is replaced by a newer one is let go with its job.
    std::shared_ptr<GstSample> frame(newest, gst_sample_unref);
    const int width = r->m_options.subWidth;
    const int height = r->m_options.subHeight;
    r->m_live.Submit([frame, width, height] {
        LiveView::Jpeg jpeg;
        std::string error;
        if (!Pipeline::EncodeJpeg(frame.get(), &jpeg, &error, width, height)) {
            jpeg.clear();  // a frame lost: the viewer keeps the one before
        }
        return jpeg;
    });
    return G_SOURCE_CONTINUE;
}

gboolean Recorder::OnWatchdog(gpointer self) {
    auto *r = static_cast<Recorder *>(self);
    if (r->m_watchdog) {
        r->m_watchdog->Tick();
    } else {
        r->m_service.Watchdog();
    }
    return G_SOURCE_CONTINUE;
}

// Once a second while waiting: a card mounted where the card was.
gboolean Recorder::OnPollCard(gpointer self) {
    auto *r = static_cast<Recorder *>(self);
    if (!r->m_watch.Back()) {
        return G_SOURCE_CONTINUE;
    }
    r->m_pollSource = 0;
    g_main_loop_quit(r->m_loop);
    return G_SOURCE_REMOVE;
}

void Recorder::ResetSession() {
    ++m_session;
    {
        std::lock_guard<std::mutex> lock(m_clipNowMutex);
        m_clipNow.clear();
    }
    m_failed = false;
    m_stopping = false;
    m_end = End::kRunning;
    {
        std::lock_guard<std::mutex> lock(m_failureMutex);
        m_failure.clear();
    }
    std::lock_guard<std::mutex> lock(m_clipsMutex);
    m_clips.clear();
    m_copiesPending = 0;
    m_haveCurrent = false;
    m_named = 0;
    m_markAny = false;
    m_markThrough = 0;
    m_recent.clear();
    m_finished.clear();
    m_syncing.clear();
    m_dirSynced.clear();
    m_triggersOpen = 0;
    m_triggerEnds.clear();
    m_names.Clear();
}

// Sleeps in the main loop (signals still answered) until a card is back;
// false when the run was stopped meanwhile.
bool Recorder::WaitForCard() {
    const std::string &where = m_watch.MountDir().empty() ? m_options.root : m_watch.MountDir();
    Say("waiting for a card at " + where, Priority::kNotice);
    Journal("waiting");
    m_waiting = true;
    // No card at the start is no failed start: the service is up, waiting.
    m_service.RestoreWatchdog();
    m_service.Ready(StatusText());
    m_service.Status(StatusText());
    m_pollSource = g_timeout_add_seconds(1, &Recorder::OnPollCard, this);
    g_main_loop_run(m_loop);
    if (m_pollSource != 0) {
        g_source_remove(m_pollSource);
        m_pollSource = 0;
    }
    m_waiting = false;
    if (m_quit) {
        return false;
    }
    Say("a card is at " + where + ": scanning it", Priority::kNotice);
    return true;
}

// The card's lock, before the library's Init and the leftovers' removal: a
// second recorder started beside the first removed the first's fresh
// reservations as empty leftovers (the first then lost its clip, and both
// made the same names).  A root through which nothing can be written needs
// no guard: the library's Init says what is wrong with it.
bool Recorder::TakeCardLock() {
    std::string message;
    switch (m_cardLock.Take(m_options.root, &message)) {
        case rova_apps::CardLock::Outcome::kHeld:
        case rova_apps::CardLock::Outcome::kUnusable:
            return true;
        case rova_apps::CardLock::Outcome::kBusy:
            CardFault(End::kInUse, message);
            return false;
        case rova_apps::CardLock::Outcome::kFailed:
            break;
    }
    Fail(message);
    return false;
}

Recorder::End Recorder::Session() {
    ResetSession();
    m_watch.Attach(m_options.root, m_options.systemDisk);
    std::string why;
    CardState state = m_watch.Probe(&why);
    if (state != CardState::kPresent) {
        CardFault(state == CardState::kGone ? End::kGone : End::kReadOnly, why);
        return m_end;
    }
    if (!TakeCardLock()) {
        return m_end;
    }
    if (!OpenCard()) {
        if (m_store) {
            m_store->Close();
        }
        return m_end;
    }
    m_watch.Settle();  // the library made the root if it was missing
    // The card may have gone while it was scanned: a list of what is left
    // beneath its mount point would be a list of nothing.
    if (!CheckCard()) {
        m_store->Close();
        return m_end;
    }
    ResolvePolicy();
    PrintCard();
    RetentionPolicy policy = m_store->Policy();
    if (!m_options.minFree.set && 4 * m_clipEstimate > m_totalBytes / 2) {
        Say("warning: the card is small for clips of this size (" + HumanBytes(m_clipEstimate) +
            " each); half of it is kept free", Priority::kWarning);
    }
    Say("recording " + std::string(m_options.park ? "parking" : "movie") + " clips of " +
        std::to_string(m_options.clipSeconds).substr(0, std::to_string(m_options.clipSeconds).find('.') + 2) +
        " s (" + m_options.kind + "), keeping " + HumanBytes(policy.minFree) + " free, events up to " +
        HumanBytes(policy.eventQuota), Priority::kNotice);
    Journal("start " + std::to_string(m_totalBytes) + " " + std::to_string(policy.minFree) + " " +
            std::to_string(policy.eventQuota));
    // The rule once before the first clip (a card already full of what it
    // may not delete is refused before anything is written), then its
    // names, before the pipeline plays: the first fragment's names are
    // there when its streams ask.
    Clip first = NameClip(0);
    if (m_end != End::kRunning) {
        for (const std::string &p : first.paths) {
            if (!first.spill) {
                m_store->Release(p);
            }
        }
        Summary();
        m_store->Close();
        return m_end;
    }
    {
        std::lock_guard<std::mutex> lock(m_clipsMutex);
        m_clips.emplace(0, std::move(first));
        m_current = 0;
        m_haveCurrent = true;
    }

    PipelineConfig config;
    config.sources = m_sources;
    config.encoder = m_encoder;
    config.rear = m_options.rear;
    config.live = !m_options.nonLive;
    config.frames = m_options.frames;
    config.pattern = m_options.pattern;
    config.width = m_options.width;
    config.height = m_options.height;
    config.fps = m_options.park ? m_options.parkFps : m_options.fps;
    config.subWidth = m_options.subWidth;
    config.subHeight = m_options.subHeight;
    config.bitrate = m_options.bitrate;
    config.subBitrate = m_options.subBitrate;
    config.clipNs = static_cast<uint64_t>(m_options.clipSeconds * GST_SECOND);
    config.ts = m_kind == ROVA_FILE_TS;

    PipelineHooks hooks;
    hooks.location = [this](int stream, unsigned fragment) { return TakePath(stream, fragment); };
    hooks.cut = [this](unsigned fragment, uint64_t) { OnCut(fragment); };
    hooks.closed = [this](int stream, const std::string &path) {
        m_card.Post([this, stream, path] { OnClosed(stream, path); });
    };
    hooks.writeFailed = [this](int stream) {
        std::lock_guard<std::mutex> lock(m_clipsMutex);
        (void)m_clips.MarkDamaged(stream);
    };
    hooks.opened = [this](int stream, const std::string &path) {
        if (stream == kFrontMain) {
            m_service.Ready("recording " + path);  // the run's first clip; later ones change nothing
        }
    };
    if (!m_rtspOptions.password.empty()) {
        hooks.subCaps = [this](GstCaps *caps) { m_rtspFeed.SetCaps(caps); };
        hooks.subFrame = [this](GstBuffer *frame) { m_rtspFeed.Offer(frame); };
    }
    hooks.eos = [this]() { g_main_loop_quit(m_loop); };
    hooks.error = [this](const std::string &message) {
        FilledUp("a clip was written", 0, message);
        Fail("pipeline error: " + message);
        g_main_loop_quit(m_loop);
    };
    // Twice a second: with the half-second GOP that splitmuxsink holds and
    // the muxer's half-second fragments, a power cut loses at most about
    // 1.5 s of the open clip.
    m_card.Start([this] { SyncOpenClips(); }, std::chrono::milliseconds(500));
    if (m_service.WatchdogInterval().count() > 0) {
        m_watchdog = std::make_unique<CardWatchdog>(
            m_card, m_service.WatchdogInterval(), [this] { m_service.Watchdog(); },
            [this](const std::string &why) { Say("warning: " + why, Priority::kWarning); });
    }
    m_service.RestoreWatchdog();  // the scan of a card put back is over
    std::string error;
    m_playing = true;
    if (!m_pipeline.Build(config, hooks, &error) || !m_pipeline.Play(&error)) {
        Fail(error);
        m_pipeline.Teardown();
        m_playing = false;
        m_card.Stop();
        m_watchdog.reset();
        FinishLeftovers();
        m_store->Close();
        return m_end;
    }
    // What a power cut left to do, once recording has begun: the copies of
    // the events it cut, then the rest of the start's card work on a worker
    // (Store::SweepCard), from the moment the first clip has its name until
    // the session ends.  The sweep begins once the left copies are made:
    // both could make the same copy through the same temporary.
    m_card.Post([this] {
        CopyLeftTriggers([this] {
            m_sweep = SweepReport{};
            m_sweepError.clear();
            m_card.Offload([this] { SweepCard(); }, [this] { ReportSweep(); });
        });
    });
    g_main_loop_run(m_loop);
    m_store->StopSweep();
    m_pipeline.Drain();  // clips closed just before the end of stream
    m_pipeline.Teardown();
    m_playing = false;
    if (m_stopTimeout != 0) {
        g_source_remove(m_stopTimeout);
        m_stopTimeout = 0;
    }
    // The closes, copies and photos posted so far run to their end; then
    // this thread has the card to itself.
    m_card.Stop();
    m_watchdog.reset();
    if (m_end != End::kGone) {
        FinishLeftovers();
    }
    if (Summary() != 0) {
        End running = End::kRunning;
        m_end.compare_exchange_strong(running, End::kFailed);
    }
    m_store->Close();
    End running = End::kRunning;
    m_end.compare_exchange_strong(running, End::kStopped);
    return m_end;
}

int Recorder::Run() {
    m_tty = isatty(STDOUT_FILENO) == 1;
    m_kind = m_options.kind == "TS" ? ROVA_FILE_TS : ROVA_FILE_MP4;
    m_streams = m_options.rear ? 4 : 2;
    const uint32_t *types = m_options.park ? kParkTypes : kMovieTypes;
    m_types.assign(types, types + m_streams);
    // A camera that is not there is said by its name, before anything on
    // the card is made.
    for (const std::string *device : {&m_options.device, &m_options.rearDevice}) {
        struct stat st;
        if (!device->empty() && stat(device->c_str(), &st) != 0) {
            WriteLine(stderr, Priority::kError,
                      "rova-record: no camera at " + *device + " (" +
                          (device == &m_options.device ? "--device" : "--rear-device") + "): " + std::strerror(errno));
            return kExitNoCamera;
        }
    }
    // The cameras and the encoder, once for the run: a card that comes back
    // records as the one before.
    std::string why;
    if (!ChooseSources(m_options, &m_sources, &why)) {
        WriteLine(stderr, Priority::kError, "rova-record: " + why);
        return kExitNoCamera;
    }
    if (!ChooseEncoder(m_options.encoder, &m_encoder, &why)) {
        WriteLine(stderr, Priority::kError, "rova-record: " + why);
        return kExitUsage;
    }
    for (size_t camera = 0; camera < m_sources.size(); ++camera) {
        Say(std::string(camera == 0 ? "source: " : "rear source: ") + m_sources[camera].Describe(m_options.pattern));
    }
    Say("encoder: " + m_encoder.Describe());
    if (!m_options.journal.empty()) {
        m_journal = std::fopen(m_options.journal.c_str(), "a");
        if (m_journal == nullptr) {
            WriteLine(stderr, Priority::kError,
                      "rova-record: cannot open the journal " + m_options.journal + ": " + std::strerror(errno));
            return kExitFailed;
        }
        SetTestPauseAnnounce([this](const std::string &line) { Journal(line); });
    }
    if (!StartControl()) {
        return kExitFailed;
    }
    StartServers();
    m_loop = g_main_loop_new(nullptr, FALSE);
    std::vector<guint> sources = {
        g_unix_signal_add(SIGINT, &Recorder::OnSignal, this),
        g_unix_signal_add(SIGTERM, &Recorder::OnSignal, this),
        g_unix_signal_add(SIGUSR1, &Recorder::OnUsr1, this),
        g_unix_signal_add(SIGUSR2, &Recorder::OnUsr2, this),
        g_timeout_add_seconds(1, &Recorder::OnTick, this),
        g_timeout_add(1000 / kLiveFps, &Recorder::OnLiveTick, this),
    };
    if (m_service.WatchdogInterval().count() > 0) {
        auto half = std::chrono::duration_cast<std::chrono::milliseconds>(m_service.WatchdogInterval()) / 2;
        sources.push_back(
            g_timeout_add(static_cast<guint>(std::max<int64_t>(1, half.count())), &Recorder::OnWatchdog, this));
    }
    // The terminal that started it went away (an SSH session closed): a
    // stop like any other, the clip finished, rather than death with the
    // clip cut.  Left ignored when the parent ignored it (nohup).
    struct sigaction hup;
    if (sigaction(SIGHUP, nullptr, &hup) == 0 && hup.sa_handler != SIG_IGN) {
        sources.push_back(g_unix_signal_add(SIGHUP, &Recorder::OnSignal, this));
    }
    if (m_options.duration > 0) {
        // Milliseconds while they fit a guint (49.7 days), whole seconds
        // beyond.
        double ms = m_options.duration * 1000;
        m_durationSource = ms < static_cast<double>(G_MAXUINT)
                               ? g_timeout_add(static_cast<guint>(ms), &Recorder::OnDuration, this)
                               : g_timeout_add_seconds(static_cast<guint>(std::min<double>(m_options.duration, G_MAXUINT)),
                                                       &Recorder::OnDuration, this);
    }
    End end = End::kStopped;
    for (bool first = true;; first = false) {
        if (!first) {
            // The scan of a card put back runs on this thread, outside the
            // loop that pings; on a big card that takes minutes.
            m_service.ExtendWatchdog(kScanWatchdog);
        }
        end = Session();
        if (end == End::kGone) {
            // Its file is on the card that went: a descriptor left open
            // would keep a lazily detached mount, and its driver, alive.
            m_cardLock.Release();
        }
        if (end != End::kGone || m_quit || m_options.cardGone == "exit" || !WaitForCard()) {
            break;
        }
    }
    for (guint id : sources) {
        g_source_remove(id);
    }
    if (m_durationSource != 0) {
        g_source_remove(m_durationSource);
        m_durationSource = 0;
    }
    for (guint *retry : {&m_httpRetry, &m_rtspRetry}) {
        if (*retry != 0) {
            g_source_remove(*retry);
            *retry = 0;
        }
    }
    m_live.Close();  // the live view's answers end, and with them their threads' waits
    m_http.reset();
    m_rtsp.reset();  // its clients closed, its threads ended
    m_control.reset();  // the socket goes
    // (A failure was said when it came, once: Fail, CardFault.)
    std::string failure;
    {
        std::lock_guard<std::mutex> lock(m_failureMutex);
        failure = m_failure;
    }
    m_service.Stopping(end == End::kStopped || failure.empty() ? "stopped" : failure);
    return StatusOf(end);
}

}  // namespace rec
