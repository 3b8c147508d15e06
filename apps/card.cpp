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

int OpenFile(const char *path, int flags, mode_t mode) { return ::open(path, flags, mode); }

}  // namespace

FileCalls g_fileCalls = {OpenFile, ::read, ::write, ::fsync, ::close, ::rename, ::unlink};

namespace {

std::string DirOf(const std::string &path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::string BaseOf(const std::string &path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string Lower(std::string text) {
    for (char &c : text) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

}  // namespace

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

bool ListedName(const std::string &name) {
    if (!LooksLikeRecording(name) || name[0] == '0') {
        return false;
    }
    // The suffix and the extension as the header writes them, letter for
    // letter.
    const std::string_view rest = std::string_view(name).substr(20);
    for (std::string_view suffix : {"", "_s", "_b", "_b_s"}) {
        for (std::string_view ext : {"MP4", "JPG", "TS"}) {
            if (rest.size() == suffix.size() + 1 + ext.size() && rest.substr(0, suffix.size()) == suffix &&
                rest[suffix.size()] == '.' && rest.substr(suffix.size() + 1) == ext) {
                return true;
            }
        }
    }
    return false;
}

bool StampIsATime(const std::string &name) {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    char tail = 0;
    // "%4d" and the like would take a sign or a blank: the places are
    // digits (LooksLikeRecording) before anything is read.
    if (!LooksLikeRecording(name) || std::sscanf(name.c_str(), "%4d_%2d_%2d_%2d%2d%2d_%*2d%c", &year, &month, &day,
                                                 &hour, &minute, &second, &tail) != 7) {
        return false;
    }
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12) {
        return false;
    }
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    const int days = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
    // A second of 60 is a leap second, which a clock on TAI-based zones
    // (right/...) names.
    return day >= 1 && day <= days && hour <= 23 && minute <= 59 && second <= 60;
}

const char *EntryKind(mode_t mode) {
    switch (mode & S_IFMT) {
        case S_IFREG:
            return "a file";
        case S_IFDIR:
            return "a directory";
        case S_IFLNK:
            return "a symbolic link";
        case S_IFIFO:
            return "a fifo";
        case S_IFSOCK:
            return "a socket";
        case S_IFCHR:
        case S_IFBLK:
            return "a device";
        default:
            break;
    }
    return "not a regular file";
}

namespace {

int FsyncPath(const std::string &path, int flags) {
    int fd = g_fileCalls.open(path.c_str(), flags | O_CLOEXEC, 0);
    if (fd < 0) {
        return errno;
    }
    int err = g_fileCalls.fsync(fd) == 0 ? 0 : errno;
    // Some FUSE drivers have no fsync of directories; the data itself is
    // what must reach the card.
    if (err == EINVAL || err == ENOSYS) {
        err = 0;
    }
    g_fileCalls.close(fd);
    return err;
}

bool WriteAll(int fd, const char *data, size_t size) {
    size_t done = 0;
    while (done < size) {
        ssize_t n = g_fileCalls.write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            if (n == 0) {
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
    if (err == 0 && g_fileCalls.fsync(fd) != 0) {
        err = errno;
    }
    if (g_fileCalls.close(fd) != 0 && err == 0) {
        err = errno;
    }
    if (err == 0) {
        err = FsyncPath(DirOf(path), O_RDONLY | O_DIRECTORY);
    }
    if (err != 0) {
        g_fileCalls.unlink(path.c_str());
    }
    return err;
}

// Reads up to `size` bytes, as many as there are: short only at the end of
// the file.  -1 on a read error.
ssize_t ReadFull(int fd, char *data, size_t size) {
    size_t got = 0;
    while (got < size) {
        ssize_t n = g_fileCalls.read(fd, data + got, size - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return -1;
        }
        if (n == 0) {
            break;
        }
        got += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

// Whether two files hold the same bytes, read from the start of each to
// the end of both.  A read error is no match.  The second file's cached
// pages are dropped first, so that it is read back from the card (or its
// driver), not from what this process just wrote.
bool SameBytes(const std::string &a, const std::string &b) {
    int fa = g_fileCalls.open(a.c_str(), O_RDONLY | O_CLOEXEC, 0);
    int fb = g_fileCalls.open(b.c_str(), O_RDONLY | O_CLOEXEC, 0);
    bool same = fa >= 0 && fb >= 0;
    if (fb >= 0) {
        (void)posix_fadvise(fb, 0, 0, POSIX_FADV_DONTNEED);
    }
    std::vector<char> x(64 * 1024);
    std::vector<char> y(64 * 1024);
    while (same) {
        ssize_t n = ReadFull(fa, x.data(), x.size());
        ssize_t m = ReadFull(fb, y.data(), y.size());
        same = n >= 0 && n == m && std::memcmp(x.data(), y.data(), static_cast<size_t>(n)) == 0;
        if (n <= 0) {
            break;
        }
    }
    for (int fd : {fa, fb}) {
        if (fd >= 0) {
            g_fileCalls.close(fd);
        }
    }
    return same;
}

}  // namespace

Space SpaceFromStatvfs(const StatvfsFigures &f) {
    Space space;
    if (f.blocks == 0 && f.files != 0 && f.rootBlksize != 0) {
        space.freeBytes = f.ffree * f.rootBlksize;
        space.totalBytes = f.files * f.rootBlksize;
        return space;
    }
    uint64_t unit = f.frsize != 0 ? f.frsize : f.bsize;
    space.freeBytes = f.bavail * unit;
    space.totalBytes = f.blocks * unit;
    return space;
}

bool CardSpace::Read(Space *pSpace, std::string *pError) {
    struct statvfs sv;
    struct stat st;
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
    pSpace->freeBytes = used >= m_budget ? 0 : m_budget - used;
    return true;
}

namespace {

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
    return dir == "/" || !DeviceOf(DirOf(dir), &parentDev) || dev != parentDev;
}

}  // namespace

void CardWatch::Attach(const std::string &root, bool systemDisk) {
    m_root = root;
    m_mountDir.clear();
    m_attached = false;
    m_systemDisk = systemDisk;
    struct stat st;
    m_parentMissing = stat(DirOf(root).c_str(), &st) != 0 || !S_ISDIR(st.st_mode);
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
    m_attached = DeviceOf(root, &dev) && dev == m_dev;
    uint64_t systemDev = 0;
    if (!DeviceOf("/", &systemDev) || m_dev == systemDev) {
        return;  // a directory on the system's file system
    }
    for (std::string parent = DirOf(dir); dir != "/" && DeviceOf(parent, &dev) && dev == m_dev;
         parent = DirOf(parent)) {
        dir = parent;
    }
    m_mountDir = dir;
}

void CardWatch::Settle() {
    uint64_t dev = 0;
    if (!m_attached && DeviceOf(m_root, &dev) && dev == m_dev) {
        m_attached = true;
    }
}

CardState CardWatch::Probe(std::string *pWhy) const {
    struct stat st;
    // No card yet: recording there would fill the system's disk, and a card
    // mounted later would hide what was recorded beneath it.
    if (m_parentMissing) {
        *pWhy = "no card at " + m_root + ": " + DirOf(m_root) +
                " does not exist (mount the card there; the mount point is yours to make)";
        return CardState::kGone;
    }
    if (m_mountDir.empty() && !m_systemDisk) {
        *pWhy = "no card at " + m_root + ": it lies on the system disk (the file system of /), not on a mounted "
                "card (mount the card there, or give --system-disk to record on the system disk)";
        return CardState::kGone;
    }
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
    if (!m_mountDir.empty() && !IsMountPoint(m_mountDir)) {
        *pWhy = "the card at " + m_root + " is gone (nothing is mounted at " + m_mountDir + " any more)";
        return CardState::kGone;
    }
    struct statvfs sv;
    std::string dir = m_root;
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

bool CardWatch::Back() const {
    if (!m_mountDir.empty()) {
        return IsMountPoint(m_mountDir);
    }
    // Not on a card at Attach: a card is there once the root's parent
    // exists and (unless the system disk will do) lies on another file
    // system than /.
    struct stat st;
    if (stat(DirOf(m_root).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return false;
    }
    if (!m_systemDisk) {
        CardWatch now;
        now.Attach(m_root, false);
        return !now.m_mountDir.empty();
    }
    return stat(m_root.c_str(), &st) == 0 || errno == ENOENT;
}

std::string NameIndex::Key(const std::string &path) { return Lower(DirOf(path)) + "/" + Lower(BaseOf(path)); }

std::string NameIndex::BaseKey(const std::string &path) {
    std::string name = BaseOf(path);
    return LooksLikeRecording(name) ? Lower(name.substr(0, 20)) : std::string();
}

void NameIndex::InsertLocked(const std::string &path) {
    if (m_keys.insert(Key(path)).second) {
        std::string base = BaseKey(path);
        if (!base.empty()) {
            ++m_bases[base];
        }
    }
}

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
    if (m_keys.erase(Key(path)) == 0) {
        return;
    }
    auto it = m_bases.find(BaseKey(path));
    if (it != m_bases.end() && --it->second == 0) {
        m_bases.erase(it);
    }
}

void NameIndex::Clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_keys.clear();
    m_bases.clear();
}

int ReserveFile(const std::string &path) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        return errno;
    }
    return close(fd) == 0 ? 0 : errno;
}

std::string CopyTempPath(const std::string &dst) { return DirOf(dst) + "/" + kCopyTempPrefix + BaseOf(dst); }

int CopyAtomically(const std::string &src, const std::string &dst, bool replace) {
    const std::string temp = CopyTempPath(dst);
    // A temporary of this name is one a cut left (or one that failed to be
    // removed): never a recording, and in the way of this copy.
    if (g_fileCalls.unlink(temp.c_str()) != 0 && errno != ENOENT) {
        return errno;
    }
    int in = g_fileCalls.open(src.c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (in < 0) {
        return errno;
    }
    int out = g_fileCalls.open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (out < 0) {
        int err = errno;
        g_fileCalls.close(in);
        return err;
    }
    std::vector<char> buffer(256 * 1024);
    int err = 0;
    for (bool first = true;; first = false) {
        if (!first) {
            TestPause("copy");  // a piece is written, the rest is not
        }
        ssize_t n = ReadFull(in, buffer.data(), buffer.size());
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
    g_fileCalls.close(in);
    if (err == 0 && g_fileCalls.fsync(out) != 0) {
        err = errno;
    }
    if (g_fileCalls.close(out) != 0 && err == 0) {
        err = errno;
    }
    if (err == 0 && !SameBytes(src, temp)) {
        err = kCopyMismatch;
    }
    struct stat st;
    if (err == 0 && !replace && lstat(dst.c_str(), &st) == 0) {
        err = EEXIST;  // made behind the caller's back meanwhile: not ours to replace
    }
    if (err == 0) {
        TestPause("rename");  // the copy is whole and synced under its temporary name
        if (g_fileCalls.rename(temp.c_str(), dst.c_str()) != 0) {
            err = errno;
        }
    }
    if (err != 0) {
        g_fileCalls.unlink(temp.c_str());
        return err;
    }
    // The rename is on the card only once the directory is.
    return FsyncPath(DirOf(dst), O_RDONLY | O_DIRECTORY);
}

int WriteNewFile(const std::string &path, const void *data, size_t size) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        return errno;
    }
    int err = WriteAll(fd, static_cast<const char *>(data), size) ? 0 : errno;
    return FinishNewFile(fd, path, err);
}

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

int SyncFile(const std::string &path) {
    int err = FsyncPath(path, O_RDONLY);
    return err != 0 ? err : FsyncPath(DirOf(path), O_RDONLY | O_DIRECTORY);
}

int SyncOpenFile(const std::string &path, bool directory) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return errno;
    }
    int err = fdatasync(fd) == 0 ? 0 : errno;
    if (err == EINVAL || err == ENOSYS) {
        err = 0;
    }
    close(fd);
    return err != 0 || !directory ? err : FsyncPath(DirOf(path), O_RDONLY | O_DIRECTORY);
}

bool FileSize(const std::string &path, uint64_t *pSize) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        return false;
    }
    *pSize = static_cast<uint64_t>(st.st_size);
    return true;
}

