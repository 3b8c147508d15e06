// rova-record: the control socket.
//
// The programs around the recorder (a G-sensor daemon, a button, a phone
// page) drive it through a Unix socket that speaks HTTP/1.1 with JSON
// bodies, so that `curl --unix-socket` works; the HTTP server (http.h)
// serves the same routes over TCP (controlroutes.h):
//
//   POST /event   an event, as SIGUSR1     {"ok": true, "event": N}
//   POST /photo   a photo, as SIGUSR2      {"ok": true, "photo": N}
//   POST /stop    a stop, as SIGTERM       {"ok": true, "state": "stopping"}
//   GET  /status  the run (ControlStatus)  {"state": "recording", ...}
//
// A refusal is {"ok": false, "error": "..."} with its status: 503 while
// there is nothing to act on yet (starting, waiting for a card), 409 when
// the request cannot be met in this state (stopping, parking mode); 404 for
// a path that is none of these, 405 for the wrong method.
//
// Threads.  The server's threads (cpp-httplib's: one listening, two
// answering) are neither streaming threads nor the card thread.  A request
// is answered from what the ControlTarget says at once: it posts the work
// to the main loop, as a signal does, and reads the status from atomics or
// a snapshot under a short lock; nothing here waits for the card.
//
// The socket file.  Its directory must be ours or root's and writable by no
// one else (unless sticky, as /tmp); a missing last level is made (0755).
// PATH.lock beside it is held with flock while the socket is served, so two
// recorders never both take one path: the second is refused, and the one
// that holds the lock may remove a socket file there, which is then stale
// (left by a recorder that was killed) unless something not a recorder
// answers on it, which is refused too.  A file there that is not a socket
// is never removed.  The socket is bound with at most the owner's bits of
// the mode (the socket's own inode mode, which bind applies, minus the
// umask), given its group, then the whole mode: it is never open to more
// than the mode allows.  It is removed when the server stops, if it is
// still the one bound.
#ifndef ROVA_RECORD_CONTROL_H
#define ROVA_RECORD_CONTROL_H

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

namespace rec {

// What GET /status tells, read at once.
struct ControlStatus {
    // "starting" (scanning the card, before the first clip), "recording",
    // "waiting-for-card", "stopping" (finishing the last clip).
    std::string state;
    std::string root;
    std::string clip;       // the main stream's clip being written; empty: none
    uint32_t clips = 0;     // completed this run
    uint64_t bytes = 0;     // of the completed clips
    uint32_t deleted = 0;   // files the retention rule deleted
    uint64_t freeBytes = 0; // on the card (or budget), last read
    uint32_t events = 0;    // event copies made
    uint32_t photos = 0;    // photos taken
    std::string lastError;  // the run's last failure or card fault; empty: none
};

// The recorder as the control socket drives it; tests give a fake.  Every
// call returns at once, from any thread.
class ControlTarget {
public:
    // What became of a request: taken (status 200) with its number in the
    // run (the Nth event asked for, the Nth photo), or refused with an
    // HTTP status and the reason.
    struct Reply {
        int status = 200;
        std::string error;
        uint64_t number = 0;
    };
    virtual ~ControlTarget() = default;
    virtual Reply Event() = 0;  // POST /event
    virtual Reply Photo() = 0;  // POST /photo
    // POST /stop: always taken; the reply goes out before the stop is done.
    virtual Reply Stop() = 0;
    virtual ControlStatus Snapshot() = 0;  // GET /status
};

struct ControlSocketOptions {
    std::string path;
    mode_t mode = 0660;
    std::string group;  // a name or a number; empty: the process's group
};

class ControlServer {
public:
    explicit ControlServer(ControlTarget &target);
    ~ControlServer();  // Stop()
    ControlServer(const ControlServer &) = delete;
    ControlServer &operator=(const ControlServer &) = delete;

    // Makes the socket and serves it on the server's threads; false and
    // why (the path, the rule or call that failed, strerror) when it cannot.
    bool Start(const ControlSocketOptions &options, std::string *error);
    // Stops serving (an answer being sent is finished first), removes the
    // socket and lets the lock go.  Idempotent.
    void Stop();

private:
    struct Impl;
    ControlTarget &m_target;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace rec

#endif  // ROVA_RECORD_CONTROL_H
