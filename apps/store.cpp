// rova-record: naming and retention over the library.
#include "store.h"

#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "testpause.h"

namespace rec {
namespace {

constexpr uint32_t kPathSize = 256;
// Names asked for one recording before giving up: enough to step over every
// name of several seconds that already exists on the card.
constexpr uint32_t kMaxAttempts = 1000;

struct TypeInfo {
    const char *dir;
    bool event;
    bool loop;
    bool park;
    bool rear;  // the second camera's
    bool sub;   // a camera's sub-stream
};

// Catalogue order: index k is RovaDirType k.
constexpr TypeInfo kTypes[] = {
    {"EMR", true, false, false, false, false},      {"EMR_s", true, false, false, false, true},
    {"Movie", false, true, false, false, false},    {"Movie_s", false, true, false, false, true},
    {"Park", false, true, true, false, false},      {"Park_s", false, true, true, false, true},
    {"EMR_b", true, false, false, true, false},     {"EMR_b_s", true, false, false, true, true},
    {"Movie_b", false, true, false, true, false},   {"Movie_b_s", false, true, false, true, true},
    {"Park_b", false, true, true, true, false},     {"Park_b_s", false, true, true, true, true},
    {"Photo", false, false, false, false, false},   {"Photo_b", false, false, false, true, false},
};
static_assert(sizeof(kTypes) / sizeof(kTypes[0]) == ROVA_DIR_COUNT, "one row per type");

constexpr uint32_t kLoopTypes[] = {ROVA_DIR_MOVIE,   ROVA_DIR_MOVIE_S,   ROVA_DIR_MOVIE_B,  ROVA_DIR_MOVIE_B_S,
                                   ROVA_DIR_PARK,    ROVA_DIR_PARK_S,    ROVA_DIR_PARK_B,   ROVA_DIR_PARK_B_S};
constexpr uint32_t kEventTypes[] = {ROVA_DIR_EMR, ROVA_DIR_EMR_S, ROVA_DIR_EMR_B, ROVA_DIR_EMR_B_S};
constexpr uint32_t kPhotoTypes[] = {ROVA_DIR_PHOTO, ROVA_DIR_PHOTO_B};


struct CodeRow {
    int32_t code;
    const char *name;
};

constexpr CodeRow kCodes[] = {
    {ZU_ROVA_ERR_FAILED, "ZU_ROVA_ERR_FAILED"},
    {ZU_ROVA_ERR_NULL_PTR, "ZU_ROVA_ERR_NULL_PTR"},
    {ZU_ROVA_ERR_NO_MEM, "ZU_ROVA_ERR_NO_MEM"},
    {ZU_ROVA_ERR_INVALID_PATH, "ZU_ROVA_ERR_INVALID_PATH"},
    {ZU_ROVA_ERR_SAME_DIR, "ZU_ROVA_ERR_SAME_DIR"},
    {ZU_ROVA_ERR_STATUS, "ZU_ROVA_ERR_STATUS"},
    {ZU_ROVA_ERR_DIR_UNDEFINED, "ZU_ROVA_ERR_DIR_UNDEFINED"},
    {ZU_ROVA_ERR_SYSTEM, "ZU_ROVA_ERR_SYSTEM"},
    {ZU_ROVA_ERR_FILE_EXIST, "ZU_ROVA_ERR_FILE_EXIST"},
    {ZU_ROVA_ERR_NOT_DIR, "ZU_ROVA_ERR_NOT_DIR"},
};

std::string Failed(const std::string &what, int32_t code) { return what + ": " + CodeName(code); }

std::string Stamp(const std::string &base) { return base.substr(0, 17); }

std::string Lower(std::string text) {
    for (char &c : text) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

// The stamp `seconds` before another ("YYYY_MM_DD_hhmmss"), by the calendar
// (the stamps are local times; only their distance matters here).
std::string EarlierStamp(const std::string &stamp, int seconds) {
    struct tm tm = {};
    if (std::sscanf(stamp.c_str(), "%4d_%2d_%2d_%2d%2d%2d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                    &tm.tm_min, &tm.tm_sec) != 6) {
        return stamp;
    }
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    time_t t = timegm(&tm) - seconds;
    struct tm earlier;
    if (gmtime_r(&t, &earlier) == nullptr) {
        return stamp;
    }
    char text[32];
    return std::strftime(text, sizeof text, "%Y_%m_%d_%H%M%S", &earlier) == 17 ? std::string(text) : stamp;
}

// A base name as one number, YYYYMMDDhhmmssNN, in the order of the names.
uint64_t BaseNumber(const std::string &base) {
    uint64_t n = 0;
    for (char c : base) {
        if (c >= '0' && c <= '9') {
            n = n * 10 + static_cast<uint64_t>(c - '0');
        }
    }
    return n;
}

// How long this run remembers the names of its recordings that are gone
// (deleted by the rule, or given back empty): a clock set back by up to a
// day (the fall-back hour, a clock corrected) would make them again.  At
// most so many are kept, the last remembered (a day of one-minute clips;
// shorter clips get a shorter memory): 64 bytes or so each.
constexpr int64_t kGoneMemorySeconds = 25 * 3600;
constexpr size_t kGoneMemoryMax = 4096;

int64_t MonotonicSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The sweep's share of the card's time (PaceSweep), by the size of the
// directory: a FAT lookup scans its directory, so in one of more than
// kSweepLargeDirectory names each lookup holds a driver that answers one
// call at a time (fusefat) for tens of milliseconds, and a writer that
// makes many small calls waits behind every one it meets.  There the sweep
// waits, after each file, so many times as long as the file took: outside
// the event types, where only an empty leftover is to be found (rare, and
// harmless meanwhile), twenty times (on fusefat with 5,000 names a
// directory, three times still stretched 2-s clips to 5 s; twenty did not
// measurably); within them three times (their sizes are the quota's).  In
// a smaller directory a lookup is short, and a slow one only waited behind
// the recording's own calls: no wait (pausing there kept a small, busy card
// unswept for minutes).  Files quicker than kSweepPaceFrom (a hashed or
// cached directory) are not waited for.
constexpr int kSweepWaitEvents = 3;
constexpr int kSweepWaitOthers = 20;
constexpr size_t kSweepLargeDirectory = 1000;
constexpr std::chrono::milliseconds kSweepPaceFrom{1};

// The newest clips of each loop directory checked at the start for a cut
// that left them without an index.
constexpr size_t kNewestChecked = 3;

// How far behind the card's newest recording a new name may be and still
// be taken for a restart within the same moment rather than a clock set
// back: the library rounds to the nearest second, so the last clip of a run
// can bear the next second's name.
constexpr int kSameMomentSeconds = 2;

// A recording named more than this ahead of the clock at the start was
// made while the clock ran ahead (see DeleteOldestGroup).
constexpr time_t kAheadSeconds = 600;

// The library's stamp of a moment: local time, rounded to the second as it
// rounds ("YYYY_MM_DD_hhmmss").
std::string StampAt(const struct timeval &tv) {
    time_t t = tv.tv_sec + (tv.tv_usec > 500000 ? 1 : 0);
    struct tm tm;
    char text[32];
    if (localtime_r(&t, &tm) == nullptr || std::strftime(text, sizeof text, "%Y_%m_%d_%H%M%S", &tm) != 17) {
        return "~";  // after every stamp: nothing counts as ahead
    }
    return text;
}

// Sleeps until just past the start of the next naming second.  A relative
// sleep: an absolute one on CLOCK_REALTIME would last as long as the clock is
// set back meanwhile (an hour, for a clock corrected at the wrong moment),
// with a muxer thread and the whole pipeline waiting in it.
void WaitForNextNamingSecond() {
    struct timeval now;
    gettimeofday(&now, nullptr);
    uint64_t wait = NamingSecondWait(now);
    struct timespec span;
    span.tv_sec = static_cast<time_t>(wait / 1000000);
    span.tv_nsec = static_cast<long>(wait % 1000000) * 1000;
    while (nanosleep(&span, &span) == -1 && errno == EINTR) {
    }
}


bool InSet(const uint32_t *types, uint32_t count, uint32_t enDir) {
    return std::find(types, types + count, enDir) != types + count;
}

// The first index of the list (newest name first) whose base name is not
// `after` the bound it tests, with the list's amount: a binary search, since
// the list is in base order.  false with *pError when a call fails.
bool FirstNotAfter(const std::function<bool(const std::string &base)> &after, uint32_t *pIndex, uint32_t *pAmount,
                   std::string *pError) {
    uint32_t amount = 0;
    int32_t rc = ZU_ROVA_GetFileAmount(&amount);
    if (rc != ZU_SUCCESS) {
        *pError = Failed("ZU_ROVA_GetFileAmount", rc);
        return false;
    }
    char path[kPathSize];
    uint32_t enDir = ROVA_DIR_COUNT;
    uint32_t lo = 0;
    uint32_t hi = amount;
    while (lo < hi) {
        uint32_t mid = lo + (hi - lo) / 2;
        rc = ZU_ROVA_GetFileByIndex(mid, path, sizeof path, &enDir);
        if (rc != ZU_SUCCESS) {
            *pError = Failed("ZU_ROVA_GetFileByIndex", rc);
            return false;
        }
        if (after(BaseName(path))) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    *pIndex = lo;
    *pAmount = amount;
    return true;
}

}  // namespace

const uint32_t kScanOrder[ROVA_DIR_COUNT] = {
    ROVA_DIR_MOVIE, ROVA_DIR_MOVIE_S, ROVA_DIR_MOVIE_B, ROVA_DIR_MOVIE_B_S, ROVA_DIR_PARK,  ROVA_DIR_PARK_S,
    ROVA_DIR_PARK_B, ROVA_DIR_PARK_B_S, ROVA_DIR_EMR,  ROVA_DIR_EMR_S,     ROVA_DIR_EMR_B, ROVA_DIR_EMR_B_S,
    ROVA_DIR_PHOTO, ROVA_DIR_PHOTO_B};

uint64_t NamingSecondWait(const struct timeval &now) {
    // The library rounds to the nearest second (a reading of s.500000 still
    // belongs to s), so its second changes at each half-second mark.
    const uint64_t usec = static_cast<uint64_t>(now.tv_usec);
    const uint64_t mark = usec <= 500000 ? 500000 : 1500000;
    return mark - usec + 2000;  // 2 ms past the mark
}

std::string CodeName(int32_t code) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%04X", static_cast<unsigned>(code));
    for (const CodeRow &row : kCodes) {
        if (row.code == code) {
            return std::string(row.name) + " (" + hex + ")";
        }
    }
    if (code == -1) {
        return "-1 (a level of the root could not be created)";
    }
    return std::string("code ") + hex;
}

const char *TypeName(uint32_t enDir) { return enDir < ROVA_DIR_COUNT ? kTypes[enDir].dir : "?"; }
bool IsPhotoType(uint32_t enDir) { return enDir == ROVA_DIR_PHOTO || enDir == ROVA_DIR_PHOTO_B; }

bool ParseType(const std::string &text, uint32_t *penDir) {
    const std::string lower = Lower(text);
    for (uint32_t k = 0; k < ROVA_DIR_COUNT; ++k) {
        // ROVA_DIR_MOVIE_B_S for Movie_b_s: the enumerator is the name in
        // capitals behind "ROVA_DIR_".
        if (lower == Lower(kTypes[k].dir) || lower == "rova_dir_" + Lower(kTypes[k].dir)) {
            *penDir = k;
            return true;
        }
    }
    return false;
}

std::string AheadStamp() {
    struct timeval now;
    gettimeofday(&now, nullptr);
    now.tv_sec += kAheadSeconds;
    return StampAt(now);
}

void AddToTrimGroup(std::map<std::string, TrimGroup> *pGroups, uint32_t k, const std::string &name,
                    const std::string &aheadFrom) {
    const std::string base = BaseName(name);
    TrimGroup &g = (*pGroups)[base];
    g.base = base;
    g.early = g.early || Stamp(base) > aheadFrom || !StampIsATime(name);
    g.files.emplace_back(k, name);
}

std::vector<const TrimGroup *> TrimOrder(const std::map<std::string, TrimGroup> &groups) {
    std::vector<const TrimGroup *> order;
    for (const auto &g : groups) {
        order.push_back(&g.second);
    }
    std::stable_sort(order.begin(), order.end(),
                     [](const TrimGroup *a, const TrimGroup *b) { return a->early > b->early; });
    return order;
}

TrimOutcome DeleteTrimFile(const std::string &path, const std::function<void(uint64_t size)> &before,
                           uint64_t *pSize, std::string *pKind, std::string *pError) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
        if (errno != ENOENT) {
            *pError = "cannot look at " + path + ": " + std::strerror(errno);
            return TrimOutcome::kFailed;
        }
        return TrimOutcome::kGone;
    }
    if (!S_ISREG(st.st_mode)) {
        *pKind = EntryKind(st.st_mode);
        return TrimOutcome::kNotAFile;
    }
    *pSize = static_cast<uint64_t>(st.st_size);
    if (before) {
        before(*pSize);
    }
    if (g_fileCalls.unlink(path.c_str()) != 0 && errno != ENOENT) {
        *pError = "cannot delete " + path + ": " + std::strerror(errno);
        return TrimOutcome::kFailed;
    }
    return TrimOutcome::kDeleted;
}
bool IsEventType(uint32_t enDir) { return enDir < ROVA_DIR_COUNT && kTypes[enDir].event; }
bool IsLoopType(uint32_t enDir) { return enDir < ROVA_DIR_COUNT && kTypes[enDir].loop; }
bool IsParkType(uint32_t enDir) { return enDir < ROVA_DIR_COUNT && kTypes[enDir].park; }
bool IsRearType(uint32_t enDir) { return enDir < ROVA_DIR_COUNT && kTypes[enDir].rear; }
bool IsSubStreamType(uint32_t enDir) { return enDir < ROVA_DIR_COUNT && kTypes[enDir].sub; }

std::string BaseName(const std::string &path) {
    size_t slash = path.find_last_of('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    return name.size() >= 20 ? name.substr(0, 20) : std::string();
}

int32_t ReadLibraryList(std::vector<Entry> *pEntries) {
    uint32_t amount = 0;
    int32_t rc = ZU_ROVA_GetFileAmount(&amount);
    if (rc != ZU_SUCCESS) {
        return rc;
    }
    pEntries->clear();
    pEntries->reserve(amount);
    char path[kPathSize];
    for (uint32_t i = 0; i < amount; ++i) {
        uint32_t enDir = ROVA_DIR_COUNT;
        rc = ZU_ROVA_GetFileByIndex(i, path, sizeof path, &enDir);
        if (rc != ZU_SUCCESS) {
            return rc;
        }
        pEntries->push_back(Entry{i, enDir, path});
    }
    return ZU_SUCCESS;
}

Store::~Store() { Close(); }

bool Store::Open(const std::string &root, std::string *pError) {
    std::lock_guard<std::mutex> lock(m_mutex);
    struct stat st;
    if (stat(root.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
        *pError = "the card root " + root + " is not a directory";
        return false;
    }
    int32_t rc = ZU_ROVA_Init(root.c_str(), nullptr);
    if (rc != ZU_SUCCESS) {
        // The usual place a desktop mounts a card, /media/pi/3A2B-1C4D,
        // breaks the rule with its '-': name the character, and a way out.
        const size_t bad = root.find_first_not_of(
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789/._");
        *pError = Failed("ZU_ROVA_Init " + root, rc) +
                  (bad != std::string::npos
                       ? " (the root may hold only ASCII letters, digits, '/', '.' and '_', and " + root + " has '" +
                             root[bad] + "' at " + std::to_string(bad + 1) +
                             ": mount the card at a path such as /mnt/sd, for example with "
                             "'sudo mount -o uid=$(id -u) /dev/sda1 /mnt/sd')"
                       : " (the root must be an absolute path of ASCII letters, digits, '/', '.' and '_', "
                         "on a card that can be written)");
        return false;
    }
    m_open = true;
    m_root = root;
    char names[ROVA_DIR_COUNT][64];
    rc = ZU_ROVA_GetDirNames(names, ROVA_DIR_COUNT);
    if (rc != ZU_SUCCESS) {
        *pError = Failed("ZU_ROVA_GetDirNames", rc);
        return false;
    }
    std::string dirs[ROVA_DIR_COUNT];
    for (uint32_t k = 0; k < ROVA_DIR_COUNT; ++k) {
        dirs[k] = root + "/" + names[k];
    }
    m_aheadFrom = AheadStamp();
    // Listed names that readdir says are not files, by path: never repaired,
    // deleted or counted as recordings.
    std::map<std::string, std::string> notFiles;
    uint32_t listedNames = 0;  // what the scan will list
    // The newest recordings of each directory other than the event types:
    // where a power cut leaves its empty reservation and its clip cut before
    // its first frame, repaired before the scan, so that neither is listed
    // and the newest name at the start is one with footage; their names are
    // not made again.  A few lookups a directory; every other file is
    // SweepCard's, once recording has begun.  The event types are all
    // SweepCard's: an event copy that a cut left unmade or short is made
    // from its clip, never removed, and that needs the clip's size.
    for (uint32_t k = 0; k < ROVA_DIR_COUNT; ++k) {
        const std::string &dir = dirs[k];
        std::map<std::string, std::string> odd;
        std::vector<std::string> found = ListNames(dir, &odd);
        // Only a file can be what a cut left: an entry that readdir says is
        // none takes no place among the newest.
        std::vector<std::string> files;
        for (const std::string &name : found) {
            if (odd.count(name) == 0) {
                files.push_back(name);
            } else if (ListedName(name)) {
                notFiles[dir + "/" + name] = odd[name];
            }
        }
        std::set<std::string> gone;
        auto dropGone = [&] {
            for (std::vector<std::string> *names : {&found, &files}) {
                names->erase(std::remove_if(names->begin(), names->end(),
                                            [&](const std::string &name) { return gone.count(dir + "/" + name) != 0; }),
                             names->end());
            }
        };
        if (!kTypes[k].event) {
            for (const std::string &name : NewestRecordings(files, kNewestChecked)) {
                m_startChecked.insert(dir + "/" + name);
            }
            auto before = [this, k](const std::string &path) {
                if (m_deleting) {
                    m_deleting(Removal{path, k, 0, "empty leftover"});
                }
            };
            for (std::string &path : RemoveEmptyLeftovers(dir, files, kNewestChecked, before)) {
                RememberGone(BaseNumber(BaseName(path)));  // nothing of it is left
                gone.insert(path);
                m_leftovers.push_back(std::move(path));
            }
            dropGone();
        }
        // A clip cut before its first frame reached the card (or an older
        // recorder's clip cut in its close): no player shows it, and a list
        // must not offer it.  Its bytes are moved aside for a person, never
        // deleted.
        if (kTypes[k].loop) {
            auto unplayable = [this, k](const std::string &path) {
                if (m_deleting) {
                    m_deleting(Removal{path, k, 0, "no index"});
                }
            };
            for (MovedFile &moved :
                 MoveAsideUnplayableCutClips(dir, files, kNewestChecked, UnplayableDir(root), unplayable)) {
                RememberGone(BaseNumber(BaseName(moved.from)));
                gone.insert(moved.from);
                m_unplayable.push_back(std::move(moved));
            }
        }
        dropGone();
        m_names.Add(dir, found);
        listedNames += static_cast<uint32_t>(std::count_if(found.begin(), found.end(), ListedName));
        m_startNames[k] = std::move(found);
    }
    // Every event copy whose clip is on the card may be one a power cut left
    // short, and a temporary tells of a copy a cut left unmade: until they
    // are checked, their clips are not the rule's to delete.
    for (const CopyOf &c : kCopyOf) {
        std::set<std::string> sources;  // in any letter case, as FAT finds them
        for (const std::string &name : m_startNames[c.source]) {
            sources.insert(Lower(name));
        }
        const std::string prefix = kCopyTempPrefix;
        for (const std::string &found : m_startNames[c.copy]) {
            const bool begun = found.compare(0, prefix.size(), prefix) == 0;
            const std::string name = begun ? found.substr(prefix.size()) : found;
            if (LooksLikeRecording(name) && (begun || sources.count(Lower(name)) != 0)) {
                m_copiesUnchecked[BaseName(name)].push_back(CopyCheck{c.copy, root + "/" + names[c.copy] + "/" + name,
                                                                      root + "/" + names[c.source] + "/" + name, begun});
            }
        }
    }
    // More names than the list holds: the scan would fail (ZU_ROVA_ERR_FAILED,
    // like a bad argument).  The names are all here already, so the card is
    // brought under the limit before the scan, never after a failed one.
    if (listedNames > ZU_ROVA_SCAN_FILE_AMOUNT_MAX && !TrimToListLimit(dirs, listedNames, &notFiles, pError)) {
        return false;
    }
    TestPause("scan");
    uint32_t amount = 0;
    rc = ZU_ROVA_Scan(kScanOrder, ROVA_DIR_COUNT, &amount);
    if (rc != ZU_SUCCESS) {
        *pError = Failed("ZU_ROVA_Scan", rc);
        return false;
    }
    for (const auto &entry : notFiles) {
        const int dropped = DropEntry(entry.first, pError);
        if (dropped < 0) {
            return false;
        }
        if (dropped > 0) {
            NoteNotAFile(entry.first, entry.second);
        }
    }
    std::vector<Entry> entries;
    rc = ReadLibraryList(&entries);
    if (rc != ZU_SUCCESS) {
        *pError = Failed("reading the list", rc);
        return false;
    }
    for (const Entry &e : entries) {
        ++m_counts[e.enDir < ROVA_DIR_COUNT ? e.enDir : 0];
        const std::string base = BaseName(e.path);
        // A stamp that is no time (month 13, hour 99) is no clock's: like a
        // name made while the clock ran ahead, it says nothing of the newest
        // footage nor of the second a restart shares.
        if (!StampIsATime(e.path.substr(e.path.find_last_of('/') + 1))) {
            m_timeless[base] |= 1u << e.enDir;
            continue;
        }
        if (Stamp(base) > m_newestAtStart) {
            m_newestAtStart = Stamp(base);
        }
        // The moment a restart may share is that of the newest recording
        // the clock has reached: names a run made while the clock ran ahead
        // say nothing of which numbers of this second are used.
        if (Stamp(base) <= m_aheadFrom) {
            m_newestBaseAtStart = std::max(m_newestBaseAtStart, base);
        }
    }
    // The event clips' bytes are SweepCard's to count; with none listed
    // there is nothing to count, and the quota applies at once.
    m_eventsSized = std::none_of(entries.begin(), entries.end(), [](const Entry &e) { return IsEventType(e.enDir); });
    m_photosSized = std::none_of(entries.begin(), entries.end(), [](const Entry &e) { return IsPhotoType(e.enDir); });
    m_startList = std::move(entries);
    // "~" sorts after every stamp: no moment to protect on an empty card.
    m_sameMomentFrom = m_newestBaseAtStart.empty() ? std::string("~")
                                                   : EarlierStamp(Stamp(m_newestBaseAtStart), kSameMomentSeconds);
    return true;
}

bool Store::TrimToListLimit(const std::string *dirs, uint32_t listed, std::map<std::string, std::string> *pNotFiles,
                            std::string *pError) {
    constexpr uint32_t kLimit = ZU_ROVA_SCAN_FILE_AMOUNT_MAX;
    constexpr uint32_t kTarget = kLimit - kListHeadroom;
    // A loop clip with its counterparts, as the rule deletes it: every
    // listed name of the loop types with its base.  Those with an event
    // copy not checked yet stay (the check needs the list: the rule's,
    // later), as do entries that are not files.
    std::map<std::string, TrimGroup> groups;
    uint32_t events = 0;
    uint32_t photos = 0;
    uint32_t others = 0;
    for (uint32_t k = 0; k < ROVA_DIR_COUNT; ++k) {
        for (const std::string &name : m_startNames[k]) {
            if (!ListedName(name)) {
                continue;
            }
            const std::string base = BaseName(name);
            if (kTypes[k].loop && pNotFiles->count(dirs[k] + "/" + name) == 0 && m_copiesUnchecked.count(base) == 0) {
                AddToTrimGroup(&groups, k, name, m_aheadFrom);
            } else {
                ++(kTypes[k].event ? events : IsPhotoType(k) ? photos : others);
            }
        }
    }
    auto refuse = [&](uint32_t left) {
        m_full = true;
        *pError = "the card holds " + std::to_string(listed) + " recordings, more than the " +
                  std::to_string(kLimit) + " the list can hold, and " + std::to_string(left) +
                  " of them may not be deleted (" + std::to_string(events) + " event clips, " +
                  std::to_string(photos) + " photos" +
                  (others != 0 ? ", " + std::to_string(others) +
                                     " loop clips with event copies not checked yet or entries that are not files"
                               : std::string()) +
                  "): fewer than " + std::to_string(kListHeadroom) +
                  " entries would be left to record. Copy the event clips and photos to keep off the card, delete "
                  "them from it (or let 'rovactl --root " +
                  m_root + " trim --events --photos' delete the oldest), and start again";
        return false;
    };
    const uint32_t kept = events + photos + others;
    if (kept > kTarget) {
        return refuse(kept);  // nothing deleted: no footage goes for a card that cannot record
    }
    const std::vector<const TrimGroup *> order = TrimOrder(groups);
    uint32_t clips = 0;
    uint32_t files = 0;
    for (const TrimGroup *g : order) {
        if (listed - files <= kTarget) {
            break;
        }
        ++clips;
        files += static_cast<uint32_t>(g->files.size());
    }
    Notify("the card holds " + std::to_string(listed) + " recordings, more than the " + std::to_string(kLimit) +
           " the list can hold: deleting the oldest " + std::to_string(clips) + " loop clips (" +
           std::to_string(files) + " files) to make room");
    // One lookup and one unlink a deleted file, nothing else: on FAT each
    // is a scan of its directory.
    uint32_t count = listed;
    std::set<std::string> gone;
    for (size_t i = 0; i < order.size() && count > kTarget; ++i) {
        for (const auto &file : order[i]->files) {
            const uint32_t k = file.first;
            const std::string path = dirs[k] + "/" + file.second;
            uint64_t size = 0;
            std::string kind;
            auto before = [&](uint64_t bytes) {
                if (m_deleting) {
                    m_deleting(Removal{path, k, bytes, "list limit"});
                }
            };
            const TrimOutcome outcome = DeleteTrimFile(path, before, &size, &kind, pError);
            if (outcome == TrimOutcome::kFailed) {
                return false;
            }
            if (outcome == TrimOutcome::kNotAFile) {
                (*pNotFiles)[path] = kind;  // still listed, never deleted
                continue;
            }
            if (outcome == TrimOutcome::kGone) {
                gone.insert(path);
                --count;
                continue;
            }
            m_names.Erase(path);
            gone.insert(path);
            m_trimmed.push_back(Removal{path, k, size, "list limit"});
            --count;
        }
        RememberGone(BaseNumber(order[i]->base));
    }
    for (uint32_t k = 0; k < ROVA_DIR_COUNT; ++k) {
        std::vector<std::string> &names = m_startNames[k];
        names.erase(std::remove_if(names.begin(), names.end(),
                                   [&](const std::string &name) { return gone.count(dirs[k] + "/" + name) != 0; }),
                    names.end());
    }
    // Every loop clip went, and the entries found not to be files on the
    // way (a driver that did not say) still pass the limit.
    if (count > kLimit) {
        others += count - kept;
        return refuse(count);
    }
    return true;
}

int Store::DropEntry(const std::string &path, std::string *pError) {
    const int64_t index = FindPath(path, pError);
    if (index < 0) {
        return index == -2 ? -1 : 0;
    }
    uint32_t amount = 0;
    const int32_t rc = ZU_ROVA_DelFileByIndex(static_cast<uint32_t>(index), &amount);
    if (rc != ZU_SUCCESS) {
        *pError = Failed("ZU_ROVA_DelFileByIndex", rc);
        return -1;
    }
    return 1;
}

void Store::NoteNotAFile(const std::string &path, const std::string &kind) {
    if (m_notFiles.emplace(path, kind).second) {
        Notify("warning: " + path + " is " + kind +
               ", not a recording: left alone (not listed, not counted, never deleted)");
    }
}

bool Store::DropNotAFile(const std::string &path, uint32_t enDir, const std::string &kind, std::string *pError) {
    if (m_notFiles.count(path) != 0) {
        return true;
    }
    const int dropped = DropEntry(path, pError);
    if (dropped < 0) {
        return false;
    }
    if (dropped > 0) {
        --m_counts[enDir];
        NoteNotAFile(path, kind);
    }
    return true;
}

bool Store::Recount(std::string *pError) {
    std::vector<Entry> entries;
    int32_t rc = ReadLibraryList(&entries);
    if (rc != ZU_SUCCESS) {
        *pError = Failed("reading the list", rc);
        return false;
    }
    std::fill(std::begin(m_counts), std::end(m_counts), 0);
    std::fill(std::begin(m_runCounts), std::end(m_runCounts), 0);
    for (const Entry &e : entries) {
        if (e.enDir < ROVA_DIR_COUNT) {
            ++m_counts[e.enDir];
            if ((IsLoopType(e.enDir) || IsEventType(e.enDir)) && OrderOf(e.enDir).Has(BaseName(e.path))) {
                ++m_runCounts[e.enDir];
            }
        }
    }
    return true;
}

void Store::Close() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_open) {
        (void)ZU_ROVA_DeInit();
        m_open = false;
    }
}

void Store::SetPolicy(const RetentionPolicy &policy) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_policy = policy;
}

RetentionPolicy Store::Policy() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_policy;
}

