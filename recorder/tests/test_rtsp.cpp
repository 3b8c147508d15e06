// The RTSP server of the sub-stream: its restamping of frames onto a media's
// time line (a table of arrivals); a real server on the loopback fed by an
// encoder as the recorder's sub-stream feeds it, asked by raw requests
// (digest only, wrong guesses held off, no media while no frame comes) and
// played by GStreamer's client; and what it leaves after its stop: no
// thread, no descriptor, the port free.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <map>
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

// An H.264 stream as the recorder's sub-stream is (x264enc's avc, whole
// frames, a keyframe every half second), into the feed.
class Encoder {
public:
    explicit Encoder(rec::RtspFeed &feed) : m_feed(feed) {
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
                          &Encoder::OnData, this, nullptr);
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
    static GstPadProbeReturn OnData(GstPad *, GstPadProbeInfo *info, gpointer self) {
        auto *e = static_cast<Encoder *>(self);
        if ((GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) != 0) {
            e->m_feed.Offer(GST_PAD_PROBE_INFO_BUFFER(info));
        } else if (GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) == GST_EVENT_CAPS) {
            GstCaps *caps = nullptr;
            gst_event_parse_caps(GST_PAD_PROBE_INFO_EVENT(info), &caps);
            e->m_feed.SetCaps(caps);
        }
        return GST_PAD_PROBE_OK;
    }
    rec::RtspFeed &m_feed;
    GstElement *m_pipeline = nullptr;
};

// GStreamer's own client: the frames it depayloads from the server within
// `bound`, up to `want`.
int PlayFrames(uint16_t port, const std::string &password, int want, std::chrono::seconds bound) {
    const std::string description = "rtspsrc location=rtsp://127.0.0.1:" + std::to_string(port) + rec::kRtspPath +
                                    " user-id=" + rec::kRtspUser + " user-pw=" + password +
                                    " protocols=tcp latency=100 ! rtph264depay ! "
                                    "video/x-h264,alignment=au ! appsink name=out sync=false";
    GError *error = nullptr;
    GstElement *pipeline = gst_parse_launch(description.c_str(), &error);
    if (pipeline == nullptr || error != nullptr) {
        g_clear_error(&error);
        return -1;
    }
    GstElement *sink = gst_bin_get_by_name(GST_BIN(pipeline), "out");
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    int frames = 0;
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (frames < want && std::chrono::steady_clock::now() < deadline) {
        GstSample *sample = nullptr;
        g_signal_emit_by_name(sink, "try-pull-sample", static_cast<GstClockTime>(100 * GST_MSECOND), &sample);
        if (sample != nullptr) {
            ++frames;
            gst_sample_unref(sample);
        }
    }
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(sink);
    gst_object_unref(pipeline);
    return frames;
}

// One RTSP request on a connection of its own: the status and the headers
// of the answer (names in lower case).
struct Answer {
    int status = 0;
    std::map<std::string, std::string> headers;
    std::string body;
};

