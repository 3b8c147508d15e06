// rova-record: the recorder, which ties the rooms together.
#include "recorder.h"

#include <glib-unix.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>

#include "events.h"
#include "fragments.h"
#include "testpause.h"

namespace rec {
namespace {

constexpr uint32_t kMovieTypes[] = {ROVA_DIR_MOVIE, ROVA_DIR_MOVIE_S, ROVA_DIR_MOVIE_B, ROVA_DIR_MOVIE_B_S};
constexpr uint32_t kParkTypes[] = {ROVA_DIR_PARK, ROVA_DIR_PARK_S, ROVA_DIR_PARK_B, ROVA_DIR_PARK_B_S};
// Seconds an end of stream may take before the run gives up on it.
constexpr guint kStopTimeoutSeconds = 15;
// Completed clips not yet handled by the main loop (copies, photos) at
// which a boundary waits for it, and for how long at most.
constexpr size_t kMaxBehind = 2;
constexpr int kBehindWaitSeconds = 10;

std::mutex g_sayMutex;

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
    SetTestPauseAnnounce(nullptr);
    if (m_journal != nullptr) {
        std::fclose(m_journal);
    }
    if (m_loop != nullptr) {
        g_main_loop_unref(m_loop);
    }
}

void Recorder::Say(const std::string &line) {
    std::lock_guard<std::mutex> lock(g_sayMutex);
    if (m_tty) {
        std::fputs("\r\033[K", stdout);
    }
    std::fprintf(stdout, "%s\n", line.c_str());
    std::fflush(stdout);
}

void Recorder::Journal(const std::string &line) {
    std::lock_guard<std::mutex> lock(m_journalMutex);
    if (m_journal != nullptr) {
        std::fprintf(m_journal, "%s\n", line.c_str());
        std::fflush(m_journal);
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
    m_clipDone.notify_all();
    if (first) {
        m_failure = message;
        End running = End::kRunning;
        m_end.compare_exchange_strong(running, End::kFailed);
        std::lock_guard<std::mutex> lock(g_sayMutex);
        std::fprintf(stderr, "%srova-record: %s\n", m_tty ? "\r\033[K" : "", message.c_str());
    }
    RequestStop();
}

// Runs fn on the main loop, unless the session that asked has ended or the
// run is waiting for a card by then.
void Recorder::Defer(void (*fn)(Recorder *)) {
    struct Deferred {
        Recorder *r;
        unsigned session;
        void (*fn)(Recorder *);
    };
    g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        [](gpointer data) -> gboolean {
            auto *d = static_cast<Deferred *>(data);
            if (d->session == d->r->m_session && !d->r->m_waiting) {
                d->fn(d->r);
            }
            return G_SOURCE_REMOVE;
        },
        new Deferred{this, m_session, fn}, [](gpointer data) { delete static_cast<Deferred *>(data); });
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
    m_clipDone.notify_all();
    std::string message = why;
    switch (end) {
        case End::kGone:
            message += m_options.cardGone == "exit" ? "; recording stopped" : "; recording stopped, waiting for a card";
            break;
        case End::kReadOnly:
            message += "; nothing is recorded";
            break;
        default:
            break;
    }
    m_failure = message;
    {
        std::lock_guard<std::mutex> lock(g_sayMutex);
        std::fprintf(stderr, "%srova-record: %s\n", m_tty ? "\r\033[K" : "", message.c_str());
    }
    Journal(std::string("card ") + (end == End::kGone ? "gone" : end == End::kFull ? "full" : "read-only"));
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
    m_store->SetNotice([this](const std::string &text) { Say(text); });
    m_store->SetDeleting([this](const Removal &r) {
        Journal(r.reason == "empty leftover" ? "leftover " + r.path
                : r.reason == "no index"     ? "unplayable " + r.path
                : r.reason == "cut copy"     ? "recopying " + r.path
                                             : "deleting " + r.path + " " + r.reason);
    });
    m_store->SetReserving([this](const std::string &path) { Journal("reserving " + path); });
    std::string error;
    if (!m_store->Open(m_options.root, &error)) {
        Fail(error);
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
    for (const std::string &path : m_store->Leftovers()) {
        Say("removed empty leftover " + path);  // journalled as it went
    }
    for (const std::string &path : m_store->Unplayable()) {
        Say("removed " + path + ": cut short (a power cut, a card pulled out) before its first index or whole frame "
            "reached the card, no player can show it");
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
        HumanBytes(m_totalBytes) + (m_options.maxBytes.set ? " (budget)" : ""));
    if (!entries.empty()) {
        Say("newest " + entries.front().path + ", oldest " + entries.back().path);
    }
}

// The start's work on every file that naming the first clip does not need
// (Store::SweepCard), in a thread of its own once the pipeline plays: it
// begins after the first clip has its name, and stops at the session's
// end.  Then the list the session began with, one "listed" line an entry.
void Recorder::SweepCard() {
    (void)m_store->WaitForFirstRecording();
    SweepReport report;
    std::string error;
    if (!m_store->SweepCard(&report, &error)) {
        Fail(error);
        return;
    }
    for (const std::string &path : report.remade) {
        Say("made the event copy " + path + " again: a power cut had left it short");
    }
    for (const std::string &path : report.leftovers) {
        Say("removed empty leftover " + path);  // journalled as it went
    }
    for (const Entry &e : report.listed) {
        Journal("listed " + e.path);
    }
    Journal("scanned " + std::to_string(report.listed.size()));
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
                                  ", and only event clips and files that are not recordings are left; "
                                  "recording stopped");
    }
}

