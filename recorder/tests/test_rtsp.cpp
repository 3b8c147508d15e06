// The RTSP server of the sub-stream: its restamping of frames onto a media's
// time line (a table of arrivals); a real server on the loopback fed by an
// encoder as the recorder's sub-stream feeds it, asked and played by a raw
// client of the test's own (digest only, wrong guesses held off, no media
// while no frame comes; a shared media that begins on a keyframe); and what
// it leaves after its stop: no thread, no descriptor, the port free.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rtsp.h"

namespace {

using namespace std::chrono_literals;
constexpr uint64_t kNone = GST_CLOCK_TIME_NONE;
constexpr uint64_t kMs = GST_MSECOND;
const char *kPassword = "7391";

void InitGst() {
    static const bool once = (gst_init(nullptr, nullptr), true);
    (void)once;
}

// ------------------------------------------------------------------ Restamp

struct Arrival {
    const char *what;
    uint64_t pts, dts;
    bool keyframe;
    uint64_t now;
    bool given;
    uint64_t wantPts, wantDts;  // when given
};

TEST(RestampTest, FramesKeepTheirSpacingAndNeverGoBack) {
    // A recording 5 s into its pipeline is joined by a media 0.2 s into
    // its own; 15 frames a second, presentation two frames after decoding
    // for the frames that have a reordered time.
    const Arrival kArrivals[] = {
        {"no clock yet (the media is not playing)", 5000 * kMs, 5000 * kMs, true, kNone, false, 0, 0},
        {"a frame before the first keyframe", 5066 * kMs, 5066 * kMs, false, 200 * kMs, false, 0, 0},
        {"the first keyframe lands on its arrival", 5133 * kMs, 5133 * kMs, true, 210 * kMs, true, 210 * kMs,
         210 * kMs},
        {"the next one 66 ms on, whenever it arrives", 5200 * kMs, 5200 * kMs, false, 300 * kMs, true, 277 * kMs,
         277 * kMs},
        {"presentation after decoding stays so", 5333 * kMs, 5266 * kMs, false, 340 * kMs, true, 410 * kMs,
         343 * kMs},
        {"a late arrival within the bound keeps the line", 5333 * kMs, 5333 * kMs, false, 1200 * kMs, true,
         410 * kMs, 410 * kMs},
        {"a new pipeline (times from 0) gets a new offset", 0, 0, true, 1500 * kMs, true, 1500 * kMs, 1500 * kMs},
        {"and keeps it", 66 * kMs, 66 * kMs, false, 1570 * kMs, true, 1566 * kMs, 1566 * kMs},
        {"frames that stopped for 3 s land on their arrival", 3066 * kMs, 3066 * kMs, false, 9000 * kMs, true,
         9000 * kMs, 9000 * kMs},
        {"frames may land ahead of their arrival, within the bound", 3900 * kMs, 3900 * kMs, false, 9100 * kMs,
         true, 9834 * kMs, 9834 * kMs},
        {"a new pipeline then lands after the last one given, not on its arrival", 100 * kMs, 100 * kMs, true,
         9200 * kMs, true, 9834 * kMs + 1, 9834 * kMs + 1},
        {"no decoding time: the presentation time stands for it", 166 * kMs, kNone, false, 9300 * kMs, true,
         9900 * kMs + 1, kNone},
        {"frames far behind the last one given (a line gone wrong) land on their arrival, not after it", 20 * kMs,
         20 * kMs, false, 7000 * kMs, true, 7000 * kMs, 7000 * kMs},
    };
    rec::Restamp restamp;
    for (const Arrival &a : kArrivals) {
        SCOPED_TRACE(a.what);
        uint64_t pts = 0;
        uint64_t dts = 0;
        ASSERT_EQ(restamp.Map(a.pts, a.dts, a.keyframe, a.now, &pts, &dts), a.given);
        if (a.given) {
            EXPECT_EQ(pts, a.wantPts);
            EXPECT_EQ(dts, a.wantDts);
        }
    }
    // A new media waits for a keyframe again, on a line of its own.
    restamp.Reset();
    uint64_t pts = 0;
    uint64_t dts = 0;
    EXPECT_FALSE(restamp.Map(233 * kMs, 233 * kMs, false, 40 * kMs, &pts, &dts));
    ASSERT_TRUE(restamp.Map(300 * kMs, 300 * kMs, true, 50 * kMs, &pts, &dts));
    EXPECT_EQ(pts, 50 * kMs);
}

// ------------------------------------------------------------ the server

// What the process holds: its threads and its open descriptors.
size_t Entries(const char *dir) {
    size_t n = 0;
    if (DIR *d = opendir(dir)) {
        while (struct dirent *e = readdir(d)) {
            n += e->d_name[0] != '.';
        }
        closedir(d);
    }
    return n;
}

// The process's threads by name, for a failure's message.
std::string ThreadNames() {
    std::string names;
    if (DIR *d = opendir("/proc/self/task")) {
        while (struct dirent *e = readdir(d)) {
            if (e->d_name[0] == '.') {
                continue;
            }
            char comm[64] = {};
            if (FILE *f = std::fopen(("/proc/self/task/" + std::string(e->d_name) + "/comm").c_str(), "r")) {
                if (std::fgets(comm, sizeof comm, f) != nullptr) {
                    comm[std::strcspn(comm, "\n")] = '\0';
                }
                std::fclose(f);
            }
            names += std::string(names.empty() ? "" : ", ") + comm;
        }
        closedir(d);
    }
    return "threads: " + names;
}

// The tests' feeds, one each, made before any GStreamer thread: a
// streaming thread of GLib's pool may be one an earlier pipeline used,
// handed its next work in an order the sanitizers do not see, and must
// find the feed made before it was (as the recorder's is: it is made with
// the recorder).
rec::RtspFeed g_feeds[2];

// An H.264 stream as the recorder's sub-stream is (x264enc's avc, whole
// frames, a keyframe every half second), into the feed.
class Encoder {
public:
    explicit Encoder(rec::RtspFeed &feed) {
        GError *error = nullptr;
        m_pipeline = gst_parse_launch(
            "videotestsrc is-live=true ! video/x-raw,width=160,height=90,framerate=15/1 ! x264enc "
            "speed-preset=ultrafast tune=zerolatency key-int-max=7 ! video/x-h264,stream-format=avc,alignment=au "
            "! fakesink name=out sync=false",
            &error);
        if (m_pipeline == nullptr || error != nullptr) {
            g_clear_error(&error);
            return;
        }
        GstElement *sink = gst_bin_get_by_name(GST_BIN(m_pipeline), "out");
        GstPad *pad = gst_element_get_static_pad(sink, "sink");
        gst_pad_add_probe(pad, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM),
                          &Encoder::OnData, &feed, nullptr);
        gst_object_unref(pad);
        gst_object_unref(sink);
        gst_element_set_state(m_pipeline, GST_STATE_PLAYING);
    }
    ~Encoder() { Stop(); }
    void Stop() {
        if (m_pipeline != nullptr) {
            gst_element_set_state(m_pipeline, GST_STATE_NULL);
            gst_object_unref(m_pipeline);
            m_pipeline = nullptr;
        }
    }

private:
    // The streaming thread touches the feed alone (see g_feeds).
    static GstPadProbeReturn OnData(GstPad *, GstPadProbeInfo *info, gpointer data) {
        auto *feed = static_cast<rec::RtspFeed *>(data);
        if ((GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) != 0) {
            feed->Offer(GST_PAD_PROBE_INFO_BUFFER(info));
        } else if (GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) == GST_EVENT_CAPS) {
            GstCaps *caps = nullptr;
            gst_event_parse_caps(GST_PAD_PROBE_INFO_EVENT(info), &caps);
            feed->SetCaps(caps);
        }
        return GST_PAD_PROBE_OK;
    }
    GstElement *m_pipeline = nullptr;
};

