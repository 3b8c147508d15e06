// The control socket: its routes and bodies against a fake recorder, and
// the safety of its socket file (a stale one replaced, a live one or a
// foreign file left alone, the mode and group applied, the file gone at the
// stop).
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "control.h"

namespace {

using Json = nlohmann::json;

// Counts the calls; answers as it is told.
class FakeRecorder : public rec::ControlTarget {
public:
    // The test thread is blocked in its client while a request is served, so this runs on another
    // thread; that is why the counters are atomic.
    Reply Event() override {
        ++events;
        return eventReply;
    }
    Reply Photo() override {
        ++photos;
        return {200, "", 2};
    }
    Reply Stop() override {
        ++stops;
        // A default Reply has to count as success: the route table expects 200 and the state
        // "stopping" from it.
        return {};
    }
    // Hands out status as it stands. Tests change it only between requests, since nothing guards
    // it.
    rec::ControlStatus Snapshot() override { return status; }

    Reply eventReply{200, "", 7};
    rec::ControlStatus status;
    std::atomic<int> events{0}, photos{0}, stops{0};
};

bool IsSocket(const std::string &path) {
    struct stat st;
    // lstat does not follow links, so a symlink to a socket does not pass as one.
    return lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// A socket bound at path; listening or not (a recorder killed leaves one
// that nothing answers on).
int BindRaw(const std::string &path, bool listening) {
    // The caller owns the descriptor. Closing it leaves the socket file on disk, which is how a
    // test makes a stale one.
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    EXPECT_EQ(bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr), 0) << path;
    if (listening) {
        // Once the socket listens, the kernel completes a connection without an accept, so a probe
        // finds it live although no code here ever answers.
        EXPECT_EQ(listen(fd, 1), 0);
    }
    return fd;
}

// Each test gets its own temporary directory, with one server over one fake recorder. Start reads
// m_path when called, so a test may point it elsewhere first.
class ControlTest : public ::testing::Test {
protected:
    void SetUp() override {
        // An array, not a pointer to a literal, because mkdtemp writes the chosen name over the
        // X's.
        char tmpl[] = "/tmp/rec_control_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        m_path = m_dir + "/control.sock";
    }
    void TearDown() override {
        // Runs also after tests that stopped the server themselves or whose last start was
        // refused, so Stop has to accept a server that is not running.
        m_server.Stop();
        ASSERT_EQ(std::system(("rm -rf '" + m_dir + "'").c_str()), 0);
    }

    bool Start(std::string *error, mode_t mode = 0660, const std::string &group = "") {
        rec::ControlSocketOptions o;
        o.path = m_path;
        o.mode = mode;
        o.group = group;
        return m_server.Start(o, error);
    }

    httplib::Result Ask(const std::string &method, const std::string &path) {
        httplib::Client client(m_path);
        // With AF_UNIX the client takes its host string as a socket file's path; it has to be set
        // before the first request. A method other than GET or PUT goes out as POST.
        client.set_address_family(AF_UNIX);
        if (method == "GET") {
            return client.Get(path.c_str());
        }
        if (method == "PUT") {
            return client.Put(path.c_str());
        }
        return client.Post(path.c_str());
    }