std::string Recorder::Location(int stream, unsigned fragment) {
    std::unique_lock<std::mutex> lock(m_clipsMutex);
    // The main loop copies events and takes photos behind the muxers; a
    // source faster than the card (or an event copy that takes long) must
    // not get ahead of it by more than a clip, or clips kept for their
    // copies would pile up on the card.  The first stream at a boundary
    // waits for it, a while at most, then names the clip for all.
    auto wait = [this](std::unique_lock<std::mutex> &held) {
        m_clipDone.wait_for(held, std::chrono::seconds(kBehindWaitSeconds),
                            [this] { return m_completed.size() < kMaxBehind || m_failed; });
    };
    auto it = FragmentClip(m_clips, fragment, lock, wait, [&] { return NameClip(fragment); });
    return it->second.paths[static_cast<size_t>(stream)];
}

// The clip of a fragment that no stream has asked for yet: retention at the
// boundary, then its names.  m_clipsMutex held.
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
    clip.marked = !clip.spill && m_options.eventEvery != 0 && m_named % m_options.eventEvery == 0;
    m_current = fragment;
    m_haveCurrent = true;
    return clip;
}

// In the streaming thread that closed the file.
void Recorder::Closed(int stream, const std::string &path) {
    // The file is finished: onto the card with it (fsync) before it is
    // listed, and outside the lock, which the other muxer threads need at
    // their next boundary while a card takes its time.
    uint64_t size = 0;
    (void)FileSize(path, &size);
    int syncError = SyncFile(path);
    std::string hash = m_journal != nullptr ? FileHash(path) : std::string();
    std::lock_guard<std::mutex> lock(m_clipsMutex);
    ClipBook::Closing closing = m_clips.Close(stream, path, size);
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
    if (closing.result != ClipBook::Result::kComplete) {
        return;
    }
    // The files of a clip join the list together, once all are closed:
    // retention then never parts a clip from its counterparts (the
    // sub-stream often closes first).
    Clip &done = closing.done;
    bool damaged = false;
    for (size_t s = 0; s < done.paths.size() && !done.spill; ++s) {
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
    m_clipDone.notify_all();
    if (done.spill) {
        return;
    }
    if (done.marked && damaged) {
        done.marked = false;
        Say("event copy of " + done.paths[0] + " not made: a write to the clip failed");
        Journal("event-skipped " + done.paths[0]);
    }
    ++m_clipsDone;
    done.number = m_clipsDone;
    m_bytesDone += done.bytes;
    if (done.marked) {
        // Kept from the rule until its copy is made, on the main loop,
        // later.
        m_store->KeepForCopy(done.paths[0]);
        ++m_copiesPending;
    }
    if (done.bytes > m_clipEstimate) {
        m_clipEstimate = done.bytes;
        RetentionPolicy policy = m_store->Policy();
        policy.clipBytes = m_clipEstimate;
        if (!m_options.minFree.set) {
            policy.minFree = DefaultMinFree();
        }
        m_store->SetPolicy(policy);
    }
    m_completed.push_back(std::move(done));
    if (!m_completedQueued) {
        m_completedQueued = true;
        g_idle_add(&Recorder::OnCompleted, this);
    }
}

gboolean Recorder::OnCompleted(gpointer self) {
    static_cast<Recorder *>(self)->RunCompleted();
    return G_SOURCE_REMOVE;
}

// In the main loop: the clips completed since, in order.
void Recorder::RunCompleted() {
    for (;;) {
        Clip clip;
        {
            std::lock_guard<std::mutex> lock(m_clipsMutex);
            if (m_completed.empty()) {
                m_completedQueued = false;
                return;
            }
            clip = std::move(m_completed.front());
            m_completed.pop_front();
        }
        Completed(clip);
        std::lock_guard<std::mutex> lock(m_clipsMutex);
        if (clip.marked) {
            --m_copiesPending;
        }
        m_clipDone.notify_all();
    }
}

// In the main loop, once every stream of a clip is closed and added.
void Recorder::Completed(const Clip &clip) {
    uint32_t done = clip.number;
    uint64_t lastFree = 0;
    {
        std::lock_guard<std::mutex> lock(m_clipsMutex);  // written at boundaries by muxer threads
        lastFree = m_lastFree;
    }
    if (!m_tty) {
        Say("clip " + std::to_string(done) + ": " + clip.paths[0] + " (" + std::to_string(clip.paths.size()) +
            " files, " + HumanBytes(clip.bytes) + "), " + HumanBytes(lastFree) + " free");
    }
    if (clip.marked) {
        EventResult result;
        std::string error;
        bool ok = m_end != End::kGone && CopyEvent(*m_store, m_names, clip.paths, &result, &error);
        m_store->EventDone(clip.paths[0]);
        {
            std::lock_guard<std::mutex> lock(m_clipsMutex);
            Report(result.removed);
            m_events += static_cast<uint32_t>(result.copies.size() != 0 ? 1 : 0);
            m_eventsSkipped += static_cast<uint32_t>(result.skipped.size());
        }
        for (const std::string &p : result.copies) {
            Journal("event " + p);
        }
        for (const std::string &p : result.skipped) {
            Say("event copy " + p + " exists, not overwritten");
        }
        if (result.noRoom) {
            Say("event copy of " + clip.paths[0] + " not made: " + HumanBytes(m_store->RuleFree()) +
                " free, the copy needs " + HumanBytes(result.copyBytes) +
                ", and only event clips and files that are not recordings are left");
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
    if (m_options.photoEvery != 0 && done % m_options.photoEvery == 0) {
        TakePhoto();
    }
}

void Recorder::MarkEvent(const char *why) {
    if (m_options.park) {
        Say(std::string("event (") + why + ") ignored: parking clips have no event copies");
        return;
    }
    std::lock_guard<std::mutex> lock(m_clipsMutex);
    auto it = m_haveCurrent ? m_clips.find(m_current) : m_clips.end();
    if (it == m_clips.end() || it->second.spill) {
        Say(std::string("event (") + why + ") ignored: no clip in progress");
        return;
    }
    it->second.marked = true;
    Say(std::string("event (") + why + "): " + it->second.paths[0] + " is copied when it closes");
}

void Recorder::TakePhoto() {
    std::vector<std::vector<unsigned char>> jpegs(m_options.rear ? 2 : 1);
    std::string error;
    for (size_t camera = 0; camera < jpegs.size(); ++camera) {
        if (!m_pipeline.Snapshot(static_cast<int>(camera), &jpegs[camera], &error)) {
            Say("photo skipped: " + error);
            return;
        }
    }
    std::vector<std::string> paths;
    if (!SavePhoto(*m_store, jpegs, &paths, &error)) {
        Fail(error);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(m_clipsMutex);
        ++m_photos;
    }
    for (const std::string &p : paths) {
        Journal("photo " + p);
    }
    if (!m_tty) {
        Say("photo: " + paths[0]);
    }
}

void Recorder::Status() {
    if (!m_tty) {
        return;
    }
    std::lock_guard<std::mutex> clips(m_clipsMutex);
    std::lock_guard<std::mutex> lock(g_sayMutex);
    std::fprintf(stdout, "\r\033[Krecording: %u clips, %s free, %u deleted, %u events, %u photos", m_clipsDone,
                 HumanBytes(m_lastFree).c_str(), m_deleted, m_events, m_photos);
    std::fflush(stdout);
}

// After the pipeline stopped: files named but never closed (after a
// failure) are either empty (given back) or cut short (kept and listed:
// they play up to their last fragment).
void Recorder::FinishLeftovers() {
    std::lock_guard<std::mutex> lock(m_clipsMutex);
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
}

// A file its muxer did not finish, or finished after a write to it failed:
// empty, it is given back; stopped before its first index or whole frame, no
// player can show it, so it goes; otherwise it is kept and listed (it plays
// up to where it stops).  m_clipsMutex held.
void Recorder::KeepUnfinished(const std::string &path, uint32_t type) {
    uint64_t size = 0;
    if (!FileSize(path, &size) || size == 0) {
        m_store->Release(path);
        return;
    }
    if (!CutClipPlays(path)) {
        Journal("unplayable " + path);
        if (unlink(path.c_str()) == 0) {
            m_names.Erase(path);
            Say("removed " + path + ": it ended before its first index or whole frame, no player can show it");
        }
        return;
    }
    std::string error;
    (void)SyncFile(path);
    if (m_store->Add(path, type, &error)) {
        Say("kept unfinished " + path);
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
    std::lock_guard<std::mutex> lock(g_sayMutex);
    if (m_tty) {
        std::fputs("\r\033[K", stdout);
    }
    std::printf("clips:          %u (%s)\n", m_clipsDone, HumanBytes(m_bytesDone).c_str());
    std::printf("deleted:        %u files (%s)\n", m_deleted, HumanBytes(m_deletedBytes).c_str());
    std::printf("events:         %u%s\n", m_events,
                m_eventsSkipped != 0 ? (" (" + std::to_string(m_eventsSkipped) + " names taken, not copied)").c_str()
                                     : "");
    std::printf("photos:         %u\n", m_photos);
    std::printf("free space:     %s %s, lowest %s, kept above %s\n", HumanBytes(m_lastFree).c_str(),
                gone ? "when last read" : "now", lowest == UINT64_MAX ? "-" : HumanBytes(lowest).c_str(),
                HumanBytes(m_store->Policy().minFree).c_str());
    std::printf("names skipped:  %u (taken on the card), second waits: %u\n", m_store->NamesSkipped(),
                m_store->SecondWaits());
    if (m_store->ClockBehind()) {
        std::printf("clock:          behind the card; no clip of this run was deleted\n");
    }
    if (gone) {
        std::printf("list check:     not made, the card is gone\n");
    } else {
        std::printf("list check:     %s%s\n", same ? "ok, " : "FAILED: ", detail.c_str());
    }
    std::fflush(stdout);
    return same ? 0 : 1;
}

gboolean Recorder::OnSignal(gpointer self) {
    auto *r = static_cast<Recorder *>(self);
    r->m_quit = true;
    if (r->m_waiting) {
        r->Say("stopping: no longer waiting for a card");
        g_main_loop_quit(r->m_loop);
        return G_SOURCE_CONTINUE;
    }
    if (r->m_stopping) {
        r->Say("stopping already; finishing the last clip");
        return G_SOURCE_CONTINUE;
    }
    r->Say("stopping: finishing the last clip");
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

gboolean Recorder::OnTick(gpointer self) {
    static_cast<Recorder *>(self)->Status();
    return G_SOURCE_CONTINUE;
}

gboolean Recorder::OnDuration(gpointer self) {
    auto *r = static_cast<Recorder *>(self);
    r->m_durationSource = 0;  // removed by returning G_SOURCE_REMOVE
    r->m_quit = true;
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
    m_failed = false;
    m_stopping = false;
    m_end = End::kRunning;
    m_failure.clear();
    std::lock_guard<std::mutex> lock(m_clipsMutex);
    m_clips.clear();
    m_completed.clear();
    m_copiesPending = 0;
    m_haveCurrent = false;
    m_names.Clear();
}

// Sleeps in the main loop (signals still answered) until a card is back;
// false when the run was stopped meanwhile.
bool Recorder::WaitForCard() {
    const std::string &where = m_watch.MountDir().empty() ? m_options.root : m_watch.MountDir();
    Say("waiting for a card at " + where);
    Journal("waiting");
    m_waiting = true;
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
    Say("a card is at " + where + ": scanning it");
    return true;
}

Recorder::End Recorder::Session() {
    ResetSession();
    m_watch.Attach(m_options.root);
    std::string why;
    CardState state = m_watch.Probe(&why);
    if (state != CardState::kPresent) {
        CardFault(state == CardState::kGone ? End::kGone : End::kReadOnly, why);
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
            " each); half of it is kept free");
    }
    Say("recording " + std::string(m_options.park ? "parking" : "movie") + " clips of " +
        std::to_string(m_options.clipSeconds).substr(0, std::to_string(m_options.clipSeconds).find('.') + 2) +
        " s (" + m_options.kind + "), keeping " + HumanBytes(policy.minFree) + " free, events up to " +
        HumanBytes(policy.eventQuota));
    Journal("start " + std::to_string(m_totalBytes) + " " + std::to_string(policy.minFree) + " " +
            std::to_string(policy.eventQuota));
    {
        // The rule once before the first clip: a card already full of what
        // it may not delete is refused before anything is written.
        std::lock_guard<std::mutex> lock(m_clipsMutex);
        Boundary();
    }
    if (m_end != End::kRunning) {
        Summary();
        m_store->Close();
        return m_end;
    }

    PipelineConfig config;
    config.frontDevice = m_options.device;
    config.rear = m_options.rear;
    config.rearDevice = m_options.rearDevice;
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
    hooks.location = [this](int stream, unsigned fragment) { return Location(stream, fragment); };
    hooks.closed = [this](int stream, const std::string &path) { Closed(stream, path); };
    hooks.writeFailed = [this](int stream) {
        std::lock_guard<std::mutex> lock(m_clipsMutex);
        (void)m_clips.MarkDamaged(stream);
    };
    hooks.eos = [this]() { g_main_loop_quit(m_loop); };
    hooks.error = [this](const std::string &message) {
        FilledUp("a clip was written", 0, message);
        Fail("pipeline error: " + message);
        g_main_loop_quit(m_loop);
    };
    std::string error;
    m_playing = true;
    if (!m_pipeline.Build(config, hooks, &error) || !m_pipeline.Play(&error)) {
        Fail(error);
        m_pipeline.Teardown();
        m_playing = false;
        m_store->Close();
        return m_end;
    }
    // The rest of the start's card work runs beside the recording, from
    // the moment the first clip has its name (Recorder::SweepCard), until
    // the session ends: the one call of it, for whichever thread comes to
    // own the card.
    std::thread sweeper(&Recorder::SweepCard, this);
    g_main_loop_run(m_loop);
    m_store->StopSweep();
    sweeper.join();
    m_pipeline.Drain();  // clips closed just before the end of stream
    m_pipeline.Teardown();
    m_playing = false;
    if (m_stopTimeout != 0) {
        g_source_remove(m_stopTimeout);
        m_stopTimeout = 0;
    }
    if (m_end != End::kGone) {
        RunCompleted();  // event copies and photos of the last clips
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
    if (!m_options.journal.empty()) {
        m_journal = std::fopen(m_options.journal.c_str(), "a");
        if (m_journal == nullptr) {
            std::fprintf(stderr, "rova-record: cannot open the journal %s: %s\n", m_options.journal.c_str(),
                         std::strerror(errno));
            return kExitFailed;
        }
        SetTestPauseAnnounce([this](const std::string &line) { Journal(line); });
    }
    m_loop = g_main_loop_new(nullptr, FALSE);
    guint sources[] = {
        g_unix_signal_add(SIGINT, &Recorder::OnSignal, this),
        g_unix_signal_add(SIGTERM, &Recorder::OnSignal, this),
        g_unix_signal_add(SIGUSR1, &Recorder::OnUsr1, this),
        g_unix_signal_add(SIGUSR2, &Recorder::OnUsr2, this),
        g_timeout_add_seconds(1, &Recorder::OnTick, this),
    };
    if (m_options.duration > 0) {
        m_durationSource = g_timeout_add(static_cast<guint>(m_options.duration * 1000), &Recorder::OnDuration, this);
    }
    End end = End::kStopped;
    for (;;) {
        end = Session();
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
    if (m_failed) {
        std::fprintf(stderr, "rova-record: stopped: %s\n", m_failure.c_str());
    }
    return StatusOf(end);
}

}  // namespace rec
