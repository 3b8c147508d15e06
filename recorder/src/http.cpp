// rova-record: the HTTP server (http.h).
#include "http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "controlroutes.h"
#include "httpaccess.h"
#include "mp4.h"
#include "thumbs.h"

namespace rec {
namespace {

using Json = nlohmann::ordered_json;
using Clock = AccessClock;

// Eight downloads, a live view and the page's own requests at once (each
// keeps its thread for its connection).
constexpr size_t kThreads = 12;
// A client that stops half way through a request, or stops reading a
// download, holds a thread this long.
constexpr time_t kReadTimeoutSeconds = 5;
constexpr time_t kWriteTimeoutSeconds = 10;
constexpr time_t kKeepAliveSeconds = 5;
// A video element asks for range after range on one connection.
constexpr size_t kKeepAliveRequests = 100;
constexpr size_t kMaxRequestBody = 4096;
constexpr size_t kChunk = 64 * 1024;
// The list is read again after this; a file not in the copy kept is looked
// for in a fresh one before it is refused.
constexpr auto kCatalogueFresh = std::chrono::seconds(2);
constexpr const char *kAllRoutes =
    "POST /api/login, POST /api/logout, GET /status, POST /event, POST /photo, POST /stop, GET /api/recordings, "
    "GET or DELETE /api/recordings/ID, POST /api/recordings/ID/protect, GET /api/recordings/ID/thumbnail, "
    "GET /api/files/DIR/NAME, GET /api/live, "
    "GET / (the page)";

std::string Dump(const Json &json) { return json.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n"; }

// The methods of each resource of the API; the first is its main one.
struct RouteMethods {
    ApiRoute route;
    const char *allow;
};
constexpr RouteMethods kMethods[] = {
    {ApiRoute::kLogin, "POST"},       {ApiRoute::kLogout, "POST"},     {ApiRoute::kRecordings, "GET"},
    {ApiRoute::kRecording, "GET, DELETE"}, {ApiRoute::kProtect, "POST"}, {ApiRoute::kThumbnail, "GET, HEAD"},
    {ApiRoute::kFile, "GET, HEAD"}, {ApiRoute::kLive, "GET"},
};
static_assert(sizeof kMethods / sizeof kMethods[0] == static_cast<size_t>(ApiRoute::kLive) + 1,
              "one row per route, in the order of ApiRoute");

bool MethodAllowed(ApiRoute route, const std::string &method) {
    const std::string allow = kMethods[static_cast<size_t>(route)].allow;
    size_t start = 0;
    for (;;) {
        const size_t comma = allow.find(", ", start);
        if (allow.compare(start, comma == std::string::npos ? std::string::npos : comma - start, method) == 0) {
            return true;
        }
        if (comma == std::string::npos) {
            return false;
        }
        start = comma + 2;
    }
}

// An HTTP date (RFC 9110 5.6.7) of a file's time.
std::string HttpDate(const struct timespec &when) {
    struct tm tm;
    time_t seconds = when.tv_sec;
    if (gmtime_r(&seconds, &tm) == nullptr) {
        return std::string();
    }
    char text[64];
    return strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm) != 0 ? text : std::string();
}

bool SizeByLstat(const std::string &path, uint64_t *pSize) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return false;
    }
    *pSize = static_cast<uint64_t>(st.st_size);
    return true;
}

// A thumbnail is waited for this long, then the page is told to come back
// (a thread of the pool is not held longer; the page's grid asks for six at
// once, a phone's browser's connections).
constexpr auto kThumbnailWait = std::chrono::milliseconds(2000);

// A file being sent: its descriptor, closed once the answer is done.
struct OpenFile {
    int fd = -1;
    std::vector<char> buffer;
    ~OpenFile() {
        if (fd >= 0) {
            close(fd);
        }
    }
};

}  // namespace

struct HttpServer::Impl {
    HttpTarget &target;
    Notice notice;
    std::string password;
    std::string www;
    httplib::Server server;
    std::thread thread;
    // Set at Stop: a download under way ends at its next chunk.
    std::atomic<bool> stopping{false};
    uint16_t port = 0;
    Sessions sessions;
    Guesses guesses;
    std::mutex loginMutex;
    std::mutex catalogueMutex;
    std::shared_ptr<const Catalogue> catalogue;  // the last list read, and when
    Clock::time_point catalogueAt;
    std::unique_ptr<Thumbnails> thumbnails;  // null: none made (HttpServerOptions::thumbnail)

