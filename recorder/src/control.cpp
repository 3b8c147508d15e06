// rova-record: the control socket (control.h).
#include "control.h"

#include "controlroutes.h"

#include <fcntl.h>
#include <grp.h>
#include <httplib.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

namespace rec {
namespace {

using Json = nlohmann::ordered_json;

// Two answering threads: requests are a few hundred bytes and answered at
// once, and a board of 256 MB has no use for cpp-httplib's default of one
// per core and at least eight.
constexpr size_t kServerThreads = 2;
// A client that stops half way through a request holds a thread this long.
constexpr time_t kIoTimeoutSeconds = 2;
constexpr size_t kMaxRequestBody = 4096;
// The last level of the socket's directory, when it is missing.
constexpr mode_t kDirMode = 0755;

std::string Errno(int err) { return std::strerror(err); }

// Non-ASCII bytes can only come from a path on the card or an error text:
// replaced, never an exception out of a handler.
std::string Dump(const Json &json) { return json.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n"; }

void Send(httplib::Response &res, int status, const Json &body) { SendJson(res, status, Dump(body)); }

Json OrNull(const std::string &text) { return text.empty() ? Json(nullptr) : Json(text); }

Json StatusJson(const ControlStatus &s) {
    return Json{{"state", s.state},         {"root", s.root},         {"clip", OrNull(s.clip)},
                {"clips", s.clips},         {"bytes", s.bytes},       {"deleted", s.deleted},
                {"free_bytes", s.freeBytes}, {"events", s.events},    {"photos", s.photos},
                {"last_error", OrNull(s.lastError)}};
}

// The resources, each with its one method; anything else is 404 or 405.
enum class Resource { kEvent, kPhoto, kStop, kStatus };
constexpr struct {
    const char *path;
    const char *method;
    Resource resource;
} kRoutes[] = {
    {"/event", "POST", Resource::kEvent},
    {"/photo", "POST", Resource::kPhoto},
    {"/stop", "POST", Resource::kStop},
    {"/status", "GET", Resource::kStatus},
};
static_assert(sizeof kRoutes / sizeof kRoutes[0] == static_cast<size_t>(Resource::kStatus) + 1,
              "one route per resource");

// The directory of the socket: ours or root's, and writable by no one else
// unless sticky; its last level is made when missing.
bool CheckDirectory(const std::string &dir, std::string *error) {
    struct stat st;
    if (stat(dir.c_str(), &st) != 0) {
        if (errno != ENOENT) {
            *error = "cannot use the directory " + dir + " of the control socket: " + Errno(errno);
            return false;
        }
        if (mkdir(dir.c_str(), kDirMode) != 0 && errno != EEXIST) {
            *error = "cannot make the directory " + dir + " of the control socket: " + Errno(errno);
            return false;
        }
        if (stat(dir.c_str(), &st) != 0) {
            *error = "cannot use the directory " + dir + " of the control socket: " + Errno(errno);
            return false;
        }
    }
    if (!S_ISDIR(st.st_mode)) {
        *error = "the control socket's directory " + dir + " is not a directory";
        return false;
    }
    if (st.st_uid != geteuid() && st.st_uid != 0) {
        *error = "the control socket's directory " + dir + " belongs to uid " + std::to_string(st.st_uid) +
                 ", neither this user nor root: its owner could replace the socket";
        return false;
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        *error = "the control socket's directory " + dir + " is writable by others (mode " + mode +
                 ") and not sticky: they could replace the socket";
        return false;
    }
    return true;
}

bool ResolveGroup(const std::string &name, gid_t *pGid, std::string *error) {
    char *end = nullptr;
    unsigned long number = std::strtoul(name.c_str(), &end, 10);
    if (!name.empty() && *end == '\0' && std::isdigit(static_cast<unsigned char>(name[0]))) {
        *pGid = static_cast<gid_t>(number);
        return true;
    }
    struct group entry;
    struct group *found = nullptr;
    std::vector<char> buffer(16384);
    int err = getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
    if (found == nullptr) {
        *error = "no group " + name + " for the control socket (--socket-group)" +
                 (err != 0 ? ": " + Errno(err) : std::string());
        return false;
    }
    *pGid = found->gr_gid;
    return true;
}

}  // namespace

void SendJson(httplib::Response &res, int status, const std::string &json) {
    res.status = status;
    res.set_content(json, "application/json");
}

void SendError(httplib::Response &res, int status, const std::string &error) {
    SendJson(res, status, Dump(Json{{"ok", false}, {"error", error}}));
}

bool ServeBound(httplib::Server &server, std::thread *pThread) {
    auto ended = std::make_shared<std::atomic<bool>>(false);
    *pThread = std::thread([&server, ended] {
        (void)server.listen_after_bind();
        *ended = true;
    });
    while (!server.is_running() && !*ended) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return server.is_running();
}

bool AnswerControl(ControlTarget &target, const httplib::Request &req, httplib::Response &res) {
    for (const auto &route : kRoutes) {
        if (req.path != route.path) {
            continue;
        }
        if (req.method != route.method) {
            res.set_header("Allow", route.method);
            SendError(res, 405, req.method + " " + req.path + ": use " + route.method);
            return true;
        }
        ControlTarget::Reply reply;
        const char *what = nullptr;
        switch (route.resource) {
            case Resource::kStatus:
                Send(res, 200, StatusJson(target.Snapshot()));
                return true;
            case Resource::kEvent:
                reply = target.Event();
                what = "event";
                break;
            case Resource::kPhoto:
                reply = target.Photo();
                what = "photo";
                break;
            case Resource::kStop:
                reply = target.Stop();
                break;
        }
        if (reply.status != 200) {
            SendError(res, reply.status, reply.error);
        } else if (what != nullptr) {
            Send(res, 200, Json{{"ok", true}, {what, reply.number}});
        } else {
            Send(res, 200, Json{{"ok", true}, {"state", "stopping"}});
        }
        return true;
    }
    return false;
}

struct ControlServer::Impl {
    httplib::Server server;
    std::thread thread;
    std::string path;
    int lockFd = -1;
    bool bound = false;
    dev_t dev = 0;
    ino_t ino = 0;

