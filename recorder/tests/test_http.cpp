// The HTTP server against a fake recorder and a card of files in a
// temporary root: the login and its limits, the listing as a person reads
// it, files byte for byte with their ranges, the refusals of whatever tries
// to leave the card or is not listed, and the bind to the one address.
// Requests go out through a raw socket, byte for byte as written here (a
// client library would tidy the odd targets the refusals are about).
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "http.h"
#include "httpaccess.h"
#include "rec_fixture.h"

namespace {

using Json = nlohmann::json;

constexpr const char *kPassword = "7391";

class FakeRecorder : public rec::HttpTarget {
public:
    Reply Event() override { return {200, "", 1}; }
    Reply Photo() override { return {200, "", 1}; }
    Reply Stop() override { return {}; }
    rec::ControlStatus Snapshot() override {
        rec::ControlStatus s;
        s.state = "recording";
        s.root = root;
        return s;
    }
    Listing List() override {
        ++lists;
        std::lock_guard<std::mutex> lock(mutex);
        return listing;
    }
    Done Protect(const std::string &id, const std::string &) override {
        std::lock_guard<std::mutex> lock(mutex);
        asked.push_back("protect " + id);
        return answer;
    }
    Done Delete(const std::string &id, bool events, const std::string &) override {
        std::lock_guard<std::mutex> lock(mutex);
        asked.push_back("delete " + id + (events ? " events" : ""));
        return answer;
    }
    rec::LiveView *Live() override {
        std::lock_guard<std::mutex> lock(mutex);
        return live;
    }

    // What the server reads on its threads is set under the lock (the
    // server's reading comes after it, ordered by the socket, which TSan
    // does not see).
    template <typename Change>
    void Set(Change change) {
        std::lock_guard<std::mutex> lock(mutex);
        change();
    }
    std::vector<std::string> Asked() {
        std::lock_guard<std::mutex> lock(mutex);
        return asked;
    }

    std::string root;
    std::mutex mutex;
    Listing listing;
    Done answer;
    std::vector<std::string> asked;
    std::atomic<int> lists{0};
    rec::LiveView *live = nullptr;
};

struct Answer {
    int status = 0;
    std::map<std::string, std::string> headers;  // names in lower case, repeats joined
    std::string body;
    Json json() const { return Json::parse(body, nullptr, false); }
};

class HttpTest : public rec_test::TempRoot {
protected:
    void SetUp() override {
        TempRoot::SetUp();
        m_fake.root = m_root;
        m_fake.listing.root = m_root;
        rec::HttpServerOptions options;
        std::string error;
        ASSERT_TRUE(rec::ParseHttpAddress("127.0.0.1:0", &options.address, &error)) << error;
        options.password = kPassword;
        ASSERT_TRUE(m_server.Start(options, &error)) << error;
        ASSERT_NE(m_server.Port(), 0);
    }
    void TearDown() override {
        m_server.Stop();
        TempRoot::TearDown();
    }

    int Connect(const char *address = "127.0.0.1") {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(m_server.Port());
        inet_pton(AF_INET, address, &addr.sin_addr);
        if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
            close(fd);
            return -1;
        }
        return fd;
    }

    // The answer on a connection, read up to the end of its body (a
    // connection the server keeps open is not waited out), no body after
    // HEAD; the connection is closed.
    static Answer Read(int fd, bool head) {
        Answer a;
        std::string raw;
        char buffer[65536];
        ssize_t n;
        while ((n = read(fd, buffer, sizeof buffer)) > 0) {
            raw.append(buffer, static_cast<size_t>(n));
            const size_t headers = raw.find("\r\n\r\n");
            const size_t length = raw.find("\r\nContent-Length: ");
            if (headers != std::string::npos && length != std::string::npos && length < headers &&
                raw.size() >= headers + 4 + (head ? 0 : std::stoul(raw.substr(length + 18)))) {
                break;
            }
        }
        close(fd);
        const size_t end = raw.find("\r\n\r\n");
        if (raw.compare(0, 9, "HTTP/1.1 ") != 0 || end == std::string::npos) {
            ADD_FAILURE() << "no HTTP answer: " << raw.substr(0, 200);
            return a;
        }
        a.status = std::stoi(raw.substr(9, 3));
        size_t at = raw.find("\r\n") + 2;
        while (at < end) {
            const size_t eol = raw.find("\r\n", at);
            const std::string line = raw.substr(at, eol - at);
            const size_t colon = line.find(':');
            std::string name = line.substr(0, colon);
            for (char &c : name) {
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            }
            // A header given twice reads as both, as HTTP joins them.
            std::string &value = a.headers[name];
            value += (value.empty() ? "" : ", ") + line.substr(line.find_first_not_of(' ', colon + 1));
            at = eol + 2;
        }
        a.body = raw.substr(end + 4);
        return a;
    }