    Impl(HttpTarget &t, Notice n) : target(t), notice(std::move(n)) {}

    // The list, grouped: the one kept while fresh (unless `fresh`), else
    // read anew.  Null and the refusal when it cannot be read.
    std::shared_ptr<const Catalogue> Recordings(bool fresh, int *pStatus, std::string *pError) {
        {
            std::lock_guard<std::mutex> lock(catalogueMutex);
            if (!fresh && catalogue && Clock::now() - catalogueAt < kCatalogueFresh) {
                return catalogue;
            }
        }
        HttpTarget::Listing listing = target.List();
        if (listing.status != 200) {
            *pStatus = listing.status;
            *pError = listing.error;
            return nullptr;
        }
        auto made = std::make_shared<const Catalogue>(MakeCatalogue(listing.root, listing.files));
        std::lock_guard<std::mutex> lock(catalogueMutex);
        catalogue = made;
        catalogueAt = Clock::now();
        return made;
    }

    void Forget() {
        std::lock_guard<std::mutex> lock(catalogueMutex);
        catalogue.reset();
    }

    bool LoggedIn(const httplib::Request &req) {
        const std::string token = SessionToken(req.get_header_value("Cookie"));
        return !token.empty() && sessions.Valid(token, Clock::now());
    }

    void Login(const httplib::Request &req, httplib::Response &res) {
        std::string error;
        // (A form's body would be read into the query's parameters.)
        if (req.get_header_value("Content-Type").compare(0, 16, "application/json") != 0) {
            SendError(res, 400, "POST /api/login takes JSON (Content-Type: application/json): "
                                "{\"password\": \"...\"}");
            return;
        }
        if (!ParseNoQuery(req.params, "POST /api/login", &error)) {
            SendError(res, 400, error);
            return;
        }
        const std::string client = ClientKey(req.remote_addr);
        // One guess at a time: guesses sent at once on several connections
        // would otherwise all pass the wait before the first is counted.
        std::lock_guard<std::mutex> one(loginMutex);
        const Clock::time_point now = Clock::now();
        const uint32_t wait = guesses.WaitSeconds(client, now);
        if (wait > 0) {
            res.set_header("Retry-After", std::to_string(wait));
            SendError(res, 429, "too many wrong passwords from " + client + ": the next try in " +
                                    std::to_string(wait) + " s");
            return;
        }
        const Json body = Json::parse(req.body, nullptr, false);
        if (!body.is_object() || !body.contains("password") || !body["password"].is_string()) {
            SendError(res, 400, "POST /api/login takes a JSON object: {\"password\": \"...\"}");
            return;
        }
        if (!SameSecret(body["password"].get_ref<const std::string &>(), password)) {
            const uint32_t wrong = guesses.Wrong(client, now);
            notice("http: wrong password from " + req.remote_addr + " (" + std::to_string(wrong) + " in a row)",
                   true);
            SendError(res, 401, "wrong password");
            return;
        }
        guesses.Right(client);
        const std::string token = sessions.Open(now);
        if (token.empty()) {
            SendError(res, 500, "no session could be made: no random bytes");
            return;
        }
        res.set_header("Set-Cookie", std::string(kSessionCookie) + "=" + token +
                                         "; Path=/; HttpOnly; SameSite=Strict; Max-Age=43200");
        notice("http: logged in from " + req.remote_addr, false);
        SendJson(res, 200, Dump(Json{{"ok", true}}));
    }

    void Logout(const httplib::Request &req, httplib::Response &res) {
        sessions.Close(SessionToken(req.get_header_value("Cookie")));
        res.set_header("Set-Cookie", std::string(kSessionCookie) + "=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0");
        SendJson(res, 200, Dump(Json{{"ok", true}}));
    }

    void List(const httplib::Request &req, httplib::Response &res) {
        ListQuery query;
        std::string error;
        if (!ParseListQuery(req.params, &query, &error)) {
            SendError(res, 400, error);
            return;
        }
        int status = 0;
        auto recordings = Recordings(false, &status, &error);
        if (!recordings) {
            SendError(res, status, error);
            return;
        }
        SendJson(res, 200, ListingJson(*recordings, query, SizeByLstat, Mp4FileDuration));
    }

