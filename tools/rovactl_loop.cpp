// rovactl loop: a recorder doing loop recording, a test tool that writes
// fake clips (filler bytes under recording names).
//
// It runs only on a root that holds no recording, an empty test directory
// or an empty card, and refuses any other before it writes anything (the
// card's lock included).  On a card with footage its fake clips and event
// copies would stand among the real ones under names of the same form,
// and nothing on the card tells them apart afterwards.  Every file the run
// deletes is one it made itself.
//
// For each clip it asks the library for a movie path, creates the file with
// O_CREAT|O_EXCL, writes it piece by piece and adds it to the list; every
// tenth clip also gets an event copy under EMR.  Retention deletes the
// oldest clips of the run once more than --keep are on the card, and the
// oldest event copies once more than --keep-events.  The list never passes
// the library's limit: at the limit a clip first makes room by retention,
// an event copy is skipped.  SIGINT and SIGTERM stop the run at a clip
// boundary; a clip cut short is deleted.  At the end the list is compared
// with a fresh scan.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "rovactl.h"
#include "store.h"

namespace rovactl {
namespace {

constexpr uint32_t kEventEvery = 10;
// Paths asked for one clip before giving up: enough to step over every name of
// several seconds that already exist on disk.
constexpr uint32_t kMaxAttempts = 1000;
// A clip is written in pieces of this size, so a clip of any size needs one
// such buffer; a multiple of 26 keeps the letter pattern running across
// pieces.
constexpr size_t kPiece = 26 * 40960;
constexpr uint32_t kListMax = ZU_ROVA_SCAN_FILE_AMOUNT_MAX;

// The signal that asked the run to stop, 0 while none has.  The handler only
// sets it; it is installed without SA_RESTART, so a write or a sleep that it
// interrupts returns at once and the run looks at the flag.
volatile sig_atomic_t g_stopSignal = 0;

void OnStopSignal(int sig) {
    if (g_stopSignal == 0) {
        g_stopSignal = sig;
    }
}

bool Stopped() { return g_stopSignal != 0; }

// A signal the parent set to be ignored (a background job's SIGINT, nohup)
// stays ignored.
class StopSignals {
public:
    StopSignals() {
        Catch(SIGINT, &m_oldInt);
        Catch(SIGTERM, &m_oldTerm);
    }
    ~StopSignals() {
        (void)sigaction(SIGINT, &m_oldInt, nullptr);
        (void)sigaction(SIGTERM, &m_oldTerm, nullptr);
    }
    StopSignals(const StopSignals &) = delete;
    StopSignals &operator=(const StopSignals &) = delete;

private:
    static void Catch(int sig, struct sigaction *pOld) {
        (void)sigaction(sig, nullptr, pOld);
        if (pOld->sa_handler == SIG_IGN) {
            return;
        }
        struct sigaction sa;
        std::memset(&sa, 0, sizeof sa);
        sa.sa_handler = OnStopSignal;
        sigemptyset(&sa.sa_mask);
        (void)sigaction(sig, &sa, nullptr);
    }

    struct sigaction m_oldInt;
    struct sigaction m_oldTerm;
};

const char *SignalName(int sig) { return sig == SIGINT ? "SIGINT" : sig == SIGTERM ? "SIGTERM" : "a signal"; }

// Sleeps until just past the library's next naming second (the recorder's
// reckoning, rec::NamingSecondWait), or until a stop signal.  The sleep is
// a span from the reading: an absolute time on CLOCK_REALTIME would be
// waited for as long as the clock is set back meanwhile.
void WaitForNextNamingSecond() {
    struct timeval now;
    gettimeofday(&now, nullptr);
    const uint64_t usec = rec::NamingSecondWait(now);
    struct timespec span;
    span.tv_sec = usec / 1000000;
    span.tv_nsec = (usec % 1000000) * 1000;
    while (nanosleep(&span, &span) == -1 && errno == EINTR && !Stopped()) {
    }
}

std::vector<uint32_t> AllTypes() {
    std::vector<uint32_t> types;
    for (uint32_t k = 0; k < ROVA_DIR_COUNT; ++k) {
        types.push_back(k);
    }
    return types;
}

std::string BaseName(const std::string &path) { return path.substr(path.find_last_of('/') + 1); }

enum class Written { kDone, kTaken, kCut, kFailed };

class Recorder {
public:
    Recorder(const std::string &root, const LoopOptions &options)
        : m_root(root), m_options(options), m_data(static_cast<size_t>(std::min<uint64_t>(options.clipSize, kPiece))) {
        for (size_t i = 0; i < m_data.size(); ++i) {
            m_data[i] = static_cast<char>('a' + i % 26);
        }
    }