std::string Md5(const std::string &text) {
    gchar *sum = g_compute_checksum_for_string(G_CHECKSUM_MD5, text.c_str(), -1);
    std::string hex = sum;
    g_free(sum);
    return hex;
}

std::string Url(uint16_t port) { return "rtsp://127.0.0.1:" + std::to_string(port) + rec::kRtspPath; }

// An RTSP answer: its status, its headers (names in lower case), its body.
struct Answer {
    int status = 0;
    std::map<std::string, std::string> headers;
    std::string body;
};

// A player's connection, raw: requests (answering a digest challenge, RFC
// 2617 without qop, as the server offers it) and the RTP packets
// interleaved on it after PLAY.  The test's own client rather than
// rtspsrc: what runs in this process under the sanitizers is the server.
class Connection {
public:
    explicit Connection(uint16_t port) {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in to;
        std::memset(&to, 0, sizeof to);
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        struct timeval timeout = {1, 0};
        (void)setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        if (connect(m_fd, reinterpret_cast<struct sockaddr *>(&to), sizeof to) != 0) {
            close(m_fd);
            m_fd = -1;
        }
    }
    ~Connection() {
        if (m_fd >= 0) {
            close(m_fd);
        }
    }
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    // One request; with a password, a 401's challenge is answered once.
    // `extra`: header lines, each with its CRLF.
    Answer Ask(const std::string &method, const std::string &uri, const std::string &extra = "",
               const char *password = nullptr) {
        Answer answer = Send(method, uri, extra);
        if (answer.status == 401 && password != nullptr) {
            m_challenge = answer.headers["www-authenticate"];
            m_password = password;
        }
        if (answer.status == 401 && password != nullptr && !m_challenge.empty()) {
            answer = Send(method, uri, extra + Authorization(method, uri));
        }
        return answer;
    }
    // The same, with the digest of the challenge already had.
    Answer AskAgain(const std::string &method, const std::string &uri, const std::string &extra = "") {
        return Send(method, uri, extra + Authorization(method, uri));
    }
    // The interleaved RTP packets of channel 0 until `want` frames (a packet
    // with the marker bit ends one) or `bound`: the frames, and the NAL type
    // the first packet begins with (an aggregate's first unit, a
    // fragment's own type).
    int Frames(int want, std::chrono::seconds bound, int *pFirstNal = nullptr) {
        int frames = 0;
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (frames < want && std::chrono::steady_clock::now() < deadline) {
            if (m_buffer.size() < 4 || m_buffer[0] != '$') {
                if (!m_buffer.empty() && m_buffer[0] != '$') {
                    (void)ReadAnswer();  // a message between packets
                    continue;
                }
                Fill();
                continue;
            }
            const size_t length = (static_cast<unsigned char>(m_buffer[2]) << 8) | static_cast<unsigned char>(m_buffer[3]);
            if (m_buffer.size() < 4 + length) {
                Fill();
                continue;
            }
            const std::string packet = m_buffer.substr(4, length);
            const int channel = m_buffer[1];
            m_buffer.erase(0, 4 + length);
            if (channel != 0 || packet.size() < 14) {
                continue;  // RTCP
            }
            const size_t header = 12 + 4 * (static_cast<unsigned char>(packet[0]) & 0x0f);
            if (pFirstNal != nullptr && *pFirstNal < 0 && packet.size() > header + 3) {
                int nal = packet[header] & 0x1f;
                if (nal == 24) {
                    nal = packet[header + 3] & 0x1f;  // STAP-A: after its first unit's size
                } else if (nal == 28) {
                    nal = packet[header + 1] & 0x1f;  // FU-A: the fragmented unit's type
                }
                *pFirstNal = nal;
            }
            frames += (static_cast<unsigned char>(packet[1]) & 0x80) != 0;
        }
        return frames;
    }

private:
    std::string Authorization(const std::string &method, const std::string &uri) const {
        auto param = [&](const std::string &name) {
            const size_t at = m_challenge.find(name + "=\"");
            if (at == std::string::npos) {
                return std::string();
            }
            const size_t begin = at + name.size() + 2;
            return m_challenge.substr(begin, m_challenge.find('"', begin) - begin);
        };
        const std::string realm = param("realm");
        const std::string nonce = param("nonce");
        const std::string user = rec::kRtspUser;
        const std::string response =
            Md5(Md5(user + ":" + realm + ":" + m_password) + ":" + nonce + ":" + Md5(method + ":" + uri));
        return "Authorization: Digest username=\"" + user + "\", realm=\"" + realm + "\", nonce=\"" + nonce +
               "\", uri=\"" + uri + "\", response=\"" + response + "\"\r\n";
    }
    Answer Send(const std::string &method, const std::string &uri, const std::string &extra) {
        const std::string request =
            method + " " + uri + " RTSP/1.0\r\nCSeq: " + std::to_string(++m_cseq) + "\r\n" + extra + "\r\n";
        if (m_fd < 0 || send(m_fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
            return Answer{};
        }
        return ReadAnswer();
    }
    bool Fill() {
        char chunk[16384];
        const ssize_t n = m_fd >= 0 ? recv(m_fd, chunk, sizeof chunk, 0) : -1;
        if (n > 0) {
            m_buffer.append(chunk, static_cast<size_t>(n));
        }
        return n > 0;
    }
    // The next message on the connection (packets before it are dropped).
    Answer ReadAnswer() {
        Answer answer;
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        for (;;) {
            while (!m_buffer.empty() && m_buffer[0] == '$') {
                if (m_buffer.size() < 4) {
                    break;
                }
                const size_t length =
                    (static_cast<unsigned char>(m_buffer[2]) << 8) | static_cast<unsigned char>(m_buffer[3]);
                if (m_buffer.size() < 4 + length) {
                    break;
                }
                m_buffer.erase(0, 4 + length);
            }
            const size_t end = m_buffer.find("\r\n\r\n");
            if (!m_buffer.empty() && m_buffer[0] != '$' && end != std::string::npos) {
                size_t length = 0;
                const size_t at = m_buffer.find("Content-Length: ");
                if (at != std::string::npos && at < end) {
                    length = std::stoul(m_buffer.substr(at + 16));
                }
                if (m_buffer.size() >= end + 4 + length) {
                    const std::string text = m_buffer.substr(0, end + 4 + length);
                    m_buffer.erase(0, end + 4 + length);
                    if (text.compare(0, 9, "RTSP/1.0 ") == 0) {
                        answer.status = std::stoi(text.substr(9, 3));
                    }
                    for (size_t line = text.find("\r\n") + 2; line < end;) {
                        const size_t next = text.find("\r\n", line);
                        const std::string header = text.substr(line, next - line);
                        const size_t colon = header.find(':');
                        if (colon != std::string::npos) {
                            std::string name = header.substr(0, colon);
                            for (char &c : name) {
                                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                            }
                            answer.headers[name] = header.substr(header.find_first_not_of(' ', colon + 1));
                        }
                        line = next + 2;
                    }
                    answer.body = text.substr(end + 4);
                    return answer;
                }
            }
            if (std::chrono::steady_clock::now() >= deadline || (!Fill() && m_fd < 0)) {
                return answer;
            }
        }
    }

    int m_fd = -1;
    int m_cseq = 0;
    std::string m_buffer;
    std::string m_challenge;
    std::string m_password;
};

// A player: DESCRIBE, SETUP over TCP, PLAY; the frames it gets.
struct Player {
    explicit Player(uint16_t port) : connection(port), url(Url(port)) {}
    bool Play() {
        Answer described = connection.Ask("DESCRIBE", url, "Accept: application/sdp\r\n", kPassword);
        if (described.status != 200) {
            return false;
        }
        const std::string track = url + "/stream=0";
        Answer setup = connection.AskAgain("SETUP", track, "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n");
        const std::string session = setup.headers["session"].substr(0, setup.headers["session"].find(';'));
        return setup.status == 200 &&
               connection.AskAgain("PLAY", url, "Session: " + session + "\r\nRange: npt=0-\r\n").status == 200;
    }
    Connection connection;
    std::string url;
};

class RtspServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        InitGst();
        for (const char *element : {"x264enc", "videotestsrc"}) {
            GstElementFactory *factory = gst_element_factory_find(element);
            if (factory == nullptr) {
                GTEST_SKIP() << element << " is not installed";
            }
            gst_object_unref(factory);
        }
        if (!rec::RtspServer::MissingElements().empty()) {
            GTEST_SKIP() << "the media's elements: " << rec::RtspServer::MissingElements();
        }
    }

    rec::RtspServerOptions Loopback() {
        rec::RtspServerOptions options;
        options.address.host = "127.0.0.1";
        options.password = kPassword;
        return options;
    }

    std::vector<std::string> notices;
    std::mutex noticesMutex;
    rec::RtspServer::Notice Collect() {
        return [this](const std::string &line, bool) {
            std::lock_guard<std::mutex> lock(noticesMutex);
            notices.push_back(line);
        };
    }
};