    // The recording a request names, found in the list (its catalogue kept
    // for as long as the caller holds it): null once the refusal is sent
    // (the card's 503, or 404).
    std::shared_ptr<const Catalogue> Named(const std::string &id, httplib::Response &res,
                                           const Recording **pRecording) {
        int status = 0;
        std::string error;
        auto recordings = Recordings(false, &status, &error);
        if (!recordings) {
            SendError(res, status, error);
            return nullptr;
        }
        *pRecording = recordings->Find(id);
        if (*pRecording == nullptr) {
            SendError(res, 404, "no recording " + id + " on the card");
            return nullptr;
        }
        return recordings;
    }

    void One(const ApiPath &api, httplib::Response &res) {
        const Recording *r = nullptr;
        if (auto recordings = Named(api.id, res, &r)) {
            SendJson(res, 200, RecordingJson(*r, SizeByLstat, Mp4FileDuration));
        }
    }

    void Act(const ApiPath &api, const httplib::Request &req, httplib::Response &res) {
        std::string error;
        const bool protect = api.route == ApiRoute::kProtect;
        bool events = false;
        if (protect ? !ParseNoQuery(req.params, "POST /api/recordings/ID/protect", &error)
                    : !ParseDeleteQuery(req.params, &events, &error)) {
            SendError(res, 400, error);
            return;
        }
        HttpTarget::Done done = protect ? target.Protect(api.id, req.remote_addr)
                                        : target.Delete(api.id, events, req.remote_addr);
        Forget();  // the list changed, or may have
        if (thumbnails) {
            for (const std::string &name : done.names) {
                thumbnails->Forget(name);
            }
        }
        if (done.status != 200 && done.status != 202) {
            SendError(res, done.status, done.error);
            return;
        }
        Json body{{"ok", true}, {"id", api.id}};
        if (protect) {
            body["state"] = done.status == 202 ? "copying" : "protected";
            body["copies"] = done.names;
        } else {
            body["deleted"] = done.names;
            body["kept"] = done.kept;
        }
        SendJson(res, done.status, Dump(body));
    }

    // The phone page's files: three names of a fixed table, read from the
    // page's directory (never a path made of the request).  False: not one
    // of them.
    bool Page(const std::string &path, httplib::Response &res) {
        static const struct {
            const char *path;
            const char *file;
            const char *type;
        } kPage[] = {
            {"/", "index.html", "text/html; charset=utf-8"},
            {"/index.html", "index.html", "text/html; charset=utf-8"},
            {"/static/app.js", "app.js", "text/javascript; charset=utf-8"},
            {"/static/style.css", "style.css", "text/css; charset=utf-8"},
        };
        for (const auto &page : kPage) {
            if (path != page.path) {
                continue;
            }
            std::ifstream in(www + "/" + page.file, std::ios::binary);
            std::ostringstream bytes;
            bytes << in.rdbuf();
            if (!in) {
                SendError(res, 503, "the page's files are not in " + www + " (rova-record's --http-www)");
                return true;
            }
            // The page is read again at each visit (an upgrade's is seen at
            // once); it may not be framed by another site's.
            res.set_header("Cache-Control", "no-cache");
            res.set_header("X-Frame-Options", "DENY");
            res.set_content(bytes.str(), page.type);
            return true;
        }
        return false;
    }

    // GET /api/recordings/ID/thumbnail: a JPEG (thumbs.h), or 503 with
    // Retry-After while it is being made, 404 when the recording has none.
    void Thumbnail(const ApiPath &api, const httplib::Request &req, httplib::Response &res) {
        std::string error;
        if (!ParseNoQuery(req.params, "GET /api/recordings/ID/thumbnail", &error)) {
            SendError(res, 400, error);
            return;
        }
        const Recording *r = nullptr;
        auto recordings = Named(api.id, res, &r);
        if (!recordings) {
            return;
        }
        if (!thumbnails) {
            SendError(res, 404, "the recorder makes no thumbnails");
            return;
        }
        const RecordingFile *source = ThumbnailSource(*r);
        Thumbnails::Jpeg jpeg;
        switch (thumbnails->Get(source->name, source->path, kThumbnailWait, &jpeg, &error)) {
            case Thumbnails::Answer::kReady:
                // Private: it shows what the camera saw.  A name may come
                // again after a clock set back: kept for minutes, not days.
                res.headers.erase("Cache-Control");
                res.set_header("Cache-Control", "private, max-age=600");
                res.set_content(std::string(jpeg.begin(), jpeg.end()), "image/jpeg");
                return;
            case Thumbnails::Answer::kLater:
                res.set_header("Retry-After", "1");
                SendError(res, 503, error);
                return;
            case Thumbnails::Answer::kFailed:
                SendError(res, 404, "no thumbnail of " + source->name + ": " + error);
                return;
        }
    }