void Store::Notify(const std::string &text) {
    if (m_notice) {
        m_notice(text);
    }
}

bool Store::NewRecording(uint32_t kind, const std::vector<uint32_t> &types, std::vector<std::string> *pPaths,
                         std::string *pError) {
    std::unique_lock<std::mutex> lock(m_mutex);
    bool waited = false;
    for (uint32_t attempt = 0; attempt < kMaxAttempts; ++attempt) {
        char path[kPathSize];
        int32_t rc = ZU_ROVA_CreateFilePath(kind, types[0], path, sizeof path);
        if (rc == ZU_ROVA_ERR_FAILED && !waited) {
            // The 100 names of this naming second are given out; the next
            // second starts at 00 again.  A second failure right after the
            // wait has another cause (a path that does not fit).
            lock.unlock();
            WaitForNextNamingSecond();
            lock.lock();
            waited = true;
            ++m_waits;
            continue;
        }
        if (rc != ZU_SUCCESS) {
            *pError = Failed("ZU_ROVA_CreateFilePath", rc);
            return false;
        }
        waited = false;
        std::vector<std::string> paths{path};
        for (size_t i = 1; i < types.size(); ++i) {
            char related[kPathSize];
            rc = ZU_ROVA_GetRelatedFilePath(path, types[i], related, sizeof related);
            if (rc != ZU_SUCCESS) {
                *pError = Failed(std::string("ZU_ROVA_GetRelatedFilePath ") + path, rc);
                return false;
            }
            paths.emplace_back(related);
        }
        // A name the card already has, in any letter case, belongs to an
        // older recording (clock set back, a repeated hour, a restart within
        // the second): ask for the next one.
        // So does a name of a recording this run deleted, or found empty,
        // in the last day (a clock set back gives the names of the last
        // hour again), and one up to the card's newest when the run began
        // within a moment of it: a restart gets that second's numbers from
        // 00 again, and an earlier run may have deleted those clips.
        std::string base = BaseName(paths[0]);
        ForgetOldGone();
        bool taken = (base <= m_newestBaseAtStart && Stamp(base) >= m_sameMomentFrom) ||
                     m_gone.count(BaseNumber(base)) != 0 ||
                     m_names.BaseTaken(paths[0]) ||
                     std::any_of(paths.begin(), paths.end(), [this](const std::string &p) { return m_names.Taken(p); });
        size_t reserved = 0;
        int err = 0;
        while (!taken && reserved < paths.size()) {
            if (m_reserving) {
                m_reserving(paths[reserved]);
            }
            err = ReserveFile(paths[reserved]);
            if (err != 0) {
                break;
            }
            ++reserved;
        }
        if (!taken && reserved == paths.size()) {
            for (const std::string &p : paths) {
                m_names.Insert(p);
            }
            if (IsLoopType(types[0])) {
                m_loopOrder.Insert(base, ++m_nextSeq);
            } else if (IsPhotoType(types[0])) {
                m_photoOrder.Insert(base, ++m_nextSeq);
            }
            m_reserved.insert(paths.begin(), paths.end());
            if (!m_recorded) {
                m_recorded = true;
                m_sweepWake.notify_all();
            }
            if (!m_clockBehind && !m_newestAtStart.empty() && Stamp(base) < m_newestAtStart) {
                m_clockBehind = true;
                Notify("warning: the clock (" + Stamp(base) + ") is earlier than the newest recording on the card (" +
                       m_newestAtStart + "): the clock, or that recording's name, is wrong. The card's recordings "
                       "are deleted first, then this run's in the order recorded. Set the clock.");
            }
            *pPaths = std::move(paths);
            return true;
        }
        // Give back what this attempt reserved: those files are empty.
        for (size_t i = 0; i < reserved; ++i) {
            unlink(paths[i].c_str());
        }
        if (!taken && err != EEXIST) {
            *pError = "cannot create " + paths[reserved] + ": " + std::strerror(err);
            return false;
        }
        if (!taken) {
            m_names.Insert(paths[reserved]);  // made behind the index's back
        }
        ++m_skipped;
    }
    *pError = "no free recording name after " + std::to_string(kMaxAttempts) + " attempts";
    return false;
}

