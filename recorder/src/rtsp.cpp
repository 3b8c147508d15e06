// rova-record: RTSP of the front camera's sub-stream (rtsp.h).
#include "rtsp.h"

#include <arpa/inet.h>
#include <gst/rtsp-server/rtsp-server.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "httpaccess.h"

namespace rec {
namespace {

using Clock = std::chrono::steady_clock;

int64_t SteadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Frames came within this long: a media prepared now gets its first one
// (a keyframe every half second) before the player gives up.
constexpr int64_t kFlowingNs = 2 * 1000 * 1000 * 1000LL;
// How long Stop waits for gst-rtsp-server's threads (a client's, a
// media's) to end once their clients are closed.
constexpr auto kThreadsEnd = std::chrono::seconds(5);

// An element's running time now, GST_CLOCK_TIME_NONE unless it is playing
// with no change of state under way: on the way to PLAYING its pipeline
// gives it the clock before the base time, and the difference in between
// is the clock's whole time (frames mapped hours ahead, which the media's
// sinks would wait for).  Its object lock, for the state, the clock and
// the base time.
GstClockTime PlayingRunningTime(GstElement *element) {
    GST_OBJECT_LOCK(element);
    GstClock *clock = nullptr;
    if (GST_STATE(element) == GST_STATE_PLAYING && GST_STATE_PENDING(element) == GST_STATE_VOID_PENDING &&
        GST_ELEMENT_CLOCK(element) != nullptr) {
        clock = GST_CLOCK(gst_object_ref(GST_ELEMENT_CLOCK(element)));
    }
    const GstClockTime base = GST_ELEMENT_CAST(element)->base_time;
    GST_OBJECT_UNLOCK(element);
    if (clock == nullptr) {
        return GST_CLOCK_TIME_NONE;
    }
    const GstClockTime now = gst_clock_get_time(clock);
    gst_object_unref(clock);
    return now != GST_CLOCK_TIME_NONE && now >= base ? now - base : GST_CLOCK_TIME_NONE;
}

}  // namespace

// --- Restamp ----------------------------------------------------------------

bool Restamp::Map(uint64_t pts, uint64_t dts, bool keyframe, uint64_t now, uint64_t *pPts, uint64_t *pDts) {
    const uint64_t base = dts != GST_CLOCK_TIME_NONE ? dts : pts;
    if (now == GST_CLOCK_TIME_NONE || base == GST_CLOCK_TIME_NONE || (!m_started && !keyframe)) {
        return false;
    }
    const auto at = [&](int64_t offset) { return static_cast<int64_t>(base) + offset; };
    bool resync = !m_started;
    if (!resync) {
        const int64_t from = at(m_offset) - static_cast<int64_t>(now);
        resync = from > static_cast<int64_t>(kResync) || from < -static_cast<int64_t>(kResync) || at(m_offset) < 0;
    }
    if (resync) {
        // After the last time given when that lies just ahead of now; one
        // far ahead was a mistake, not to be kept to.
        int64_t target = static_cast<int64_t>(now);
        if (m_last != GST_CLOCK_TIME_NONE && target <= static_cast<int64_t>(m_last) &&
            static_cast<int64_t>(m_last) - target < static_cast<int64_t>(kResync)) {
            target = static_cast<int64_t>(m_last) + 1;
        }
        m_offset = target - static_cast<int64_t>(base);
        m_started = true;
    }
    // A presentation time before its decoding time, or before the media's
    // start, is the encoder's mistake: given as the decoding time.
    const int64_t decode = at(m_offset);
    *pDts = dts != GST_CLOCK_TIME_NONE ? static_cast<uint64_t>(decode) : GST_CLOCK_TIME_NONE;
    const int64_t present = pts != GST_CLOCK_TIME_NONE ? static_cast<int64_t>(pts) + m_offset : decode;
    *pPts = static_cast<uint64_t>(present < decode && dts != GST_CLOCK_TIME_NONE ? decode : std::max<int64_t>(present, 0));
    m_last = static_cast<uint64_t>(decode);
    return true;
}

void Restamp::Reset() {
    m_started = false;
    m_offset = 0;
    m_last = GST_CLOCK_TIME_NONE;
}

// --- RtspFeed ---------------------------------------------------------------

RtspFeed::~RtspFeed() {
    // (What the servers' threads wrote under the lock, seen in an order the
    // sanitizers see too.)
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_appsrc != nullptr) {
        gst_object_unref(m_appsrc);
    }
    if (m_caps != nullptr) {
        gst_caps_unref(m_caps);
    }
}