std::vector<std::string> ListNames(const std::string &dir, std::map<std::string, std::string> *pNotFiles) {
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) {
        return names;
    }
    while (struct dirent *e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
            names.emplace_back(e->d_name);
            if (pNotFiles != nullptr && e->d_type != DT_UNKNOWN && e->d_type != DT_REG) {
                (*pNotFiles)[e->d_name] = EntryKind(DTTOIF(e->d_type));
            }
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
        return lower.size() >= tail.size() && lower.compare(lower.size() - tail.size(), tail.size(), tail) == 0;
    };
    return endsWith(".mp4") ? Container::kMp4 : endsWith(".ts") ? Container::kTs : Container::kOther;
}

// The `newest` newest of the recording names that `pick` chooses.
std::vector<std::string> Newest(const std::vector<std::string> &names, size_t newest,
                                const std::function<bool(const std::string &)> &pick) {
    std::vector<std::string> chosen;
    for (const std::string &name : names) {
        if (LooksLikeRecording(name) && StampIsATime(name) && pick(name)) {
            chosen.push_back(name);
        }
    }
    auto newer = [](const std::string &a, const std::string &b) { return Lower(a) > Lower(b); };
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

std::vector<std::string> RemoveEmptyLeftovers(const std::string &dir, const std::vector<std::string> &names,
                                              size_t newest, const std::function<void(const std::string &)> &before) {
    std::vector<std::string> candidates;
    for (const std::string &name : NewestRecordings(names, newest)) {
        candidates.push_back(dir + "/" + name);
    }
    return RemoveRegularFiles(
        candidates, [](const std::string &, const struct stat &st) { return st.st_size == 0; }, before);
}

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
        ssize_t n = ReadFull(a, x.data(), x.size());
        if (n <= 0) {
            same = n == 0;
            break;
        }
        ssize_t m = ReadFull(b, y.data(), static_cast<size_t>(n));
        same = m == n && std::memcmp(x.data(), y.data(), static_cast<size_t>(n)) == 0;
    }
    if (a >= 0) {
        close(a);
    }
    if (b >= 0) {
        close(b);
    }
    return same;
}