void Store::Release(const std::string &path) {
    uint64_t size = 1;
    if (FileSize(path, &size) && size == 0 && unlink(path.c_str()) == 0) {
        m_names.Erase(path);
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_reserved.erase(path);
}

bool Store::Add(const std::string &path, uint32_t enDir, std::string *pError) {
    std::lock_guard<std::mutex> lock(m_mutex);
    int32_t rc = ZU_ROVA_AddFile(path.c_str(), enDir);
    if (rc != ZU_SUCCESS) {
        *pError = Failed("ZU_ROVA_AddFile " + path, rc);
        return false;
    }
    m_reserved.erase(path);
    ++m_counts[enDir];
    std::string base = BaseName(path);
    if (IsEventType(enDir)) {
        // An event copy is of one of this run's clips: its place in the
        // order is the clip's.
        if (!m_eventOrder.Has(base)) {
            auto seq = m_loopOrder.seqOf.find(base);
            m_eventOrder.Insert(base, seq != m_loopOrder.seqOf.end() ? seq->second : ++m_nextSeq);
        }
        ++m_runCounts[enDir];
    } else if ((IsLoopType(enDir) && m_loopOrder.Has(base)) || (IsPhotoType(enDir) && m_photoOrder.Has(base))) {
        ++m_runCounts[enDir];
    }
    uint64_t size = 0;
    if (IsEventType(enDir) && FileSize(path, &size)) {
        m_eventBytes += size;
    } else if (IsPhotoType(enDir) && FileSize(path, &size)) {
        m_photoBytes += size;
    }
    return true;
}

void Store::RunOrder::Insert(const std::string &base, uint64_t seq) {
    if (seqOf.emplace(base, seq).second) {
        baseAt.emplace(seq, base);
    }
}

void Store::RunOrder::Erase(const std::string &base) {
    auto it = seqOf.find(base);
    if (it != seqOf.end()) {
        baseAt.erase(it->second);
        seqOf.erase(it);
    }
}

Store::RunOrder &Store::OrderOf(uint32_t enDir) {
    return IsEventType(enDir) ? m_eventOrder : IsPhotoType(enDir) ? m_photoOrder : m_loopOrder;
}

bool Store::Protected(const std::string &path) const { return ProtectedBase(BaseName(path)); }

// Kept for an event copy, or in the sweep's hands outside the lock.
bool Store::ProtectedBase(const std::string &base) const {
    return m_keep.count(base) != 0 || m_checking.count(base) != 0;
}

// An index of an entry of the set with this base name, or -1: a binary
// search of the list (newest name first; the base is the name's fixed-width
// head, so the list is in base order too), then the entries of that base.
int64_t Store::FindBase(const std::string &base, const uint32_t *types, uint32_t count, std::string *pPath,
                        std::string *pError) {
    return FindEntry(
        base, [types, count](const char *, uint32_t enDir) { return InSet(types, count, enDir); }, pPath, pError);
}

int64_t Store::FindEntry(const std::string &base, const std::function<bool(const char *, uint32_t)> &match,
                         std::string *pPath, std::string *pError) {
    uint32_t lo = 0;
    uint32_t amount = 0;
    if (!FirstNotAfter([&base](const std::string &b) { return b > base; }, &lo, &amount, pError)) {
        return -2;
    }
    char path[kPathSize];
    uint32_t enDir = ROVA_DIR_COUNT;
    for (uint32_t i = lo; i < amount; ++i) {
        int32_t rc = ZU_ROVA_GetFileByIndex(i, path, sizeof path, &enDir);
        if (rc != ZU_SUCCESS) {
            *pError = Failed("ZU_ROVA_GetFileByIndex", rc);
            return -2;
        }
        if (BaseName(path) != base) {
            break;
        }
        if (match(path, enDir)) {
            if (pPath != nullptr) {
                *pPath = path;
            }
            return i;
        }
    }
    return -1;
}

// Deletes the oldest entry of the set that may be deleted, in recording
// order (see the header), and every entry of the set with the same base
// name (its counterparts, which stand next to it: all names of one base
// sort together).  *pDeleted is false when nothing in the set may go.
bool Store::DeleteOldestGroup(const uint32_t *types, uint32_t count, RunOrder &order, const char *reason,
                              std::vector<Removal> *pRemoved, bool *pDeleted, std::string *pError) {
    *pDeleted = false;
    uint32_t present[ROVA_DIR_COUNT];
    uint32_t presentCount = 0;
    uint32_t older = 0;  // entries of the set from before this run
    for (uint32_t i = 0; i < count; ++i) {
        if (m_counts[types[i]] != 0) {
            present[presentCount++] = types[i];
            older += m_counts[types[i]] - m_runCounts[types[i]];
        }
    }
    if (presentCount == 0) {
        return true;  // no entry of these types
    }
    char path[kPathSize];
    uint32_t enDir = ROVA_DIR_COUNT;
    int64_t victim = -1;
    if (older != 0) {
        // First those named ahead of the clock at the start: made while the
        // clock ran ahead, at a time nobody knows, they are not the newest
        // footage that their names say (after a clock that jumped ahead and
        // back, they were recorded before the clips named after them).
        // They have the newest names: the oldest of them stands just
        // before the first name that is not ahead.
        uint32_t lo = 0;
        uint32_t amount = 0;
        if (!FirstNotAfter([this](const std::string &b) { return Stamp(b) > m_aheadFrom; }, &lo, &amount, pError)) {
            return false;
        }
        for (int64_t i = static_cast<int64_t>(lo) - 1; i >= 0 && victim < 0; --i) {
            int32_t rc = ZU_ROVA_GetFileByIndex(static_cast<uint32_t>(i), path, sizeof path, &enDir);
            if (rc != ZU_SUCCESS) {
                *pError = Failed("ZU_ROVA_GetFileByIndex", rc);
                return false;
            }
            if (InSet(types, count, enDir) && !order.Has(BaseName(path)) && !Protected(path)) {
                victim = i;
            }
        }
        // Names whose stamps are no time were made at no time anybody
        // knows either: among those ahead of the clock, by name.  They can
        // stand anywhere in the list, so they are looked up one by one (a
        // card has few, if any).
        uint32_t setBits = 0;
        for (uint32_t i = 0; i < count; ++i) {
            setBits |= 1u << types[i];
        }
        for (const auto &timeless : m_timeless) {
            const std::string &base = timeless.first;
            if (victim >= 0 && base >= BaseName(path)) {
                break;
            }
            if ((timeless.second & setBits) == 0 || order.Has(base) || ProtectedBase(base)) {
                continue;
            }
            std::string found;
            const int64_t index = FindBase(base, types, count, &found, pError);
            if (index == -2) {
                return false;
            }
            if (index >= 0) {
                victim = index;
                std::snprintf(path, sizeof path, "%s", found.c_str());
                break;
            }
        }
    }
    if (older != 0 && victim < 0) {
        // Then the oldest name of the card's older recordings.  Normally it
        // is the oldest of the set at once; with the clock behind the card
        // this run's clips have the oldest names and are stepped over.
        uint32_t oldest = 0;
        int32_t rc = ZU_ROVA_GetOldestFileIndex(present, presentCount, &oldest);
        if (rc != ZU_SUCCESS) {
            *pError = Failed("ZU_ROVA_GetOldestFileIndex", rc);
            return false;
        }
        for (int64_t i = oldest; i >= 0 && victim < 0; --i) {
            rc = ZU_ROVA_GetFileByIndex(static_cast<uint32_t>(i), path, sizeof path, &enDir);
            if (rc != ZU_SUCCESS) {
                *pError = Failed("ZU_ROVA_GetFileByIndex", rc);
                return false;
            }
            if (InSet(types, count, enDir) && !order.Has(BaseName(path)) && !Protected(path)) {
                victim = i;
            }
        }
    }
    // Then this run's own, the first recorded first.
    for (auto it = order.baseAt.begin(); victim < 0 && it != order.baseAt.end();) {
        const std::string candidate = it->second;
        ++it;
        if (ProtectedBase(candidate)) {
            continue;
        }
        std::string found;
        int64_t index = FindBase(candidate, types, count, &found, pError);
        if (index == -2) {
            return false;
        }
        if (index < 0) {
            order.Erase(candidate);  // all its files are gone (given back, or never closed)
            continue;
        }
        victim = index;
        std::snprintf(path, sizeof path, "%s", found.c_str());
    }
    if (victim < 0) {
        return true;
    }
    const std::string base = BaseName(path);
    const bool ownClip = &order == &m_loopOrder && order.Has(base);
    if (!DeleteGroupLocked(victim, path, types, count, reason, pRemoved, pDeleted, pError)) {
        return false;
    }
    if (*pDeleted) {
        if (ownClip) {
            ++m_runClipsDeleted;
        }
        order.Erase(base);
    }
    return true;
}

// The entry at `victim` (of `path`) and every entry of its base of the set
// that is not kept: its counterparts, which stand next to it (all names of
// one base sort together).  *pDeleted: an entry went.
bool Store::DeleteGroupLocked(int64_t victim, const std::string &path, const uint32_t *types, uint32_t count,
                              const char *reason, std::vector<Removal> *pRemoved, bool *pDeleted,
                              std::string *pError) {
    const std::string base = BaseName(path);
    // Its event copies not yet checked are checked first: one a power cut
    // left short is made again from this clip while it is there.  A copy
    // that could not be made again is gone from the list, and the entries
    // behind it moved: the victim is found again.
    if (m_copiesUnchecked.count(base) != 0) {
        if (!CheckCopiesLocked(base, pError)) {
            return false;
        }
        victim = FindPath(path, pError);
        if (victim == -2) {
            return false;
        }
        if (victim < 0) {
            return true;
        }
    }
    uint32_t amount = 0;
    int32_t rc = ZU_ROVA_GetFileAmount(&amount);
    if (rc != ZU_SUCCESS) {
        *pError = Failed("ZU_ROVA_GetFileAmount", rc);
        return false;
    }
    // The run of entries with this base name around the victim.
    struct Member {
        uint32_t index;
        uint32_t enDir;
        std::string path;
    };
    std::vector<Member> group;
    auto probe = [&](int64_t i) -> int {  // 1: same base, 0: other base, -1: failure
        char other[kPathSize];
        uint32_t otherDir = ROVA_DIR_COUNT;
        int32_t code = ZU_ROVA_GetFileByIndex(static_cast<uint32_t>(i), other, sizeof other, &otherDir);
        if (code != ZU_SUCCESS) {
            *pError = Failed("ZU_ROVA_GetFileByIndex", code);
            return -1;
        }
        if (BaseName(other) != base) {
            return 0;
        }
        if (InSet(types, count, otherDir) && !Protected(other)) {
            group.push_back(Member{static_cast<uint32_t>(i), otherDir, other});
        }
        return 1;
    };
    for (int64_t i = victim; i >= 0; --i) {
        int r = probe(i);
        if (r < 0) {
            return false;
        }
        if (r == 0) {
            break;
        }
    }
    for (int64_t i = victim + 1; i < static_cast<int64_t>(amount); ++i) {
        int r = probe(i);
        if (r < 0) {
            return false;
        }
        if (r == 0) {
            break;
        }
    }
    // Highest index first: removing an entry moves only those behind it.
    std::sort(group.begin(), group.end(), [](const Member &a, const Member &b) { return a.index > b.index; });
    bool first = true;
    for (const Member &m : group) {
        // An entry that is not a file (the library lists names) is dropped
        // and left as it is: the rule deletes footage only.  Dropping it
        // still moves the rule on, as the list is shorter by one.
        struct stat st;
        const bool sized = lstat(m.path.c_str(), &st) == 0;
        if (sized && !S_ISREG(st.st_mode)) {
            if (!DropNotAFile(m.path, m.enDir, EntryKind(st.st_mode), pError)) {
                return false;
            }
            *pDeleted = true;
            continue;
        }
        const uint64_t size = sized ? static_cast<uint64_t>(st.st_size) : 0;
        if (m_deleting) {
            m_deleting(Removal{m.path, m.enDir, size, reason});
        }
        // A file already gone is still an entry to drop.
        if (g_fileCalls.unlink(m.path.c_str()) != 0 && errno != ENOENT) {
            *pError = "cannot delete " + m.path + ": " + std::strerror(errno);
            return false;
        }
        if (first) {
            first = false;
            TestPause("delete");
        }
        rc = ZU_ROVA_DelFileByIndex(m.index, &amount);
        if (rc != ZU_SUCCESS) {
            *pError = Failed("ZU_ROVA_DelFileByIndex", rc);
            return false;
        }
        m_names.Erase(m.path);
        --m_counts[m.enDir];
        if (OrderOf(m.enDir).Has(base)) {
            --m_runCounts[m.enDir];
        }
        if (IsEventType(m.enDir) && sized) {
            m_eventBytes -= std::min(m_eventBytes, size);
        } else if (IsPhotoType(m.enDir) && sized) {
            m_photoBytes -= std::min(m_photoBytes, size);
        }
        pRemoved->push_back(Removal{m.path, m.enDir, size, reason});
        *pDeleted = true;
    }
    RememberGone(BaseNumber(base));
    for (const Member &m : group) {
        OrderOf(m.enDir).Erase(base);
    }
    auto timeless = m_timeless.find(base);
    if (timeless != m_timeless.end()) {
        for (const Member &m : group) {
            timeless->second &= ~(1u << m.enDir);
        }
        if (timeless->second == 0) {
            m_timeless.erase(timeless);
        }
    }
    return true;
}

bool Store::ReadRecording(const std::string &base, std::vector<Entry> *pEntries, std::string *pError) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return ReadBaseLocked(base, pEntries, pError);
}