    static void Write(int fd, const std::string &request) {
        EXPECT_EQ(write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    }

    // One request, as written, on a connection of its own.
    Answer Send(const std::string &request, const char *address = "127.0.0.1", bool head = false) {
        const int fd = Connect(address);
        if (fd < 0) {
            return Answer{};  // status 0: refused
        }
        Write(fd, request);
        return Read(fd, head);
    }

    static std::string LoginRequest(const std::string &password) {
        const std::string body = Json{{"password", password}}.dump();
        return "POST /api/login HTTP/1.1\r\nHost: dashcam\r\nConnection: close\r\nContent-Type: "
               "application/json\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n\r\n" + body;
    }

    Answer Ask(const std::string &method, const std::string &target, const std::string &headers = "",
               const std::string &body = "", bool session = true) {
        std::string request = method + " " + target + " HTTP/1.1\r\nHost: dashcam\r\nConnection: close\r\n";
        if (session && !m_cookie.empty()) {
            request += "Cookie: " + m_cookie + "\r\n";
        }
        if (!body.empty()) {
            request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
        }
        return Send(request + headers + "\r\n" + body, "127.0.0.1", method == "HEAD");
    }

    Answer LogIn(const std::string &password) {
        return Ask("POST", "/api/login", "", Json{{"password", password}}.dump(), false);
    }

    void Session() {
        Answer a = LogIn(kPassword);
        ASSERT_EQ(a.status, 200) << a.body;
        const std::string cookie = a.headers["set-cookie"];
        m_cookie = cookie.substr(0, cookie.find(';'));
    }

    // A file on the card, listed (newest first: the caller lists in that
    // order).
    std::string Listed(const std::string &dir, const std::string &name, const std::string &bytes) {
        std::string path = Put(dir, name, 0);
        std::ofstream(path, std::ios::binary) << bytes;
        uint32_t type = ROVA_DIR_COUNT;
        std::string error;
        EXPECT_TRUE(rec::ParseListedFile(dir + "/" + name, &type, &error)) << error;
        m_fake.Set([&] { m_fake.listing.files.push_back(rec::ListedFile{type, path}); });
        return path;
    }

    FakeRecorder m_fake;
    rec::HttpServer m_server{m_fake, nullptr};
    std::string m_cookie;
};

TEST_F(HttpTest, EveryResourceButTheLoginNeedsASession) {
    for (const char *target : {"/status", "/api/recordings", "/api/recordings/2026_12_21_101500_00",
                               "/api/files/Movie/2026_12_21_101500_00.MP4", "/anything"}) {
        SCOPED_TRACE(target);
        Answer a = Ask("GET", target);
        EXPECT_EQ(a.status, 401);
        EXPECT_EQ(a.json()["ok"], false);
    }
    EXPECT_EQ(Ask("POST", "/stop").status, 401);
    EXPECT_EQ(Ask("DELETE", "/api/recordings/2026_12_21_101500_00").status, 401);
    EXPECT_EQ(m_fake.lists, 0);
    EXPECT_TRUE(m_fake.Asked().empty());

    EXPECT_EQ(LogIn("7390").status, 401);
    EXPECT_EQ(LogIn("7391 ").status, 401);
    EXPECT_EQ(Ask("POST", "/api/login", "", "7391", false).status, 400);  // not JSON
    Answer form = Send("POST /api/login HTTP/1.1\r\nConnection: close\r\nContent-Type: "
                       "application/x-www-form-urlencoded\r\nContent-Length: 13\r\n\r\npassword=7391");
    EXPECT_EQ(form.status, 400);
    EXPECT_NE(form.json().value("error", "").find("takes JSON"), std::string::npos) << form.body;
    EXPECT_EQ(Ask("POST", "/api/login", "", R"({"password": 7391})", false).status, 400);
    Answer login = LogIn(kPassword);
    ASSERT_EQ(login.status, 200);
    const std::string cookie = login.headers["set-cookie"];
    EXPECT_EQ(cookie.find("rova_session="), 0u) << cookie;
    for (const char *attribute : {"; HttpOnly", "; SameSite=Strict", "; Path=/"}) {
        EXPECT_NE(cookie.find(attribute), std::string::npos) << cookie;
    }
    m_cookie = cookie.substr(0, cookie.find(';'));
    Answer status = Ask("GET", "/status");
    ASSERT_EQ(status.status, 200);
    EXPECT_EQ(status.json()["root"], m_root);  // the control socket's route, as it is there
    EXPECT_EQ(Ask("GET", "/event").status, 405);
    EXPECT_EQ(Ask("POST", "/event").json(), Json::parse(R"({"ok":true,"event":1})"));
    // A session that is not the server's, in a well-formed token.
    const std::string forged = "rova_session=" + std::string(64, 'a');
    EXPECT_EQ(Send("GET /status HTTP/1.1\r\nHost: x\r\nConnection: close\r\nCookie: " + forged + "\r\n\r\n").status,
              401);
    EXPECT_EQ(Ask("POST", "/api/logout").status, 200);
    EXPECT_EQ(Ask("GET", "/status").status, 401);
}

TEST_F(HttpTest, WrongGuessesFromOneClientAreHeldOffWithoutALook) {
    // A first request on its own: cpp-httplib builds its function-local
    // statics (the methods a request line may name) in the worker that
    // answers it, and its workers' later reads of them are ordered after
    // that only by the guard's load in its own code, which ThreadSanitizer
    // does not see, or by the sockets, which it does.  (Two first requests
    // at once would be a report of that library's, not of the server's.)
    EXPECT_EQ(Ask("GET", "/status").status, 401);
    // Sent at once on as many connections (connected first, then written
    // together, so that they come within the first wait even on a slow
    // machine): only the free ones are compared.
    std::vector<int> connections;
    for (int i = 0; i < 10; ++i) {
        connections.push_back(Connect());
        ASSERT_GE(connections.back(), 0);
    }
    for (int fd : connections) {
        Write(fd, LoginRequest("0000"));
    }
    int wrong = 0;
    int held = 0;
    for (int fd : connections) {
        const int status = Read(fd, false).status;
        EXPECT_TRUE(status == 401 || status == 429) << status;
        ++(status == 401 ? wrong : held);
    }
    EXPECT_EQ(wrong, static_cast<int>(rec::Guesses::kFreeGuesses));
    EXPECT_EQ(held, 10 - static_cast<int>(rec::Guesses::kFreeGuesses));
    sleep(1);
    EXPECT_EQ(LogIn("0000").status, 401);  // the sixth, a second after the fifth
    Answer waiting = LogIn("0000");
    EXPECT_EQ(waiting.status, 429);
    EXPECT_EQ(waiting.headers["retry-after"], "2");  // the sixth wrong one waits 2 s
    // Even the right password waits: held off, it is not compared.
    EXPECT_EQ(LogIn(kPassword).status, 429);
    sleep(2);
    EXPECT_EQ(LogIn(kPassword).status, 200);
    // A right one clears the client's count.
    EXPECT_EQ(LogIn("0000").status, 401);
}

TEST_F(HttpTest, TheListingIsOfRecordingsNewestFirstFilteredAndPaged) {
    // Newest first, as the library lists: a photo with its rear one; a
    // parking clip; a movie clip with every counterpart and its event copy;
    // a movie clip; one of the day before.
    Listed("Photo", "2026_12_21_101800_00.JPG", "jpeg");
    Listed("Photo_b", "2026_12_21_101800_00_b.JPG", "rear jpeg");
    Listed("Park", "2026_12_21_101700_00.MP4", std::string(300, 'p'));
    Listed("Movie_s", "2026_12_21_101600_00_s.MP4", std::string(10, 's'));
    Listed("EMR", "2026_12_21_101600_00.MP4", std::string(100, 'm'));
    Listed("Movie_b", "2026_12_21_101600_00_b.MP4", std::string(50, 'b'));
    Listed("Movie", "2026_12_21_101600_00.MP4", std::string(100, 'm'));
    Listed("EMR_s", "2026_12_21_101600_00_s.MP4", std::string(10, 's'));
    Listed("Movie", "2026_12_21_101500_00.MP4", std::string(200, 'x'));
    Listed("Movie", "2026_12_20_235900_00.TS", std::string(20, 't'));
    Session();
    Answer a = Ask("GET", "/api/recordings");
    ASSERT_EQ(a.status, 200) << a.body;
    Json all = a.json();
    EXPECT_EQ(all["total"], 5);
    EXPECT_EQ(all["days"], Json::parse(R"([{"day":"2026-12-21","recordings":4},{"day":"2026-12-20","recordings":1}])"));
    std::vector<std::string> ids, types;
    for (const Json &r : all["recordings"]) {
        ids.push_back(r["id"]);
        types.push_back(r["type"]);
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"2026_12_21_101800_00", "2026_12_21_101700_00", "2026_12_21_101600_00",
                                             "2026_12_21_101500_00", "2026_12_20_235900_00"}));
    EXPECT_EQ(types, (std::vector<std::string>{"photo", "parking", "event", "movie", "movie"}));
    const Json &event = all["recordings"][2];
    EXPECT_EQ(event["time"], "2026-12-21T10:16:00");
    EXPECT_EQ(event["size"], 270);
    EXPECT_EQ(event["protected"], true);
    EXPECT_EQ(event["thumbnail"], "/api/recordings/2026_12_21_101600_00/thumbnail");
    EXPECT_EQ(event["duration"], nullptr);  // its files are not MP4s of a closed clip
    std::vector<std::string> names;
    for (const Json &f : event["files"]) {
        names.push_back(f["name"]);
    }
    // The front camera's main stream first, the event copies last.
    EXPECT_EQ(names, (std::vector<std::string>{"Movie/2026_12_21_101600_00.MP4", "Movie_s/2026_12_21_101600_00_s.MP4",
                                               "Movie_b/2026_12_21_101600_00_b.MP4", "EMR/2026_12_21_101600_00.MP4",
                                               "EMR_s/2026_12_21_101600_00_s.MP4"}));
    EXPECT_EQ(event["files"][2], Json::parse(R"({"name":"Movie_b/2026_12_21_101600_00_b.MP4",
        "url":"/api/files/Movie_b/2026_12_21_101600_00_b.MP4","dir":"Movie_b","camera":"rear","stream":"main",
        "event":false,"content_type":"video/mp4","size":50})"));
    EXPECT_EQ(all["recordings"][0]["thumbnail"], "/api/recordings/2026_12_21_101800_00/thumbnail");
    EXPECT_EQ(all["recordings"][4]["files"][0]["content_type"], "video/mp2t");

    const struct {
        const char *query;
        int total;
        std::vector<std::string> ids;
    } cases[] = {
        {"?day=2026-12-20", 1, {"2026_12_20_235900_00"}},
        {"?type=movie", 2, {"2026_12_21_101500_00", "2026_12_20_235900_00"}},
        {"?type=event,photo", 2, {"2026_12_21_101800_00", "2026_12_21_101600_00"}},
        {"?day=2026-12-21&type=movie", 1, {"2026_12_21_101500_00"}},
        {"?offset=1&limit=2", 5, {"2026_12_21_101700_00", "2026_12_21_101600_00"}},
        {"?offset=5", 5, {}},
        {"?day=2026-12-19", 0, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.query);
        Json page = Ask("GET", std::string("/api/recordings") + c.query).json();
        EXPECT_EQ(page["total"], c.total);
        std::vector<std::string> got;
        for (const Json &r : page["recordings"]) {
            got.push_back(r["id"]);
        }
        EXPECT_EQ(got, c.ids);
    }
    Answer one = Ask("GET", "/api/recordings/2026_12_21_101700_00");
    ASSERT_EQ(one.status, 200);
    EXPECT_EQ(one.json(), all["recordings"][1]);
    EXPECT_EQ(Ask("GET", "/api/recordings/2026_12_21_101700_01").status, 404);
    // The list is read from the recorder, never from the directories: a
    // file on the card that the list does not have is not a recording.
    Put("Movie", "2026_12_21_110000_00.MP4", 10);
    EXPECT_EQ(Ask("GET", "/api/recordings?type=movie").json()["total"], 2);
}

