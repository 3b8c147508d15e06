// The card lock (cardlock.h).
#include "cardlock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace rova_apps {
namespace {

// The mode ZU_ROVA_Init gives the levels of a root it makes.
constexpr mode_t kLevelMode = 0760;
// A refused program looks at the holder's line this often, this long apart
// (a second in all), before it calls the holder unknown.
constexpr int kHolderLooks = 50;
constexpr useconds_t kHolderLookGapUs = 20 * 1000;
// The holder's line, padded with blanks to one size: each holder overwrites
// the last one's in place, never truncating the file.  fusefat's truncate
// frees a file's clusters but leaves its entry pointing at them (fsck.vfat:
// "Contains a free cluster"), after the first restart on a card.
constexpr size_t kHolderRecord = 64;

// The library's root rule (zu_rova.h, ZU_ROVA_Init), so that the lock makes
// no level of a root that Init then refuses.
bool RootAllowed(const std::string &root) {
    if (root.empty() || root[0] != '/' || root.size() > 255) {
        return false;
    }
    for (unsigned char c : root) {
        bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '/' ||
                  c == '.' || c == '_';
        if (!ok) {
            return false;
        }
    }
    return true;
}

// Every level of the root, as ZU_ROVA_Init makes them: 0 or the errno of the
// first that can be neither made nor found.  A level that exists as a file
// is found here and refused by the open of the lock (ENOTDIR).
int MakeLevels(const std::string &root) {
    for (size_t i = 1; i <= root.size(); ++i) {
        if (i < root.size() && root[i] != '/') {
            continue;
        }
        if (mkdir(root.substr(0, i).c_str(), kLevelMode) != 0 && errno != EEXIST) {
            return errno;
        }
    }
    return 0;
}

// Errors that say nothing can be written through this root.
bool Unwritable(int err) {
    return err == EROFS || err == EACCES || err == EPERM || err == ENOTDIR || err == ENOENT;
}

bool Alive(pid_t pid) { return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM); }

// "<pid> <program>", blanks to kHolderRecord, "\n".
CardHolder ParseHolder(const char *text) {
    CardHolder holder;
    char *end = nullptr;
    long pid = std::strtol(text, &end, 10);
    if (end == text || *end != ' ' || pid <= 0) {
        return holder;
    }
    const char *name = end + 1;
    size_t n = std::strcspn(name, "\n");
    while (n > 0 && name[n - 1] == ' ') {
        --n;
    }
    holder.pid = static_cast<pid_t>(pid);
    holder.program.assign(name, n);
    return holder;
}

// The holder writes its line just after it took the lock: a program refused
// in between finds the file empty, or the line of an earlier holder whose
// process is gone.  It looks again for a while rather than name a process
// that does not hold the card.
CardHolder ReadHolder(int fd) {
    for (int look = 0;; ++look) {
        char text[kHolderRecord + 1];
        ssize_t n = pread(fd, text, sizeof text - 1, 0);
        text[n > 0 ? n : 0] = '\0';
        CardHolder holder = ParseHolder(text);
        if (Alive(holder.pid)) {
            return holder;
        }
        if (look == kHolderLooks) {
            return CardHolder{};
        }
        usleep(kHolderLookGapUs);
    }
}

// Best effort: the lock is held whether or not its line reaches the file
// (a full card), and only a refused program's message reads it.
bool WriteHolder(int fd, const std::string &program) {
    std::string line = (std::to_string(getpid()) + " " + program).substr(0, kHolderRecord - 1);
    line.resize(kHolderRecord - 1, ' ');
    line += '\n';
    return pwrite(fd, line.data(), line.size(), 0) == static_cast<ssize_t>(line.size());
}

std::string FirstWord(const std::string &text) { return text.substr(0, text.find(' ')); }

}  // namespace

std::string CardLockPath(const std::string &root) {
    // Trailing '/' as the library keeps them: "/mnt/sd/" and "/mnt/sd" are
    // one card and one lock.
    std::string dir = root;
    while (dir.size() > 1 && dir.back() == '/') {
        dir.pop_back();
    }
    return (dir == "/" ? "" : dir) + "/" + kCardLockName;
}

std::string DescribeHolder(const CardHolder &holder, const std::string &asker) {
    if (holder.pid <= 0) {
        return "another program (pid unknown) is using this card";
    }
    std::string program = holder.program.empty() ? "a program" : holder.program;
    bool same = !holder.program.empty() && FirstWord(holder.program) == FirstWord(asker);
    const char *doing = FirstWord(holder.program) == "rova-record" ? "is recording on" : "is changing";
    return (same ? "another " : "") + program + " (pid " + std::to_string(holder.pid) + ") " + doing + " this card";
}

CardLock::Outcome CardLock::Take(const std::string &root, std::string *pMessage) {
    Release();
    m_holder = CardHolder{};
    const std::string path = CardLockPath(root);
    if (!RootAllowed(root)) {
        *pMessage = "the root " + root + " breaks the library's root rules: no lock is taken";
        return Outcome::kUnusable;
    }
    if (int err = MakeLevels(root); err != 0) {
        *pMessage = "cannot make the root " + root + ": " + std::strerror(err);
        return Unwritable(err) ? Outcome::kUnusable : Outcome::kFailed;
    }
    bool writable = true;
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0 && Unwritable(errno)) {
        // An existing lock can be held through a descriptor that only reads:
        // a program that cannot write the root still refuses, and is refused.
        int err = errno;
        writable = false;
        fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) {
            *pMessage = "cannot make the card's lock " + path + ": " + std::strerror(err);
            return Outcome::kUnusable;
        }
    }
    if (fd < 0) {
        *pMessage = "cannot make the card's lock " + path + ": " + std::strerror(errno);
        return Outcome::kFailed;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int err = errno;
        if (err == EWOULDBLOCK) {
            m_holder = ReadHolder(fd);
            *pMessage = "the card at " + root + " is in use: " + DescribeHolder(m_holder, m_program) + " (it holds " +
                        path + "); stop it first, or use another card";
        } else {
            *pMessage = "cannot lock " + path + ": " + std::strerror(err);
        }
        close(fd);
        return err == EWOULDBLOCK ? Outcome::kBusy : Outcome::kFailed;
    }
    if (writable) {
        (void)WriteHolder(fd, m_program);
    }
    m_fd = fd;
    return Outcome::kHeld;
}

void CardLock::Release() {
    if (m_fd >= 0) {
        // The file stays (cardlock.h); a card already gone answers the close
        // with an error, and the lock goes all the same.
        (void)close(m_fd);
        m_fd = -1;
    }
}

}  // namespace rova_apps