bool Store::ReadBaseLocked(const std::string &base, std::vector<Entry> *pEntries, std::string *pError) {
    pEntries->clear();
    uint32_t lo = 0;
    uint32_t amount = 0;
    if (!FirstNotAfter([&base](const std::string &b) { return b > base; }, &lo, &amount, pError)) {
        return false;
    }
    char path[kPathSize];
    for (uint32_t i = lo; i < amount; ++i) {
        uint32_t enDir = ROVA_DIR_COUNT;
        int32_t rc = ZU_ROVA_GetFileByIndex(i, path, sizeof path, &enDir);
        if (rc != ZU_SUCCESS) {
            *pError = Failed("ZU_ROVA_GetFileByIndex", rc);
            return false;
        }
        if (BaseName(path) != base) {
            break;
        }
        pEntries->push_back(Entry{i, enDir, path});
    }
    return true;
}

bool Store::DeleteRecording(const std::string &base, const uint32_t *types, uint32_t count, const char *reason,
                            std::vector<Removal> *pRemoved, bool *pKept, std::string *pError) {
    std::lock_guard<std::mutex> lock(m_mutex);
    *pKept = ProtectedBase(base);
    if (*pKept) {
        return true;
    }
    std::vector<Entry> entries;
    if (!ReadBaseLocked(base, &entries, pError)) {
        return false;
    }
    for (const Entry &e : entries) {
        if (InSet(types, count, e.enDir)) {
            bool deleted = false;
            return DeleteGroupLocked(e.index, e.path, types, count, reason, pRemoved, &deleted, pError);
        }
    }
    return true;  // nothing of these types
}

