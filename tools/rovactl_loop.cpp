// rovactl loop: a recorder doing loop recording.
//
// For each clip it asks the library for a movie path, creates the file with
// O_CREAT|O_EXCL, writes it and adds it to the list; every tenth clip also
// gets an event copy under EMR.  While more movie clips are on disk than the
// limit allows, the oldest one is deleted and its entry removed.  Event clips
// are never deleted.  At the end the list is compared with a fresh scan.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "rovactl.h"

namespace rovactl {
namespace {

constexpr uint32_t kMovieTypes[] = {ROVA_DIR_MOVIE, ROVA_DIR_MOVIE_S, ROVA_DIR_MOVIE_B, ROVA_DIR_MOVIE_B_S};
constexpr uint32_t kMovieTypeCount = sizeof(kMovieTypes) / sizeof(kMovieTypes[0]);
constexpr uint32_t kEventEvery = 10;
// Paths asked for one clip before giving up: enough to step over every name of
// several seconds that already exist on disk.
constexpr uint32_t kMaxAttempts = 1000;

bool IsMovieType(uint32_t enDir) {
    return std::find(std::begin(kMovieTypes), std::end(kMovieTypes), enDir) != std::end(kMovieTypes);
}

// The library names a file after the wall clock rounded to the nearest
// second (a reading of s.500000 still belongs to s), so its second changes at
// each half-second mark.  Sleeps until just past the next such mark.
void WaitForNextNamingSecond() {
    struct timeval now;
    gettimeofday(&now, nullptr);
    time_t boundary = now.tv_usec <= 500000 ? now.tv_sec : now.tv_sec + 1;
    struct timespec target;
    target.tv_sec = boundary;
    target.tv_nsec = 502L * 1000 * 1000;  // 2 ms past the mark
    while (clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &target, nullptr) == EINTR) {
    }
}

// Writes the whole buffer; false with errno set on failure.
bool WriteAll(int fd, const std::vector<char> &data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

class Recorder {
public:
    explicit Recorder(const LoopOptions &options) : m_options(options), m_data(options.clipSize) {
        for (size_t i = 0; i < m_data.size(); ++i) {
            m_data[i] = static_cast<char>('a' + i % 26);
        }
    }

    int Run();

private:
    int32_t CountMovieClips();
    int NewClip(std::string *pPath);
    int WriteFile(const std::string &path, bool *pExisted);
    int EventCopy(const std::string &clip);
    int DeleteOldest();
    void Progress(uint32_t done, bool last);
    int Summary();

    const LoopOptions m_options;
    std::vector<char> m_data;
    bool m_tty = isatty(STDOUT_FILENO) == 1;
    uint32_t m_movieClips = 0;
    uint32_t m_written = 0;
    uint32_t m_events = 0;
    uint32_t m_eventsSkipped = 0;
    uint32_t m_deleted = 0;
    uint32_t m_collisions = 0;
    uint32_t m_waits = 0;
};

int32_t Recorder::CountMovieClips() {
    std::vector<Entry> entries;
    int32_t rc = ReadList(&entries);
    if (rc == ZU_SUCCESS) {
        m_movieClips = static_cast<uint32_t>(
            std::count_if(entries.begin(), entries.end(), [](const Entry &e) { return IsMovieType(e.enDir); }));
    }
    return rc;
}

// Creates and writes the next clip; *pPath receives its path.
int Recorder::NewClip(std::string *pPath) {
    bool waited = false;
    for (uint32_t attempt = 0; attempt < kMaxAttempts; ++attempt) {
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
        bool existed = false;
        int status = WriteFile(azPath, &existed);
        if (status != 0) {
            return status;
        }
        if (existed) {
            // The name is taken on disk (clock set back, a repeated hour, or
            // an earlier run within this second): never overwrite a
            // recording, ask for the next name instead.
            ++m_collisions;
            if (!m_tty) {
                std::printf("exists, not overwritten: %s\n", azPath);
            }
            continue;
        }
        *pPath = azPath;
        return 0;
    }
    std::fprintf(stderr, "rovactl: no free clip name after %u attempts\n", kMaxAttempts);
    return kExitFailure;
}

// Creates the file only when it does not exist yet.  *pExisted tells that the
// name was taken; nothing is written then.
int Recorder::WriteFile(const std::string &path, bool *pExisted) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        if (errno == EEXIST) {
            *pExisted = true;
            return 0;
        }
        return ReportErrno("create " + path, errno);
    }
    bool ok = WriteAll(fd, m_data);
    int err = errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        unlink(path.c_str());  // a torn clip is no recording
        return ReportErrno("write " + path, err);
    }
    return 0;
}

int Recorder::EventCopy(const std::string &clip) {
    char azEmr[kPathSize];
    int32_t rc = ZU_ROVA_GetEmrFilePath(clip.c_str(), azEmr, sizeof azEmr);
    if (rc != ZU_SUCCESS) {
        return ReportCode("ZU_ROVA_GetEmrFilePath " + clip, rc);
    }
    bool existed = false;
    int status = WriteFile(azEmr, &existed);
    if (status != 0) {
        return status;
    }
    if (existed) {
        // The event copy must carry the clip's name; an older file of that
        // name stays as it is and this clip goes without a copy.
        ++m_eventsSkipped;
        if (!m_tty) {
            std::printf("exists, not overwritten: %s\n", azEmr);
        }
        return 0;
    }
    rc = ZU_ROVA_AddFile(azEmr, ROVA_DIR_EMR);
    if (rc != ZU_SUCCESS) {
        return ReportCode("ZU_ROVA_AddFile " + std::string(azEmr), rc);
    }
    ++m_events;
    return 0;
}