// A closed clip's length, read from its head; none for a clip whose head
// does not say it (one being recorded).
TEST_F(HttpTest, AClipsDurationIsItsHeads) {
    std::ifstream in(ROVA_RECORD_TEST_DATA "/fragmented.mp4", std::ios::binary);
    const std::string closed{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    Listed("Movie", "2026_12_21_101600_00.MP4", closed.substr(0, 40) + std::string(closed.size() - 40, '\0'));
    Listed("Movie", "2026_12_21_101500_00.MP4", closed);
    Session();
    Json page = Ask("GET", "/api/recordings").json();
    ASSERT_EQ(page["recordings"].size(), 2u) << page.dump();
    EXPECT_EQ(page["recordings"][0]["duration"], nullptr);
    EXPECT_EQ(page["recordings"][1]["duration"], 1.2);
}

// A recording's thumbnail, made from its best file once and kept; a file
// that gives none is a 404 with the reason, and a deleted file's goes.
TEST_F(HttpTest, AThumbnailIsMadeOnceOfTheBestFile) {
    std::mutex mutex;
    std::vector<std::string> asked;
    rec::HttpServerOptions options;
    std::string error;
    ASSERT_TRUE(rec::ParseHttpAddress("127.0.0.1:0", &options.address, &error));
    options.password = kPassword;
    options.thumbnail = [&](const std::string &path, rec::Thumbnails::Jpeg *pJpeg, std::string *pError) {
        std::lock_guard<std::mutex> lock(mutex);
        asked.push_back(path.substr(m_root.size() + 1));
        if (path.find("101500") != std::string::npos) {
            *pError = "no picture in it yet";
            return false;
        }
        const std::string jpeg = "\xff\xd8" + asked.back();
        pJpeg->assign(jpeg.begin(), jpeg.end());
        return true;
    };
    m_server.Stop();
    ASSERT_TRUE(m_server.Start(options, &error)) << error;
    Listed("Photo", "2026_12_21_101800_00.JPG", "jpeg");
    Listed("Movie", "2026_12_21_101600_00.MP4", "main");
    Listed("Movie_b_s", "2026_12_21_101600_00_b_s.MP4", "rear sub");
    Listed("Movie_s", "2026_12_21_101600_00_s.MP4", "sub");
    Listed("Movie_b", "2026_12_21_101600_00_b.MP4", "rear");
    Listed("Movie", "2026_12_21_101500_00.MP4", "being recorded");
    const std::string clip = "/api/recordings/2026_12_21_101600_00/thumbnail";
    EXPECT_EQ(Ask("GET", clip).status, 401);
    Session();
    for (int i = 0; i < 2; ++i) {
        Answer a = Ask("GET", clip);
        ASSERT_EQ(a.status, 200) << a.body;
        EXPECT_EQ(a.headers["content-type"], "image/jpeg");
        EXPECT_EQ(a.headers["cache-control"], "private, max-age=600");
        EXPECT_EQ(a.body, "\xff\xd8Movie_s/2026_12_21_101600_00_s.MP4");  // the front camera's sub-stream
    }
    EXPECT_EQ(Ask("GET", "/api/recordings/2026_12_21_101800_00/thumbnail").body, "\xff\xd8Photo/2026_12_21_101800_00.JPG");
    for (int i = 0; i < 2; ++i) {
        Answer failed = Ask("GET", "/api/recordings/2026_12_21_101500_00/thumbnail");
        EXPECT_EQ(failed.status, 404);
        EXPECT_NE(failed.json().value("error", "").find("no picture in it yet"), std::string::npos) << failed.body;
    }
    EXPECT_EQ(Ask("GET", "/api/recordings/2026_12_21_101700_00/thumbnail").status, 404);  // no such recording
    EXPECT_EQ(Ask("GET", clip + "?size=big").status, 400);
    EXPECT_EQ(Ask("POST", clip).status, 405);
    {
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_EQ(asked, (std::vector<std::string>{"Movie_s/2026_12_21_101600_00_s.MP4", "Photo/2026_12_21_101800_00.JPG",
                                                   "Movie/2026_12_21_101500_00.MP4"}));
    }
    // Deleted (and listed again, as a clock set back would make it): made anew.
    m_fake.Set([&] { m_fake.answer.names = {"Movie/2026_12_21_101600_00.MP4", "Movie_s/2026_12_21_101600_00_s.MP4"}; });
    ASSERT_EQ(Ask("DELETE", "/api/recordings/2026_12_21_101600_00").status, 200);
    EXPECT_EQ(Ask("GET", clip).status, 200);
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(asked.size(), 4u);
}

TEST_F(HttpTest, AFileIsServedByteForByteWithItsRanges) {
    std::string bytes(200000, '\0');  // more than one chunk of the server's
    std::mt19937 random(7);
    for (char &c : bytes) {
        c = static_cast<char>(random());
    }
    Listed("Movie", "2026_12_21_101500_00.MP4", bytes);
    Listed("Movie", "2026_12_21_101400_00.TS", "ts");
    Listed("Photo", "2026_12_21_101300_00.JPG", "jpg");
    Listed("Photo", "2026_12_21_101200_00.JPG", "");
    Session();
    const std::string target = "/api/files/Movie/2026_12_21_101500_00.MP4";
    const struct {
        const char *range;
        int status;
        const char *contentRange;  // "": none
        size_t first, length;      // of the body in the file
    } cases[] = {
        {nullptr, 200, "", 0, 200000},
        {"bytes=0-0", 206, "bytes 0-0/200000", 0, 1},
        {"bytes=65530-131080", 206, "bytes 65530-131080/200000", 65530, 65551},  // across two chunks
        {"bytes=199990-", 206, "bytes 199990-199999/200000", 199990, 10},
        {"bytes=199999-199999", 206, "bytes 199999-199999/200000", 199999, 1},
        {"bytes=-10", 206, "bytes 199990-199999/200000", 199990, 10},
        {"bytes=-300000", 206, "bytes 0-199999/200000", 0, 200000},           // a suffix longer than the file
        {"bytes=100-99999999999", 206, "bytes 100-199999/200000", 100, 199900},  // a last past the end
        {"bytes=200000-", 416, "bytes */200000", 0, 0},
        // Past 64 bits: cpp-httplib's own 416, before any handler (its
        // parser's std::stoll throws, which it catches).
        {"bytes=99999999999999999999999-", 416, "", 0, 0},
        {"bytes=-0", 416, "bytes */200000", 0, 0},
        {"bytes=0-1,5-6", 200, "", 0, 200000},  // several ranges: the whole, as RFC 9110 allows
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.range == nullptr ? "no range" : c.range);
        Answer a = Ask("GET", target, c.range == nullptr ? "" : std::string("Range: ") + c.range + "\r\n");
        EXPECT_EQ(a.status, c.status);
        EXPECT_EQ(a.headers["content-range"], c.contentRange);
        if (c.status != 416 || *c.contentRange != '\0') {
            EXPECT_EQ(a.headers["accept-ranges"], "bytes");
        }
        if (c.status == 416) {
            EXPECT_EQ(a.json()["ok"], false) << a.body;
            continue;
        }
        EXPECT_EQ(a.headers["content-type"], "video/mp4");
        EXPECT_EQ(a.headers["content-length"], std::to_string(c.length));
        EXPECT_TRUE(a.body == bytes.substr(c.first, c.length)) << "the body is not the file's bytes " << c.first
                                                               << " to " << c.first + c.length;
    }
    // cpp-httplib's own answer to a Range of no grammar, before any handler
    // (RFC 9110 would ignore it): a 416 all the same, with the API's body.
    Answer odd = Ask("GET", target, "Range: bytes=5-2\r\n");
    EXPECT_EQ(odd.status, 416);
    EXPECT_EQ(odd.json()["ok"], false) << odd.body;
    // A resumed download whose copy is of another file: the whole.
    Answer whole = Ask("GET", target, "Range: bytes=10-\r\nIf-Range: \"0-0\"\r\n");
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.body.size(), bytes.size());
    // ... and of this one: the range.
    Answer first = Ask("GET", target);
    Answer resumed = Ask("GET", target, "Range: bytes=10-\r\nIf-Range: " + first.headers["etag"] + "\r\n");
    EXPECT_EQ(resumed.status, 206);
    EXPECT_TRUE(resumed.body == bytes.substr(10));
    // A copy kept by its tag is still this file; one cache rule only.
    EXPECT_EQ(Ask("GET", target, "If-None-Match: " + first.headers["etag"] + "\r\n").status, 304);
    EXPECT_EQ(Ask("GET", target, "If-None-Match: \"0-0\"\r\n").status, 200);
    EXPECT_EQ(first.headers["cache-control"], "private, no-cache");
    // HEAD: the headers of the GET, no body.
    Answer head = Ask("HEAD", target);
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.headers["content-length"], "200000");
    EXPECT_TRUE(head.body.empty());

    for (const auto &type : std::vector<std::pair<std::string, std::string>>{
             {"Movie/2026_12_21_101400_00.TS", "video/mp2t"}, {"Photo/2026_12_21_101300_00.JPG", "image/jpeg"}}) {
        Answer a = Ask("GET", "/api/files/" + type.first);
        EXPECT_EQ(a.status, 200);
        EXPECT_EQ(a.headers["content-type"], type.second);
    }
    Answer empty = Ask("GET", "/api/files/Photo/2026_12_21_101200_00.JPG");
    EXPECT_EQ(empty.status, 200);
    EXPECT_EQ(empty.headers["content-length"], "0");
    EXPECT_EQ(Ask("GET", "/api/files/Photo/2026_12_21_101200_00.JPG", "Range: bytes=0-\r\n").status, 416);
}