int64_t Store::FindPath(const std::string &path, std::string *pError) {
    return FindEntry(
        BaseName(path), [&path](const char *entry, uint32_t) { return path == entry; }, nullptr, pError);
}

bool Store::DropGone(const std::string &path, uint32_t enDir, std::string *pError) {
    int64_t index = FindPath(path, pError);
    if (index == -2) {
        return false;
    }
    if (index >= 0) {
        uint32_t amount = 0;
        int32_t rc = ZU_ROVA_DelFileByIndex(static_cast<uint32_t>(index), &amount);
        if (rc != ZU_SUCCESS) {
            *pError = Failed("ZU_ROVA_DelFileByIndex", rc);
            return false;
        }
        --m_counts[enDir];
    }
    m_names.Erase(path);
    return true;
}

bool Store::CheckCopiesLocked(const std::string &base, std::string *pError) {
    auto it = m_copiesUnchecked.find(base);
    if (it == m_copiesUnchecked.end()) {
        return true;
    }
    const std::vector<CopyCheck> checks = std::move(it->second);
    m_copiesUnchecked.erase(it);
    for (const CopyCheck &c : checks) {
        if (!RepairCopy(c, nullptr, pError)) {
            return false;
        }
    }
    return true;
}

// As CheckCopiesLocked, but the reading, comparing and copying happen
// outside the lock, the base in m_checking meanwhile (the rule leaves its
// files alone).
bool Store::CheckCopies(const std::string &base, std::string *pError) {
    std::unique_lock<std::mutex> lock(m_mutex);
    // Another thread at this base (an event copy's check, a leftover's
    // removal) finishes first: what it made is then there to be seen.
    m_checked.wait(lock, [this, &base] { return m_checking.count(base) == 0; });
    auto it = m_copiesUnchecked.find(base);
    if (it == m_copiesUnchecked.end()) {
        return true;  // none, or the rule checked them first
    }
    const std::vector<CopyCheck> checks = std::move(it->second);
    m_copiesUnchecked.erase(it);
    m_checking.insert(base);
    bool ok = true;
    for (const CopyCheck &c : checks) {
        if (!RepairCopy(c, &lock, pError)) {
            ok = false;
            break;
        }
    }
    m_checking.erase(base);
    m_checked.notify_all();
    return ok;
}