    int Run();

private:
    int ScanAll();
    int RecordClips();
    int NewClip(std::string *pPath);
    Written WriteFile(const std::string &path);
    int EventCopy(const std::string &clip);
    int Retain();
    int DeleteOldestClip();
    int DeleteOwn(std::set<std::string> *pOwn, uint32_t enDir);
    int DeleteEntry(const Entry &e);
    void Progress(uint32_t done, bool last);
    int Summary(int status);

    const std::string m_root;
    const LoopOptions m_options;
    std::vector<char> m_data;
    bool m_tty = isatty(STDOUT_FILENO) == 1;
    bool m_barOpen = false;  // a progress bar without its line break
    bool m_listed = false;  // the list holds every type (not a part of the card)
    // Paths of the clips and event copies this run made that are still on
    // the card; all lie in one directory each, so path order is name order.
    // The card held no recording at the start, so the list holds these and
    // nothing else.
    std::set<std::string> m_ownMovies;
    std::set<std::string> m_ownEvents;
    uint32_t m_written = 0;
    uint32_t m_events = 0;
    uint32_t m_eventsTaken = 0;
    uint32_t m_eventsFull = 0;
    uint32_t m_deleted = 0;
    uint32_t m_eventsDeleted = 0;
    uint32_t m_collisions = 0;
    uint32_t m_waits = 0;
    std::string m_cutPath;
};

int Recorder::ScanAll() {
    std::vector<uint32_t> types = AllTypes();
    uint32_t u32Amount = 0;
    int32_t rc = ZU_ROVA_Scan(types.data(), ROVA_DIR_COUNT, &u32Amount);
    if (rc != ZU_SUCCESS) {
        return ReportCode("ZU_ROVA_Scan", rc);
    }
    m_listed = true;
    return 0;
}

// Creates and writes the next clip; *pPath receives its path, or stays
// empty when a stop signal came first or cut the clip short.
int Recorder::NewClip(std::string *pPath) {
    bool waited = false;
    for (uint32_t attempt = 0; attempt < kMaxAttempts && !Stopped(); ++attempt) {
        char azPath[kPathSize];
        int32_t rc = ZU_ROVA_CreateFilePath(ROVA_FILE_MP4, ROVA_DIR_MOVIE, azPath, sizeof azPath);
        if (rc == ZU_ROVA_ERR_FAILED && !waited) {
            // All 100 names of this second are given out: the next second
            // starts again at 00.  Failing again right after the wait means
            // another cause (a path that does not fit, a five-digit year).
            WaitForNextNamingSecond();
            waited = true;
            ++m_waits;
            continue;
        }
        if (rc != ZU_SUCCESS) {
            return ReportCode("ZU_ROVA_CreateFilePath", rc);
        }
        waited = false;
        switch (WriteFile(azPath)) {
            case Written::kDone:
                *pPath = azPath;
                return 0;
            case Written::kCut:
                return 0;
            case Written::kFailed:
                return kExitFailure;
            case Written::kTaken:
                // The name is taken on disk (clock set back, a repeated hour,
                // or an earlier run within this second): never overwrite a
                // recording, ask for the next name instead.
                ++m_collisions;
                if (!m_tty) {
                    std::printf("exists, not overwritten: %s\n", azPath);
                }
                break;
        }
    }
    if (Stopped()) {
        return 0;
    }
    std::fprintf(stderr, "rovactl: no free clip name after %u attempts\n", kMaxAttempts);
    return kExitFailure;
}

// Creates the file only when it does not exist yet (kTaken: the name is
// taken and nothing was written) and writes --clip-size bytes.  A file that
// cannot be finished, because of an error or a stop signal, is deleted: a
// torn clip is no recording.
Written Recorder::WriteFile(const std::string &path) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        if (errno == EEXIST) {
            return Written::kTaken;
        }
        (void)ReportErrno("create " + path, errno);
        return Written::kFailed;
    }
    int err = 0;
    bool cut = false;
    uint64_t left = m_options.clipSize;
    while (left > 0 && err == 0 && !cut) {
        size_t piece = static_cast<size_t>(std::min<uint64_t>(left, m_data.size()));
        size_t done = 0;
        while (done < piece) {
            if (Stopped()) {
                cut = true;
                break;
            }
            ssize_t n = write(fd, m_data.data() + done, piece - done);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                err = n < 0 ? errno : ENOSPC;
                break;
            }
            done += static_cast<size_t>(n);
        }
        left -= done;
    }
    if (close(fd) != 0 && err == 0 && !cut) {
        err = errno;
    }
    if (err == 0 && !cut) {
        return Written::kDone;
    }
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
        (void)ReportErrno("delete the unfinished " + path, errno);
    }
    if (cut) {
        m_cutPath = path;
        return Written::kCut;
    }
    (void)ReportErrno("write " + path, err);
    return Written::kFailed;
}