// Whatever tries to leave the card, or names what the library would not
// list, is refused before the card is asked; a listed name that is a link
// or is gone is not served.  The server answers on after all of them.
TEST_F(HttpTest, PathsOutsideTheListAreRefused) {
    Listed("Movie", "2026_12_21_101500_00.MP4", "clip");
    const std::string outside = m_tmp + "/secret";
    std::ofstream(outside) << "not the card's";
    ASSERT_EQ(symlink(outside.c_str(), (m_root + "/Movie/2026_12_21_101400_00.MP4").c_str()), 0);
    m_fake.Set([&] {
        m_fake.listing.files.push_back(rec::ListedFile{ROVA_DIR_MOVIE, m_root + "/Movie/2026_12_21_101400_00.MP4"});
    });
    Listed("Movie", "2026_12_21_101300_00.MP4", "gone");
    ASSERT_EQ(unlink((m_root + "/Movie/2026_12_21_101300_00.MP4").c_str()), 0);
    Put("Movie", "2026_12_21_101200_00.MP4", 10);  // on the card, not in the list
    Session();
    const struct {
        const char *method;
        std::string target;
        int status;
    } cases[] = {
        {"GET", "/api/files/../../etc/passwd", 400},
        {"GET", "/api/files/Movie/../../../etc/passwd", 400},
        {"GET", "/api/files/Movie/./2026_12_21_101500_00.MP4", 400},
        {"GET", "/api/files/Movie%2F2026_12_21_101500_00.MP4", 400},  // an encoded slash
        {"GET", "/api/files/Movie%2f..%2f..%2fsecret", 400},
        {"GET", "/api/files/%4dovie/2026_12_21_101500_00.MP4", 400},  // any encoded byte
        {"GET", "/api/files//etc/passwd", 400},                        // an absolute path
        {"GET", "/api/files/" + m_root + "/Movie/2026_12_21_101500_00.MP4", 400},
        {"GET", "/api/files/etc/passwd", 400},
        {"GET", "/api/files/Movie", 400},
        {"GET", "/api/files/Movie/2026_12_21_101500_00.mp4", 400},  // not as the library writes it
        {"GET", "/api/files/Movie/notes.txt", 400},
        {"GET", "/api/files/Movie/rova_copy.2026_12_21_101500_00.MP4", 400},
        {"GET", "/api/files/rova_unplayable/Movie_2026_12_21_101500_00.MP4", 400},
        {"GET", "/api/files/Movie/2026_12_21_101500_00.MP4/", 400},
        {"GET", "/api/files/Movie\\2026_12_21_101500_00.MP4", 400},
        {"GET", "/api/files/" + std::string(9000, 'a'), 414},  // cpp-httplib's own limit
        {"GET", "/api/files/Movie/2026_12_21_101200_00.MP4", 404},  // not listed
        {"GET", "/api/files/Movie/2026_12_21_101400_00.MP4", 404},  // listed, a link to outside
        {"GET", "/api/files/Movie/2026_12_21_101300_00.MP4", 404},  // listed, gone since
        {"GET", "/api/files/Movie/2026_12_21_101500_00.MP4?x=1", 400},
        {"GET", "/api/recordings/../../status", 400},
        {"GET", "/api/recordings/2026_12_21", 400},
        {"GET", "/api/recordings/2026_12_21_101500_0x", 400},
        {"POST", "/api/recordings/2026_12_21_101500_00/../protect", 400},
        {"GET", "/api/recordings?type=video", 400},
        {"GET", "/api/recordings?type=", 400},
        {"GET", "/api/recordings?limit=0", 400},
        {"GET", "/api/recordings?limit=501", 400},
        {"GET", "/api/recordings?offset=-1", 400},
        {"GET", "/api/recordings?day=2026-13-01", 400},
        {"GET", "/api/recordings?day=21.12.2026", 400},
        {"GET", "/api/recordings?day=2026-12-21&day=2026-12-20", 400},
        {"GET", "/api/recordings?sort=name", 400},
        {"DELETE", "/api/recordings/2026_12_21_101500_00?events=yes", 400},
        {"POST", "/api/recordings/2026_12_21_101500_00/protect?now=1", 400},
        {"GET", "/api/recordings/2026_12_21_101500_00/protect", 405},
        {"PUT", "/api/recordings", 405},
        {"POST", "/api/files/Movie/2026_12_21_101500_00.MP4", 405},
        {"GET", "/api/nothing", 404},
        {"GET", "/api", 404},
        {"GET", "/index.htm", 404},
    };
    const int listsBefore = m_fake.lists;
    int listsAsked = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target.substr(0, 100));
        Answer a = Ask(c.method, c.target);
        EXPECT_EQ(a.status, c.status);
        const Json body = a.json();
        EXPECT_EQ(body["ok"], false) << a.body;
        EXPECT_FALSE(body.value("error", "").empty()) << a.body;
        EXPECT_EQ(a.body.find("not the card's"), std::string::npos);
        listsAsked += c.status == 404 && c.target.compare(0, 11, "/api/files/") == 0 ? 1 : 0;
    }
    // Only the well-formed names were looked for in the list (each in the
    // copy kept, then in a fresh one).
    EXPECT_LE(m_fake.lists - listsBefore, 2 * listsAsked);
    EXPECT_TRUE(m_fake.Asked().empty());
    // Requests no HTTP parser should take.
    for (const std::string &raw :
         {std::string("GARBAGE\r\n\r\n"), std::string("GET /status HTTP/1.1\r\nContent-Length: -5\r\n\r\n"),
          std::string("POST /api/login HTTP/1.1\r\nContent-Length: 999999\r\n\r\n{")}) {
        Answer a = Send(raw);
        EXPECT_GE(a.status, 400) << raw;
        EXPECT_LT(a.status, 500) << raw;
    }
    Answer a = Ask("GET", "/api/files/Movie/2026_12_21_101500_00.MP4");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "clip");
}