bool Store::SettleCopies(const std::string &source, std::set<std::string> *pRemade, std::string *pError) {
    const std::string base = BaseName(source);
    if (!CheckCopies(base, pError)) {
        return false;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const std::string &copy : m_remade) {
        if (BaseName(copy) == base) {
            pRemade->insert(copy);
        }
    }
    return true;
}

// With the lock held; `lock` (if set) is let go around the reading and
// copying.  A copy made where none was listed (its cut came before the
// rename) joins the list; one that could not be made and is gone leaves it.
bool Store::RepairCopy(const CopyCheck &c, std::unique_lock<std::mutex> *lock, std::string *pError) {
    auto outside = [lock](auto &&work) {
        if (lock != nullptr) {
            lock->unlock();
        }
        auto result = work();
        if (lock != nullptr) {
            lock->lock();
        }
        return result;
    };
    if (!outside([&c] { return CopyWanted(c.copy, c.source, c.begun); })) {
        if (!c.begun) {
            return true;
        }
        // Its clip is gone, or its copy whole: the temporary is all that
        // is left of a try.
        const std::string temp = CopyTempPath(c.copy);
        if (m_deleting) {
            m_deleting(Removal{temp, c.enDir, 0, "copy temporary"});
        }
        if (outside([&temp] { return unlink(temp.c_str()); }) == 0) {
            m_names.Erase(temp);
            m_copyTemporaries.push_back(temp);
        }
        return true;
    }
    if (m_deleting) {
        m_deleting(Removal{c.copy, c.enDir, 0, "cut copy"});
    }
    const int err = outside([&c] { return CopyAtomically(c.source, c.copy, /*replace=*/true); });
    m_names.Erase(CopyTempPath(c.copy));  // made or removed by the copy
    if (err != 0) {
        struct stat st;
        const bool gone = lstat(c.copy.c_str(), &st) != 0 && errno == ENOENT;
        return !gone || DropGone(c.copy, c.enDir, pError);
    }
    m_remade.push_back(c.copy);
    const int64_t index = FindPath(c.copy, pError);
    if (index == -2) {
        return false;
    }
    if (index >= 0) {
        return true;  // listed: the sweep counts its bytes after this
    }
    const int32_t rc = ZU_ROVA_AddFile(c.copy.c_str(), c.enDir);
    if (rc != ZU_SUCCESS) {
        *pError = Failed("ZU_ROVA_AddFile " + c.copy, rc);
        return false;
    }
    ++m_counts[c.enDir];
    m_names.Insert(c.copy);
    // Of the card as the run found it: the start's list, as reported.
    m_startList.push_back(Entry{static_cast<uint32_t>(m_startList.size()), c.enDir, c.copy});
    uint64_t size = 0;
    if (FileSize(c.copy, &size)) {
        m_eventBytes += size;
    }
    return true;
}

