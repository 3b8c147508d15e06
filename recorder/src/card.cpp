// rova-record: the card and its free space.
#include "card.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "testpause.h"

namespace rec {
namespace {

// A path without a slash gives ".", "/x" gives "/" and "/a/b" gives "/a". Going up repeatedly
// therefore stops at "/" for an absolute path, which the climbing loops of CardWatch test for.
std::string DirOf(const std::string &path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::string BaseOf(const std::string &path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The cast to unsigned char matters: tolower is undefined for negative values, which a byte above
// 127 can be where char is signed.
std::string Lower(std::string text) {
    for (char &c : text) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

}  // namespace

// The bounds are the 20 characters of the shape plus the shortest tail (".ts", 23 in all) and the
// longest ("_b_s.mp4", 28). Digits are not checked as a date, so a month of 99 passes. BaseKey and
// Newest rely on the fixed 20 characters.
bool LooksLikeRecording(const std::string &name) {
    static const char kShape[] = "dddd_dd_dd_dddddd_dd";
    if (name.size() < 23 || name.size() > 28) {
        return false;
    }
    for (size_t i = 0; i < 20; ++i) {
        bool digit = std::isdigit(static_cast<unsigned char>(name[i])) != 0;
        if (kShape[i] == 'd' ? !digit : name[i] != '_') {
            return false;
        }
    }
    // Only the tail needs lowering, since the first 20 characters are digits and underscores by
    // now. "2024_01_02_030405_07_B.MP4" leaves "_b.mp4" and is accepted.
    std::string rest = Lower(name.substr(20));
    for (const char *suffix : {"", "_s", "_b", "_b_s"}) {
        for (const char *ext : {".mp4", ".jpg", ".ts"}) {
            if (rest == std::string(suffix) + ext) {
                return true;
            }
        }
    }
    return false;
}

namespace {

// Returns 0 or an errno value. The caller's flags decide how the path is opened, so the same code
// serves files and, with O_DIRECTORY, directories.
int FsyncPath(const std::string &path, int flags) {
    int fd = open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0) {
        return errno;
    }
    // The error is kept in a variable because close may overwrite errno.
    int err = fsync(fd) == 0 ? 0 : errno;
    // Some FUSE drivers have no fsync of directories; the data itself is
    // what must reach the card.
    if (err == EINVAL || err == ENOSYS) {
        err = 0;
    }
    close(fd);
    return err;
}

// A write may take only part of the data, so this goes on from where the last one stopped. On
// false, errno holds the reason for the caller to pick up at once.
bool WriteAll(int fd, const char *data, size_t size) {
    size_t done = 0;
    while (done < size) {
        ssize_t n = write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            if (n == 0) {
                // A write of nothing sets no errno; without this the callers could return a stale
                // value, or 0 for success.
                errno = ENOSPC;
            }
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// Finishes a file this process created: fsync, close, fsync of the
// directory.  On failure the file is removed again.
int FinishNewFile(int fd, const std::string &path, int err) {
    // `err` is what the writing came to. The first error is the one reported, and after a failed
    // write there is nothing worth syncing.
    if (err == 0 && fsync(fd) != 0) {
        err = errno;
    }
    // The descriptor is closed even after an error. A failing close counts as a failed write,
    // because some file systems report late write errors only there.
    if (close(fd) != 0 && err == 0) {
        err = errno;
    }
    if (err == 0) {
        // Syncing the file does not make its name durable; the directory entry needs a sync of its
        // own to outlast a power cut.
        err = FsyncPath(DirOf(path), O_RDONLY | O_DIRECTORY);
    }
    if (err != 0) {
        unlink(path.c_str());
    }
    return err;
}

}  // namespace

// A file system that reports no blocks but does report files is measured by its file counts times
// the root's block size. With files 1000, ffree 400 and rootBlksize 32768, that is 13107200 bytes
// free of 32768000.
Space SpaceFromStatvfs(const StatvfsFigures &f) {
    Space space;
    if (f.blocks == 0 && f.files != 0 && f.rootBlksize != 0) {
        space.freeBytes = f.ffree * f.rootBlksize;
        space.totalBytes = f.files * f.rootBlksize;
        return space;
    }
    // statvfs counts blocks in units of f_frsize; f_bsize stands in only where f_frsize is zero.
    // The free figure is bavail, which leaves out blocks reserved for privileged processes.
    uint64_t unit = f.frsize != 0 ? f.frsize : f.bsize;
    space.freeBytes = f.bavail * unit;
    space.totalBytes = f.blocks * unit;
    return space;
}

bool CardSpace::Read(Space *pSpace, std::string *pError) {
    struct statvfs sv;
    struct stat st;
    // The second call is skipped when the first fails, so errno belongs to the call that failed.
    // `*pSpace` is left untouched then.
    if (statvfs(m_dir.c_str(), &sv) != 0 || stat(m_dir.c_str(), &st) != 0) {
        *pError = "cannot read the free space of " + m_dir + ": " + std::strerror(errno);
        return false;
    }
    StatvfsFigures f;
    f.bsize = sv.f_bsize;
    f.frsize = sv.f_frsize;
    f.blocks = sv.f_blocks;
    f.bfree = sv.f_bfree;
    f.bavail = sv.f_bavail;
    f.files = sv.f_files;
    f.ffree = sv.f_ffree;
    f.rootBlksize = static_cast<uint64_t>(st.st_blksize);
    *pSpace = SpaceFromStatvfs(f);
    return true;
}

// Pretends that the card is as large as the budget, and counts as used the regular files directly
// inside the directories. Subdirectories, links and names beginning with a dot are not counted,
// and a directory that does not exist yet counts as empty.
bool BudgetSpace::Read(Space *pSpace, std::string *pError) {
    uint64_t used = 0;
    for (const std::string &dir : m_dirs) {
        DIR *d = opendir(dir.c_str());
        if (d == nullptr) {
            if (errno == ENOENT) {
                continue;
            }
            *pError = "cannot list " + dir + ": " + std::strerror(errno);
            return false;
        }
        while (struct dirent *e = readdir(d)) {
            struct stat st;
            std::string path = dir + "/" + e->d_name;
            if (e->d_name[0] != '.' && lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
                used += static_cast<uint64_t>(st.st_size);
            }
        }
        closedir(d);
    }
    pSpace->totalBytes = m_budget;
    // The comparison keeps the unsigned subtraction from wrapping: a budget of 1000 with 1100
    // bytes used gives 0 free, not a huge number.
    pSpace->freeBytes = used >= m_budget ? 0 : m_budget - used;
    return true;
}

namespace {

// Follows links, and leaves `*pDev` alone on failure.
bool DeviceOf(const std::string &path, uint64_t *pDev) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        return false;
    }
    *pDev = static_cast<uint64_t>(st.st_dev);
    return true;
}

// The directory on which a file system is mounted: its device differs from
// that of its parent (or it is "/").
bool IsMountPoint(const std::string &dir) {
    uint64_t dev = 0;
    uint64_t parentDev = 0;
    if (!DeviceOf(dir, &dev)) {
        return false;
    }
    // A parent that cannot be read counts as a different device, so doubt leans towards "mounted".
    return dir == "/" || !DeviceOf(DirOf(dir), &parentDev) || dev != parentDev;
}

}  // namespace

// Records what Probe, Settle and Back compare with later: the device, whether the root itself was
// there, and the mount directory. For a root "/media/card/rova" not made yet, on a card mounted at
// "/media/card", m_dev is the card's device, m_attached is false and m_mountDir is "/media/card".
void CardWatch::Attach(const std::string &root) {
    m_root = root;
    m_mountDir.clear();
    m_attached = false;
    // The root itself may not exist yet (the library makes it): start at
    // the nearest directory that does.
    std::string dir = root;
    uint64_t dev = 0;
    while (!DeviceOf(dir, &dev)) {
        if (dir == "/" || dir.empty()) {
            return;
        }
        dir = DirOf(dir);
    }
    m_dev = dev;
    // True only if the root itself exists; when the loop had to climb, the device is known but the
    // root is still to be made.
    m_attached = DeviceOf(root, &dev) && dev == m_dev;
    uint64_t systemDev = 0;
    if (!DeviceOf("/", &systemDev) || m_dev == systemDev) {
        // m_mountDir stays empty here, which tells Probe and Back that there is no mount to look
        // for.
        return;  // a directory on the system's file system
    }
    // Climbs while the parent is on the same device; the last directory reached is where the card
    // is mounted.
    for (std::string parent = DirOf(dir); dir != "/" && DeviceOf(parent, &dev) && dev == m_dev;
         parent = DirOf(parent)) {
        dir = parent;
    }
    m_mountDir = dir;
}

// Takes note that a root missing at Attach has since been made. It must be on the recorded device:
// a directory made on the system's disk after the card went does not count. From then on Probe
// treats a missing root as a lost card.
void CardWatch::Settle() {
    uint64_t dev = 0;
    if (!m_attached && DeviceOf(m_root, &dev) && dev == m_dev) {
        m_attached = true;
    }
}

// Tests in order that the root is there, that the mount is there and that it can be written.
// `*pWhy` is set only when the answer is not kPresent.
CardState CardWatch::Probe(std::string *pWhy) const {
    struct stat st;
    if (stat(m_root.c_str(), &st) != 0) {
        // A root that did not exist at Attach is the library's to make; one
        // that existed and vanished went with its card.
        if (errno != ENOENT || m_attached) {
            *pWhy = "the card at " + m_root + " is gone (" + std::strerror(errno) + ")";
            return CardState::kGone;
        }
    } else if (m_attached && static_cast<uint64_t>(st.st_dev) != m_dev) {
        *pWhy = "the card at " + m_root + " is gone (another file system is there now)";
        return CardState::kGone;
    }
    // While m_attached is false the device is not compared above, so this is the test that notices
    // a card pulled before its root was made.
    if (!m_mountDir.empty() && !IsMountPoint(m_mountDir)) {
        *pWhy = "the card at " + m_root + " is gone (nothing is mounted at " + m_mountDir + " any more)";
        return CardState::kGone;
    }
    struct statvfs sv;
    std::string dir = m_root;
    // The root may still be missing, so the flags are read from the nearest directory above it
    // that exists. Errors other than ENOENT mean that the card does not answer.
    while (statvfs(dir.c_str(), &sv) != 0) {
        if (errno != ENOENT || dir == "/") {
            *pWhy = "the card at " + m_root + " is gone (" + std::strerror(errno) + ")";
            return CardState::kGone;
        }
        dir = DirOf(dir);
    }
    if ((sv.f_flag & ST_RDONLY) != 0) {
        *pWhy = "the card at " + m_root + " is read-only (mounted read-only, or its write-protect switch is on)";
        return CardState::kReadOnly;
    }
    return CardState::kPresent;
}

// The device number is not compared, so a different card mounted at the same place is also back.
// Without a mount directory, a root that is merely missing counts as back, since it can be made
// again.
bool CardWatch::Back() const {
    if (!m_mountDir.empty()) {
        return IsMountPoint(m_mountDir);
    }
    struct stat st;
    return stat(m_root.c_str(), &st) == 0 || errno == ENOENT;
}

// Lowering the whole path makes names that differ only in case collide, as they do on FAT. A bare
// "x" and "./x" get the same key too, through DirOf.
std::string NameIndex::Key(const std::string &path) { return Lower(DirOf(path)) + "/" + Lower(BaseOf(path)); }

// The clip "2024_01_02_030405_07.mp4" and the picture "2024_01_02_030405_07_s.jpg" share the key
// "2024_01_02_030405_07". The directory is not part of it, so files in different directories share
// it too. Other names give an empty key, which is not counted.
std::string NameIndex::BaseKey(const std::string &path) {
    std::string name = BaseOf(path);
    return LooksLikeRecording(name) ? Lower(name.substr(0, 20)) : std::string();
}

// The caller must hold m_mutex, which cannot be locked twice by one thread. The base is counted
// only for a new key; counting a duplicate would leave a number that Erase could not bring back to
// zero.
void NameIndex::InsertLocked(const std::string &path) {
    if (m_keys.insert(Key(path)).second) {
        std::string base = BaseKey(path);
        if (!base.empty()) {
            ++m_bases[base];
        }
    }
}

// The directory is listed before Add takes the lock, so a slow card does not hold up other users
// of the index. Names already present are kept.
void NameIndex::Load(const std::string &dir) { Add(dir, ListNames(dir)); }

void NameIndex::Add(const std::string &dir, const std::vector<std::string> &names) {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const std::string &name : names) {
        InsertLocked(dir + "/" + name);
    }
}

bool NameIndex::Taken(const std::string &path) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_keys.count(Key(path)) != 0;
}

bool NameIndex::BaseTaken(const std::string &path) const {
    std::string base = BaseKey(path);
    std::lock_guard<std::mutex> lock(m_mutex);
    return !base.empty() && m_bases.count(base) != 0;
}

void NameIndex::Insert(const std::string &path) {
    std::lock_guard<std::mutex> lock(m_mutex);
    InsertLocked(path);
}

void NameIndex::Erase(const std::string &path) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // A path that was not in the index must not lower the count of a base that other files still
    // hold.
    if (m_keys.erase(Key(path)) == 0) {
        return;
    }
    auto it = m_bases.find(BaseKey(path));
    // The entry has to go at zero, because BaseTaken asks only whether it exists. With a clip and
    // its picture indexed, the base stays taken until both are erased.
    if (it != m_bases.end() && --it->second == 0) {
        m_bases.erase(it);
    }
}