void RtspFeed::SetCaps(GstCaps *caps) {
    GstElement *appsrc = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        gst_caps_replace(&m_caps, caps);
        if (m_appsrc != nullptr) {
            appsrc = GST_ELEMENT(gst_object_ref(m_appsrc));
        }
    }
    if (appsrc != nullptr) {
        // (appsrc queues a change of caps in order with its frames.)
        g_object_set(appsrc, "caps", caps, nullptr);
        gst_object_unref(appsrc);
    }
}

void RtspFeed::Offer(GstBuffer *frame) {
    m_lastOffer.store(SteadyNs(), std::memory_order_relaxed);
    if (!m_attached.load(std::memory_order_acquire)) {
        return;
    }
    GstElement *appsrc = nullptr;
    GstBuffer *out = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_appsrc == nullptr) {
            return;
        }
        const GstClockTime now = PlayingRunningTime(m_appsrc);
        uint64_t pts = GST_CLOCK_TIME_NONE;
        uint64_t dts = GST_CLOCK_TIME_NONE;
        const bool keyframe = !GST_BUFFER_FLAG_IS_SET(frame, GST_BUFFER_FLAG_DELTA_UNIT);
        if (!m_restamp.Map(GST_BUFFER_PTS(frame), GST_BUFFER_DTS(frame), keyframe, now, &pts, &dts)) {
            return;
        }
        appsrc = GST_ELEMENT(gst_object_ref(m_appsrc));
        // The frame's own bytes, referenced; its times the media's.
        out = gst_buffer_copy(frame);
        GST_BUFFER_PTS(out) = pts;
        GST_BUFFER_DTS(out) = dts;
    }
    // Never waits: block=false, and a full queue drops its oldest.
    GstFlowReturn flow = GST_FLOW_OK;
    g_signal_emit_by_name(appsrc, "push-buffer", out, &flow);
    gst_buffer_unref(out);
    gst_object_unref(appsrc);
}

bool RtspFeed::Flowing() const {
    const int64_t last = m_lastOffer.load(std::memory_order_relaxed);
    return last != 0 && SteadyNs() - last < kFlowingNs;
}

void RtspFeed::Attach(const void *owner, GstElement *appsrc) {
    // Never blocks; drops the oldest frames once it holds kQueueTime of
    // them, or m_queueBytes.  (Properties of 64 bits through varargs: their
    // width at the call.)
    g_object_set(appsrc, "is-live", TRUE, "format", GST_FORMAT_TIME, "block", FALSE, "max-buffers",
                 static_cast<guint64>(0), "max-time", static_cast<guint64>(kQueueTime), "max-bytes",
                 static_cast<guint64>(m_queueBytes), nullptr);
    gst_util_set_object_arg(G_OBJECT(appsrc), "leaky-type", "downstream");
    GstElement *old = nullptr;
    GstCaps *caps = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        old = m_appsrc;
        m_appsrc = GST_ELEMENT(gst_object_ref(appsrc));
        m_owner = owner;
        m_restamp.Reset();
        if (m_caps != nullptr) {
            caps = gst_caps_ref(m_caps);
        }
        m_attached.store(true, std::memory_order_release);
    }
    if (caps != nullptr) {
        g_object_set(appsrc, "caps", caps, nullptr);
        gst_caps_unref(caps);
    }
    if (old != nullptr) {
        gst_object_unref(old);
    }
}

void RtspFeed::Detach(const void *owner) {
    GstElement *old = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_owner != owner || m_appsrc == nullptr) {
            return;
        }
        old = m_appsrc;
        m_appsrc = nullptr;
        m_owner = nullptr;
        m_attached.store(false, std::memory_order_release);
    }
    gst_object_unref(old);
}

uint64_t RtspFeed::QueueBytesFor(int kbits) {
    return std::max<uint64_t>(64 * 1024, static_cast<uint64_t>(std::max(kbits, 0)) * 1000 / 8 * 2);
}

}  // namespace rec