TEST_F(HttpTest, ProtectAndDeleteAreTheRecordersAndAnswerWhatItDid) {
    Session();
    m_fake.Set([&] { m_fake.answer = rec::HttpTarget::Done{200, "", {"EMR/2026_12_21_101500_00.MP4"}, {}}; });
    Answer a = Ask("POST", "/api/recordings/2026_12_21_101500_00/protect");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.json(), Json::parse(R"({"ok":true,"id":"2026_12_21_101500_00","state":"protected",
        "copies":["EMR/2026_12_21_101500_00.MP4"]})"));
    m_fake.Set([&] { m_fake.answer = rec::HttpTarget::Done{202, "", {}, {}}; });
    a = Ask("POST", "/api/recordings/2026_12_21_101500_00/protect");
    EXPECT_EQ(a.status, 202);
    EXPECT_EQ(a.json()["state"], "copying");
    m_fake.Set([&] {
        m_fake.answer = rec::HttpTarget::Done{200, "", {"Movie/2026_12_21_101500_00.MP4"},
                                              {"EMR/2026_12_21_101500_00.MP4"}};
    });
    a = Ask("DELETE", "/api/recordings/2026_12_21_101500_00");
    EXPECT_EQ(a.json(), Json::parse(R"({"ok":true,"id":"2026_12_21_101500_00",
        "deleted":["Movie/2026_12_21_101500_00.MP4"],"kept":["EMR/2026_12_21_101500_00.MP4"]})"));
    m_fake.Set([&] { m_fake.answer = rec::HttpTarget::Done{409, "2026_12_21_101500_00 is an event clip", {}, {}}; });
    a = Ask("DELETE", "/api/recordings/2026_12_21_101500_00?events=0");
    EXPECT_EQ(a.status, 409);
    EXPECT_EQ(a.json(), Json::parse(R"({"ok":false,"error":"2026_12_21_101500_00 is an event clip"})"));
    EXPECT_EQ(Ask("DELETE", "/api/recordings/2026_12_21_101500_00?events=1").status, 409);
    EXPECT_EQ(m_fake.Asked(), (std::vector<std::string>{"protect 2026_12_21_101500_00", "protect 2026_12_21_101500_00",
                                                      "delete 2026_12_21_101500_00", "delete 2026_12_21_101500_00",
                                                      "delete 2026_12_21_101500_00 events"}));
}