void NameIndex::Clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_keys.clear();
    m_bases.clear();
}

// O_EXCL makes the test and the creation one step, so of two callers only one gets the name and
// the other gets EEXIST. The empty file left behind holds the name until WriteReservedFile fills
// it.
int ReserveFile(const std::string &path) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        return errno;
    }
    return close(fd) == 0 ? 0 : errno;
}

int CopyNewFile(const std::string &src, const std::string &dst) {
    // The source is opened first, so a missing one does not leave an empty destination.
    int in = open(src.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        return errno;
    }
    // O_EXCL keeps an existing file from being overwritten, and also means that the file
    // FinishNewFile removes on failure is one created here.
    int out = open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (out < 0) {
        int err = errno;
        close(in);
        return err;
    }
    std::vector<char> buffer(256 * 1024);
    int err = 0;
    for (bool first = true;; first = false) {
        if (!first) {
            TestPause("copy");  // a piece is written, the rest is not
        }
        ssize_t n = read(in, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            err = errno;
            break;
        }
        if (n == 0) {
            break;
        }
        if (!WriteAll(out, buffer.data(), static_cast<size_t>(n))) {
            err = errno;
            break;
        }
    }
    close(in);
    return FinishNewFile(out, dst, err);
}

int WriteNewFile(const std::string &path, const void *data, size_t size) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        return errno;
    }
    int err = WriteAll(fd, static_cast<const char *>(data), size) ? 0 : errno;
    return FinishNewFile(fd, path, err);
}

