// rovactl event|photo|status|stop (rovactl_control.h).
#include "rovactl_control.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

#include "card.h"
#include "rovactl.h"

namespace rovactl {
namespace {

using Json = nlohmann::json;

// Answers come at once (the recorder never waits for its card to answer);
// this only bounds a recorder that hangs.
constexpr int kAnswerSeconds = 5;

// RunControl uses the ControlRequest value as the index into this table, so the rows must stand in
// the order of the enumerators.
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
// Ties the number of rows to kStop, which must therefore remain the last enumerator. The order of
// the rows is not checked.
static_assert(sizeof kRequests / sizeof kRequests[0] == static_cast<size_t>(ControlRequest::kStop) + 1,
              "one row per request");

// The client is one request and its answer, written and read here rather
// than through an HTTP library: rovactl stays a program of the C and C++
// runtime alone (it is the library's tool, on every board the library runs
// on), and the server, the recorder's cpp-httplib, closes each connection
// after its answer (keep-alive of one request), so the answer is what comes
// before the end of the stream.
struct Answer {
    int status = 0;
    std::string body;
};

// Connects to the socket: -1 with errno when it cannot.
int Connect(const std::string &socketPath) {
    struct sockaddr_un addr = {};
    // The path needs room for its terminating zero as well, hence >= and not >; the memcpy below
    // copies size() + 1 bytes.
    if (socketPath.size() >= sizeof addr.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.size() + 1);
    if (connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0) {
        // close may change errno, and the caller prints errno as the reason the connection failed.
        const int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

// Writes the request and reads the whole answer within kAnswerSeconds;
// false with the reason.
bool Exchange(int fd, const std::string &request, std::string *answer, std::string *why) {
    // One deadline covers sending and reading together: if sending took 2 s, about 3 s are left
    // for the answer. The steady clock keeps a change of the system time from stretching or
    // cutting it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kAnswerSeconds);
    auto wait = [&](short events) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        struct pollfd p = {fd, events, 0};
        int n;
        do {
            n = poll(&p, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
        } while (n < 0 && errno == EINTR);
        // An error or hang-up on the socket also makes poll return more than 0; the send or read
        // that follows then finds the reason.
        return n > 0;
    };
    const std::string late = "no answer within " + std::to_string(kAnswerSeconds) + " s";
    for (size_t sent = 0; sent < request.size();) {
        if (!wait(POLLOUT)) {
            *why = late;
            return false;
        }
        // MSG_NOSIGNAL turns a connection closed by the other side into an EPIPE error; without it
        // SIGPIPE would end the tool before it could print a message.
        const ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno != EINTR && errno != EAGAIN) {
            *why = std::string("cannot send the request: ") + std::strerror(errno);
            return false;
        }
        // send may take part of the request, so the loop goes on from there. An interrupted or not
        // yet possible send counts as 0 bytes and goes back to waiting.
        sent += n > 0 ? static_cast<size_t>(n) : 0;
    }
    char buffer[4096];
    for (;;) {
        if (!wait(POLLIN)) {
            *why = late;
            return false;
        }
        const ssize_t n = read(fd, buffer, sizeof buffer);
        // The end of the stream is the one way to succeed, so a server that kept the connection
        // open would run into the deadline even after a full answer.
        if (n == 0) {
            return true;
        }
        if (n < 0 && errno != EINTR && errno != EAGAIN) {
            *why = std::string("cannot read the answer: ") + std::strerror(errno);
            return false;
        }
        answer->append(buffer, n > 0 ? static_cast<size_t>(n) : 0);
        // Bounds the memory a peer that never stops sending can take up.
        if (answer->size() > (1u << 20)) {
            *why = "an answer of more than 1 MiB";
            return false;
        }
    }
}

// The status and body of an HTTP/1.1 answer read to its end; false when it
// is none.  The body is what Content-Length says, or all that follows the
// head.
bool ParseAnswer(const std::string &text, Answer *answer) {
    const size_t head = text.find("\r\n\r\n");
    if (head == std::string::npos || text.compare(0, 9, "HTTP/1.1 ") != 0 || text.size() < 12) {
        return false;
    }
    char *end = nullptr;
    answer->status = static_cast<int>(std::strtol(text.c_str() + 9, &end, 10));
    // The code must be exactly three characters, at offsets 9 to 11: for "HTTP/1.1 200 OK" strtol
    // stops at offset 12. "2000" would stop at 13 and "20" at 11, and both are refused.
    if (end != text.c_str() + 12 || answer->status < 100 || answer->status > 599) {
        return false;
    }
    answer->body = text.substr(head + 4);
    // Starts behind the status line and steps from one CRLF to the next. The last header line ends
    // at head itself, so the next step gives head + 2 and the loop stops; with no headers it does
    // not start.
    for (size_t line = text.find("\r\n") + 2; line < head; line = text.find("\r\n", line) + 2) {
        static const char kLength[] = "content-length:";
        // Takes as many characters as the header name with its colon, so a longer name that begins
        // alike does not match. Lower case is needed because HTTP header names ignore case.
        std::string name = text.substr(line, sizeof kLength - 1);
        for (char &c : name) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        if (name == kLength) {
            const unsigned long length = std::strtoul(text.c_str() + line + sizeof kLength - 1, nullptr, 10);
            if (length > answer->body.size()) {
                return false;  // cut short
            }
            // Drops whatever follows the announced length, so that the JSON parser sees the body
            // alone.
            answer->body.resize(length);
        }
    }
    return true;
}

// Shared by a failed connection and a failed exchange: both end with kExitNoRecorder, which a
// script can tell from a recorder that answered and refused.
int NoRecorder(const std::string &socketPath, const std::string &why) {
    std::fprintf(stderr, "rovactl: no rova-record answers on %s: %s\n", socketPath.c_str(), why.c_str());
    return kExitNoRecorder;
}

// A string is taken out as it is because dump() would print it with its quotes.
std::string Text(const Json &value) {
    return value.is_string() ? value.get<std::string>() : value.is_null() ? "none" : value.dump();
}

// A missing key, a negative number, a fraction or another type gives 0, so get never meets a value
// it would throw on. A printed 0 can therefore also mean that the recorder sent no such number.
uint64_t Number(const Json &status, const char *key) {
    const auto it = status.find(key);
    return it != status.end() && it->is_number_unsigned() ? it->get<uint64_t>() : 0;
}

void PrintStatus(const Json &s) {
    // The key is looked for first because operator[] on a const object must not be given a missing
    // one. "?" thus marks a field that was not sent, and "none" one sent as null.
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

// Checks the answer in layers, each with its own message: a connection, a complete exchange, an
// HTTP head, a JSON object, status 200. The output for the request is printed after all of them
// have passed.
int RunControl(ControlRequest request, const std::string &socketPath, bool json) {
    const auto &row = kRequests[static_cast<size_t>(request)];
    if (socketPath.empty()) {
        std::fprintf(stderr, "rovactl: --socket is empty: give the path of rova-record's control socket\n");
        return kExitUsage;
    }
    const int fd = Connect(socketPath);
    if (fd < 0) {
        return NoRecorder(socketPath, std::strerror(errno));
    }
    std::string text;
    std::string why;
    // "Connection: close" asks the server to end the stream after its answer, which is what
    // Exchange waits for.
    const bool exchanged =
        Exchange(fd, std::string(row.method) + " " + row.path +
                         " HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
                 &text, &why);
    // Closed before the result is looked at, so none of the returns below has to do it; the reason
    // is already kept as text in why.
    close(fd);
    if (!exchanged) {
        return NoRecorder(socketPath, why);
    }
    Answer res;
    if (!ParseAnswer(text, &res)) {
        std::fprintf(stderr, "rovactl: %s %s on %s: no HTTP/1.1 answer\n", row.method, row.path, socketPath.c_str());
        return kExitFailure;
    }
    // With false as the last argument a malformed body gives a discarded value instead of an
    // exception.
    Json body = Json::parse(res.body, nullptr, false);
    // Looked at before the status, so an error answer without a JSON object is still reported with
    // its HTTP number. The code below depends on an object for its lookups by key.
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
                // Passes on the body as received, including fields PrintStatus does not show, and
                // adds no newline.
                std::fputs(res.body.c_str(), stdout);
            } else {
                PrintStatus(body);
            }
            break;
        case ControlRequest::kEvent:
            // The number comes from the answer: {"event": 7} prints "event 7 marked".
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