TEST_F(HttpTest, NoCardToAnswerFromIs503) {
    Session();
    m_fake.Set([&] {
        m_fake.listing.status = 503;
        m_fake.listing.error = "no card: waiting for a card at /mnt/card";
    });
    for (const char *target : {"/api/recordings", "/api/recordings/2026_12_21_101500_00",
                               "/api/files/Movie/2026_12_21_101500_00.MP4"}) {
        Answer a = Ask("GET", target);
        EXPECT_EQ(a.status, 503) << target;
        EXPECT_EQ(a.json()["error"], "no card: waiting for a card at /mnt/card");
    }
    EXPECT_EQ(Ask("GET", "/status").status, 200);  // the run's own state needs no card
}

// Only the address given is bound (127.0.0.2 is loopback too, but not it),
// and a second server on its port is refused, not sharing it.
TEST_F(HttpTest, OnlyTheAddressGivenIsBoundAndOnlyOnce) {
    EXPECT_EQ(Send("GET /status HTTP/1.1\r\nConnection: close\r\n\r\n", "127.0.0.1").status, 401);
    EXPECT_EQ(Send("GET /status HTTP/1.1\r\nConnection: close\r\n\r\n", "127.0.0.2").status, 0);
    FakeRecorder other;
    rec::HttpServer second(other, nullptr);
    rec::HttpServerOptions options;
    std::string error;
    ASSERT_TRUE(rec::ParseHttpAddress("127.0.0.1:" + std::to_string(m_server.Port()), &options.address, &error));
    options.password = kPassword;
    int err = 0;
    EXPECT_FALSE(second.Start(options, &error, &err));
    EXPECT_EQ(err, EADDRINUSE) << error;
    EXPECT_NE(error.find("cannot serve HTTP on 127.0.0.1:"), std::string::npos) << error;
    // No password, or one too short: no server at all.
    options.address.port = 0;
    options.password = "123";
    EXPECT_FALSE(second.Start(options, &error));
    EXPECT_NE(error.find("needs 4 to 128"), std::string::npos) << error;
    EXPECT_EQ(second.Port(), 0);
}