namespace {

uint32_t Be32(const unsigned char *p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// One box of an ISO media file: where its payload begins and where it ends.
struct Box {
    char type[5] = {};
    uint64_t at = 0;
    uint64_t payload = 0;
    uint64_t end = 0;
};

// The box at `at`, within `limit`: false when its header cannot be read or
// it reaches past the limit (a box that did not reach the card whole).
// *pReadError tells a failed read apart.
bool ReadBox(int fd, uint64_t at, uint64_t limit, Box *pBox, bool *pReadError) {
    unsigned char head[16];
    if (at + 8 > limit) {
        return false;
    }
    ssize_t n = pread(fd, head, sizeof head, static_cast<off_t>(at));
    if (n < 8) {
        *pReadError = n < 0;
        return false;
    }
    uint64_t size = Be32(head);
    uint64_t header = 8;
    if (size == 1) {  // a 64-bit size follows the type
        if (n < 16) {
            return false;
        }
        size = (uint64_t{Be32(head + 8)} << 32) | Be32(head + 12);
        header = 16;
    } else if (size == 0) {
        size = limit - at;  // to the end of the file
    }
    if (size < header || at + size > limit) {
        return false;
    }
    std::memcpy(pBox->type, head + 4, 4);
    pBox->at = at;
    pBox->payload = at + header;
    pBox->end = at + size;
    return true;
}

// The first child of `parent` of a type (a box path like "trak/mdia/minf").
bool FindChild(int fd, const Box &parent, const char *type, Box *pChild, bool *pReadError) {
    for (uint64_t at = parent.payload; ReadBox(fd, at, parent.end, pChild, pReadError); at = pChild->end) {
        if (std::memcmp(pChild->type, type, 4) == 0) {
            return true;
        }
    }
    return false;
}

// Whether a whole moov indexes samples itself (a plain MP4, or the first
// fragment of the first-moov layout): a stsz of some track with a sample.
bool MoovHasSamples(int fd, const Box &moov, bool *pReadError) {
    Box trak;
    for (uint64_t at = moov.payload; ReadBox(fd, at, moov.end, &trak, pReadError); at = trak.end) {
        Box mdia, minf, stbl, stsz;
        unsigned char count[4];
        if (std::memcmp(trak.type, "trak", 4) == 0 && FindChild(fd, trak, "mdia", &mdia, pReadError) &&
            FindChild(fd, mdia, "minf", &minf, pReadError) && FindChild(fd, minf, "stbl", &stbl, pReadError) &&
            FindChild(fd, stbl, "stsz", &stsz, pReadError) && stsz.payload + 12 <= stsz.end &&
            pread(fd, count, 4, static_cast<off_t>(stsz.payload + 8)) == 4 && Be32(count) != 0) {
            return true;
        }
    }
    return false;
}

// Where the first sample of a movie fragment ends, from its first track
// run: the data offset (from the moof's first byte, or the track's base
// data offset) and the first sample's size (in the run, or the track's
// default).  0 when the fragment does not say.
uint64_t FirstSampleEnd(int fd, const Box &moof, bool *pReadError) {
    Box traf, tfhd, trun;
    unsigned char h[32];  // a tfhd with every field; a trun up to its first sample's size
    if (!FindChild(fd, moof, "traf", &traf, pReadError) || !FindChild(fd, traf, "tfhd", &tfhd, pReadError) ||
        !FindChild(fd, traf, "trun", &trun, pReadError)) {
        return 0;
    }
    // tfhd: version and flags, track, then the optional fields in order.
    uint64_t base = moof.at;
    uint32_t defaultSize = 0;
    if (tfhd.end - tfhd.payload > sizeof h || pread(fd, h, tfhd.end - tfhd.payload, static_cast<off_t>(tfhd.payload)) !=
                                                  static_cast<ssize_t>(tfhd.end - tfhd.payload)) {
        return 0;
    }
    const uint32_t tfhdFlags = Be32(h) & 0xFFFFFF;
    size_t at = 8;
    if (tfhdFlags & 0x1) {  // base data offset
        base = (uint64_t{Be32(h + at)} << 32) | Be32(h + at + 4);
        at += 8;
    }
    at += (tfhdFlags & 0x2) ? 4 : 0;  // sample description index
    at += (tfhdFlags & 0x8) ? 4 : 0;  // default sample duration
    if ((tfhdFlags & 0x10) && at + 4 <= tfhd.end - tfhd.payload) {
        defaultSize = Be32(h + at);
    }
    // trun: version and flags, sample count, data offset, first sample
    // flags, then the first sample's duration, size...
    if (trun.end - trun.payload < 8 || pread(fd, h, std::min<uint64_t>(sizeof h, trun.end - trun.payload),
                                             static_cast<off_t>(trun.payload)) < 8) {
        return 0;
    }
    const uint32_t trunFlags = Be32(h) & 0xFFFFFF;
    if (Be32(h + 4) == 0 || !(trunFlags & 0x1)) {
        return 0;  // no sample, or no offset to find its data by
    }
    const uint64_t data = base + static_cast<int32_t>(Be32(h + 8));
    at = 12 + ((trunFlags & 0x4) ? 4 : 0) + ((trunFlags & 0x100) ? 4 : 0);
    uint32_t size = defaultSize;
    if (trunFlags & 0x200) {
        size = at + 4 <= std::min<uint64_t>(sizeof h, trun.end - trun.payload) ? Be32(h + at) : 0;
    }
    return size == 0 ? 0 : data + size;
}

}  // namespace

bool Mp4HasFrame(const std::string &path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return true;
    }
    struct stat st;
    unsigned char head[8];
    // Only a file that plainly begins as the muxer's files do is judged.
    if (fstat(fd, &st) != 0 || pread(fd, head, sizeof head, 0) != sizeof head || std::memcmp(head + 4, "ftyp", 4) != 0) {
        close(fd);
        return true;
    }
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    bool readError = false;
    bool moov = false;
    bool frame = false;
    Box box;
    for (uint64_t at = 0; !frame && ReadBox(fd, at, size, &box, &readError); at = box.end) {
        if (std::memcmp(box.type, "moov", 4) == 0) {
            moov = true;
            frame = MoovHasSamples(fd, box, &readError);
        } else if (moov && std::memcmp(box.type, "moof", 4) == 0) {
            // The first fragment after the index: its first sample is a
            // keyframe, and no later fragment is whole if it is not.  One
            // that does not say where its sample lies is left to a player.
            uint64_t end = FirstSampleEnd(fd, box, &readError);
            frame = end == 0 || end <= size;
            break;
        }
    }
    close(fd);
    // A read error leaves the file to a player: only a certain case may
    // lead to its move.
    return frame || readError;
}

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
        if (static_cast<size_t>(n) < kPacket) {
            break;  // the end, or the cut: a packet that did not reach the card whole
        }
        if (packet[0] != 0x47) {
            plain = false;
            break;
        }
        const bool unitStart = (packet[1] & 0x40) != 0;
        const unsigned adaptation = (packet[3] >> 4) & 0x3;
        size_t payload = 4;
        if (adaptation == 2 || adaptation == 3) {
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
            return Mp4HasFrame(path);
        case Container::kTs:
            return TsHasFrame(path);
        case Container::kOther:
            break;
    }
    return true;
}