int Recorder::EventCopy(const std::string &clip) {
    uint32_t u32Amount = 0;
    int32_t rc = ZU_ROVA_GetFileAmount(&u32Amount);
    if (rc != ZU_SUCCESS) {
        return ReportCode("ZU_ROVA_GetFileAmount", rc);
    }
    if (u32Amount >= kListMax) {
        // The list is full; an event copy never pushes out a clip.
        ++m_eventsFull;
        return 0;
    }
    char azEmr[kPathSize];
    rc = ZU_ROVA_GetEmrFilePath(clip.c_str(), azEmr, sizeof azEmr);
    if (rc != ZU_SUCCESS) {
        return ReportCode("ZU_ROVA_GetEmrFilePath " + clip, rc);
    }
    switch (WriteFile(azEmr)) {
        case Written::kDone:
            break;
        case Written::kCut:
            return 0;
        case Written::kFailed:
            return kExitFailure;
        case Written::kTaken:
            // The event copy must carry the clip's name; an older file of
            // that name stays as it is and this clip goes without a copy.
            ++m_eventsTaken;
            if (!m_tty) {
                std::printf("exists, not overwritten: %s\n", azEmr);
            }
            return 0;
    }
    rc = ZU_ROVA_AddFile(azEmr, ROVA_DIR_EMR);
    if (rc != ZU_SUCCESS) {
        return ReportCode("ZU_ROVA_AddFile " + std::string(azEmr), rc);
    }
    m_ownEvents.insert(azEmr);
    ++m_events;
    while (m_ownEvents.size() > m_options.keepEvents) {
        int status = DeleteOwn(&m_ownEvents, ROVA_DIR_EMR);
        if (status != 0) {
            return status;
        }
        ++m_eventsDeleted;
    }
    return 0;
}

// Deletes the file of a listed entry and removes the entry.  A file already
// gone is still an entry to drop.
int Recorder::DeleteEntry(const Entry &e) {
    if (unlink(e.path.c_str()) != 0 && errno != ENOENT) {
        return ReportErrno("delete " + e.path, errno);
    }
    uint32_t u32Amount = 0;
    int32_t rc = ZU_ROVA_DelFileByIndex(e.index, &u32Amount);
    if (rc != ZU_SUCCESS) {
        return ReportCode("ZU_ROVA_DelFileByIndex", rc);
    }
    return 0;
}