int Recorder::DeleteOldest() {
    Entry oldest{};
    int status = FindOldest(kMovieTypes, kMovieTypeCount, &oldest);
    if (status != 0) {
        return status;
    }
    // A file already gone is still an entry to drop.
    if (unlink(oldest.path.c_str()) != 0 && errno != ENOENT) {
        return ReportErrno("delete " + oldest.path, errno);
    }
    uint32_t u32Amount = 0;
    int32_t rc = ZU_ROVA_DelFileByIndex(oldest.index, &u32Amount);
    if (rc != ZU_SUCCESS) {
        return ReportCode("ZU_ROVA_DelFileByIndex", rc);
    }
    --m_movieClips;
    ++m_deleted;
    return 0;
}

void Recorder::Progress(uint32_t done, bool last) {
    uint32_t total = m_options.clips;
    if (m_tty) {
        constexpr uint32_t kWidth = 40;
        uint32_t filled = total == 0 ? kWidth : static_cast<uint32_t>(uint64_t{done} * kWidth / total);
        std::printf("\r[%s%s] %u/%u clips, %u deleted, %u events", std::string(filled, '#').c_str(),
                    std::string(kWidth - filled, ' ').c_str(), done, total, m_deleted, m_events);
        if (last) {
            std::printf("\n");
        }
        std::fflush(stdout);
        return;
    }
    uint32_t step = std::max<uint32_t>(1, total / 10);
    if (done % step == 0 || last) {
        std::printf("%u/%u clips, %u deleted, %u events\n", done, total, m_deleted, m_events);
        std::fflush(stdout);
    }
}

bool NewestFirst(const std::vector<Entry> &entries) {
    auto name = [](const Entry &e) { return e.path.substr(e.path.find_last_of('/') + 1); };
    for (size_t i = 1; i < entries.size(); ++i) {
        if (name(entries[i - 1]) < name(entries[i])) {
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

int Recorder::Summary() {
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

    // The fresh scan replaces the list the run kept up to date.  Entries of
    // the same name in two types may stand in either order, so the two are
    // compared as sets and each is checked for its order separately.
    uint32_t u32Amount = 0;
    uint32_t allTypes[ROVA_DIR_COUNT];
    for (uint32_t k = 0; k < ROVA_DIR_COUNT; ++k) {
        allTypes[k] = k;
    }
    rc = ZU_ROVA_Scan(allTypes, ROVA_DIR_COUNT, &u32Amount);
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
    bool ok = same && ordered && missing == 0 && m_movieClips <= m_options.keep;

    std::printf("clips written:  %u\n", m_written);
    std::printf("event copies:   %u\n", m_events);
    std::printf("deleted:        %u\n", m_deleted);
    for (uint32_t k = 0; k < ROVA_DIR_COUNT; ++k) {
        if (perType[k] != 0) {
            std::string label = std::string("kept ") + TypeName(k) + ":";
            std::printf("%-16s%u\n", label.c_str(), perType[k]);
        }
    }
    std::printf("bytes on disk:  %llu\n", static_cast<unsigned long long>(bytes));
    std::printf("names skipped:  %u (already on disk)\n", m_collisions + m_eventsSkipped);
    std::printf("second waits:   %u\n", m_waits);
    if (ok) {
        std::printf("list check:     ok (%zu entries, same as a fresh scan)\n", listed.size());
        return 0;
    }
    std::printf("list check:     FAILED (list %zu entries, fresh scan %zu, %s, %s, %u missing, %u movie clips)\n",
                listed.size(), scanned.size(), same ? "same set" : "different sets",
                ordered ? "ordered" : "out of order", missing, m_movieClips);
    return kExitFailure;
}

int Recorder::Run() {
    uint32_t allTypes[ROVA_DIR_COUNT];
    for (uint32_t k = 0; k < ROVA_DIR_COUNT; ++k) {
        allTypes[k] = k;
    }
    uint32_t u32Amount = 0;
    int32_t rc = ZU_ROVA_Scan(allTypes, ROVA_DIR_COUNT, &u32Amount);
    if (rc != ZU_SUCCESS) {
        return ReportCode("ZU_ROVA_Scan", rc);
    }
    rc = CountMovieClips();
    if (rc != ZU_SUCCESS) {
        return ReportCode("reading the list", rc);
    }
    if (!m_tty) {
        std::printf("found %u files, %u of them movie clips\n", u32Amount, m_movieClips);
    }
    // A card that already holds more clips than allowed is trimmed first.
    while (m_movieClips > m_options.keep) {
        int status = DeleteOldest();
        if (status != 0) {
            return status;
        }
    }

    for (uint32_t clip = 1; clip <= m_options.clips; ++clip) {
        std::string path;
        int status = NewClip(&path);
        if (status != 0) {
            return status;
        }
        rc = ZU_ROVA_AddFile(path.c_str(), ROVA_DIR_MOVIE);
        if (rc != ZU_SUCCESS) {
            return ReportCode("ZU_ROVA_AddFile " + path, rc);
        }
        ++m_written;
        ++m_movieClips;
        if (clip % kEventEvery == 0) {
            status = EventCopy(path);
            if (status != 0) {
                return status;
            }
        }
        while (m_movieClips > m_options.keep) {
            status = DeleteOldest();
            if (status != 0) {
                return status;
            }
        }
        Progress(clip, clip == m_options.clips);
    }
    return Summary();
}

}  // namespace

int RunLoop(const std::string &root, const LoopOptions &options) {
    Session session(root);
    if (session.InitResult() != ZU_SUCCESS) {
        return ReportCode("ZU_ROVA_Init " + root, session.InitResult());
    }
    Recorder recorder(options);
    return recorder.Run();
}

}  // namespace rovactl