// Without O_CREAT a reservation that has vanished is an error, and a file that already has content
// is refused with EEXIST. Once writing has begun, a failure removes the file and so gives up the
// name.
int WriteReservedFile(const std::string &path, const void *data, size_t size) {
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return errno;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_size != 0) {
        int err = st.st_size != 0 ? EEXIST : errno;
        close(fd);  // not ours to write: leave it as it is
        return err;
    }
    int err = WriteAll(fd, static_cast<const char *>(data), size) ? 0 : errno;
    return FinishNewFile(fd, path, err);
}

// The contents go first, then the directory entry that leads to them.
int SyncFile(const std::string &path) {
    int err = FsyncPath(path, O_RDONLY);
    return err != 0 ? err : FsyncPath(DirOf(path), O_RDONLY | O_DIRECTORY);
}

bool FileSize(const std::string &path, uint64_t *pSize) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        return false;
    }
    *pSize = static_cast<uint64_t>(st.st_size);
    return true;
}

// Unlike FileSize this does not follow a link. A link or directory fails with EISDIR, so the
// caller can tell it from ENOENT, where nothing is there.
bool RegularFileSize(const std::string &path, uint64_t *pSize) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        errno = EISDIR;  // there, but not a file of ours
        return false;
    }
    *pSize = static_cast<uint64_t>(st.st_size);
    return true;
}