    ~Impl() {
        if (lockFd >= 0) {
            close(lockFd);
        }
    }

    // PATH.lock, taken: from then on a socket file at PATH is no other
    // recorder's.
    bool TakeLock(std::string *error) {
        std::string lockPath = path + ".lock";
        lockFd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
        // A lock left by a recorder of another user (root's, run by hand
        // before the service) cannot be written, but it can be locked: flock
        // needs no write access.  /run/rova-record is the service's
        // (RuntimeDirectory=), so the socket beside it can still be made;
        // only the pid written for a refused recorder's message is the
        // earlier holder's.
        if (lockFd < 0 && errno == EACCES) {
            lockFd = open(lockPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        }
        if (lockFd < 0) {
            *error = "cannot open the control socket's lock " + lockPath + ": " + Errno(errno);
            return false;
        }
        if (flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
            int err = errno;
            if (err != EWOULDBLOCK) {
                *error = "cannot lock " + lockPath + ": " + Errno(err);
                return false;
            }
            char line[32] = {};
            ssize_t n = pread(lockFd, line, sizeof line - 1, 0);
            long pid = n > 0 ? std::strtol(line, nullptr, 10) : 0;
            *error = "another rova-record" + (pid > 0 ? " (pid " + std::to_string(pid) + ")" : std::string()) +
                     " serves the control socket " + path +
                     "; give this one another (--control-socket PATH) or none (--control-socket '')";
            return false;
        }
        std::string line = std::to_string(getpid()) + "\n";
        if (ftruncate(lockFd, 0) != 0 || pwrite(lockFd, line.data(), line.size(), 0) < 0) {
            // Only a refused recorder's message reads it.
        }
        return true;
    }

    // With the lock held: a socket file at the path is stale unless
    // something answers on it; anything else there is left alone.
    bool ClearPath(std::string *error) {
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) {
            if (errno == ENOENT) {
                return true;
            }
            *error = "cannot use the control socket " + path + ": " + Errno(errno);
            return false;
        }
        if (!S_ISSOCK(st.st_mode)) {
            *error = "the control socket " + path + " exists and is not a socket; it is left as it is";
            return false;
        }
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            *error = "cannot make a socket: " + Errno(errno);
            return false;
        }
        struct sockaddr_un addr = {};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        int rc = connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr);
        int err = errno;
        close(fd);
        if (rc == 0) {
            *error = "a program that is not a rova-record (it holds no " + path + ".lock) answers on " + path +
                     "; it is left as it is";
            return false;
        }
        if (err != ECONNREFUSED) {
            *error = "cannot tell whether the control socket " + path + " is in use: " + Errno(err);
            return false;
        }
        if (unlink(path.c_str()) != 0 && errno != ENOENT) {
            *error = "cannot remove the stale control socket " + path + ": " + Errno(errno);
            return false;
        }
        return true;
    }
};