// Deletes the oldest of the run's own clips or copies of one set.
int Recorder::DeleteOwn(std::set<std::string> *pOwn, uint32_t enDir) {
    Entry e{0, enDir, *pOwn->begin()};
    int32_t rc = FindEntry(e.path, enDir, &e.index);
    if (rc != ZU_SUCCESS) {
        return ReportCode("finding " + e.path + " in the list", rc);
    }
    int status = DeleteEntry(e);
    if (status == 0) {
        pOwn->erase(pOwn->begin());
    }
    return status;
}

// Deletes the oldest clip of the run (there is one).
int Recorder::DeleteOldestClip() {
    int status = DeleteOwn(&m_ownMovies, ROVA_DIR_MOVIE);
    if (status == 0) {
        ++m_deleted;
    }
    return status;
}

int Recorder::Retain() {
    while (m_ownMovies.size() > m_options.keep) {
        if (int status = DeleteOldestClip(); status != 0) {
            return status;
        }
    }
    return 0;
}

void Recorder::Progress(uint32_t done, bool last) {
    uint32_t total = m_options.clips;
    uint32_t deleted = m_deleted;
    if (m_tty) {
        constexpr uint32_t kWidth = 40;
        uint32_t filled = total == 0 ? kWidth : static_cast<uint32_t>(uint64_t{done} * kWidth / total);
        std::printf("\r[%s%s] %u/%u clips, %u deleted, %u events", std::string(filled, '#').c_str(),
                    std::string(kWidth - filled, ' ').c_str(), done, total, deleted, m_events);
        if (last) {
            std::printf("\n");
        }
        m_barOpen = !last;
        std::fflush(stdout);
        return;
    }
    uint32_t step = std::max<uint32_t>(1, total / 10);
    if (done % step == 0 || last) {
        std::printf("%u/%u clips, %u deleted, %u events\n", done, total, deleted, m_events);
        std::fflush(stdout);
    }
}

int Recorder::RecordClips() {
    for (uint32_t clip = 1; clip <= m_options.clips && !Stopped(); ++clip) {
        uint32_t u32Amount = 0;
        int32_t rc = ZU_ROVA_GetFileAmount(&u32Amount);
        if (rc != ZU_SUCCESS) {
            return ReportCode("ZU_ROVA_GetFileAmount", rc);
        }
        if (u32Amount >= kListMax) {
            // A clip that could not be listed would be lost to the next scan
            // too: make room first, by the same rule as retention.  Only
            // event copies (--keep-events of them) can fill it otherwise.
            if (m_ownMovies.empty()) {
                std::fprintf(stderr,
                             "rovactl: the list is full (%u entries, the library's limit) with event copies of this "
                             "run and holds no clip to make room with: give --keep-events less than %u\n",
                             kListMax, kListMax);
                return kExitFailure;
            }
            if (int status = DeleteOldestClip(); status != 0) {
                return status;
            }
        }
        std::string path;
        int status = NewClip(&path);
        if (status != 0 || path.empty()) {
            return status;  // failed, or stopped with nothing to keep
        }
        rc = ZU_ROVA_AddFile(path.c_str(), ROVA_DIR_MOVIE);
        if (rc != ZU_SUCCESS) {
            return ReportCode("ZU_ROVA_AddFile " + path, rc);
        }
        m_ownMovies.insert(path);
        ++m_written;
        status = Retain();
        if (status != 0) {
            return status;
        }
        if (clip % kEventEvery == 0 && !Stopped()) {
            status = EventCopy(path);
            if (status != 0) {
                return status;
            }
        }
        Progress(clip, clip == m_options.clips);
    }
    return 0;
}