// Names come in the order of readdir, unsorted, and include those beginning with a dot. A
// directory that cannot be opened looks the same as an empty one.
std::vector<std::string> ListNames(const std::string &dir) {
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) {
        return names;
    }
    while (struct dirent *e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
            names.emplace_back(e->d_name);
        }
    }
    closedir(d);
    return names;
}

namespace {

// The container of a clip by its extension, in any letter case.
enum class Container { kMp4, kTs, kOther };

Container ContainerOf(const std::string &path) {
    const std::string lower = Lower(path);
    auto endsWith = [&lower](std::string_view tail) {
        // The length is tested first, because the subtraction would wrap for a name shorter than
        // the tail.
        return lower.size() >= tail.size() && lower.compare(lower.size() - tail.size(), tail.size(), tail) == 0;
    };
    return endsWith(".mp4") ? Container::kMp4 : endsWith(".ts") ? Container::kTs : Container::kOther;
}

// The `newest` newest of the recording names that `pick` chooses.
std::vector<std::string> Newest(const std::vector<std::string> &names, size_t newest,
                                const std::function<bool(const std::string &)> &pick) {
    std::vector<std::string> chosen;
    for (const std::string &name : names) {
        if (LooksLikeRecording(name) && pick(name)) {
            chosen.push_back(name);
        }
    }
    // The fields have fixed widths and run from the year down, so the order of the text is the
    // order of time. At the same base "_s.jpg" sorts as newer than ".mp4", since an underscore is
    // greater than a dot.
    auto newer = [](const std::string &a, const std::string &b) { return Lower(a) > Lower(b); };
    // Only the wanted part is sorted when there are more names than asked for; a `newest` of 0
    // gives an empty list.
    if (chosen.size() > newest) {
        std::partial_sort(chosen.begin(), chosen.begin() + static_cast<std::ptrdiff_t>(newest), chosen.end(), newer);
        chosen.resize(newest);
    } else {
        std::sort(chosen.begin(), chosen.end(), newer);
    }
    return chosen;
}

// Unlinks each of `paths` that is a regular file (not followed through a
// link) and that `pick` chooses, telling `before` first: the paths removed.
std::vector<std::string> RemoveRegularFiles(const std::vector<std::string> &paths,
                                            const std::function<bool(const std::string &, const struct stat &)> &pick,
                                            const std::function<void(const std::string &)> &before) {
    std::vector<std::string> removed;
    for (const std::string &path : paths) {
        struct stat st;
        if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !pick(path, st)) {
            continue;
        }
        // `before` hears of a file while it still exists, and so also of one whose unlink then
        // fails. Only files really removed are returned.
        if (before) {
            before(path);
        }
        if (unlink(path.c_str()) == 0) {
            removed.push_back(path);
        }
    }
    return removed;
}

}  // namespace