std::string UnplayableDir(const std::string &root) { return root + "/" + kUnplayableDirName; }

int MoveAside(const std::string &path, const std::string &asideDir, std::string *pDest) {
    if (mkdir(asideDir.c_str(), 0755) != 0 && errno != EEXIST) {
        return errno;
    }
    // The type directory in front (Movie_..., Park_b_...): the name alone
    // does not tell a movie clip from a parking clip.  A name taken there
    // already (the clock set back made it again) gets a number before its
    // extension; a rename would replace it.
    const std::string name = BaseOf(DirOf(path)) + "_" + BaseOf(path);
    const size_t dot = name.find_last_of('.');
    const std::string stem = name.substr(0, dot);
    const std::string ext = dot == std::string::npos ? std::string() : name.substr(dot);
    std::string dest = asideDir + "/" + name;
    struct stat st;
    for (unsigned n = 1; lstat(dest.c_str(), &st) == 0; ++n) {
        dest = asideDir + "/" + stem + "~" + std::to_string(n) + ext;
    }
    if (g_fileCalls.rename(path.c_str(), dest.c_str()) != 0) {
        return errno;
    }
    *pDest = dest;
    int err = FsyncPath(DirOf(path), O_RDONLY | O_DIRECTORY);
    return err != 0 ? err : FsyncPath(asideDir, O_RDONLY | O_DIRECTORY);
}