// The page: its three files from its directory, without a session (it is
// where a person logs in), and nothing else of that directory.
TEST_F(HttpTest, ThePageIsServedWithoutASessionAndNothingBeside) {
    const std::string www = m_tmp + "/www";
    ASSERT_EQ(mkdir(www.c_str(), 0755), 0);
    const std::map<std::string, std::string> files = {
        {"index.html", "<!doctype html><title>dashcam</title>"}, {"app.js", "console.log(1);"},
        {"style.css", "body{}"}, {"secret.txt", "not for the network"}};
    for (const auto &[name, bytes] : files) {
        std::ofstream(www + "/" + name) << bytes;
    }
    m_server.Stop();
    rec::HttpServerOptions options;
    std::string error;
    ASSERT_TRUE(rec::ParseHttpAddress("127.0.0.1:0", &options.address, &error)) << error;
    options.password = kPassword;
    options.www = www;
    ASSERT_TRUE(m_server.Start(options, &error)) << error;
    const struct {
        const char *target;
        int status;
        const char *type;
        const char *file;
    } cases[] = {
        {"/", 200, "text/html; charset=utf-8", "index.html"},
        {"/static/app.js", 200, "text/javascript; charset=utf-8", "app.js"},
        {"/static/style.css", 200, "text/css; charset=utf-8", "style.css"},
        {"/static/secret.txt", 401, nullptr, nullptr},
        {"/secret.txt", 401, nullptr, nullptr},
        {"/static/../secret.txt", 401, nullptr, nullptr},
    };
    for (const auto &c : cases) {
        Answer a = Ask("GET", c.target, "", "", false);
        EXPECT_EQ(a.status, c.status) << c.target;
        if (c.file != nullptr) {
            EXPECT_EQ(a.headers["content-type"], c.type) << c.target;
            EXPECT_EQ(a.body, files.at(c.file)) << c.target;
        }
    }
    // With a session, what is not the page is still not served.
    Session();
    EXPECT_EQ(Ask("GET", "/static/secret.txt").status, 404);
    // A page whose files are gone says where it looked.
    ASSERT_EQ(unlink((www + "/app.js").c_str()), 0);
    Answer gone = Ask("GET", "/static/app.js", "", "", false);
    EXPECT_EQ(gone.status, 503);
    EXPECT_NE(gone.body.find(www), std::string::npos) << gone.body;
}