bool NewestFirst(const std::vector<Entry> &entries) {
    for (size_t i = 1; i < entries.size(); ++i) {
        if (BaseName(entries[i - 1].path) < BaseName(entries[i].path)) {
            return false;
        }
    }
    return true;
}

std::vector<std::pair<std::string, uint32_t>> AsSet(const std::vector<Entry> &entries) {
    std::vector<std::pair<std::string, uint32_t>> set;
    for (const Entry &e : entries) {
        set.emplace_back(e.path, e.enDir);
    }
    std::sort(set.begin(), set.end());
    return set;
}

// Prints what the run did and checks the list it kept.  status is the
// outcome of the run so far; the result is the exit status.
int Recorder::Summary(int status) {
    if (m_barOpen) {
        std::printf("\n");  // stopped before the last clip
    }
    std::printf("clips written:    %u\n", m_written);
    std::printf("event copies:     %u\n", m_events);
    std::printf("deleted:          %u (clips of this run)\n", m_deleted);
    std::printf("events deleted:   %u (event copies of this run)\n", m_eventsDeleted);

    bool ok = m_listed;
    if (m_listed) {
        std::vector<Entry> listed;
        int32_t rc = ReadList(&listed);
        if (rc != ZU_SUCCESS) {
            return ReportCode("reading the list", rc);
        }
        uint32_t perType[ROVA_DIR_COUNT] = {};
        uint64_t bytes = 0;
        uint32_t missing = 0;
        for (const Entry &e : listed) {
            ++perType[e.enDir < ROVA_DIR_COUNT ? e.enDir : 0];
            struct stat st;
            if (stat(e.path.c_str(), &st) == 0) {
                bytes += static_cast<uint64_t>(st.st_size);
            } else {
                ++missing;
                std::printf("listed but not on disk: %s\n", e.path.c_str());
            }
        }
        // The fresh scan replaces the list the run kept up to date.  Entries
        // of the same name in two types may stand in either order, so the
        // two are compared as sets and each is checked for its order
        // separately.
        std::vector<uint32_t> types = AllTypes();
        uint32_t u32Amount = 0;
        rc = ZU_ROVA_Scan(types.data(), ROVA_DIR_COUNT, &u32Amount);
        if (rc != ZU_SUCCESS) {
            return ReportCode("ZU_ROVA_Scan", rc);
        }
        std::vector<Entry> scanned;
        rc = ReadList(&scanned);
        if (rc != ZU_SUCCESS) {
            return ReportCode("reading the list", rc);
        }
        bool same = AsSet(listed) == AsSet(scanned);
        bool ordered = NewestFirst(listed) && NewestFirst(scanned);
        size_t kept = m_ownMovies.size();
        bool retained = kept <= m_options.keep && m_ownEvents.size() <= m_options.keepEvents;
        ok = same && ordered && missing == 0 && retained;

        for (uint32_t k = 0; k < ROVA_DIR_COUNT; ++k) {
            if (perType[k] != 0) {
                std::string label = std::string("kept ") + TypeName(k) + ":";
                std::printf("%-18s%u\n", label.c_str(), perType[k]);
            }
        }
        std::printf("bytes on disk:    %llu\n", static_cast<unsigned long long>(bytes));
        std::printf("names skipped:    %u (already on disk)\n", m_collisions + m_eventsTaken);
        std::printf("events skipped:   %u (list full)\n", m_eventsFull);
        std::printf("second waits:     %u\n", m_waits);
        if (ok) {
            std::printf("list check:       ok (%zu entries, same as a fresh scan)\n", listed.size());
        } else {
            std::printf("list check:       FAILED (list %zu entries, fresh scan %zu, %s, %s, %u missing, "
                        "%zu clips and %zu event copies of this run kept)\n",
                        listed.size(), scanned.size(), same ? "same set" : "different sets",
                        ordered ? "ordered" : "out of order", missing, kept, m_ownEvents.size());
        }
    }
    if (Stopped()) {
        std::printf("interrupted:      %s; stopped at a clip boundary, %s\n", SignalName(g_stopSignal),
                    m_cutPath.empty() ? "no clip was cut short"
                                      : ("the unfinished clip " + m_cutPath + " was deleted").c_str());
    }
    std::fflush(stdout);
    if (status != 0) {
        return status;
    }
    if (Stopped()) {
        return 128 + g_stopSignal;
    }
    return ok ? 0 : kExitFailure;
}