// --- The server's authentication ------------------------------------------
//
// GstRTSPAuth's digest, with wrong guesses held off per client: a request
// that offers credentials from a client that must wait is refused (401)
// without a look at them, a wrong one counted, a right one clears its
// client.  And a media is not made while no frame comes: its preparation
// would wait for one on the client's thread (every client's) until one
// came.

namespace rec {
struct RtspAuthState {
    // Freed on whichever thread lets the auth object go last (a client's,
    // often): after the lock, so that what the others wrote under it (the
    // guesses, the stop's empty notice) is seen by the destructors, in an
    // order the sanitizers see too (GObject's reference count is not
    // theirs to see).
    ~RtspAuthState() {
        std::lock_guard<std::mutex> lock(mutex);
        notice = nullptr;
    }
    std::mutex mutex;  // one guess at a time (over all below)
    Guesses guesses;
    RtspServer::Notice notice;  // empty once the server stops
    RtspFeed *feed = nullptr;
};
}  // namespace rec

struct RovaRtspAuth {
    GstRTSPAuth parent;
    rec::RtspAuthState *state;
};
struct RovaRtspAuthClass {
    GstRTSPAuthClass parent_class;
};

G_DEFINE_TYPE(RovaRtspAuth, rova_rtsp_auth, GST_TYPE_RTSP_AUTH)

static gboolean rova_rtsp_auth_authenticate(GstRTSPAuth *auth, GstRTSPContext *ctx) {
    rec::RtspAuthState *state = reinterpret_cast<RovaRtspAuth *>(auth)->state;
    GstRTSPAuthClass *parent = GST_RTSP_AUTH_CLASS(rova_rtsp_auth_parent_class);
    gchar *offered = nullptr;
    if (ctx->request == nullptr || ctx->conn == nullptr ||
        gst_rtsp_message_get_header(ctx->request, GST_RTSP_HDR_AUTHORIZATION, &offered, 0) != GST_RTSP_OK) {
        return parent->authenticate(auth, ctx);  // no guess: the challenge follows
    }
    const std::string address = gst_rtsp_connection_get_ip(ctx->conn);
    const std::string client = rec::ClientKey(address);
    std::lock_guard<std::mutex> one(state->mutex);
    const auto now = rec::AccessClock::now();
    if (state->guesses.WaitSeconds(client, now) > 0) {
        ctx->token = nullptr;  // 401, the credentials unread
        return TRUE;
    }
    const gboolean ok = parent->authenticate(auth, ctx);
    if (ctx->token != nullptr) {
        state->guesses.Right(client);
    } else {
        const uint32_t wrong = state->guesses.Wrong(client, now);
        if (state->notice) {
            state->notice("rtsp: wrong password from " + address + " (" + std::to_string(wrong) + " in a row)", true);
        }
    }
    return ok;
}

static gboolean rova_rtsp_auth_check(GstRTSPAuth *auth, GstRTSPContext *ctx, const gchar *check) {
    rec::RtspAuthState *state = reinterpret_cast<RovaRtspAuth *>(auth)->state;
    if (!GST_RTSP_AUTH_CLASS(rova_rtsp_auth_parent_class)->check(auth, ctx, check)) {
        return FALSE;  // (the refusal is sent)
    }
    rec::RtspFeed *feed = nullptr;
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        feed = state->feed;
    }
    if (std::strcmp(check, GST_RTSP_AUTH_CHECK_MEDIA_FACTORY_CONSTRUCT) == 0 && feed != nullptr && !feed->Flowing()) {
        gst_rtsp_message_init_response(ctx->response, GST_RTSP_STS_SERVICE_UNAVAILABLE,
                                       gst_rtsp_status_as_text(GST_RTSP_STS_SERVICE_UNAVAILABLE), ctx->request);
        gst_rtsp_client_send_message(ctx->client, ctx->session, ctx->response);
        return FALSE;
    }
    return TRUE;
}

static void rova_rtsp_auth_finalize(GObject *object) {
    delete reinterpret_cast<RovaRtspAuth *>(object)->state;
    G_OBJECT_CLASS(rova_rtsp_auth_parent_class)->finalize(object);
}