// The live view: frames as parts of one answer, to a session only, for as
// long as it is read; none at all without a live view.
TEST_F(HttpTest, TheLiveViewStreamsEachNewFrame) {
    EXPECT_EQ(Ask("GET", "/api/live", "", "", false).status, 401);
    Session();
    EXPECT_EQ(Ask("GET", "/api/live").status, 503);  // the recorder has none
    rec::LiveView live;
    m_fake.Set([&] { m_fake.live = &live; });
    const int fd = Connect();
    ASSERT_GE(fd, 0);
    Write(fd, "GET /api/live HTTP/1.1\r\nHost: dashcam\r\nCookie: " + m_cookie + "\r\n\r\n");
    // The frames come as the view makes them; the answer holds each whole.
    std::string raw;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    unsigned char tag = 0;
    while (std::count(raw.begin(), raw.end(), '\xd8') < 3 && std::chrono::steady_clock::now() < deadline) {
        ++tag;
        live.Submit([tag] { return rec::LiveView::Jpeg{0xff, 0xd8, tag, 0xff, 0xd9}; });
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        char buffer[4096];
        struct pollfd p = {fd, POLLIN, 0};
        while (poll(&p, 1, 0) > 0) {
            const ssize_t n = read(fd, buffer, sizeof buffer);
            if (n <= 0) {
                break;
            }
            raw.append(buffer, static_cast<size_t>(n));
        }
    }
    EXPECT_EQ(live.Viewers(), 1);  // counted while it streams
    close(fd);
    EXPECT_EQ(raw.compare(0, 15, "HTTP/1.1 200 OK"), 0) << raw.substr(0, 200);
    EXPECT_NE(raw.find("Content-Type: multipart/x-mixed-replace; boundary=frame"), std::string::npos);
    EXPECT_NE(raw.find("--frame\r\nContent-Type: image/jpeg\r\nContent-Length: 5\r\n\r\n\xff\xd8"),
              std::string::npos)
        << raw.substr(0, 400);
    EXPECT_GE(std::count(raw.begin(), raw.end(), '\xd8'), 3);
    // The viewer that went is no longer counted once the server sees it gone
    // (its next frame's write fails).
    for (int i = 0; i < 100 && live.Viewers() > 0; ++i) {
        ++tag;
        live.Submit([tag] { return rec::LiveView::Jpeg{0xff, 0xd8, tag, 0xff, 0xd9}; });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(live.Viewers(), 0);
    m_server.Stop();  // before the view it streams from goes
    m_fake.Set([&] { m_fake.live = nullptr; });
}

}  // namespace
