// The card lock: one holder per root, named to the one it refuses, and gone
// with its holder however that ends.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "cardlock.h"

namespace {

using rova_apps::CardLock;
using Outcome = rova_apps::CardLock::Outcome;

class CardLockTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/cardlock_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_tmp = tmpl;
        m_root = m_tmp + "/card/sd";  // two levels the lock makes
    }
    void TearDown() override {
        for (pid_t pid : m_children) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        ASSERT_EQ(std::system(("rm -rf '" + m_tmp + "'").c_str()), 0);
    }

    // The holder's line without the blanks that pad it to its size.
    static std::string Line(const std::string &path) {
        std::ifstream in(path, std::ios::binary);
        std::string text(std::istreambuf_iterator<char>(in), (std::istreambuf_iterator<char>()));
        size_t end = text.find_last_not_of(" \n");
        return end == std::string::npos ? std::string() : text.substr(0, end + 1);
    }

    static std::set<std::string> Entries(const std::string &dir) {
        std::set<std::string> names;
        if (DIR *d = opendir(dir.c_str())) {
            while (dirent *e = readdir(d)) {
                if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") {
                    names.insert(e->d_name);
                }
            }
            closedir(d);
        }
        return names;
    }

    // A child that runs `hold` (which takes the lock its own way), says so
    // through a pipe, runs `then` and waits to be killed.  Returns its pid.
    template <typename Hold>
    pid_t Holder(Hold hold, void (*then)() = nullptr) {
        int ready[2];
        EXPECT_EQ(pipe(ready), 0);
        pid_t pid = fork();
        if (pid == 0) {
            close(ready[0]);
            char ok = hold() ? 'y' : 'n';
            if (write(ready[1], &ok, 1) != 1) {
                _exit(1);
            }
            if (then != nullptr) {
                then();
            }
            for (;;) {
                pause();
            }
        }
        close(ready[1]);
        char ok = 0;
        EXPECT_EQ(read(ready[0], &ok, 1), 1);
        close(ready[0]);
        EXPECT_EQ(ok, 'y');
        m_children.push_back(pid);
        return pid;
    }

    void Kill(pid_t pid) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        m_children.erase(std::find(m_children.begin(), m_children.end(), pid));
    }

    std::string m_tmp;
    std::string m_root;
    std::vector<pid_t> m_children;
};