TEST_F(RtspServerTest, PlaysWhatItIsFedAndLeavesNothingBehind) {
    rec::RtspFeed &feed = g_feeds[0];
    uint16_t port = 0;
    // The first cycle makes what GStreamer keeps for the process (its
    // clock's thread, its registry); the second must leave no more.
    size_t threads = 0;
    size_t descriptors = 0;
    for (int cycle = 0; cycle < 2; ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        if (cycle == 1) {
            threads = Entries("/proc/self/task");
            descriptors = Entries("/proc/self/fd");
        }
        rec::RtspServer server(feed, Collect());
        std::string error;
        ASSERT_TRUE(server.Start(Loopback(), &error)) << error;
        port = server.Port();
        ASSERT_NE(port, 0);
        {
            Encoder encoder(feed);
            // (Until frames come a request is answered 503.)
            const auto flowing = std::chrono::steady_clock::now() + 10s;
            while (!feed.Flowing() && std::chrono::steady_clock::now() < flowing) {
                std::this_thread::sleep_for(10ms);
            }
            Player first(port);
            ASSERT_TRUE(first.Play());
            // A media's first frame is a keyframe: its parameter sets lead.
            int nal = -1;
            EXPECT_EQ(first.connection.Frames(10, 30s, &nal), 10);
            EXPECT_TRUE(nal == 7 || nal == 5) << "NAL type " << nal;
            // A second player joins the shared media while the first plays on.
            int second = 0;
            std::thread other([&] {
                Player player(port);
                second = player.Play() ? player.connection.Frames(20, 30s) : -1;
            });
            EXPECT_EQ(first.connection.Frames(20, 30s), 20);
            other.join();
            EXPECT_EQ(second, 20);
        }
        server.Stop();
    }
    // The threads GLib keeps idle for its pools (the encoder's and the
    // server's task threads go back to them) end when asked; a thread that
    // went back after the server's stop asked is asked here again.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (Entries("/proc/self/task") > threads && std::chrono::steady_clock::now() < deadline) {
        g_thread_pool_stop_unused_threads();
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_LE(Entries("/proc/self/task"), threads) << ThreadNames();
    EXPECT_LE(Entries("/proc/self/fd"), descriptors);
    // The port is free again: the listening socket is closed.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in at;
    std::memset(&at, 0, sizeof at);
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int yes = 1;
    (void)setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    EXPECT_EQ(bind(fd, reinterpret_cast<struct sockaddr *>(&at), sizeof at), 0) << std::strerror(errno);
    close(fd);
    std::lock_guard<std::mutex> lock(noticesMutex);
    EXPECT_EQ(std::count(notices.begin(), notices.end(), "rtsp: playing for 127.0.0.1"), 4);
}

