// rova-record: the GStreamer pipeline.
#include "pipeline.h"

#include <algorithm>
#include <cstring>
#include <sstream>

namespace rec {
namespace {

// One camera: source, raw caps pinned to I420, tee.
std::string CameraBranch(const PipelineConfig &c, int camera, const std::string &device) {
    std::ostringstream d;
    std::string caps = "video/x-raw,format=I420,width=" + std::to_string(c.width) +
                       ",height=" + std::to_string(c.height) + ",framerate=" + std::to_string(c.fps) + "/1";
    if (device.empty()) {
        d << "videotestsrc is-live=" << (c.live ? "true" : "false") << " pattern=" << c.pattern;
        if (camera == 1) {
            d << " horizontal-speed=4";  // the rear picture differs from the front
        }
        if (c.frames != 0) {
            d << " num-buffers=" << c.frames;
        }
        d << " ! " << caps;
    } else {
        d << "v4l2src device=" << device << " ! videoconvert ! videoscale ! videorate ! " << caps;
    }
    d << " ! tee name=t" << camera << ' ';
    return d.str();
}

// One encoded stream of a camera into its splitmuxsink.
std::string StreamBranch(const PipelineConfig &c, int camera, int stream, bool sub) {
    std::ostringstream d;
    // Up to three seconds of frames wait for a slow card before the source
    // stalls (live sources then drop, which the log shows).
    d << "t" << camera << ". ! queue max-size-buffers=0 max-size-bytes=0 max-size-time=3000000000 ! ";
    if (sub) {
        d << "videoscale ! video/x-raw,width=" << c.subWidth << ",height=" << c.subHeight << " ! ";
    }
    // A keyframe every second besides the one forced at each clip boundary:
    // splitmuxsink holds a whole GOP before it muxes it, so a long GOP would
    // keep that much footage off the card (and lose it in a power cut).
    d << "x264enc speed-preset=ultrafast tune=zerolatency key-int-max=" << std::max(1, c.fps)
      << " bitrate=" << (sub ? c.subBitrate : c.bitrate) << " ! video/x-h264,stream-format="
      << (c.ts ? "byte-stream" : "avc") << ",alignment=au ! identity name=e" << stream << ' ';
    return d.str();
}

std::string SnapshotBranch(int camera) {
    std::ostringstream d;
    d << "t" << camera << ". ! queue leaky=downstream max-size-buffers=1 ! fakesink name=snap" << camera
      << " enable-last-sample=true sync=false async=false ";
    return d.str();
}

GstElement *MakeMuxer(const PipelineConfig &c) {
    if (c.ts) {
        return gst_element_factory_make("mpegtsmux", nullptr);
    }
    GstElement *mux = gst_element_factory_make("mp4mux", nullptr);
    if (mux != nullptr) {
        // A fragmented MP4 from the first byte to the last: a header with an
        // empty index (ftyp, moov), then self-contained fragments (moof and
        // its mdat), each appended whole.  Nothing written is ever moved or
        // resized: a clip cut at any moment by a power loss plays up to its
        // last fragment that reached the card, and the close only appends
        // the random-access index (mfra) and rewrites the header in place
        // at its own size to give the duration (a header left as it was
        // plays too: players then take the duration from the fragments).
        // The "first-moov-then-finalise" mode instead turns the file into a
        // plain MP4 at the close, in steps (the first moov renamed, the
        // first mdat stretched over the whole file, the moov appended), and
        // a cut between them leaves a file no player can open.  A quarter
        // of the clip, at most a second, per fragment.
        guint ms = static_cast<guint>(std::min<uint64_t>(1000, c.clipNs / GST_MSECOND / 4));
        g_object_set(mux, "fragment-duration", std::max<guint>(ms, 100), nullptr);
        gst_util_set_object_arg(G_OBJECT(mux), "fragment-mode", "dash-or-mss");
    }
    return mux;
}

// mp4mux writes the duration of a fragmented file (mehd) and the times of
// its random-access index (tfra) in the pipeline's running time, not from
// the file's first frame, so a clip an hour into a run would tell players
// that it lasts an hour.  At the start of every file (splitmuxsink asks for
// its location with its first frame, then sends the muxer its segment
// again) the muxer's inputs are shifted back by that frame's running time:
// each clip's time starts at 0.  Its fragments' own times (tfdt) start at 0
// either way.
void StartMuxerTimeAtFrame(GstElement *splitmux, GstSample *first) {
    GstBuffer *buffer = first != nullptr ? gst_sample_get_buffer(first) : nullptr;
    const GstSegment *segment = first != nullptr ? gst_sample_get_segment(first) : nullptr;
    if (buffer == nullptr || segment == nullptr || segment->format != GST_FORMAT_TIME) {
        return;
    }
    GstElement *mux = nullptr;
    g_object_get(splitmux, "muxer", &mux, nullptr);
    if (mux == nullptr) {
        return;
    }
    guint64 start = gst_segment_to_running_time(segment, GST_FORMAT_TIME, GST_BUFFER_DTS_OR_PTS(buffer));
    GstElementFactory *factory = gst_element_get_factory(mux);
    if (factory != nullptr && std::strcmp(GST_OBJECT_NAME(factory), "mp4mux") == 0 && GST_CLOCK_TIME_IS_VALID(start)) {
        GstIterator *pads = gst_element_iterate_sink_pads(mux);
        GValue item = G_VALUE_INIT;
        while (gst_iterator_next(pads, &item) == GST_ITERATOR_OK) {
            gst_pad_set_offset(GST_PAD(g_value_get_object(&item)), -static_cast<gint64>(start));
            g_value_reset(&item);
        }
        g_value_unset(&item);
        gst_iterator_free(pads);
    }
    gst_object_unref(mux);
}

// A JPEG of one raw frame, through a pipeline of its own (appsrc !
// videoconvert ! jpegenc ! appsink) that lives for that frame.  The elements
// are driven by their properties and action signals alone, so the recorder
// needs nothing but GStreamer's core headers and library.  `timeout` goes to
// the appsink's "try-pull-sample" through varargs, which read a
// GstClockTime: it must be 64 bits wide at the call, or a 32-bit target
// reads half of it and whatever lies beside.
GstSample *EncodeJpeg(GstSample *frame, GstClockTime timeout, std::string *pError) {
    GError *error = nullptr;
    GstElement *bin = gst_parse_launch(
        "appsrc name=src format=time ! videoconvert ! jpegenc ! appsink name=sink sync=false", &error);
    if (bin == nullptr || error != nullptr) {
        *pError = std::string("cannot make the JPEG encoder: ") + (error != nullptr ? error->message : "unknown error");
        g_clear_error(&error);
        if (bin != nullptr) {
            gst_object_unref(bin);
        }
        return nullptr;
    }
    GstElement *src = gst_bin_get_by_name(GST_BIN(bin), "src");
    GstElement *sink = gst_bin_get_by_name(GST_BIN(bin), "sink");
    GstSample *jpeg = nullptr;
    if (gst_element_set_state(bin, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE) {
        GstFlowReturn flow = GST_FLOW_ERROR;
        g_signal_emit_by_name(src, "push-sample", frame, &flow);
        if (flow == GST_FLOW_OK) {
            g_signal_emit_by_name(src, "end-of-stream", &flow);
            g_signal_emit_by_name(sink, "try-pull-sample", timeout, &jpeg);
        }
    }
    if (jpeg == nullptr) {
        GstBus *bus = gst_element_get_bus(bin);
        GstMessage *message = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR);
        if (message != nullptr) {
            gst_message_parse_error(message, &error, nullptr);
            gst_message_unref(message);
        }
        gst_object_unref(bus);
        *pError = std::string("JPEG conversion failed: ") + (error != nullptr ? error->message : "timeout");
        g_clear_error(&error);
    }
    gst_element_set_state(bin, GST_STATE_NULL);
    gst_object_unref(src);
    gst_object_unref(sink);
    gst_object_unref(bin);
    return jpeg;
}

}  // namespace

Pipeline::~Pipeline() { Teardown(); }

bool Pipeline::Build(const PipelineConfig &config, PipelineHooks hooks, std::string *pError) {
    m_hooks = std::move(hooks);
    std::string description = CameraBranch(config, 0, config.frontDevice) + StreamBranch(config, 0, kFrontMain, false) +
                              StreamBranch(config, 0, kFrontSub, true) + SnapshotBranch(0);
    if (config.rear) {
        description += CameraBranch(config, 1, config.rearDevice) + StreamBranch(config, 1, kRearMain, false) +
                       StreamBranch(config, 1, kRearSub, true) + SnapshotBranch(1);
    }
    GError *error = nullptr;
    m_pipeline = gst_parse_launch(description.c_str(), &error);
    if (m_pipeline == nullptr || error != nullptr) {
        *pError = std::string("cannot build the pipeline: ") + (error != nullptr ? error->message : "unknown error") +
                  " (are gstreamer1.0-plugins-base, -good and -ugly installed" +
                  (config.ts ? ", and -bad for TS?)" : "?)");
        if (error != nullptr) {
            g_error_free(error);
        }
        return false;
    }
    // The splitmuxsinks are made here, not in the description: a
    // splitmuxsink makes its default muxer as soon as its video pad is
    // linked, so the muxer must be set before.
    int streams = StreamCount(config);
    for (int s = 0; s < streams; ++s) {
        std::string name = "e" + std::to_string(s);
        GstElement *encoded = gst_bin_get_by_name(GST_BIN(m_pipeline), name.c_str());
        GstElement *sink = gst_element_factory_make("splitmuxsink", ("s" + name.substr(1)).c_str());
        GstElement *mux = MakeMuxer(config);
        if (encoded == nullptr || sink == nullptr || mux == nullptr) {
            *pError = std::string("cannot make splitmuxsink and ") + (config.ts ? "mpegtsmux" : "mp4mux") +
                      (config.ts ? " (gstreamer1.0-plugins-good and -bad)" : " (gstreamer1.0-plugins-good)");
            for (GstElement *e : {encoded, sink, mux}) {
                if (e != nullptr) {
                    gst_object_unref(e);
                }
            }
            return false;
        }
        g_object_set(sink, "muxer", mux, "max-size-time", static_cast<guint64>(config.clipNs),
                     "send-keyframe-requests", TRUE, nullptr);
        m_slots[s] = Slot{this, s};
        g_signal_connect(sink, "format-location-full", G_CALLBACK(&Pipeline::OnFormatLocation), &m_slots[s]);
        gst_bin_add(GST_BIN(m_pipeline), sink);
        bool linked = gst_element_link(encoded, sink);
        gst_object_unref(encoded);
        if (!linked) {
            *pError = "cannot link the encoder of stream " + std::to_string(s) + " to its splitmuxsink";
            return false;
        }
        std::lock_guard<std::mutex> lock(m_sinksMutex);
        m_sinks.push_back(GST_ELEMENT(gst_object_ref(sink)));
    }
    for (int camera = 0; camera < (config.rear ? 2 : 1); ++camera) {
        std::string name = "snap" + std::to_string(camera);
        m_snaps.push_back(gst_bin_get_by_name(GST_BIN(m_pipeline), name.c_str()));
    }
    GstBus *bus = gst_element_get_bus(m_pipeline);
    gst_bus_set_sync_handler(bus, &Pipeline::OnBusSync, this, nullptr);
    m_watch = gst_bus_add_watch(bus, &Pipeline::OnBus, this);
    gst_object_unref(bus);
    return true;
}

gchar *Pipeline::OnFormatLocation(GstElement *sink, guint fragment, GstSample *first, gpointer slot) {
    const Slot *s = static_cast<const Slot *>(slot);
    StartMuxerTimeAtFrame(sink, first);  // the muxer's time base (see MakeMuxer)
    std::string path = s->owner->m_hooks.location(s->stream, fragment);
    return g_strdup(path.c_str());
}

bool Pipeline::Play(std::string *pError) {
    if (gst_element_set_state(m_pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        *pError = "the pipeline does not start (is the camera device there and free?)";
        return false;
    }
    return true;
}

void Pipeline::Stop() {
    if (m_pipeline != nullptr && !m_stopping) {
        m_stopping = true;
        gst_element_send_event(m_pipeline, gst_event_new_eos());
    }
}

gboolean Pipeline::OnBus(GstBus *, GstMessage *message, gpointer self) {
    static_cast<Pipeline *>(self)->Handle(message);
    return TRUE;
}

GstBusSyncReply Pipeline::OnBusSync(GstBus *, GstMessage *message, gpointer self) {
    auto *pipeline = static_cast<Pipeline *>(self);
    if (pipeline->HandleClosed(message)) {
        gst_message_unref(message);
        return GST_BUS_DROP;
    }
    pipeline->HandleFailed(message);
    return GST_BUS_PASS;
}

// The stream whose splitmuxsink is (or holds) `source`; -1 for none.
int Pipeline::StreamOf(GstObject *source) {
    std::lock_guard<std::mutex> lock(m_sinksMutex);
    for (size_t i = 0; i < m_sinks.size(); ++i) {
        GstObject *sink = GST_OBJECT(m_sinks[i]);
        if (source == sink || gst_object_has_as_ancestor(source, sink)) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// An error of a splitmuxsink's file sink (or its muxer): that stream's file
// lacks what failed to be written.
void Pipeline::HandleFailed(GstMessage *message) {
    if (GST_MESSAGE_TYPE(message) != GST_MESSAGE_ERROR || !m_hooks.writeFailed) {
        return;
    }
    int stream = StreamOf(GST_MESSAGE_SRC(message));
    if (stream >= 0) {
        m_hooks.writeFailed(stream);
    }
}

// A splitmuxsink-fragment-closed message: handed to the hook (true), in the
// thread that posted it.  m_sinks changes only in Build and Teardown, when no
// streaming thread runs; its lock makes that order one the sanitizers can
// see (GStreamer stops its threads through GLib's futex locks, which they
// cannot).
bool Pipeline::HandleClosed(GstMessage *message) {
    if (GST_MESSAGE_TYPE(message) != GST_MESSAGE_ELEMENT) {
        return false;
    }
    const GstStructure *st = gst_message_get_structure(message);
    if (st == nullptr || !gst_structure_has_name(st, "splitmuxsink-fragment-closed")) {
        return false;
    }
    int stream = StreamOf(GST_MESSAGE_SRC(message));
    const gchar *location = gst_structure_get_string(st, "location");
    if (stream >= 0 && location != nullptr) {
        m_hooks.closed(stream, location);
    }
    return true;
}

void Pipeline::Handle(GstMessage *message) {
    switch (GST_MESSAGE_TYPE(message)) {
        case GST_MESSAGE_EOS:
            m_hooks.eos();
            break;
        case GST_MESSAGE_ERROR: {
            GError *error = nullptr;
            gchar *debug = nullptr;
            gst_message_parse_error(message, &error, &debug);
            std::string text = std::string(GST_OBJECT_NAME(GST_MESSAGE_SRC(message))) + ": " +
                               (error != nullptr ? error->message : "error");
            if (debug != nullptr) {
                text += std::string(" (") + debug + ")";
            }
            g_clear_error(&error);
            g_free(debug);
            m_hooks.error(text);
            break;
        }
        default:
            break;
    }
}

void Pipeline::Drain() {
    if (m_pipeline == nullptr) {
        return;
    }
    GstBus *bus = gst_element_get_bus(m_pipeline);
    while (GstMessage *message = gst_bus_pop(bus)) {
        Handle(message);
        gst_message_unref(message);
    }
    gst_object_unref(bus);
}

void Pipeline::Teardown() {
    if (m_pipeline == nullptr) {
        return;
    }
    gst_element_set_state(m_pipeline, GST_STATE_NULL);
    if (m_watch != 0) {
        g_source_remove(m_watch);
        m_watch = 0;
    }
    {
        std::lock_guard<std::mutex> lock(m_sinksMutex);
        for (GstElement *e : m_sinks) {
            gst_object_unref(e);
        }
        m_sinks.clear();
    }
    for (GstElement *e : m_snaps) {
        if (e != nullptr) {
            gst_object_unref(e);
        }
    }
    m_snaps.clear();
    gst_object_unref(m_pipeline);
    m_pipeline = nullptr;
    m_stopping = false;  // a pipeline built again can be stopped again
}

bool Pipeline::Snapshot(int camera, std::vector<unsigned char> *pJpeg, std::string *pError) {
    if (camera < 0 || static_cast<size_t>(camera) >= m_snaps.size() || m_snaps[camera] == nullptr) {
        *pError = "no such camera";
        return false;
    }
    GstSample *sample = nullptr;
    g_object_get(m_snaps[camera], "last-sample", &sample, nullptr);
    if (sample == nullptr) {
        *pError = "no frame yet";
        return false;
    }
    GstSample *converted = EncodeJpeg(sample, 2 * GST_SECOND, pError);
    gst_sample_unref(sample);
    if (converted == nullptr) {
        return false;
    }
    GstBuffer *buffer = gst_sample_get_buffer(converted);
    GstMapInfo map;
    bool ok = buffer != nullptr && gst_buffer_map(buffer, &map, GST_MAP_READ);
    if (ok) {
        pJpeg->assign(map.data, map.data + map.size);
        gst_buffer_unmap(buffer, &map);
    } else {
        *pError = "JPEG conversion gave no data";
    }
    gst_sample_unref(converted);
    return ok;
}

}  // namespace rec