std::vector<std::string> NewestRecordings(const std::vector<std::string> &names, size_t newest) {
    return Newest(names, newest, [](const std::string &) { return true; });
}

// The limit applies before the size is looked at: with `newest` 3, an empty file in fifth place
// stays. A name held by ReserveFile is empty as well, so it must not be among `names` while its
// reservation is in use.
std::vector<std::string> RemoveEmptyLeftovers(const std::string &dir, const std::vector<std::string> &names,
                                              size_t newest, const std::function<void(const std::string &)> &before) {
    std::vector<std::string> candidates;
    for (const std::string &name : NewestRecordings(names, newest)) {
        candidates.push_back(dir + "/" + name);
    }
    return RemoveRegularFiles(
        candidates, [](const std::string &, const struct stat &st) { return st.st_size == 0; }, before);
}

// True when the copy is strictly shorter than the source and equal to its beginning, as after an
// interrupted copy. An empty copy qualifies; one of the same size does not.
bool IsShortCopy(const std::string &copy, const std::string &source) {
    struct stat cs;
    struct stat ss;
    if (lstat(copy.c_str(), &cs) != 0 || !S_ISREG(cs.st_mode) || stat(source.c_str(), &ss) != 0 ||
        !S_ISREG(ss.st_mode) || cs.st_size >= ss.st_size) {
        return false;
    }
    int a = open(copy.c_str(), O_RDONLY | O_CLOEXEC);
    int b = open(source.c_str(), O_RDONLY | O_CLOEXEC);
    bool same = a >= 0 && b >= 0;
    std::vector<char> x(64 * 1024);
    std::vector<char> y(64 * 1024);
    while (same) {
        ssize_t n = read(a, x.data(), x.size());
        if (n <= 0) {
            // The end of the copy with no difference found is the success case; a read error is
            // not taken for it.
            same = n == 0;
            break;
        }
        size_t got = 0;
        // A read of the source may return less than asked, so it is repeated until both buffers
        // cover the same bytes.
        while (got < static_cast<size_t>(n)) {
            ssize_t m = read(b, y.data() + got, static_cast<size_t>(n) - got);
            if (m <= 0) {
                break;
            }
            got += static_cast<size_t>(m);
        }
        same = got == static_cast<size_t>(n) && std::memcmp(x.data(), y.data(), got) == 0;
    }
    if (a >= 0) {
        close(a);
    }
    if (b >= 0) {
        close(b);
    }
    return same;
}