// An empty file the sweep found: removed (and its entry dropped) unless the
// rule deleted it meanwhile.  Told ahead, then unlinked outside the lock,
// the base in m_checking meanwhile.
bool Store::RemoveLeftover(uint32_t enDir, const std::string &path, bool *pRemoved, std::string *pError) {
    *pRemoved = false;
    const std::string base = BaseName(path);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Listed at the start and not any more: the rule deleted it (or a
        // name of this run, which the sweep never touches).
        bool listedAtStart = std::any_of(m_startList.begin(), m_startList.end(),
                                         [&path](const Entry &e) { return e.path == path; });
        int64_t index = FindPath(path, pError);
        if (index == -2) {
            return false;
        }
        if ((listedAtStart && index < 0) || OrderOf(enDir).Has(base) || ProtectedBase(base)) {
            return true;
        }
        if (m_deleting) {
            m_deleting(Removal{path, enDir, 0, "empty leftover"});
        }
        m_checking.insert(base);
    }
    int err = unlink(path.c_str()) == 0 ? 0 : errno;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_checking.erase(base);
    m_checked.notify_all();
    if (err != 0 && err != ENOENT) {
        return true;  // left as it is, for the next start
    }
    if (!DropGone(path, enDir, pError)) {
        return false;
    }
    RememberGone(BaseNumber(base));
    *pRemoved = true;
    return true;
}

bool Store::SweepCard(SweepReport *pReport, std::string *pError) {
    std::string dirs[ROVA_DIR_COUNT];
    std::set<std::string> listedSized;  // the event clips and photos listed at the start
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_open) {
            *pError = "the card is not open";
            return false;
        }
        char names[ROVA_DIR_COUNT][64];
        int32_t rc = ZU_ROVA_GetDirNames(names, ROVA_DIR_COUNT);
        if (rc != ZU_SUCCESS) {
            *pError = Failed("ZU_ROVA_GetDirNames", rc);
            return false;
        }
        for (uint32_t k = 0; k < ROVA_DIR_COUNT; ++k) {
            dirs[k] = m_root + "/" + names[k];
        }
        for (const Entry &e : m_startList) {
            if (IsEventType(e.enDir) || IsPhotoType(e.enDir)) {
                listedSized.insert(e.path);
            }
        }
    }
    std::set<std::string> removed;
    bool stopped = false;
    const std::string tempPrefix = kCopyTempPrefix;
    auto isTemporary = [&tempPrefix](const std::string &name) {
        return name.compare(0, tempPrefix.size(), tempPrefix) == 0 && LooksLikeRecording(name.substr(tempPrefix.size()));
    };
    // One file: its copies checked (when it is an event copy, or the
    // temporary of one), then removed when empty; its size for the event
    // clips' or the photos' count.
    uint64_t eventBytes = 0;
    uint64_t photoBytes = 0;
    auto look = [&](uint32_t k, const std::string &name) -> bool {
        const std::string path = dirs[k] + "/" + name;
        if (kTypes[k].event && isTemporary(name)) {
            return CheckCopies(BaseName(name.substr(tempPrefix.size())), pError);
        }
        if (kTypes[k].event && !CheckCopies(BaseName(name), pError)) {
            return false;
        }
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) {
            return true;  // gone (deleted meanwhile)
        }
        if (!S_ISREG(st.st_mode)) {
            // Listed by its name alone (readdir did not say what it is).
            std::lock_guard<std::mutex> lock(m_mutex);
            return !ListedName(name) || DropNotAFile(path, k, EntryKind(st.st_mode), pError);
        }
        const uint64_t size = static_cast<uint64_t>(st.st_size);
        if (size == 0) {
            bool gone = false;
            if (!RemoveLeftover(k, path, &gone, pError)) {
                return false;
            }
            if (gone) {
                removed.insert(path);
                pReport->leftovers.push_back(path);
            }
        } else if (listedSized.count(path) != 0) {
            (kTypes[k].event ? eventBytes : photoBytes) += size;
        }
        return true;
    };
    // The event types and the photos first: their quotas, and the clips
    // kept for their copies, wait for them.
    auto sized = [](uint32_t k) { return kTypes[k].event || IsPhotoType(k); };
    for (uint32_t pass = 0; pass < 2 && !stopped; ++pass) {
        for (uint32_t k = 0; k < ROVA_DIR_COUNT && !stopped; ++k) {
            if (sized(k) != (pass == 0)) {
                continue;
            }
            for (const std::string &name : m_startNames[k]) {
                if (m_stopSweep) {
                    stopped = true;
                    break;
                }
                // Open looked at the newest of a directory already; a photo's
                // size is still wanted.
                if ((!LooksLikeRecording(name) && !(kTypes[k].event && isTemporary(name))) ||
                    (!sized(k) && m_startChecked.count(dirs[k] + "/" + name) != 0)) {
                    continue;
                }
                if (m_sweeping) {
                    m_sweeping(dirs[k] + "/" + name);
                }
                const auto began = std::chrono::steady_clock::now();
                if (!look(k, name)) {
                    return false;
                }
                if (m_startNames[k].size() > kSweepLargeDirectory) {
                    PaceSweep(std::chrono::steady_clock::now() - began,
                              pass == 0 ? kSweepWaitEvents : kSweepWaitOthers);
                }
            }
        }
        if (pass == 0 && !stopped) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_eventBytes += eventBytes;
            m_photoBytes += photoBytes;
            m_eventsSized = true;
            m_photosSized = true;
        }
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const Entry &e : m_startList) {
        if (removed.count(e.path) == 0) {
            pReport->listed.push_back(e);
        }
    }
    pReport->remade = m_remade;
    pReport->temporaries = m_copyTemporaries;
    pReport->finished = !stopped;
    return true;
}

// After a file that kept the card busy for `took`, the sweep leaves it to
// the recording for `factor` times as long (a FUSE driver such as fusefat
// answers one call at a time: a sweep that asked without a pause would
// queue every write and create of the recording behind its lookups).  A
// file that took less than kSweepPaceFrom is not waited for.  StopSweep
// ends the wait.
void Store::PaceSweep(std::chrono::steady_clock::duration took, int factor) {
    if (took < kSweepPaceFrom) {
        return;
    }
    std::unique_lock<std::mutex> lock(m_mutex);
    m_sweepWake.wait_for(lock, took * factor, [this] { return m_stopSweep.load(); });
}

void Store::StopSweep() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopSweep = true;
    }
    m_sweepWake.notify_all();
}

bool Store::WaitForFirstRecording() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_sweepWake.wait(lock, [this] { return m_recorded || m_stopSweep; });
    return !m_stopSweep;
}

bool Store::EventsSized() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_eventsSized;
}

bool Store::PhotosSized() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_photosSized;
}

void Store::RememberGone(uint64_t number) {
    if (m_gone.insert(number).second) {
        m_goneOrder.emplace_back(MonotonicSeconds(), number);
    }
    ForgetOldGone();
}

void Store::ForgetOldGone() {
    const int64_t now = MonotonicSeconds();
    while (!m_goneOrder.empty() &&
           (m_goneOrder.size() > kGoneMemoryMax || now - m_goneOrder.front().first > kGoneMemorySeconds)) {
        m_gone.erase(m_goneOrder.front().second);
        m_goneOrder.pop_front();
    }
}

bool Store::ReadSpaceLocked(Space *pSpace, std::string *pError) {
    return m_space.Read(pSpace, pError);
}

bool Store::ReadSpace(Space *pSpace, std::string *pError) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return ReadSpaceLocked(pSpace, pError);
}