TEST_F(RtspServerTest, AsksForADigestAndHoldsOffGuesses) {
    rec::RtspFeed &feed = g_feeds[1];
    rec::RtspServer server(feed, Collect());
    std::string error;
    ASSERT_TRUE(server.Start(Loopback(), &error)) << error;
    const uint16_t port = server.Port();
    const std::string url = Url(port);
    // The challenge: digest alone, no Basic (the PIN would cross in clear).
    Connection asked(port);
    Answer challenge = asked.Ask("DESCRIBE", url);
    ASSERT_EQ(challenge.status, 401);
    const std::string offer = challenge.headers["www-authenticate"];
    EXPECT_EQ(offer.compare(0, 7, "Digest "), 0) << offer;
    EXPECT_EQ(offer.find("Basic"), std::string::npos) << offer;
    // The right digest while no frame comes: no media is made to wait.
    EXPECT_EQ(Connection(port).Ask("DESCRIBE", url, "", kPassword).status, 503);
    // Basic credentials, right as they are, are no way in.
    gchar *basic = g_base64_encode(reinterpret_cast<const guchar *>("rova:7391"), 9);
    EXPECT_EQ(Connection(port).Ask("DESCRIBE", url, std::string("Authorization: Basic ") + basic + "\r\n").status,
              401);
    g_free(basic);
    // Wrong guesses (the Basic one was the first): after five in a row even
    // the right one waits a second.
    for (int guess = 2; guess <= 5; ++guess) {
        EXPECT_EQ(Connection(port).Ask("DESCRIBE", url, "", "0000").status, 401) << "guess " << guess;
    }
    EXPECT_EQ(Connection(port).Ask("DESCRIBE", url, "", kPassword).status, 401);
    std::this_thread::sleep_for(1100ms);
    Encoder encoder(feed);
    const auto flowing = std::chrono::steady_clock::now() + 10s;
    while (!feed.Flowing() && std::chrono::steady_clock::now() < flowing) {
        std::this_thread::sleep_for(10ms);
    }
    Answer described = Connection(port).Ask("DESCRIBE", url, "Accept: application/sdp\r\n", kPassword);
    EXPECT_EQ(described.status, 200);
    EXPECT_NE(described.body.find("a=rtpmap:96 H264/90000"), std::string::npos) << described.body;
    EXPECT_NE(described.body.find("sprop-parameter-sets="), std::string::npos) << described.body;
    std::lock_guard<std::mutex> lock(noticesMutex);
    EXPECT_NE(std::find(notices.begin(), notices.end(), "rtsp: wrong password from 127.0.0.1 (5 in a row)"),
              notices.end());
}