    FakeRecorder m_fake;
    // Declared after the fake it refers to, so it is destroyed before it.
    rec::ControlServer m_server{m_fake};
    std::string m_dir;
    std::string m_path;
};

TEST_F(ControlTest, RoutesEachResourceAndMethod) {
    std::string error;
    ASSERT_TRUE(Start(&error)) << error;
    const struct {
        const char *method;
        const char *path;
        int status;
        const char *body;   // the whole JSON answer
        const char *allow;  // the Allow header of a 405
    } cases[] = {
        {"POST", "/event", 200, R"({"ok":true,"event":7})", ""},
        {"POST", "/photo", 200, R"({"ok":true,"photo":2})", ""},
        {"GET", "/event", 405, R"({"ok":false,"error":"GET /event: use POST"})", "POST"},
        {"POST", "/status", 405, R"({"ok":false,"error":"POST /status: use GET"})", "GET"},
        {"PUT", "/stop", 405, R"({"ok":false,"error":"PUT /stop: use POST"})", "POST"},
        {"GET", "/", 404, nullptr, ""},
        {"POST", "/events", 404, nullptr, ""},
        {"POST", "/stop", 200, R"({"ok":true,"state":"stopping"})", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        httplib::Result r = Ask(c.method, c.path);
        ASSERT_TRUE(r) << httplib::to_string(r.error());
        EXPECT_EQ(r->status, c.status);
        EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
        // Bodies are compared as parsed JSON, so key order and spacing do not matter.
        Json body = Json::parse(r->body);
        if (c.body != nullptr) {
            EXPECT_EQ(body, Json::parse(c.body));
        } else {
            // A 404 has no fixed text in the table; its error only has to mention GET /status, as
            // a hint of what exists.
            EXPECT_EQ(body["ok"], false);
            EXPECT_NE(body["error"].get<std::string>().find("GET /status"), std::string::npos) << r->body;
        }
        // A missing header reads as an empty string, so the rows with "" also check that no Allow
        // header is sent.
        EXPECT_EQ(r->get_header_value("Allow"), c.allow);
    }
    // Only the allowed method reached the recorder, once each.
    EXPECT_EQ(m_fake.events, 1);
    EXPECT_EQ(m_fake.photos, 1);
    EXPECT_EQ(m_fake.stops, 1);
}

TEST_F(ControlTest, RefusalCarriesItsStatusAndReason) {
    std::string error;
    ASSERT_TRUE(Start(&error)) << error;
    m_fake.eventReply = {409, "the recording is stopping", 0};
    httplib::Result r = Ask("POST", "/event");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 409);
    EXPECT_EQ(Json::parse(r->body), Json::parse(R"({"ok":false,"error":"the recording is stopping"})"));
}

TEST_F(ControlTest, StatusHasEveryFieldAndNullsForNone) {
    std::string error;
    ASSERT_TRUE(Start(&error)) << error;
    // A reference into the fake, so each assignment below shows in the next snapshot without
    // restarting the server.
    rec::ControlStatus &s = m_fake.status;
    s.state = "starting";
    s.root = "/mnt/sd";
    httplib::Result r = Ask("GET", "/status");
    ASSERT_TRUE(r);
    // An empty clip and an empty last error come out as null, not as empty strings, while the
    // counters are plain zeros.
    EXPECT_EQ(Json::parse(r->body), Json::parse(R"({"state":"starting","root":"/mnt/sd","clip":null,"clips":0,
        "bytes":0,"deleted":0,"free_bytes":0,"events":0,"photos":0,"last_error":null})"));
    s.state = "recording";
    s.clip = "/mnt/sd/Movie/2024_01_02_030405_00.MP4";
    s.clips = 12;
    // The low 32 bits of this value are all zero, so a cut to 32 bits anywhere on the way would
    // show as 0 instead of 21474836480. The free bytes below work the same way.
    s.bytes = 5ull << 32;  // past 32 bits, as on a large card
    s.deleted = 3;
    s.freeBytes = 7ull << 33;
    s.events = 1;
    s.photos = 4;
    s.lastError = "the card went away";
    r = Ask("GET", "/status");
    ASSERT_TRUE(r);
    Json body = Json::parse(r->body);
    EXPECT_EQ(body["state"], "recording");
    EXPECT_EQ(body["clip"], s.clip);
    EXPECT_EQ(body["clips"], 12);
    EXPECT_EQ(body["bytes"].get<uint64_t>(), 5ull << 32);
    EXPECT_EQ(body["deleted"], 3);
    EXPECT_EQ(body["free_bytes"].get<uint64_t>(), 7ull << 33);
    EXPECT_EQ(body["events"], 1);
    EXPECT_EQ(body["photos"], 4);
    EXPECT_EQ(body["last_error"], "the card went away");
}

TEST_F(ControlTest, ModeIsAppliedWhateverTheUmaskAndFileGoesAtStop) {
    for (mode_t mode : {0600, 0660, 0666}) {
        SCOPED_TRACE(mode);
        // A umask that would strip the group's bits: the mode is set, not
        // masked.
        mode_t old = umask(077);
        std::string error;
        bool started = Start(&error, mode);
        // The umask belongs to the whole process, so it is put back before the assertion, which
        // could leave the test early.
        umask(old);
        ASSERT_TRUE(started) << error;
        struct stat st;
        ASSERT_EQ(lstat(m_path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        // The mask drops the file type and keeps the permission, set-id and sticky bits. Under
        // umask 077 a mode of 0660 that was merely masked would read 0600.
        EXPECT_EQ(st.st_mode & 07777, mode);
        m_server.Stop();
        EXPECT_FALSE(IsSocket(m_path));
    }
}

TEST_F(ControlTest, GroupIsApplied) {
    // The process's own group always works; root may give any.
    gid_t gid = geteuid() == 0 ? 65534 : getegid();
    std::string error;
    // The group is passed as a decimal number here, so the option takes an id as well as a name.
    ASSERT_TRUE(Start(&error, 0660, std::to_string(gid))) << error;
    struct stat st;
    ASSERT_EQ(lstat(m_path.c_str(), &st), 0);
    EXPECT_EQ(st.st_gid, gid);
    m_server.Stop();
    EXPECT_FALSE(Start(&error, 0660, "no_such_group_here"));
    EXPECT_NE(error.find("no group no_such_group_here"), std::string::npos) << error;
}

TEST_F(ControlTest, StaleSocketIsReplaced) {
    // Closing without unlinking leaves the file behind, and a connection to it is refused.
    close(BindRaw(m_path, false));  // nothing answers on it
    ASSERT_TRUE(IsSocket(m_path));
    std::string error;
    ASSERT_TRUE(Start(&error)) << error;
    httplib::Result r = Ask("GET", "/status");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
}

TEST_F(ControlTest, RefusesWhatItMustNotReplace) {
    std::string error;
    // A program that is not a recorder answering there.
    int live = BindRaw(m_path, true);
    EXPECT_FALSE(Start(&error));
    EXPECT_NE(error.find("answers on " + m_path), std::string::npos) << error;
    EXPECT_TRUE(IsSocket(m_path));
    // Closing alone would leave a stale socket at the path; it is unlinked too, so that a regular
    // file can be created there.
    close(live);
    unlink(m_path.c_str());
    // A file that is not a socket.
    std::ofstream(m_path) << "mine";
    EXPECT_FALSE(Start(&error));
    EXPECT_NE(error.find("is not a socket"), std::string::npos) << error;
    // Reading the text back shows the refused start neither removed nor emptied the file.
    std::ifstream in(m_path);
    std::string kept;
    in >> kept;
    EXPECT_EQ(kept, "mine");
    unlink(m_path.c_str());
    // Another recorder serving the path: refused by its lock, and its socket
    // keeps answering.
    ASSERT_TRUE(Start(&error)) << error;
    FakeRecorder other;
    rec::ControlServer second(other);
    rec::ControlSocketOptions o;
    o.path = m_path;
    // Both servers live in this one process, so the lock has to keep them apart even there, and
    // the pid in the error is the test's own.
    EXPECT_FALSE(second.Start(o, &error));
    EXPECT_NE(error.find("another rova-record (pid " + std::to_string(getpid()) + ") serves the control socket"),
              std::string::npos)
        << error;
    // Stopping a server whose start was refused must not take away the first one's socket; the
    // request below would fail if it did.
    second.Stop();
    httplib::Result r = Ask("POST", "/event");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(m_fake.events, 1);
    EXPECT_EQ(other.events, 0);
}

// root's recorder, run by hand, left its lock file in the service's
// directory: the service's user can lock it, though not write it.
TEST_F(ControlTest, ALockOfAnotherUserIsStillTaken) {
    if (getuid() != 0) {
        GTEST_SKIP() << "needs root, to leave a lock of another user";
    }
    const uid_t nobody = 65534;
    // The unprivileged child has to create its socket in this directory, so the directory is
    // handed to that user while the lock file stays root's.
    ASSERT_EQ(chown(m_dir.c_str(), nobody, nobody), 0);
    std::ofstream(m_path + ".lock") << "1\n";  // root's, 0644
    ASSERT_EQ(chmod((m_path + ".lock").c_str(), 0644), 0);
    // The fork comes before any server is started in this test, so the child starts its own and
    // inherits no half-running one.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group goes first: once the user id is dropped, the process may no longer change its
        // group.
        if (setgid(nobody) != 0 || setuid(nobody) != 0) {
            _exit(2);
        }
        std::string error;
        const bool started = Start(&error);
        if (!started) {
            // A failed assertion in the child would not reach the parent's test result, so the
            // child prints its reason and reports by exit code: 0 answered, 1 did not, 2 could not
            // change user.
            std::fprintf(stderr, "%s\n", error.c_str());
        }
        const bool answered = started && Ask("GET", "/status") && IsSocket(m_path);
        // _exit runs no destructors and no fixture teardown, so the server is stopped by hand.
        m_server.Stop();
        _exit(answered ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // Tells a child killed by a signal from one that ended with a code.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(ControlTest, DirectoryRules) {
    std::string error;
    // A missing last level is made; two missing levels are not.
    m_path = m_dir + "/run/control.sock";
    ASSERT_TRUE(Start(&error)) << error;
    m_server.Stop();
    m_path = m_dir + "/a/b/control.sock";
    EXPECT_FALSE(Start(&error));
    EXPECT_NE(error.find("cannot make the directory " + m_dir + "/a/b"), std::string::npos) << error;
    // Writable by others: refused unless sticky.
    const std::string open = m_dir + "/open";
    ASSERT_EQ(mkdir(open.c_str(), 0777), 0);
    // mkdir's mode is cut by the umask, typically to 0755; chmod sets exactly the 0777 the test
    // needs.
    ASSERT_EQ(chmod(open.c_str(), 0777), 0);
    m_path = open + "/control.sock";
    EXPECT_FALSE(Start(&error));
    EXPECT_NE(error.find("is writable by others (mode 0777) and not sticky"), std::string::npos) << error;
    ASSERT_EQ(chmod(open.c_str(), 01777), 0);
    EXPECT_TRUE(Start(&error)) << error;
    m_server.Stop();
    // Paths a socket cannot have.
    m_path = "control.sock";
    EXPECT_FALSE(Start(&error));
    EXPECT_NE(error.find("is not an absolute path"), std::string::npos) << error;
    // A Unix socket address holds 108 bytes of path on Linux, so 120 characters in the last level
    // alone are too many.
    m_path = m_dir + "/" + std::string(120, 'x');
    EXPECT_FALSE(Start(&error));
    EXPECT_NE(error.find("is too long"), std::string::npos) << error;
}

}  // namespace