Answer Ask(uint16_t port, const std::string &method, const std::string &extra = "") {
    Answer answer;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in to;
    std::memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    struct timeval timeout = {10, 0};
    (void)setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    if (connect(fd, reinterpret_cast<struct sockaddr *>(&to), sizeof to) != 0) {
        close(fd);
        return answer;
    }
    const std::string request = method + " rtsp://127.0.0.1:" + std::to_string(port) + rec::kRtspPath +
                                " RTSP/1.0\r\nCSeq: 1\r\n" + extra + "\r\n";
    (void)send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string text;
    char buffer[4096];
    size_t end = std::string::npos;
    for (;;) {
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            break;
        }
        text.append(buffer, static_cast<size_t>(n));
        end = text.find("\r\n\r\n");
        if (end != std::string::npos) {
            size_t length = 0;
            const size_t at = text.find("Content-Length: ");
            if (at != std::string::npos && at < end) {
                length = std::stoul(text.substr(at + 16));
            }
            if (text.size() >= end + 4 + length) {
                break;
            }
        }
    }
    close(fd);
    if (end == std::string::npos || text.compare(0, 9, "RTSP/1.0 ") != 0) {
        return answer;
    }
    answer.status = std::stoi(text.substr(9, 3));
    size_t line = text.find("\r\n") + 2;
    while (line < end) {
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

std::string Md5(const std::string &text) {
    gchar *sum = g_compute_checksum_for_string(G_CHECKSUM_MD5, text.c_str(), -1);
    std::string hex = sum;
    g_free(sum);
    return hex;
}

// RFC 2617's digest of a DESCRIBE (no qop, as the server offers it).
std::string Digest(uint16_t port, const std::string &challenge, const std::string &password) {
    auto param = [&](const std::string &name) {
        const size_t at = challenge.find(name + "=\"");
        return at == std::string::npos ? std::string()
                                       : challenge.substr(at + name.size() + 2,
                                                          challenge.find('"', at + name.size() + 2) - at - name.size() - 2);
    };
    const std::string realm = param("realm");
    const std::string nonce = param("nonce");
    const std::string uri = "rtsp://127.0.0.1:" + std::to_string(port) + rec::kRtspPath;
    const std::string response =
        Md5(Md5(std::string(rec::kRtspUser) + ":" + realm + ":" + password) + ":" + nonce + ":" + Md5("DESCRIBE:" + uri));
    return "Authorization: Digest username=\"" + std::string(rec::kRtspUser) + "\", realm=\"" + realm + "\", nonce=\"" +
           nonce + "\", uri=\"" + uri + "\", response=\"" + response + "\"\r\n";
}

class RtspServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        InitGst();
        for (const char *element : {"rtspsrc", "rtph264depay", "x264enc", "videotestsrc", "appsink"}) {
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
    rec::RtspFeed feed;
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
            // Two players at once share the media.
            int second = 0;
            std::thread other([&] { second = PlayFrames(port, kPassword, 20, 30s); });
            EXPECT_EQ(PlayFrames(port, kPassword, 20, 30s), 20);
            other.join();
            EXPECT_EQ(second, 20);
        }
        server.Stop();
    }
    // Idle threads of GLib's pools end a moment after the stop asked them to.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (Entries("/proc/self/task") > threads && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_LE(Entries("/proc/self/task"), threads);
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
    rec::RtspFeed feed;
    rec::RtspServer server(feed, Collect());
    std::string error;
    ASSERT_TRUE(server.Start(Loopback(), &error)) << error;
    const uint16_t port = server.Port();
    // The challenge: digest alone, no Basic (the PIN would cross in clear).
    Answer challenge = Ask(port, "DESCRIBE");
    ASSERT_EQ(challenge.status, 401);
    const std::string offer = challenge.headers["www-authenticate"];
    EXPECT_EQ(offer.compare(0, 7, "Digest "), 0) << offer;
    EXPECT_EQ(offer.find("Basic"), std::string::npos) << offer;
    // The right digest while no frame comes: no media is made to wait.
    EXPECT_EQ(Ask(port, "DESCRIBE", Digest(port, Ask(port, "DESCRIBE").headers["www-authenticate"], kPassword)).status,
              503);
    // Basic credentials, right as they are, are no way in.
    gchar *basic = g_base64_encode(reinterpret_cast<const guchar *>("rova:7391"), 9);
    EXPECT_EQ(Ask(port, "DESCRIBE", std::string("Authorization: Basic ") + basic + "\r\n").status, 401);
    g_free(basic);
    // Wrong guesses (the Basic one was the first): after five in a row even
    // the right one waits a second.
    for (int guess = 2; guess <= 5; ++guess) {
        EXPECT_EQ(Ask(port, "DESCRIBE", Digest(port, Ask(port, "DESCRIBE").headers["www-authenticate"], "0000")).status,
                  401);
    }
    EXPECT_EQ(Ask(port, "DESCRIBE", Digest(port, Ask(port, "DESCRIBE").headers["www-authenticate"], kPassword)).status,
              401);
    std::this_thread::sleep_for(1100ms);
    Encoder encoder(feed);
    const auto flowing = std::chrono::steady_clock::now() + 10s;
    while (!feed.Flowing() && std::chrono::steady_clock::now() < flowing) {
        std::this_thread::sleep_for(10ms);
    }
    Answer described =
        Ask(port, "DESCRIBE", Digest(port, Ask(port, "DESCRIBE").headers["www-authenticate"], kPassword));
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