// The old copy must go first because CopyNewFile refuses an existing name. Nothing is compared
// here, and if the copying fails the old copy is already lost, so the caller must know that the
// source holds all of it, which is what IsShortCopy establishes.
int RemakeCopy(const std::string &copy, const std::string &source) {
    if (unlink(copy.c_str()) != 0) {
        return errno;
    }
    return CopyNewFile(source, copy);
}

// Walks the top-level boxes by their sizes, without reading their contents, until it meets a whole
// "moov". Doubt is answered with true, because RemoveUnplayableCutClips deletes on false.
bool Mp4HasIndex(const std::string &path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return true;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        close(fd);
        return true;
    }
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    uint64_t at = 0;
    bool ftyp = false;
    bool index = false;
    bool readError = false;
    while (at + 8 <= size) {
        unsigned char head[16];
        ssize_t n = pread(fd, head, sizeof head, static_cast<off_t>(at));
        // Near the end of the file fewer than 16 bytes can come back; 8 are enough for a size and
        // a type.
        if (n < 8) {
            readError = true;
            break;
        }
        // The size is big-endian and includes the header: bytes 00 00 00 20 give 32, so the next
        // box begins 32 bytes on.
        uint64_t boxSize = (uint64_t{head[0]} << 24) | (uint64_t{head[1]} << 16) | (uint64_t{head[2]} << 8) | head[3];
        if (boxSize == 1 && n >= 16) {  // a 64-bit size follows the type
            boxSize = 0;
            for (int i = 8; i < 16; ++i) {
                boxSize = (boxSize << 8) | head[i];
            }
        } else if (boxSize == 0) {
            boxSize = size - at;  // to the end of the file
        }
        if (at == 0) {
            ftyp = std::memcmp(head + 4, "ftyp", 4) == 0;
            if (!ftyp) {
                break;
            }
        }
        // In a file of 1000 bytes, a box at 32 claiming 5000 would end at 5032, so the walk stops.
        // This comes before the test for "moov", so an index that was itself cut off does not
        // count.
        if (boxSize < 8 || at + boxSize > size) {
            break;  // the cut: a box that did not reach the card whole
        }
        if (std::memcmp(head + 4, "moov", 4) == 0) {
            index = true;
            break;
        }
        at += boxSize;
    }
    close(fd);
    // Without an index only when it is plainly one of the muxer's files (it
    // begins with an ftyp box) and was read without error.
    return index || readError || !ftyp;
}