std::vector<MovedFile> MoveAsideUnplayableCutClips(const std::string &dir, const std::vector<std::string> &names,
                                                   size_t newest, const std::string &asideDir,
                                                   const std::function<void(const std::string &)> &before) {
    std::vector<MovedFile> moved;
    for (const std::string &name :
         Newest(names, newest, [](const std::string &n) { return ContainerOf(n) != Container::kOther; })) {
        const std::string path = dir + "/" + name;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0 || CutClipPlays(path)) {
            continue;
        }
        if (before) {
            before(path);
        }
        std::string dest;
        if (MoveAside(path, asideDir, &dest) == 0 || !dest.empty()) {
            moved.push_back(MovedFile{path, dest});
        }
    }
    return moved;
}

bool CopyWanted(const std::string &copy, const std::string &source, bool begun) {
    struct stat cs;
    struct stat ss;
    if (stat(source.c_str(), &ss) != 0 || !S_ISREG(ss.st_mode) || ss.st_size == 0) {
        return false;
    }
    return (begun && lstat(copy.c_str(), &cs) != 0 && errno == ENOENT) || IsShortCopy(copy, source);
}

std::string HumanBytes(uint64_t bytes) {
    static const char *const kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
    if (bytes < 1024) {
        return std::to_string(bytes) + " B";
    }
    double value = static_cast<double>(bytes) / 1024.0;
    size_t unit = 0;
    while (value >= 1024.0 && unit + 1 < sizeof kUnits / sizeof kUnits[0]) {
        value /= 1024.0;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
    return text;
}

}  // namespace rec