TEST_F(RtspServerTest, SaysWhyItCannotBind) {
    rec::RtspFeed feed;
    // A port another socket listens on.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in at;
    std::memset(&at, 0, sizeof at);
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<struct sockaddr *>(&at), sizeof at), 0);
    ASSERT_EQ(listen(fd, 1), 0);
    socklen_t length = sizeof at;
    ASSERT_EQ(getsockname(fd, reinterpret_cast<struct sockaddr *>(&at), &length), 0);
    struct Case {
        const char *host;
        uint16_t port;
        int err;
        std::string text;
    };
    const Case kCases[] = {
        {"127.0.0.1", ntohs(at.sin_port), EADDRINUSE,
         "cannot serve RTSP on 127.0.0.1:" + std::to_string(ntohs(at.sin_port)) + ": " + std::strerror(EADDRINUSE)},
        {"192.0.2.1", 0, EADDRNOTAVAIL, std::string("cannot serve RTSP on 192.0.2.1:0: ") + std::strerror(EADDRNOTAVAIL)},
    };
    for (const Case &c : kCases) {
        rec::RtspServer server(feed, nullptr);
        rec::RtspServerOptions options = Loopback();
        options.address.host = c.host;
        options.address.port = c.port;
        std::string error;
        int err = 0;
        EXPECT_FALSE(server.Start(options, &error, &err));
        EXPECT_EQ(err, c.err) << c.host;
        EXPECT_EQ(error, c.text);
        EXPECT_EQ(server.Port(), 0);
    }
    close(fd);
}

}  // namespace