static void rova_rtsp_auth_class_init(RovaRtspAuthClass *klass) {
    G_OBJECT_CLASS(klass)->finalize = rova_rtsp_auth_finalize;
    GST_RTSP_AUTH_CLASS(klass)->authenticate = rova_rtsp_auth_authenticate;
    GST_RTSP_AUTH_CLASS(klass)->check = rova_rtsp_auth_check;
}

static void rova_rtsp_auth_init(RovaRtspAuth *self) { self->state = new rec::RtspAuthState; }

namespace rec {

// --- RtspServer -------------------------------------------------------------

struct RtspServer::Impl {
    RtspAuthState *auth = nullptr;  // the auth object's, which owns it
    GstRTSPServer *server = nullptr;
    GMainContext *context = nullptr;
    GMainLoop *loop = nullptr;
    GSource *listening = nullptr;
    GSource *expiry = nullptr;
    std::thread thread;
    uint16_t port = 0;

    ~Impl() {
        for (GSource *source : {listening, expiry}) {
            if (source != nullptr) {
                g_source_destroy(source);
                g_source_unref(source);
            }
        }
        if (server != nullptr) {
            gst_object_unref(server);
        }
        if (loop != nullptr) {
            g_main_loop_unref(loop);
        }
        if (context != nullptr) {
            g_main_context_unref(context);
        }
    }
};

namespace {

// The feed's owner token for a media: its address, never looked through.
void OnUnprepared(GstRTSPMedia *media, gpointer feed) { static_cast<RtspFeed *>(feed)->Detach(media); }

// (A media that is let go without being unprepared: one whose preparation
// never began.)
void OnMediaGone(gpointer feed, GObject *media) { static_cast<RtspFeed *>(feed)->Detach(media); }

// A media is made for its first client (and shared by the others): its
// appsrc fed (RtspFeed::Attach sets it never to block) until it is
// unprepared.  The handlers' data is the feed, which outlives every server
// and media: no memory of their own for another thread to free.
void OnMediaConfigure(GstRTSPMediaFactory *, GstRTSPMedia *media, gpointer feed) {
    GstElement *bin = gst_rtsp_media_get_element(media);
    GstElement *appsrc = bin != nullptr ? gst_bin_get_by_name(GST_BIN(bin), "src") : nullptr;
    if (bin != nullptr) {
        gst_object_unref(bin);
    }
    if (appsrc == nullptr) {
        return;  // (not this factory's launch: nothing to feed)
    }
    static_cast<RtspFeed *>(feed)->Attach(media, appsrc);
    gst_object_unref(appsrc);
    g_signal_connect(media, "unprepared", G_CALLBACK(OnUnprepared), feed);
    g_object_weak_ref(G_OBJECT(media), &OnMediaGone, feed);
}

void OnPlay(GstRTSPClient *client, GstRTSPContext *, gpointer data) {
    auto *auth = static_cast<RtspAuthState *>(data);
    GstRTSPConnection *conn = gst_rtsp_client_get_connection(client);
    const std::string address = conn != nullptr ? gst_rtsp_connection_get_ip(conn) : "?";
    std::lock_guard<std::mutex> lock(auth->mutex);
    if (auth->notice) {
        auth->notice("rtsp: playing for " + address, false);
    }
}

void OnClientConnected(GstRTSPServer *, GstRTSPClient *client, gpointer data) {
    g_signal_connect(client, "play-request", G_CALLBACK(OnPlay), data);
}

GstRTSPFilterResult RemoveClient(GstRTSPServer *, GstRTSPClient *, gpointer) { return GST_RTSP_FILTER_REMOVE; }

gboolean ExpireSessions(gpointer pool) {
    (void)gst_rtsp_session_pool_cleanup(GST_RTSP_SESSION_POOL(pool));
    return G_SOURCE_CONTINUE;
}

// The bind's errno behind a failure GLib names only in words: the address
// and port tried again on a socket of our own, closed at once.
int BindErrno(const HttpAddress &a) {
    struct sockaddr_storage storage;
    std::memset(&storage, 0, sizeof storage);
    socklen_t length = 0;
    if (a.ipv6) {
        auto *in6 = reinterpret_cast<struct sockaddr_in6 *>(&storage);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(a.port);
        if (inet_pton(AF_INET6, a.host.c_str(), &in6->sin6_addr) != 1) {
            return EINVAL;
        }
        length = sizeof *in6;
    } else {
        auto *in = reinterpret_cast<struct sockaddr_in *>(&storage);
        in->sin_family = AF_INET;
        in->sin_port = htons(a.port);
        if (inet_pton(AF_INET, a.host.c_str(), &in->sin_addr) != 1) {
            return EINVAL;
        }
        length = sizeof *in;
    }
    int fd = socket(a.ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return errno;
    }
    int yes = 1;
    (void)setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    int err = bind(fd, reinterpret_cast<struct sockaddr *>(&storage), length) == 0 ? 0 : errno;
    close(fd);
    return err;
}

// Until gst-rtsp-server's threads (each client's connection and each
// media's bus run on its pool) have ended, or `bound` has passed; then the
// pool itself, and the idle threads GLib keeps for its pools.  False when
// some were still running.
bool EndRtspThreads(std::chrono::milliseconds bound) {
    auto *klass = GST_RTSP_THREAD_POOL_CLASS(g_type_class_ref(GST_TYPE_RTSP_THREAD_POOL));
    const auto deadline = Clock::now() + bound;
    bool ended = true;
    for (;;) {
        GThreadPool *pool = static_cast<GThreadPool *>(g_atomic_pointer_get(&klass->pool));
        if (pool == nullptr || g_thread_pool_get_num_threads(pool) == 0) {
            break;
        }
        if (Clock::now() >= deadline) {
            ended = false;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (ended) {
        gst_rtsp_thread_pool_cleanup();
        g_thread_pool_stop_unused_threads();
    }
    g_type_class_unref(klass);
    return ended;
}

}  // namespace

RtspServer::RtspServer(RtspFeed &feed, Notice notice) : m_feed(feed), m_notice(std::move(notice)) {}

RtspServer::~RtspServer() { Stop(); }

std::string RtspServer::MissingElements() {
    struct Need {
        const char *element;
        const char *package;
    };
    static constexpr Need kNeeds[] = {{"appsrc", "gstreamer1.0-plugins-base"},
                                      {"h264parse", "gstreamer1.0-plugins-bad"},
                                      {"rtph264pay", "gstreamer1.0-plugins-good"}};
    std::string missing;
    for (const Need &need : kNeeds) {
        GstElementFactory *factory = gst_element_factory_find(need.element);
        if (factory == nullptr) {
            missing += std::string(missing.empty() ? "" : ", ") + need.element + " (" + need.package + ")";
        } else {
            gst_object_unref(factory);
        }
    }
    return missing;
}

bool RtspServer::Start(const RtspServerOptions &options, std::string *pError, int *pErrno) {
    Stop();
    if (pErrno != nullptr) {
        *pErrno = 0;
    }
    const HttpAddress &a = options.address;
    const std::string where = (a.ipv6 ? "[" + a.host + "]" : a.host) + ":" + std::to_string(a.port);
    const std::string missing = MissingElements();
    if (!missing.empty()) {
        *pError = "cannot serve RTSP on " + where + ": GStreamer lacks " + missing;
        return false;
    }
    auto impl = std::make_unique<Impl>();
    impl->server = gst_rtsp_server_new();
    gst_rtsp_server_set_address(impl->server, a.host.c_str());
    gst_rtsp_server_set_service(impl->server, std::to_string(a.port).c_str());

    auto *auth = static_cast<RovaRtspAuth *>(g_object_new(rova_rtsp_auth_get_type(), nullptr));
    impl->auth = auth->state;
    {
        std::lock_guard<std::mutex> lock(impl->auth->mutex);
        impl->auth->notice = m_notice;
        impl->auth->feed = &m_feed;
    }
    GstRTSPAuth *base = GST_RTSP_AUTH(auth);
    gst_rtsp_auth_set_supported_methods(base, GST_RTSP_AUTH_DIGEST);
    gst_rtsp_auth_set_realm(base, "rova-record");
    GstRTSPToken *token =
        gst_rtsp_token_new(GST_RTSP_TOKEN_MEDIA_FACTORY_ROLE, G_TYPE_STRING, kRtspUser, nullptr);
    gst_rtsp_auth_add_digest(base, kRtspUser, options.password.c_str(), token);
    gst_rtsp_token_unref(token);
    gst_rtsp_server_set_auth(impl->server, base);
    g_object_unref(auth);

    // The recording's frames are avc or byte-stream, aligned to whole
    // frames: h264parse gives the payloader what it asks; the parameter
    // sets go with every keyframe, so a player that joins late decodes
    // from the next one.
    GstRTSPMediaFactory *factory = gst_rtsp_media_factory_new();
    gst_rtsp_media_factory_set_launch(factory,
                                      "( appsrc name=src ! h264parse ! rtph264pay name=pay0 pt=96 config-interval=-1 )");
    gst_rtsp_media_factory_set_shared(factory, TRUE);
    gst_rtsp_media_factory_set_protocols(factory, GST_RTSP_LOWER_TRANS_TCP);
    gst_rtsp_media_factory_add_role(factory, kRtspUser, GST_RTSP_PERM_MEDIA_FACTORY_ACCESS, G_TYPE_BOOLEAN, TRUE,
                                    GST_RTSP_PERM_MEDIA_FACTORY_CONSTRUCT, G_TYPE_BOOLEAN, TRUE, nullptr);
    g_signal_connect(factory, "media-configure", G_CALLBACK(OnMediaConfigure), &m_feed);
    GstRTSPMountPoints *mounts = gst_rtsp_server_get_mount_points(impl->server);
    gst_rtsp_mount_points_add_factory(mounts, kRtspPath, factory);  // (takes the factory)
    g_object_unref(mounts);
    g_signal_connect(impl->server, "client-connected", G_CALLBACK(OnClientConnected), impl->auth);

    GError *error = nullptr;
    impl->listening = gst_rtsp_server_create_source(impl->server, nullptr, &error);
    if (impl->listening == nullptr) {
        const int err = BindErrno(a);
        if (pErrno != nullptr) {
            *pErrno = err;
        }
        *pError = "cannot serve RTSP on " + where + ": " +
                  (err != 0 ? std::strerror(err) : error != nullptr ? error->message : "unknown error");
        g_clear_error(&error);
        return false;
    }
    impl->port = static_cast<uint16_t>(gst_rtsp_server_get_bound_port(impl->server));
    impl->context = g_main_context_new();
    g_source_attach(impl->listening, impl->context);
    GstRTSPSessionPool *sessions = gst_rtsp_server_get_session_pool(impl->server);
    impl->expiry = g_timeout_source_new_seconds(2);
    g_source_set_callback(impl->expiry, &ExpireSessions, sessions, g_object_unref);  // (takes the pool)
    g_source_attach(impl->expiry, impl->context);
    impl->loop = g_main_loop_new(impl->context, FALSE);
    Impl *running = impl.get();
    impl->thread = std::thread([running] {
        g_main_context_push_thread_default(running->context);
        g_main_loop_run(running->loop);
        g_main_context_pop_thread_default(running->context);
    });
    m_impl = std::move(impl);
    return true;
}

uint16_t RtspServer::Port() const { return m_impl ? m_impl->port : 0; }

void RtspServer::Stop() {
    if (!m_impl) {
        return;
    }
    Impl *impl = m_impl.get();
    {
        std::lock_guard<std::mutex> lock(impl->auth->mutex);
        impl->auth->notice = nullptr;
    }
    // No new media, every client closed (a media goes with its last
    // session), then the socket.
    GstRTSPMountPoints *mounts = gst_rtsp_server_get_mount_points(impl->server);
    gst_rtsp_mount_points_remove_factory(mounts, kRtspPath);
    g_object_unref(mounts);
    GList *kept = gst_rtsp_server_client_filter(impl->server, &RemoveClient, nullptr);
    g_list_free_full(kept, g_object_unref);
    for (GSource **source : {&impl->listening, &impl->expiry}) {
        g_source_destroy(*source);
        g_source_unref(*source);
        *source = nullptr;
    }
    g_main_loop_quit(impl->loop);
    impl->thread.join();
    m_impl.reset();
    if (!EndRtspThreads(kThreadsEnd) && m_notice) {
        m_notice("rtsp: a client's or a media's thread did not end within 5 s of the stop", true);
    }
}

}  // namespace rec