TEST_F(CardLockTest, ASecondTakeIsRefusedAndNamesTheHolder) {
    CardLock first("rova-record");
    std::string message;
    ASSERT_EQ(first.Take(m_root, &message), Outcome::kHeld) << message;
    // The missing levels were made, and in the root nothing but the lock.
    struct stat st;
    ASSERT_EQ(stat(m_root.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(Entries(m_root), std::set<std::string>{"rova.lock"});
    const std::string pid = std::to_string(getpid());
    EXPECT_EQ(Line(m_root + "/rova.lock"), pid + " rova-record");

    // Refused in the words of the one that asks; the same card under a
    // trailing '/'.  A flock lock is its open file's: a second one in the
    // same process is refused as another process's would be.
    const struct {
        const char *asker;
        std::string root;
        std::string says;
    } cases[] = {
        {"rova-record", m_root, "another rova-record (pid " + pid + ") is recording on this card"},
        {"rovactl init", m_root + "/", "rova-record (pid " + pid + ") is recording on this card"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.asker);
        CardLock second(c.asker);
        ASSERT_EQ(second.Take(c.root, &message), Outcome::kBusy);
        EXPECT_FALSE(second.Held());
        EXPECT_EQ(second.Holder().pid, getpid());
        EXPECT_EQ(second.Holder().program, "rova-record");
        EXPECT_EQ(message, "the card at " + c.root + " is in use: " + c.says + " (it holds " + m_root +
                               "/rova.lock); stop it first, or use another card");
    }
    EXPECT_EQ(Line(m_root + "/rova.lock"), pid + " rova-record") << "a refused take changed the holder's line";

    first.Release();
    CardLock next("rovactl init");
    ASSERT_EQ(next.Take(m_root, &message), Outcome::kHeld) << message;
    EXPECT_EQ(Line(m_root + "/rova.lock"), pid + " rovactl init");
}

TEST_F(CardLockTest, AKilledHolderReleasesTheLock) {
    pid_t child = Holder([this] {
        static CardLock lock("rovactl loop");  // the child's until it is killed
        std::string message;
        return lock.Take(m_root, &message) == Outcome::kHeld;
    });
    CardLock lock("rova-record");
    std::string message;
    ASSERT_EQ(lock.Take(m_root, &message), Outcome::kBusy);
    EXPECT_EQ(lock.Holder().pid, child);
    EXPECT_NE(message.find("rovactl loop (pid " + std::to_string(child) + ") is changing this card"),
              std::string::npos)
        << message;

    // Its file stays, with the line of a process that is gone: no obstacle.
    Kill(child);
    EXPECT_EQ(Line(m_root + "/rova.lock"), std::to_string(child) + " rovactl loop");
    ASSERT_EQ(lock.Take(m_root, &message), Outcome::kHeld) << message;
    EXPECT_EQ(Line(m_root + "/rova.lock"), std::to_string(getpid()) + " rova-record");
}

// A refused program reads the holder's line; a holder that took the lock
// has not always written it yet, and the file may still hold the line of a
// holder that is gone.  That one is never named.
TEST_F(CardLockTest, AHolderIsNamedOnlyByItsOwnLine) {
    ASSERT_EQ(mkdir((m_tmp + "/card").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(m_root.c_str(), 0755), 0);
    pid_t gone = fork();
    if (gone == 0) {
        _exit(0);
    }
    ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
    // The holder's descriptor, kept by the child for `then`.
    static int s_fd = -1;
    static const char *s_path = nullptr;
    const std::string path = m_root + "/rova.lock";
    s_path = path.c_str();
    for (bool late : {true, false}) {  // writes its line 200 ms late; never
        SCOPED_TRACE(late ? "late" : "never");
        std::ofstream(path, std::ios::trunc) << gone << " rova-record\n";
        auto hold = [] {
            s_fd = open(s_path, O_RDWR | O_CLOEXEC);
            return s_fd >= 0 && flock(s_fd, LOCK_EX | LOCK_NB) == 0;
        };
        auto writeLate = [] {
            usleep(200 * 1000);
            std::string line = std::to_string(getpid()) + " rova-record\n";
            if (pwrite(s_fd, line.data(), line.size(), 0) < 0) {
                _exit(1);
            }
        };
        pid_t child = late ? Holder(hold, writeLate) : Holder(hold);
        CardLock lock("rova-record");
        std::string message;
        ASSERT_EQ(lock.Take(m_root, &message), Outcome::kBusy);
        EXPECT_EQ(message.find("pid " + std::to_string(gone)), std::string::npos) << message;
        if (late) {
            EXPECT_EQ(lock.Holder().pid, child) << message;
        } else {
            EXPECT_EQ(lock.Holder().pid, 0);
            EXPECT_NE(message.find("another program (pid unknown) is using this card"), std::string::npos) << message;
        }
        Kill(child);
    }
}

// Roots through which nothing can be written: the lock makes nothing there,
// and the caller's Init says why.
TEST_F(CardLockTest, AnUnusableRootIsLeftAsItIs) {
    std::ofstream(m_tmp + "/file") << "x";
    const std::string cases[] = {
        m_tmp + "/my card",        // a space: the library's root rules refuse it
        "card/sd",                 // relative
        m_tmp + "/file/sd",        // a level is a file
    };
    for (const std::string &root : cases) {
        SCOPED_TRACE(root);
        CardLock lock("rovactl init");
        std::string message;
        EXPECT_EQ(lock.Take(root, &message), Outcome::kUnusable);
        EXPECT_FALSE(lock.Held());
        EXPECT_FALSE(message.empty());
        struct stat st;
        EXPECT_NE(stat(root.c_str(), &st), 0);
    }
    EXPECT_EQ(Entries(m_tmp), std::set<std::string>{"file"}) << "something was made";
}

}  // namespace