ControlServer::ControlServer(ControlTarget &target) : m_target(target) {}

ControlServer::~ControlServer() { Stop(); }

bool ControlServer::Start(const ControlSocketOptions &options, std::string *error) {
    Stop();
    const std::string &path = options.path;
    if (path.empty() || path[0] != '/') {
        *error = "the control socket '" + path + "' is not an absolute path";
        return false;
    }
    if (path.size() >= sizeof(sockaddr_un::sun_path)) {
        *error = "the control socket " + path + " is too long: " + std::to_string(path.size()) +
                 " bytes, a socket's path holds at most " + std::to_string(sizeof(sockaddr_un::sun_path) - 1);
        return false;
    }
    gid_t gid = static_cast<gid_t>(-1);
    if (!options.group.empty() && !ResolveGroup(options.group, &gid, error)) {
        return false;
    }
    size_t slash = path.rfind('/');
    if (!CheckDirectory(slash == 0 ? "/" : path.substr(0, slash), error)) {
        return false;
    }
    auto impl = std::make_unique<Impl>();
    impl->path = path;
    if (!impl->TakeLock(error) || !impl->ClearPath(error)) {
        return false;
    }

    httplib::Server &server = impl->server;
    server.set_address_family(AF_UNIX);
    server.new_task_queue = [] { return new httplib::ThreadPool(kServerThreads); };
    // One request a connection: nothing keeps a thread (or the stop) waiting
    // on an idle client.
    server.set_keep_alive_max_count(1);
    server.set_read_timeout(kIoTimeoutSeconds, 0);
    server.set_write_timeout(kIoTimeoutSeconds, 0);
    server.set_payload_max_length(kMaxRequestBody);
    // Before bind: the socket's inode mode, less the umask, is the mode the
    // file is made with.  The owner's bits only, until the group is right.
    const mode_t mode = options.mode & 0777;
    server.set_socket_options([mode](int fd) { (void)fchmod(fd, mode & 0700); });
    ControlTarget &target = m_target;
    server.set_pre_routing_handler([&target](const httplib::Request &req, httplib::Response &res) {
        if (!AnswerControl(target, req, res)) {
            SendError(res, 404,
                      "no resource " + req.path + ": the control socket serves POST /event, POST /photo, POST /stop "
                      "and GET /status");
        }
        return httplib::Server::HandlerResponse::Handled;
    });
    // (cpp-httplib takes the path as the host for AF_UNIX; the port is
    // unused.)
    errno = 0;
    if (!server.bind_to_port(path, 80)) {
        *error = "cannot bind the control socket " + path + ": " + Errno(errno != 0 ? errno : EINVAL);
        return false;
    }
    impl->bound = true;
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
        impl->dev = st.st_dev;
        impl->ino = st.st_ino;
    }
    m_impl = std::move(impl);
    Impl *running = m_impl.get();
    if (!ServeBound(running->server, &running->thread)) {
        *error = "the control socket " + path + " could not be served";
        Stop();
        return false;
    }
    // Served already, but only to its owner (and root) until here.
    if (running->ino == 0) {
        *error = "the control socket " + path + " is not there after its bind";
        Stop();
        return false;
    }
    if (gid != static_cast<gid_t>(-1) && chown(path.c_str(), static_cast<uid_t>(-1), gid) != 0) {
        *error = "cannot give the control socket " + path + " the group " + options.group + ": " + Errno(errno);
        Stop();
        return false;
    }
    if (chmod(path.c_str(), mode) != 0) {
        *error = "cannot set the mode of the control socket " + path + ": " + Errno(errno);
        Stop();
        return false;
    }
    return true;
}

void ControlServer::Stop() {
    if (!m_impl) {
        return;
    }
    m_impl->server.stop();
    if (m_impl->thread.joinable()) {
        m_impl->thread.join();
    }
    // The file goes only while it is still the one bound here (the lock is
    // still held, so no other recorder can have bound the path meanwhile).
    struct stat st;
    if (m_impl->bound && lstat(m_impl->path.c_str(), &st) == 0 && st.st_dev == m_impl->dev &&
        st.st_ino == m_impl->ino) {
        (void)unlink(m_impl->path.c_str());
    }
    m_impl.reset();
}

}  // namespace rec