int Recorder::Run() {
    int status = ScanAll();
    return status != 0 ? status : Summary(RecordClips());
}

// A clip must fit on the card: it is written piece by piece, so memory sets
// no bound, the free space does.  Checked before Init creates anything, on
// the deepest level of the root that exists.
bool ClipFits(const std::string &root, uint64_t clipSize) {
    std::string level = root;
    struct statvfs vfs;
    while (statvfs(level.c_str(), &vfs) != 0) {
        size_t slash = level.find_last_of('/');
        if (errno != ENOENT || slash == std::string::npos || level == "/") {
            return true;  // the write itself will tell
        }
        level = slash == 0 ? "/" : level.substr(0, slash);
    }
    uint64_t avail = uint64_t{vfs.f_bavail} * vfs.f_frsize;
    if (clipSize <= avail) {
        return true;
    }
    constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;
    std::fprintf(stderr,
                 "rovactl: --clip-size %llu bytes (%.1f GiB) is more than the free space on the card: %llu bytes "
                 "(%.1f GiB) at %s\n",
                 static_cast<unsigned long long>(clipSize), static_cast<double>(clipSize) / kGiB,
                 static_cast<unsigned long long>(avail), static_cast<double>(avail) / kGiB, level.c_str());
    return false;
}

// A root with a recording in any type directory is refused, and one with a
// type directory that cannot be read (it may hold some).  Looked at before
// the lock, which writes its file into the root: a refused card is left
// exactly as it was.  A recorder that takes the card between this look and
// the lock makes the lock refuse (status 6).
bool RefuseRecordings(const std::string &root) {
    CardCount count = CountRecordings(root);
    if (count.All() == 0 && count.unreadable.empty()) {
        return false;
    }
    if (count.All() != 0) {
        std::fprintf(stderr, "rovactl: loop refuses %s: it holds %llu recording%s (%s)\n", root.c_str(),
                     static_cast<unsigned long long>(count.All()), count.All() == 1 ? "" : "s",
                     DescribeCount(count, AllTypes()).c_str());
    } else {
        std::fprintf(stderr, "rovactl: loop refuses %s: cannot tell whether it holds recordings (%s)\n", root.c_str(),
                     count.unreadable.c_str());
    }
    std::fprintf(stderr,
                 "rovactl: loop is a test tool that writes fake clips (filler bytes under recording names, some as "
                 "event clips) and deletes them again; it is meant for an empty test directory (or an empty card): "
                 "give --root a directory that holds no recordings.  Nothing was written or deleted\n");
    return true;
}

}  // namespace

int RunLoop(const std::string &root, const LoopOptions &options) {
    if (!ClipFits(root, options.clipSize)) {
        return kExitUsage;
    }
    if (RefuseRecordings(root)) {
        return kExitFailure;
    }
    StopSignals signals;
    // For the whole run, before the Init: two programs that change one card
    // delete each other's files and make the same names.
    rova_apps::CardLock lock("rovactl loop");
    if (int status = LockCard(&lock, root); status != 0) {
        return status;
    }
    Session session(root);
    if (session.InitResult() != ZU_SUCCESS) {
        return ReportInitFailure(root, session.InitResult());
    }
    Recorder recorder(root, options);
    return recorder.Run();
}

}  // namespace rovactl