    // GET /api/live: the live view's frames as they come, each a part of a
    // multipart/x-mixed-replace answer, which an <img> shows in a phone's
    // browser without a plug-in.  The viewer is counted for as long as the
    // answer streams (the frames are made only then); a camera that gives
    // no frame for a while keeps the answer open, the recorder's stop or the
    // server's ends it.
    void Live(httplib::Response &res) {
        LiveView *live = target.Live();
        if (live == nullptr || live->Closed()) {
            SendError(res, 503, "no live view: the recorder is not recording");
            return;
        }
        auto viewer = std::make_shared<LiveView::Viewer>(*live);
        auto seq = std::make_shared<uint64_t>(0);
        res.set_chunked_content_provider(
            "multipart/x-mixed-replace; boundary=frame",
            [this, live, viewer, seq](size_t, httplib::DataSink &sink) {
                LiveView::Jpeg jpeg;
                if (!live->WaitNewer(seq.get(), &jpeg, std::chrono::seconds(1))) {
                    if (live->Closed() || stopping) {
                        sink.done();
                    }
                    return true;
                }
                // One part, one write (one chunk).
                std::string part = "--frame\r\nContent-Type: image/jpeg\r\nContent-Length: " +
                                   std::to_string(jpeg.size()) + "\r\n\r\n";
                part.append(reinterpret_cast<const char *>(jpeg.data()), jpeg.size());
                part += "\r\n";
                return sink.write(part.data(), part.size());
            });
    }

