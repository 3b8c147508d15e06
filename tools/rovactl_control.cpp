// rovactl event|photo|status|stop (rovactl_control.h).
#include "rovactl_control.h"

#include <httplib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>

#include "card.h"
#include "rovactl.h"

namespace rovactl {
namespace {

using Json = nlohmann::json;

// Answers come at once (the recorder never waits for its card to answer);
// these only bound a recorder that hangs.
constexpr time_t kConnectSeconds = 2;
constexpr time_t kAnswerSeconds = 5;

const struct {
    const char *method;
    const char *path;
    const char *what;  // for the messages
} kRequests[] = {
    {"POST", "/event", "the event"},
    {"POST", "/photo", "the photo"},
    {"GET", "/status", "the status"},
    {"POST", "/stop", "the stop"},
};
static_assert(sizeof kRequests / sizeof kRequests[0] == static_cast<size_t>(ControlRequest::kStop) + 1,
              "one row per request");

// cpp-httplib says only "Connection" when the connect fails: the connect
// once more, for its errno.
int ConnectErrno(const std::string &socketPath) {
    struct sockaddr_un addr = {};
    if (socketPath.size() >= sizeof addr.sun_path) {
        return ENAMETOOLONG;
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return errno;
    }
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.size() + 1);
    int err = connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) == 0 ? 0 : errno;
    close(fd);
    return err;
}

int NoRecorder(const std::string &socketPath, const std::string &why) {
    std::fprintf(stderr, "rovactl: no rova-record answers on %s: %s\n", socketPath.c_str(), why.c_str());
    return kExitNoRecorder;
}

std::string Text(const Json &value) {
    return value.is_string() ? value.get<std::string>() : value.is_null() ? "none" : value.dump();
}

uint64_t Number(const Json &status, const char *key) {
    const auto it = status.find(key);
    return it != status.end() && it->is_number_unsigned() ? it->get<uint64_t>() : 0;
}

void PrintStatus(const Json &s) {
    auto text = [&s](const char *key) { return s.contains(key) ? Text(s[key]) : std::string("?"); };
    std::printf("state:       %s\n", text("state").c_str());
    std::printf("root:        %s\n", text("root").c_str());
    std::printf("clip:        %s\n", text("clip").c_str());
    std::printf("clips:       %llu (%s)\n", static_cast<unsigned long long>(Number(s, "clips")),
                rec::HumanBytes(Number(s, "bytes")).c_str());
    std::printf("deleted:     %llu\n", static_cast<unsigned long long>(Number(s, "deleted")));
    std::printf("free space:  %s\n", rec::HumanBytes(Number(s, "free_bytes")).c_str());
    std::printf("events:      %llu\n", static_cast<unsigned long long>(Number(s, "events")));
    std::printf("photos:      %llu\n", static_cast<unsigned long long>(Number(s, "photos")));
    std::printf("last error:  %s\n", text("last_error").c_str());
}

}  // namespace

int RunControl(ControlRequest request, const std::string &socketPath, bool json) {
    const auto &row = kRequests[static_cast<size_t>(request)];
    if (socketPath.empty()) {
        std::fprintf(stderr, "rovactl: --socket is empty: give the path of rova-record's control socket\n");
        return kExitUsage;
    }
    httplib::Client client(socketPath);
    client.set_address_family(AF_UNIX);
    client.set_connection_timeout(kConnectSeconds, 0);
    client.set_read_timeout(kAnswerSeconds, 0);
    client.set_write_timeout(kAnswerSeconds, 0);
    httplib::Result result = std::string(row.method) == "GET" ? client.Get(row.path) : client.Post(row.path);
    if (!result) {
        const httplib::Error error = result.error();
        if (error == httplib::Error::Connection) {
            const int err = ConnectErrno(socketPath);
            return NoRecorder(socketPath, err != 0 ? std::strerror(err) : "the connection failed");
        }
        return NoRecorder(socketPath, error == httplib::Error::Read
                                          ? "no answer within " + std::to_string(kAnswerSeconds) + " s"
                                          : httplib::to_string(error));
    }
    const httplib::Response &res = *result;
    Json body = Json::parse(res.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) {
        std::fprintf(stderr, "rovactl: %s %s on %s: HTTP %d, and no JSON object in the answer\n", row.method, row.path,
                     socketPath.c_str(), res.status);
        return kExitFailure;
    }
    if (res.status != 200) {
        std::string why = body.contains("error") ? Text(body["error"]) : "no reason given";
        std::fprintf(stderr, "rovactl: rova-record refused %s: %s (HTTP %d)\n", row.what, why.c_str(), res.status);
        return kExitFailure;
    }
    switch (request) {
        case ControlRequest::kStatus:
            if (json) {
                std::fputs(res.body.c_str(), stdout);
            } else {
                PrintStatus(body);
            }
            break;
        case ControlRequest::kEvent:
            std::printf("event %llu marked\n", static_cast<unsigned long long>(Number(body, "event")));
            break;
        case ControlRequest::kPhoto:
            std::printf("photo %llu asked for\n", static_cast<unsigned long long>(Number(body, "photo")));
            break;
        case ControlRequest::kStop:
            std::printf("stopping: rova-record finishes its last clip\n");
            break;
    }
    return 0;
}

}  // namespace rovactl