bool Store::MakeRoomLocked(uint64_t extraBytes, uint32_t extraFiles, std::vector<Removal> *pRemoved, bool *pShort,
                           std::string *pError) {
    *pShort = false;
    const uint64_t need = m_policy.minFree + extraBytes;
    // One reading of the card, then the freed bytes of each deletion added
    // to it, and one more reading to confirm: a budget walks its
    // directories at every reading, and thousands of small deletions would
    // each pay for it.  The sum is at most what the card gains (a file frees
    // whole clusters), so the estimate never stops the rule too early.
    Space space;
    bool known = false;
    bool estimated = false;
    for (;;) {
        uint32_t amount = 0;
        int32_t rc = ZU_ROVA_GetFileAmount(&amount);
        if (rc != ZU_SUCCESS) {
            *pError = Failed("ZU_ROVA_GetFileAmount", rc);
            return false;
        }
        // The files handed out and not yet added are entries to come: the
        // muxers run up to a clip ahead of the closes that add them.  So
        // are the entries that are not files: kept out of the list, but
        // every scan lists them.
        bool listFull =
            uint64_t{amount} + m_notFiles.size() + m_reserved.size() + extraFiles > m_policy.listLimit;
        // The list limit is checked first: it needs no reading of the card.
        if (!listFull) {
            if (!known && !ReadSpaceLocked(&space, pError)) {
                return false;
            }
            known = true;
            if (space.freeBytes >= need && estimated) {
                estimated = false;
                if (!ReadSpaceLocked(&space, pError)) {
                    return false;
                }
            }
            if (space.freeBytes >= need) {
                m_ruleFree = space.freeBytes;
                m_lowestFree = std::min(m_lowestFree, space.freeBytes);
                m_shortWarned = false;
                m_full = false;
                return true;
            }
        }
        size_t before = pRemoved->size();
        bool deleted = false;
        if (!DeleteOldestGroup(kLoopTypes, sizeof kLoopTypes / sizeof kLoopTypes[0], m_loopOrder,
                               listFull ? "list limit" : "free space", pRemoved, &deleted, pError)) {
            return false;
        }
        if (deleted) {
            for (size_t i = before; i < pRemoved->size(); ++i) {
                space.freeBytes += (*pRemoved)[i].bytes;
            }
            estimated = known;
            continue;
        }
        *pShort = true;
        if (!listFull) {
            if (estimated && !ReadSpaceLocked(&space, pError)) {
                return false;
            }
            m_ruleFree = space.freeBytes;
            m_lowestFree = std::min(m_lowestFree, space.freeBytes);
        }
        // Full: the clip in progress may still grow to a whole clip, and
        // the next one needs as much; below that nothing may be begun.
        m_full = listFull || space.freeBytes < extraBytes + 2 * m_policy.clipBytes;
        if (m_shortWarned) {
            return true;
        }
        m_shortWarned = true;
        Notify(listFull ? "warning: the list is full and no clip may be deleted"
                        : "warning: " + HumanBytes(space.freeBytes) + " free, below " + HumanBytes(need) +
                              ", and nothing the rule may delete is left: " + LeftLocked());
        return true;
    }
}

bool Store::MakeRoom(uint64_t extraBytes, uint32_t extraFiles, std::vector<Removal> *pRemoved, bool *pShort,
                     std::string *pError) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return MakeRoomLocked(extraBytes, extraFiles, pRemoved, pShort, pError);
}

bool Store::MakeEventRoom(const std::string &source, uint64_t copyBytes, uint32_t copyFiles,
                          std::vector<Removal> *pRemoved, bool *pShort, std::string *pError) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The clip about to be copied can be the oldest movie clip on a full
    // card: it must outlive its own copy.  Its event copies (same base name)
    // are not there yet, so the quota cannot pick them either.
    m_keep.insert(BaseName(source));
    // Before the sweep has counted the event clips the quota cannot be
    // judged: nothing is deleted for it (the copy still needs its room).
    while (m_eventsSized && m_policy.eventQuota != 0 && m_eventBytes + copyBytes > m_policy.eventQuota) {
        bool deleted = false;
        if (!DeleteOldestGroup(kEventTypes, sizeof kEventTypes / sizeof kEventTypes[0], m_eventOrder, "event quota",
                               pRemoved, &deleted, pError)) {
            return false;
        }
        if (!deleted) {
            break;  // a single copy larger than the quota: it is kept all the same
        }
    }
    return MakeRoomLocked(copyBytes, copyFiles, pRemoved, pShort, pError);
}

bool Store::MakePhotoRoom(uint64_t photoBytes, uint32_t photoFiles, std::vector<Removal> *pRemoved, bool *pShort,
                          std::string *pError) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // As the event quota, the photo quota waits for the sweep's count.
    while (m_photosSized && m_policy.photoQuota != 0 && m_photoBytes + photoBytes > m_policy.photoQuota) {
        bool deleted = false;
        if (!DeleteOldestGroup(kPhotoTypes, sizeof kPhotoTypes / sizeof kPhotoTypes[0], m_photoOrder, "photo quota",
                               pRemoved, &deleted, pError)) {
            return false;
        }
        if (!deleted) {
            break;
        }
    }
    return MakeRoomLocked(photoBytes, photoFiles, pRemoved, pShort, pError);
}

uint64_t Store::LowestFree() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lowestFree;
}

void Store::KeepForCopy(const std::string &source) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_keep.insert(BaseName(source));
}

void Store::EventDone(const std::string &source) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_keep.erase(BaseName(source));
}

uint64_t Store::RuleFree() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_ruleFree;
}

uint64_t Store::EventBytes() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_eventBytes;
}

bool Store::Full() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_full;
}

bool Store::ClockBehind() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_clockBehind;
}

uint32_t Store::NamesSkipped() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_skipped;
}

uint32_t Store::SecondWaits() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_waits;
}

bool Store::ReadList(std::vector<Entry> *pEntries, std::string *pError) {
    std::lock_guard<std::mutex> lock(m_mutex);
    int32_t rc = ReadLibraryList(pEntries);
    if (rc != ZU_SUCCESS) {
        *pError = Failed("reading the list", rc);
        return false;
    }
    return true;
}

bool Store::ListMatchesCard(std::string *pDetail) {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<Entry> kept;
    int32_t rc = ReadLibraryList(&kept);
    if (rc != ZU_SUCCESS) {
        *pDetail = Failed("reading the list", rc);
        return false;
    }
    uint32_t amount = 0;
    rc = ZU_ROVA_Scan(kScanOrder, ROVA_DIR_COUNT, &amount);
    // The entries known not to be files are listed again by the scan, and
    // are no more the list's than before.
    for (const auto &entry : m_notFiles) {
        if (rc == ZU_SUCCESS && DropEntry(entry.first, pDetail) < 0) {
            return false;
        }
    }
    std::vector<Entry> scanned;
    if (rc == ZU_SUCCESS) {
        rc = ReadLibraryList(&scanned);
    }
    if (rc != ZU_SUCCESS || !Recount(pDetail)) {
        *pDetail = rc != ZU_SUCCESS ? Failed("ZU_ROVA_Scan", rc) : *pDetail;
        return false;
    }
    // Entries of one name in two types may stand in either order: compare
    // the two as sets of (path, type) and the names' order separately.
    auto asSet = [](const std::vector<Entry> &entries) {
        std::vector<std::pair<std::string, uint32_t>> set;
        for (const Entry &e : entries) {
            set.emplace_back(e.path, e.enDir);
        }
        std::sort(set.begin(), set.end());
        return set;
    };
    auto ordered = [](const std::vector<Entry> &entries) {
        for (size_t i = 1; i < entries.size(); ++i) {
            std::string a = entries[i - 1].path.substr(entries[i - 1].path.find_last_of('/') + 1);
            std::string b = entries[i].path.substr(entries[i].path.find_last_of('/') + 1);
            if (a < b) {
                return false;
            }
        }
        return true;
    };
    auto a = asSet(kept);
    auto b = asSet(scanned);
    if (a == b && ordered(kept)) {
        *pDetail = "same as a fresh scan (" + std::to_string(kept.size()) + " entries)";
        return true;
    }
    std::vector<std::pair<std::string, uint32_t>> onlyList;
    std::vector<std::pair<std::string, uint32_t>> onlyCard;
    std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(onlyList));
    std::set_difference(b.begin(), b.end(), a.begin(), a.end(), std::back_inserter(onlyCard));
    *pDetail = "list " + std::to_string(kept.size()) + " entries, card " + std::to_string(scanned.size()) +
               (ordered(kept) ? "" : ", list out of order");
    for (const auto &p : onlyList) {
        *pDetail += "; listed, not on the card: " + p.first;
    }
    for (const auto &p : onlyCard) {
        *pDetail += "; on the card, not listed: " + p.first;
    }
    return false;
}

std::string Store::LeftLocked() const {
    uint32_t events = 0;
    uint32_t photos = 0;
    uint32_t clips = 0;  // loop clips the rule may not take (kept for a copy)
    for (uint32_t k = 0; k < ROVA_DIR_COUNT; ++k) {
        (IsEventType(k) ? events : IsPhotoType(k) ? photos : clips) += m_counts[k];
    }
    auto some = [](uint32_t n, const char *one, const char *many) {
        return std::to_string(n) + " " + (n == 1 ? one : many);
    };
    std::string left;
    if (events != 0) {
        left = some(events, "event file", "event files");
    }
    if (photos != 0) {
        left += (left.empty() ? "" : ", ") + some(photos, "photo", "photos");
    }
    if (clips != 0) {
        left += (left.empty() ? "" : ", ") + some(clips, "clip file", "clip files") + " kept for their event copies";
    }
    return left.empty() ? "no recordings; the rest of the card holds files that are not recordings"
                        : left + ", and files that are not recordings";
}

std::string Store::Left() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return LeftLocked();
}

uint32_t Store::RunClipsDeleted() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_runClipsDeleted;
}

}  // namespace rec