    void File(const ApiPath &api, const httplib::Request &req, httplib::Response &res) {
        std::string error;
        if (!ParseNoQuery(req.params, "GET /api/files/DIR/NAME", &error)) {
            SendError(res, 400, error);
            return;
        }
        int status = 0;
        std::shared_ptr<const Catalogue> recordings = Recordings(false, &status, &error);
        const RecordingFile *file = recordings ? recordings->FindFile(api.file) : nullptr;
        if (recordings && file == nullptr) {
            recordings = Recordings(true, &status, &error);  // listed since?
            file = recordings ? recordings->FindFile(api.file) : nullptr;
        }
        if (!recordings) {
            SendError(res, status, error);
            return;
        }
        if (file == nullptr) {
            SendError(res, 404, "no file " + api.file + " in the card's list");
            return;
        }
        auto open = std::make_shared<OpenFile>();
        open->fd = ::open(file->path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY);
        struct stat st;
        if (open->fd < 0 || fstat(open->fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            SendError(res, 404, "the file " + api.file + " is not on the card any more" +
                                    (open->fd < 0 ? std::string(": ") + std::strerror(errno) : std::string()));
            return;
        }
        const uint64_t size = static_cast<uint64_t>(st.st_size);
        char tag[64];
        std::snprintf(tag, sizeof tag, "\"%llx-%llx\"", static_cast<unsigned long long>(size),
                      static_cast<unsigned long long>(st.st_mtim.tv_sec) * 1000000000ull +
                          static_cast<unsigned long long>(st.st_mtim.tv_nsec));
        const std::string modified = HttpDate(st.st_mtim);
        res.set_header("Accept-Ranges", "bytes");
        res.set_header("ETag", tag);
        if (!modified.empty()) {
            res.set_header("Last-Modified", modified);
        }
        res.set_header("Content-Disposition", "inline; filename=\"" + api.file.substr(api.file.find('/') + 1) + "\"");
        // A recording never changes once listed, but its name may come
        // again (a clock set back): a client keeps its copy and asks
        // whether it is still this file (If-None-Match: 304).
        res.headers.erase("Cache-Control");
        res.set_header("Cache-Control", "private, no-cache");
        if (req.get_header_value("If-None-Match") == tag) {
            res.status = 304;
            return;
        }
        uint64_t first = 0;
        uint64_t last = size == 0 ? 0 : size - 1;
        RangeAnswer range = RangeAnswer::kWhole;
        if (req.has_header("Range")) {
            // A range of a file that changed since the client's copy would
            // join two files: with If-Range not this one's, the whole.
            const std::string ifRange = req.get_header_value("If-Range");
            if (ifRange.empty() || ifRange == tag || ifRange == modified) {
                range = ParseRange(req.get_header_value("Range"), size, &first, &last);
            }
        }
        if (range == RangeAnswer::kUnsatisfiable) {
            res.set_header("Content-Range", "bytes */" + std::to_string(size));
            SendError(res, 416, "the range " + req.get_header_value("Range") + " is not in the file's " +
                                    std::to_string(size) + " bytes");
            return;
        }
        res.status = 200;
        if (range == RangeAnswer::kPart) {
            res.status = 206;
            res.set_header("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                                                std::to_string(size));
        }
        const uint64_t length = size == 0 ? 0 : last - first + 1;
        const char *type = ContentTypeOf(api.file);
        if (length == 0) {
            res.set_content("", type);
            return;
        }
        open->buffer.resize(kChunk);
        std::atomic<bool> &stop = stopping;
        res.set_content_provider(
            static_cast<size_t>(length), type,
            [open, first, &stop](size_t offset, size_t want, httplib::DataSink &sink) {
                if (stop) {
                    return false;
                }
                const size_t n = want < open->buffer.size() ? want : open->buffer.size();
                const ssize_t got = pread(open->fd, open->buffer.data(), n, static_cast<off_t>(first + offset));
                if (got <= 0) {
                    return false;  // the file shrank or its card went: the answer is cut off
                }
                return sink.write(open->buffer.data(), static_cast<size_t>(got));
            },
            [open](bool) { open->buffer = std::vector<char>(); });
    }

    void Answer(const httplib::Request &req, httplib::Response &res) {
        // cpp-httplib 0.11 would apply the Range header itself, wrongly at
        // the edges (http.h): the request's ranges, which it parsed before
        // this handler, are emptied.  The Request is the server's own
        // non-const object, handed here as const.
        const_cast<httplib::Request &>(req).ranges.clear();
        res.set_header("X-Content-Type-Options", "nosniff");
        res.set_header("Cache-Control", "no-store");
        if ((req.method == "GET" || req.method == "HEAD") && Page(req.path, res)) {
            return;
        }
        ApiPath api;
        std::string error;
        const PathMatch match = MatchApiPath(req.target, &api, &error);
        if (match == PathMatch::kBad) {
            SendError(res, 400, error);
            return;
        }
        if (match == PathMatch::kMatched && !MethodAllowed(api.route, req.method)) {
            const char *allow = kMethods[static_cast<size_t>(api.route)].allow;
            res.set_header("Allow", allow);
            SendError(res, 405, req.method + " " + req.path + ": use " + allow);
            return;
        }
        if (match == PathMatch::kMatched && api.route == ApiRoute::kLogin) {
            Login(req, res);
            return;
        }
        if (!LoggedIn(req)) {
            SendError(res, 401, "log in first: POST /api/login with {\"password\": \"...\"}");
            return;
        }
        if (match == PathMatch::kNotApi && AnswerControl(target, req, res)) {
            return;
        }
        if (match != PathMatch::kMatched) {
            SendError(res, 404, "no resource " + req.path + ": the server serves " + kAllRoutes);
            return;
        }
        switch (api.route) {
            case ApiRoute::kLogin:
                break;
            case ApiRoute::kLogout:
                Logout(req, res);
                break;
            case ApiRoute::kRecordings:
                List(req, res);
                break;
            case ApiRoute::kRecording:
                if (req.method == "DELETE") {
                    Act(api, req, res);
                } else {
                    One(api, res);
                }
                break;
            case ApiRoute::kProtect:
                Act(api, req, res);
                break;
            case ApiRoute::kThumbnail:
                Thumbnail(api, req, res);
                break;
            case ApiRoute::kFile:
                File(api, req, res);
                break;
            case ApiRoute::kLive:
                Live(res);
                break;
        }
    }
};

HttpServer::HttpServer(HttpTarget &target, Notice notice) : m_target(target), m_notice(std::move(notice)) {}

HttpServer::~HttpServer() { Stop(); }

uint16_t HttpServer::Port() const { return m_impl ? m_impl->port : 0; }

bool HttpServer::Start(const HttpServerOptions &options, std::string *pError, int *pErrno) {
    Stop();
    if (pErrno != nullptr) {
        *pErrno = 0;
    }
    if (!CheckPassword(options.password, pError)) {
        return false;
    }
    auto impl = std::make_unique<Impl>(m_target, m_notice ? m_notice : [](const std::string &, bool) {});
    impl->password = options.password;
    impl->www = options.www;
    if (options.thumbnail) {
        impl->thumbnails = std::make_unique<Thumbnails>(options.thumbnail);
    }
    httplib::Server &server = impl->server;
    server.set_address_family(options.address.ipv6 ? AF_INET6 : AF_INET);
    server.new_task_queue = [] { return new httplib::ThreadPool(kThreads); };
    server.set_keep_alive_max_count(kKeepAliveRequests);
    server.set_keep_alive_timeout(kKeepAliveSeconds);
    server.set_read_timeout(kReadTimeoutSeconds, 0);
    server.set_write_timeout(kWriteTimeoutSeconds, 0);
    server.set_payload_max_length(kMaxRequestBody);
    // Instead of cpp-httplib's own (SO_REUSEPORT on Linux, which would let
    // a second recorder, or any program of this user, bind the same port
    // and take half the connections): SO_REUSEADDR only, so that a restart
    // binds at once past the last connections' TIME_WAIT, and a second
    // server on the port is refused.  Not inherited by anything started.
    server.set_socket_options([](int fd) {
        int yes = 1;
        (void)setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        (void)fcntl(fd, F_SETFD, FD_CLOEXEC);
    });
    // One handler routes every request itself (httpparse.h).  A request
    // without a body is answered before cpp-httplib's routing, as on the
    // control socket: it would otherwise wait for a body until its read
    // timeout when no Content-Length says there is none (curl -X POST).
    // One with a body (the login's) is answered once the body is read, by
    // the same handler under every method (HEAD goes to GET's).
    Impl *answering = impl.get();
    server.set_pre_routing_handler([answering](const httplib::Request &req, httplib::Response &res) {
        const std::string length = req.get_header_value("Content-Length");
        if ((!length.empty() && length != "0") || req.has_header("Transfer-Encoding")) {
            return httplib::Server::HandlerResponse::Unhandled;
        }
        answering->Answer(req, res);
        return httplib::Server::HandlerResponse::Handled;
    });
    const httplib::Server::Handler answer = [answering](const httplib::Request &req, httplib::Response &res) {
        answering->Answer(req, res);
    };
    const char *kAnyPath = R"([\s\S]*)";
    server.Get(kAnyPath, answer);
    server.Post(kAnyPath, answer);
    server.Put(kAnyPath, answer);
    server.Patch(kAnyPath, answer);
    server.Delete(kAnyPath, answer);
    server.Options(kAnyPath, answer);
    // Whatever escaped a handler (none should) is a 500 with a JSON body,
    // never a message of the library's.
    server.set_exception_handler([](const httplib::Request &, httplib::Response &res, std::exception_ptr) {
        SendError(res, 500, "the request could not be answered");
    });
    // The answers cpp-httplib makes before any handler (a Range header of
    // no grammar: 416; a body too large: 413; a request it cannot read:
    // 400) get the API's JSON body too.
    server.set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request &req,
                                                                      httplib::Response &res) {
        // (A Range header it refused may have left ranges parsed: they
        // would cut this body.)
        const_cast<httplib::Request &>(req).ranges.clear();
        if (res.body.empty()) {
            SendError(res, res.status, "the request was refused: HTTP " + std::to_string(res.status));
        }
        return httplib::Server::HandlerResponse::Handled;
    }));
    const std::string where = (options.address.ipv6 ? "[" + options.address.host + "]" : options.address.host) +
                              ":" + std::to_string(options.address.port);
    errno = 0;
    int port = options.address.port;
    bool bound = false;
    if (port == 0) {
        port = server.bind_to_any_port(options.address.host);
        bound = port > 0;
    } else {
        bound = server.bind_to_port(options.address.host, port);
    }
    if (!bound) {
        const int err = errno != 0 ? errno : EINVAL;
        if (pErrno != nullptr) {
            *pErrno = err;
        }
        *pError = "cannot serve HTTP on " + where + ": " + std::strerror(err);
        return false;
    }
    impl->port = static_cast<uint16_t>(port);
    m_impl = std::move(impl);
    Impl *running = m_impl.get();
    if (!ServeBound(running->server, &running->thread)) {
        *pError = "the HTTP server on " + where + " could not be served";
        Stop();
        return false;
    }
    return true;
}

void HttpServer::Stop() {
    if (!m_impl) {
        return;
    }
    m_impl->stopping = true;
    m_impl->server.stop();
    if (m_impl->thread.joinable()) {
        m_impl->thread.join();
    }
    m_impl.reset();
}

}  // namespace rec
