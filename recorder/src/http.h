// rova-record: the HTTP server (--http ADDRESS:PORT), for a phone beside
// the car: the control socket's API (control.h) and the card's recordings.
//
//   POST   /api/login               {"password": "..."}: a session cookie (httpaccess.h)
//   POST   /api/logout              the session ends
//   POST   /event, /photo, /stop    as on the control socket
//   GET    /status                  as on the control socket
//   GET    /api/recordings          ?day=YYYY-MM-DD&type=movie,parking,event,photo&offset=&limit=
//                                   newest first, paged, with the total and the days (recordings.h)
//   GET    /api/recordings/ID       one recording
//   POST   /api/recordings/ID/protect   its event copy, as an event makes it
//   GET    /api/recordings/ID/thumbnail a small JPEG of its first picture (thumbs.h)
//   DELETE /api/recordings/ID       its files; its event copies too only with ?events=1
//   GET    /api/files/DIR/NAME      a listed file, with Range (206, 416), its Content-Type
//   GET    /api/live                the live view: multipart/x-mixed-replace JPEGs (live.h)
//   GET    /, /static/app.js, /static/style.css   the phone page (HttpServerOptions::www)
//
// Every resource but the login and the page (its HTML, script and style)
// needs the session's cookie (401 without): the page is where a person
// logs in.
// A refusal is {"ok": false, "error": "..."}: 400 for a request the API
// does not take (httpparse.h says which), 404 for a recording or file not
// on the card, 405 for the wrong method, 409 when it cannot be done to that
// recording now, 429 for a client that guessed wrong too often, 503 while
// there is no card to answer from (or the card thread is busy past the
// bound), 507 when an event copy finds no room.
//
// Files.  A file is named by its name as the listing gives it; the server
// finds it among the listed files (never a path made of the request) and
// streams it from an open descriptor, 64 KiB at a time.  Range is the
// server's own (httpparse.h): cpp-httplib 0.11's takes a range past the end
// of the file as a 206 of a negative length, and one past it as the whole
// length asked for, so its ranges are cleared before it can apply them.
//
// Threads.  cpp-httplib's pool answers (kThreads: eight downloads, a live
// view and the page's own requests at once); what needs the card (the
// list, a protect, a delete) is a CardCall to the card thread through the
// HttpTarget, which waits for it a bounded time, so no thread here waits
// on the card for long, and the card thread never waits on a client.  A
// file is read beside the recording on the server's own thread.
#ifndef ROVA_RECORD_HTTP_H
#define ROVA_RECORD_HTTP_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "control.h"
#include "httpparse.h"
#include "live.h"
#include "recordings.h"
#include "thumbs.h"

namespace rec {

// The recorder as the HTTP server drives it; tests give a fake.  Every call
// returns within its bound, from any thread.
class HttpTarget : public ControlTarget {
public:
    struct Listing {
        int status = 200;  // else 503, and why
        std::string error;
        std::string root;
        std::vector<ListedFile> files;  // newest first, as the library lists them
    };
    // The library's list now (through the card thread).
    virtual Listing List() = 0;

    struct Done {
        // 200 done; 202 (protect) begun and not finished within the wait;
        // else the refusal and why.
        int status = 200;
        std::string error;
        // Names relative to the root, as listed ("EMR/2026_12_21_101500_00.MP4"):
        std::vector<std::string> names;  // the event copies made, the files deleted
        std::vector<std::string> kept;   // delete: the event copies left
    };
    // The event copy of a recording's movie clip, through the card
    // thread's copy of an event; `client` for the log.
    virtual Done Protect(const std::string &id, const std::string &client) = 0;
    // A recording's files, the event copies too when `events`.
    virtual Done Delete(const std::string &id, bool events, const std::string &client) = 0;
    // The live view's frames (live.h); null: none (GET /api/live is 503).
    virtual LiveView *Live() { return nullptr; }
};

struct HttpServerOptions {
    HttpAddress address;
    std::string password;
    // The phone page's directory (index.html, app.js, style.css), served at
    // / and /static/ without a session: it is where a person logs in.
    std::string www;
    // Makes a recording's thumbnail from one of its files (thumbs.h;
    // Pipeline::MakeThumbnail); empty: none is made (404).
    Thumbnails::Maker thumbnail;
};

class HttpServer {
public:
    // What the server tells a person (a login, a wrong password), to the
    // recorder's output; `warning` for what may be an intruder.
    using Notice = std::function<void(const std::string &line, bool warning)>;

    HttpServer(HttpTarget &target, Notice notice);
    ~HttpServer();  // Stop()
    HttpServer(const HttpServer &) = delete;
    HttpServer &operator=(const HttpServer &) = delete;

    // Binds the address (only it) and serves on the server's threads; false
    // and why when it cannot (*pErrno: the bind's errno, 0 for another
    // reason).
    bool Start(const HttpServerOptions &options, std::string *pError, int *pErrno = nullptr);
    // The port bound: the one asked for, or the one port 0 got.
    uint16_t Port() const;
    // Stops serving (answers being sent are cut off: a download does not
    // hold a stop back).  Idempotent.
    void Stop();

private:
    struct Impl;
    HttpTarget &m_target;
    Notice m_notice;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace rec

#endif  // ROVA_RECORD_HTTP_H