// Looks for two starts of video data, since the second shows that the writing got past the first.
// As in Mp4HasIndex, a file that cannot be read or is not plainly of this format gives true.
bool TsHasFrame(const std::string &path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return true;
    }
    constexpr size_t kPacket = 188;
    unsigned char packet[kPacket];
    unsigned videoStarts = 0;
    bool plain = true;  // every packet read begins with the sync byte
    off_t at = 0;
    for (;;) {
        ssize_t n = pread(fd, packet, kPacket, at);
        if (n < 0) {
            plain = false;
            break;
        }
        // In a file of 500 bytes the packets at 0 and 188 are whole, and the 124 bytes left at 376
        // are ignored.
        if (static_cast<size_t>(n) < kPacket) {
            break;  // the end, or the cut: a packet that did not reach the card whole
        }
        if (packet[0] != 0x47) {
            plain = false;
            break;
        }
        const bool unitStart = (packet[1] & 0x40) != 0;
        // The value 1 means payload only, 2 an adaptation field only and 3 both.
        const unsigned adaptation = (packet[3] >> 4) & 0x3;
        size_t payload = 4;
        if (adaptation == 2 || adaptation == 3) {
            // The field's length byte does not count itself: a length of 7 puts the payload at 4 +
            // 1 + 7 = 12. A large length can point beyond the packet, which the bound in the next
            // condition catches before any byte is read.
            payload += 1 + size_t{packet[4]};
        }
        // A PES of a video stream (stream id 0xE0 to 0xEF) begins here.
        if (unitStart && (adaptation & 1) != 0 && payload + 4 <= kPacket && packet[payload] == 0 &&
            packet[payload + 1] == 0 && packet[payload + 2] == 1 && (packet[payload + 3] & 0xF0) == 0xE0 &&
            ++videoStarts == 2) {
            break;
        }
        at += static_cast<off_t>(kPacket);
    }
    close(fd);
    return !plain || videoStarts >= 2;
}

bool CutClipPlays(const std::string &path) {
    switch (ContainerOf(path)) {
        case Container::kMp4:
            return Mp4HasIndex(path);
        case Container::kTs:
            return TsHasFrame(path);
        case Container::kOther:
            break;
    }
    // A file of another kind, such as a picture, is not judged and so counts as playing.
    return true;
}

std::vector<std::string> RemoveUnplayableCutClips(const std::string &dir, const std::vector<std::string> &names,
                                                  size_t newest,
                                                  const std::function<void(const std::string &)> &before) {
    std::vector<std::string> paths;
    // Pictures are left out before the newest are counted, so they do not use up places meant for
    // clips.
    for (const std::string &name :
         Newest(names, newest, [](const std::string &n) { return ContainerOf(n) != Container::kOther; })) {
        paths.push_back(dir + "/" + name);
    }
    // Empty files are passed over here; RemoveEmptyLeftovers deals with those.
    return RemoveRegularFiles(
        paths, [](const std::string &path, const struct stat &st) { return st.st_size != 0 && !CutClipPlays(path); },
        before);
}

std::string HumanBytes(uint64_t bytes) {
    static const char *const kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
    if (bytes < 1024) {
        return std::to_string(bytes) + " B";
    }
    double value = static_cast<double>(bytes) / 1024.0;
    size_t unit = 0;
    // The index stops at TiB, so larger values just get more digits. 1536 gives "1.5 KiB", and
    // 1048575 gives "1024.0 KiB", because rounding happens only after the unit is chosen.
    while (value >= 1024.0 && unit + 1 < sizeof kUnits / sizeof kUnits[0]) {
        value /= 1024.0;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
    return text;
}

}  // namespace rec
