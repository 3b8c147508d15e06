// rova-record: the GStreamer pipeline.
#include "pipeline.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>

namespace rec {
namespace {

// One camera: source, raw caps pinned to I420, tee.  The source's own
// settings (a device path, a camera's name, a test pattern) are set as
// properties after the description is parsed, never pasted into it: a value
// with a space or a '!' would make another pipeline.
std::string CameraBranch(const PipelineConfig &c, int camera) {
    const CameraSource &source = c.sources[static_cast<size_t>(camera)];
    std::ostringstream d;
    std::string caps = "video/x-raw,format=I420,width=" + std::to_string(c.width) +
                       ",height=" + std::to_string(c.height) + ",framerate=" + std::to_string(c.fps) + "/1";
    // A camera's frames in the mode chosen for it (Capture), JPEG decoded,
    // then converted, scaled and rated to the streams' caps (each a
    // passthrough when the mode is the ask itself).
    auto capture = [&](const Capture &mode) {
        d << mode.Caps() << " ! " << (mode.jpeg ? "jpegdec ! " : "") << "videoconvert ! videoscale ! videorate ! "
          << caps;
    };
    switch (source.kind) {
        case SourceKind::kTest:
        case SourceKind::kTestJpeg:
            d << "videotestsrc name=src" << camera << " is-live=" << (c.live ? "true" : "false");
            if (camera == 1) {
                d << " horizontal-speed=4";  // the rear picture differs from the front
            }
            if (c.frames != 0) {
                d << " num-buffers=" << c.frames;
            }
            d << " ! " << caps;
            if (source.kind == SourceKind::kTestJpeg) {
                // A webcam's JPEG made of the test picture, through the
                // branch a webcam's takes.
                d << " ! jpegenc ! ";
                capture(source.capture);
            }
            break;
        case SourceKind::kLibcamera:
            // libcamerasrc configures the camera from the caps downstream
            // asks for; the rate is videorate's (libcamera of Debian 12
            // does not negotiate one).
            d << "libcamerasrc name=src" << camera << " ! video/x-raw,width=" << c.width << ",height=" << c.height
              << " ! videoconvert ! videoscale ! videorate ! " << caps;
            break;
        default:
            d << "v4l2src name=src" << camera << " ! ";
            capture(source.capture);
            break;
    }
    d << " ! tee name=t" << camera << ' ';
    return d.str();
}

// Bytes of compressed frames a stream may queue for a slow card: twenty
// seconds at twice its bit rate (the rate control swings, a keyframe is
// large).  Beyond that the encoder waits and its few raw frames are dropped
// (the queue before it leaks), so the memory of a long stall is bounded.
guint CompressedQueueBytes(int kbits) {
    return static_cast<guint>(std::min<uint64_t>(static_cast<uint64_t>(kbits) * 1000 / 8 * 2 * 20, 256u << 20));
}

// One encoded stream of a camera, queued compressed, up to its
// splitmuxsink (linked in Build).
std::string StreamBranch(const PipelineConfig &c, int camera, int stream, bool sub) {
    std::ostringstream d;
    // Up to a second of raw frames between the tee and the encoder give
    // each stream a thread of its own and ride out an encoder's slow moments
    // (its start, a busy CPU).  From a live camera they leak when the
    // encoder is held up longer, so one stream's stall never stops the tee
    // (and with it the other streams); a source that is not live waits
    // instead (it loses nothing by waiting).  A slow card fills the
    // compressed queue after the encoder, not this one.  The sub-stream is
    // scaled before its queue, in the tee's thread, so that its queue holds
    // small frames.
    d << "t" << camera << ". ! ";
    if (sub) {
        d << "videoscale ! video/x-raw,width=" << c.subWidth << ",height=" << c.subHeight << " ! ";
    }
    // A source that is not live gets three frames: it would fill a second
    // of them at once, and a fast encoder (the sub-stream's) then ran that
    // far ahead of the others, past a boundary before its keyframe was
    // asked for (a clip of 17 frames for 15).
    if (c.live) {
        d << "queue leaky=downstream max-size-buffers=0 max-size-bytes=0 max-size-time=" << GST_SECOND << " ! ";
    } else {
        d << "queue max-size-buffers=3 max-size-bytes=0 max-size-time=0 ! ";
    }
    int kbits = sub ? c.subBitrate : c.bitrate;
    // A keyframe every half second besides the one forced at each clip
    // boundary: splitmuxsink holds a whole GOP before it muxes it, so a
    // long GOP would keep that much footage off the card (and lose it in a
    // power cut).
    if (c.encoder.hardware) {
        // Its bit rate and GOP are controls (set in Build); level 4 lets
        // the Pi's encoder take 1080p30, whose default level is too low for
        // it.  It gives a byte-stream: h264parse makes the MP4's avc.
        d << c.encoder.element << " name=x" << stream
          << " ! video/x-h264,level=(string)4,profile=(string)high ! h264parse ! video/x-h264,stream-format="
          << (c.ts ? "byte-stream" : "avc") << ",alignment=au ! queue name=c" << stream << ' ';
    } else {
        d << c.encoder.element << " name=x" << stream << " speed-preset=ultrafast tune=zerolatency key-int-max="
          << std::max(1, c.fps / 2) << " bitrate=" << kbits << " ! video/x-h264,stream-format="
          << (c.ts ? "byte-stream" : "avc") << ",alignment=au ! queue name=c" << stream << ' ';
    }
    // splitmuxsink asks for each boundary's keyframe when its input sees
    // the keyframe a GOP before: an encoder further ahead of it than that
    // (a source that is not live fills any queue between them) misses the
    // boundary by up to a GOP, so such a source gets a short queue.
    if (c.live) {
        d << "max-size-buffers=0 max-size-time=" << 20 * GST_SECOND << " max-size-bytes=" << CompressedQueueBytes(kbits);
    } else {
        d << "max-size-buffers=3 max-size-time=0 max-size-bytes=0";
    }
    d << " ! identity name=e" << stream << ' ';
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
        // of the clip, at most a quarter of a second, per fragment (what a
        // power cut can lose beyond the GOP splitmuxsink holds and the last
        // sync).
        guint ms = static_cast<guint>(std::min<uint64_t>(250, c.clipNs / GST_MSECOND / 4));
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

// Runs a short pipeline of its own (`description`, ending in an appsink
// named "sink") to its first sample: `prepare` sets its elements up before
// it plays, `feed` gives it its input once it plays (either may be empty).
// Null and why when no sample came within `timeout`; the pipeline is torn
// down either way.  The elements are driven by their properties and action
// signals alone, so the recorder needs nothing but GStreamer's core headers
// and library.  `timeout` goes to the appsink's "try-pull-sample" through
// varargs, which read a GstClockTime: it must be 64 bits wide at the call,
// or a 32-bit target reads half of it and whatever lies beside.
GstSample *FirstSample(const std::string &description, const std::function<bool(GstElement *)> &prepare,
                       const std::function<bool(GstElement *)> &feed, GstClockTime timeout, const char *what,
                       std::string *pError) {
    GError *error = nullptr;
    GstElement *bin = gst_parse_launch(description.c_str(), &error);
    if (bin == nullptr || error != nullptr) {
        *pError = std::string("cannot make the ") + what + ": " + (error != nullptr ? error->message : "unknown error");
        g_clear_error(&error);
        if (bin != nullptr) {
            gst_object_unref(bin);
        }
        return nullptr;
    }
    GstElement *sink = gst_bin_get_by_name(GST_BIN(bin), "sink");
    GstSample *sample = nullptr;
    if ((!prepare || prepare(bin)) && gst_element_set_state(bin, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE &&
        (!feed || feed(bin))) {
        g_signal_emit_by_name(sink, "try-pull-sample", timeout, &sample);
    }
    if (sample == nullptr) {
        GstBus *bus = gst_element_get_bus(bin);
        GstMessage *message = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR);
        if (message != nullptr) {
            gst_message_parse_error(message, &error, nullptr);
            gst_message_unref(message);
        }
        gst_object_unref(bus);
        *pError = std::string(what) + " failed: " + (error != nullptr ? error->message : "no picture in time");
        g_clear_error(&error);
    }
    gst_element_set_state(bin, GST_STATE_NULL);
    gst_object_unref(sink);
    gst_object_unref(bin);
    return sample;
}

// A sample's bytes, and the sample let go.
bool TakeBytes(GstSample *sample, std::vector<unsigned char> *pBytes, std::string *pError) {
    if (sample == nullptr) {
        return false;
    }
    GstBuffer *buffer = gst_sample_get_buffer(sample);
    GstMapInfo map;
    bool ok = buffer != nullptr && gst_buffer_map(buffer, &map, GST_MAP_READ);
    if (ok) {
        pBytes->assign(map.data, map.data + map.size);
        gst_buffer_unmap(buffer, &map);
    } else {
        *pError = "the JPEG encoder gave no data";
    }
    gst_sample_unref(sample);
    return ok;
}

// A JPEG of one raw frame (scaled to width x height when they are given).
GstSample *EncodeJpegSample(GstSample *frame, GstClockTime timeout, int width, int height, std::string *pError) {
    std::string scale;
    if (width > 0 && height > 0) {
        scale = "videoscale ! video/x-raw,width=" + std::to_string(width) + ",height=" + std::to_string(height) + " ! ";
    }
    return FirstSample(
        "appsrc name=src format=time ! videoconvert ! " + scale + "jpegenc ! appsink name=sink sync=false", nullptr,
        [frame](GstElement *bin) {
            GstElement *src = gst_bin_get_by_name(GST_BIN(bin), "src");
            GstFlowReturn flow = GST_FLOW_ERROR;
            g_signal_emit_by_name(src, "push-sample", frame, &flow);
            if (flow == GST_FLOW_OK) {
                g_signal_emit_by_name(src, "end-of-stream", &flow);
            }
            gst_object_unref(src);
            return flow == GST_FLOW_OK;
        },
        timeout, "JPEG conversion", pError);
}

}  // namespace

Pipeline::~Pipeline() { Teardown(); }

bool Pipeline::Build(const PipelineConfig &config, PipelineHooks hooks, std::string *pError) {
    m_hooks = std::move(hooks);
    if (config.sources.size() != (config.rear ? 2u : 1u) || config.encoder.element.empty()) {
        *pError = "no source or encoder chosen for the pipeline";
        return false;
    }
    std::string description = CameraBranch(config, 0) + StreamBranch(config, 0, kFrontMain, false) +
                              StreamBranch(config, 0, kFrontSub, true) + SnapshotBranch(0);
    if (config.rear) {
        description += CameraBranch(config, 1) + StreamBranch(config, 1, kRearMain, false) +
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
        // No size or time of its own: every split is asked for by OnFrame,
        // at the same running time for all streams, and each one's
        // keyframe request is for that time.
        g_object_set(sink, "muxer", mux, "max-size-time", static_cast<guint64>(0), "send-keyframe-requests", TRUE,
                     nullptr);
        m_slots[s] = Slot{this, s};
        g_signal_connect(sink, "format-location-full", G_CALLBACK(&Pipeline::OnFormatLocation), &m_slots[s]);
        gst_bin_add(GST_BIN(m_pipeline), sink);
        bool linked = gst_element_link(encoded, sink);
        gst_object_unref(encoded);
        if (!linked) {
            *pError = "cannot link the encoder of stream " + std::to_string(s) + " to its splitmuxsink";
            return false;
        }
        GstElement *encoder = gst_bin_get_by_name(GST_BIN(m_pipeline), ("x" + name.substr(1)).c_str());
        if (encoder != nullptr && config.encoder.hardware) {
            UseHardwareEncoder(config, s, encoder);
        }
        std::lock_guard<std::mutex> lock(m_sinksMutex);
        m_sinks.push_back(GST_ELEMENT(gst_object_ref(sink)));
        if (encoder != nullptr) {
            GstPad *pad = gst_element_get_static_pad(encoder, "src");
            gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, &Pipeline::OnFirstEncoded, this, nullptr);
            m_encoderPads.push_back(pad);
            gst_object_unref(encoder);
        }
    }
    for (int camera = 0; camera < (config.rear ? 2 : 1); ++camera) {
        std::string name = "snap" + std::to_string(camera);
        m_snaps.push_back(gst_bin_get_by_name(GST_BIN(m_pipeline), name.c_str()));
        if (!SetSourceProperties(config, camera, pError)) {
            return false;
        }
    }
    // The sub-stream's frames for the RTSP server are taken as its encoder
    // puts them out, in the encoder's thread, not after the compressed
    // queue: a slow card holds the muxer's side of that queue, and the
    // picture of a player would stop with it.
    if (m_hooks.subFrame && m_hooks.subCaps) {
        GstElement *queue = gst_bin_get_by_name(GST_BIN(m_pipeline), ("c" + std::to_string(kFrontSub)).c_str());
        GstPad *pad = queue != nullptr ? gst_element_get_static_pad(queue, "sink") : nullptr;
        if (pad == nullptr) {
            *pError = "cannot find the sub-stream's compressed queue";
            if (queue != nullptr) {
                gst_object_unref(queue);
            }
            return false;
        }
        gst_pad_add_probe(pad, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM),
                          &Pipeline::OnSubEncoded, this, nullptr);
        gst_object_unref(pad);
        gst_object_unref(queue);
    }
    m_clipNs = std::max<uint64_t>(config.clipNs, GST_MSECOND);
    m_firstRunning = GST_CLOCK_TIME_NONE;
    m_lastRunning = GST_CLOCK_TIME_NONE;
    m_nextCut = 1;
    m_encodersStarted = 0;
    GstElement *tee = gst_bin_get_by_name(GST_BIN(m_pipeline), "t0");
    GstPad *teeSink = tee != nullptr ? gst_element_get_static_pad(tee, "sink") : nullptr;
    if (teeSink == nullptr) {
        *pError = "cannot find the front camera's tee";
        if (tee != nullptr) {
            gst_object_unref(tee);
        }
        return false;
    }
    gst_pad_add_probe(teeSink, GST_PAD_PROBE_TYPE_BUFFER, &Pipeline::OnFrame, this, nullptr);
    gst_object_unref(teeSink);
    gst_object_unref(tee);
    GstBus *bus = gst_element_get_bus(m_pipeline);
    gst_bus_set_sync_handler(bus, &Pipeline::OnBusSync, this, nullptr);
    m_watch = gst_bus_add_watch(bus, &Pipeline::OnBus, this);
    gst_object_unref(bus);
    return true;
}

bool Pipeline::SetSourceProperties(const PipelineConfig &config, int camera, std::string *pError) {
    std::string name = "src" + std::to_string(camera);
    const CameraSource &chosen = config.sources[static_cast<size_t>(camera)];
    GstElement *source = gst_bin_get_by_name(GST_BIN(m_pipeline), name.c_str());
    if (source == nullptr) {
        *pError = "cannot find the source of camera " + std::to_string(camera);
        return false;
    }
    bool ok = true;
    if (chosen.kind == SourceKind::kV4l2) {
        g_object_set(source, "device", chosen.device.c_str(), nullptr);
    } else if (chosen.kind == SourceKind::kLibcamera) {
        if (!chosen.device.empty()) {
            g_object_set(source, "camera-name", chosen.device.c_str(), nullptr);
        }
    } else {
        // The pattern by its nick or name ("smpte", "ball"), checked against
        // the element's own list: an unknown one is an error, not ignored.
        GParamSpec *property = g_object_class_find_property(G_OBJECT_GET_CLASS(source), "pattern");
        GEnumClass *patterns =
            property != nullptr && G_IS_PARAM_SPEC_ENUM(property) ? G_PARAM_SPEC_ENUM(property)->enum_class : nullptr;
        const GEnumValue *value = nullptr;
        if (patterns != nullptr) {
            value = g_enum_get_value_by_nick(patterns, config.pattern.c_str());
            if (value == nullptr) {
                value = g_enum_get_value_by_name(patterns, config.pattern.c_str());
            }
        }
        if (value == nullptr) {
            *pError = "unknown test pattern '" + config.pattern + "' (gst-inspect-1.0 videotestsrc lists them)";
            ok = false;
        } else {
            g_object_set(source, "pattern", value->value, nullptr);
        }
    }
    gst_object_unref(source);
    return ok;
}

// A V4L2 encoder's bit rate and GOP are its driver's controls: the
// bit rate in bit/s, a keyframe every half second as x264enc's
// key-int-max (h264_i_frame_period: the Pi's driver's name for it), the
// sequence headers before each (a TS clip, or one cut short, needs them at
// its start).  The same controls with force_key_frame ask for a boundary's
// keyframe (OnHardwareFrame).
void Pipeline::UseHardwareEncoder(const PipelineConfig &config, int stream, GstElement *encoder) {
    bool sub = stream == kFrontSub || stream == kRearSub;
    int kbits = sub ? config.subBitrate : config.bitrate;
    GstStructure *controls = gst_structure_new("controls", "video_bitrate", G_TYPE_INT, kbits * 1000,
                                               "h264_i_frame_period", G_TYPE_INT, std::max(1, config.fps / 2),
                                               "repeat_sequence_header", G_TYPE_INT, 1, nullptr);
    g_object_set(encoder, "extra-controls", controls, nullptr);
    gst_structure_set(controls, "force_key_frame", G_TYPE_INT, 1, nullptr);
    KeyRequest &request = m_keyRequests[stream];
    request.encoder = GST_ELEMENT(gst_object_ref(encoder));
    request.controls = controls;
    request.at = GST_CLOCK_TIME_NONE;
    GstPad *pad = gst_element_get_static_pad(encoder, "sink");
    if (pad != nullptr) {
        gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, &Pipeline::OnHardwareFrame, &request, nullptr);
        gst_object_unref(pad);
    }
}

// A frame entering a V4L2 encoder, in its stream's thread: the first at or
// past the boundary asked for sets the driver's force_key_frame, which the
// driver applies to the next frame queued to it, this one.
GstPadProbeReturn Pipeline::OnHardwareFrame(GstPad *pad, GstPadProbeInfo *info, gpointer data) {
    auto *request = static_cast<KeyRequest *>(data);
    uint64_t at = request->at.load();
    GstBuffer *buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    if (at == GST_CLOCK_TIME_NONE || buffer == nullptr || !GST_BUFFER_PTS_IS_VALID(buffer)) {
        return GST_PAD_PROBE_OK;
    }
    GstEvent *segmentEvent = gst_pad_get_sticky_event(pad, GST_EVENT_SEGMENT, 0);
    if (segmentEvent == nullptr) {
        return GST_PAD_PROBE_OK;
    }
    const GstSegment *segment = nullptr;
    gst_event_parse_segment(segmentEvent, &segment);
    guint64 running = gst_segment_to_running_time(segment, GST_FORMAT_TIME, GST_BUFFER_PTS(buffer));
    gst_event_unref(segmentEvent);
    if (running != GST_CLOCK_TIME_NONE && running >= at && request->at.compare_exchange_strong(at, GST_CLOCK_TIME_NONE)) {
        g_object_set(request->encoder, "extra-controls", request->controls, nullptr);
    }
    return GST_PAD_PROBE_OK;
}

// Every front frame, in the front camera's streaming thread: the running
// time of the next boundary on the grid, once it is near, is asked of every
// splitmuxsink (their lock is free: the hooks they call under it never
// wait) and told to the hook.
GstPadProbeReturn Pipeline::OnFirstEncoded(GstPad *, GstPadProbeInfo *, gpointer self) {
    ++static_cast<Pipeline *>(self)->m_encodersStarted;
    return GST_PAD_PROBE_REMOVE;
}

GstPadProbeReturn Pipeline::OnFrame(GstPad *pad, GstPadProbeInfo *info, gpointer self) {
    auto *p = static_cast<Pipeline *>(self);
    GstBuffer *buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    GstEvent *segmentEvent = gst_pad_get_sticky_event(pad, GST_EVENT_SEGMENT, 0);
    if (buffer == nullptr || segmentEvent == nullptr || !GST_BUFFER_PTS_IS_VALID(buffer)) {
        if (segmentEvent != nullptr) {
            gst_event_unref(segmentEvent);
        }
        return GST_PAD_PROBE_OK;
    }
    const GstSegment *segment = nullptr;
    gst_event_parse_segment(segmentEvent, &segment);
    guint64 running = gst_segment_to_running_time(segment, GST_FORMAT_TIME, GST_BUFFER_PTS(buffer));
    gst_event_unref(segmentEvent);
    if (running == GST_CLOCK_TIME_NONE) {
        return GST_PAD_PROBE_OK;
    }
    if (p->m_firstRunning.load() == GST_CLOCK_TIME_NONE) {
        p->m_firstRunning = running;
    }
    p->m_lastRunning = running;
    uint64_t at = p->m_firstRunning.load() + p->m_nextCut * p->m_clipNs;
    bool begun = false;
    {
        std::lock_guard<std::mutex> lock(p->m_sinksMutex);
        begun = p->m_encodersStarted.load() >= p->m_encoderPads.size();
    }
    if (begun && running + kCutLead >= at) {
        unsigned fragment = p->m_nextCut++;
        // Not under m_sinksMutex: a split takes splitmuxsink's lock, under
        // which its threads post the closes that StreamOf sorts out.
        std::vector<GstElement *> sinks;
        std::vector<GstPad *> encoders;
        {
            std::lock_guard<std::mutex> lock(p->m_sinksMutex);
            for (GstElement *sink : p->m_sinks) {
                sinks.push_back(GST_ELEMENT(gst_object_ref(sink)));
            }
            for (GstPad *pad : p->m_encoderPads) {
                encoders.push_back(GST_PAD(gst_object_ref(pad)));
            }
        }
        // Each encoder is asked for the boundary's keyframe now, while the
        // front frames it gets are all still before it (this thread feeds
        // them).  splitmuxsink asks too, but only when its input sees the
        // keyframe a GOP before the boundary: an encoder more than a GOP
        // ahead of that input (a fast sub-stream, a muxer held up on a
        // busy machine) then cut up to a GOP late, a clip of 21 frames
        // for 15.
        for (GstPad *pad : encoders) {
            GstStructure *request = gst_structure_new("GstForceKeyUnit", "running-time", G_TYPE_UINT64,
                                                      static_cast<guint64>(at), "all-headers", G_TYPE_BOOLEAN, TRUE,
                                                      "count", G_TYPE_UINT, fragment, nullptr);
            gst_pad_send_event(pad, gst_event_new_custom(GST_EVENT_CUSTOM_UPSTREAM, request));
            gst_object_unref(pad);
        }
        for (KeyRequest &request : p->m_keyRequests) {
            if (request.encoder != nullptr) {
                request.at = at;
            }
        }
        for (GstElement *sink : sinks) {
            g_signal_emit_by_name(sink, "split-at-running-time", static_cast<guint64>(at));
            gst_object_unref(sink);
        }
        if (p->m_hooks.cut) {
            p->m_hooks.cut(fragment, at);
        }
    }
    return GST_PAD_PROBE_OK;
}

// The front sub-stream's encoder's output (hooks.subFrame): its caps and
// each frame, as they pass.  (Encoders push frames one by one, never in
// lists.)
GstPadProbeReturn Pipeline::OnSubEncoded(GstPad *, GstPadProbeInfo *info, gpointer self) {
    auto *p = static_cast<Pipeline *>(self);
    if ((GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) != 0) {
        if (GstBuffer *frame = GST_PAD_PROBE_INFO_BUFFER(info)) {
            p->m_hooks.subFrame(frame);
        }
    } else if (GstEvent *event = GST_PAD_PROBE_INFO_EVENT(info)) {
        if (GST_EVENT_TYPE(event) == GST_EVENT_CAPS) {
            GstCaps *caps = nullptr;
            gst_event_parse_caps(event, &caps);
            p->m_hooks.subCaps(caps);
        }
    }
    return GST_PAD_PROBE_OK;
}

gchar *Pipeline::OnFormatLocation(GstElement *sink, guint fragment, GstSample *first, gpointer slot) {
    const Slot *s = static_cast<const Slot *>(slot);
    StartMuxerTimeAtFrame(sink, first);  // the muxer's time base (see MakeMuxer)
    std::string path = s->owner->m_hooks.location(s->stream, fragment);
    return g_strdup(path.c_str());
}

bool Pipeline::Play(std::string *pError) {
    if (gst_element_set_state(m_pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        // The element that refused says why (a camera busy, a format it
        // cannot give).
        std::string why = "is the camera device there and free?";
        GstBus *bus = gst_element_get_bus(m_pipeline);
        if (GstMessage *msg = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR)) {
            GError *err = nullptr;
            gchar *debug = nullptr;
            gst_message_parse_error(msg, &err, &debug);
            why = std::string(GST_OBJECT_NAME(GST_MESSAGE_SRC(msg))) + ": " + (err != nullptr ? err->message : "?");
            g_clear_error(&err);
            g_free(debug);
            gst_message_unref(msg);
        }
        gst_object_unref(bus);
        *pError = "the pipeline does not start (" + why + ")";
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
        case GST_MESSAGE_ELEMENT: {
            const GstStructure *st = gst_message_get_structure(message);
            const gchar *location = st != nullptr ? gst_structure_get_string(st, "location") : nullptr;
            if (m_hooks.opened && location != nullptr && gst_structure_has_name(st, "splitmuxsink-fragment-opened")) {
                int stream = StreamOf(GST_MESSAGE_SRC(message));
                if (stream >= 0) {
                    m_hooks.opened(stream, location);
                }
            }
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
        for (GstPad *pad : m_encoderPads) {
            gst_object_unref(pad);
        }
        m_encoderPads.clear();
    }
    for (GstElement *e : m_snaps) {
        if (e != nullptr) {
            gst_object_unref(e);
        }
    }
    m_snaps.clear();
    for (KeyRequest &request : m_keyRequests) {
        if (request.encoder != nullptr) {
            gst_object_unref(request.encoder);
            gst_structure_free(request.controls);
        }
        request.encoder = nullptr;
        request.controls = nullptr;
        request.at = GST_CLOCK_TIME_NONE;
    }
    gst_object_unref(m_pipeline);
    m_pipeline = nullptr;
    m_stopping = false;  // a pipeline built again can be stopped again
}

GstSample *Pipeline::NewestFrame(int camera) {
    if (camera < 0 || static_cast<size_t>(camera) >= m_snaps.size() || m_snaps[camera] == nullptr) {
        return nullptr;
    }
    GstSample *sample = nullptr;
    g_object_get(m_snaps[camera], "last-sample", &sample, nullptr);
    return sample;
}

bool Pipeline::EncodeJpeg(GstSample *frame, std::vector<unsigned char> *pJpeg, std::string *pError, int width,
                          int height) {
    return TakeBytes(EncodeJpegSample(frame, 2 * GST_SECOND, width, height, pError), pJpeg, pError);
}

bool Pipeline::MakeThumbnail(const std::string &path, int width, std::vector<unsigned char> *pJpeg,
                             std::string *pError) {
    // Opened here as the server opens a download (not following a link, so
    // only the listed file is read) and handed over as its descriptor: the
    // path is never part of a pipeline's description.  decodebin takes
    // whatever the file is (a fragmented MP4, a TS, a photo's JPEG) and the
    // best decoder installed (a board's hardware one first); its first
    // picture is the clip's first keyframe.  The height follows the
    // picture's shape.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        *pError = "cannot read " + path + (fd < 0 ? std::string(": ") + std::strerror(errno) : ": not a file");
        if (fd >= 0) {
            close(fd);
        }
        return false;
    }
    const bool made =
        TakeBytes(FirstSample("fdsrc name=src ! decodebin ! videoconvert ! videoscale ! video/x-raw,width=" +
                                  std::to_string(width) +
                                  ",pixel-aspect-ratio=1/1 ! jpegenc quality=80 ! appsink name=sink sync=false "
                                  "max-buffers=1",
                              [fd](GstElement *bin) {
                                  GstElement *src = gst_bin_get_by_name(GST_BIN(bin), "src");
                                  g_object_set(src, "fd", fd, nullptr);
                                  gst_object_unref(src);
                                  return true;
                              },
                              nullptr, 5 * GST_SECOND, "the thumbnail", pError),
                  pJpeg, pError);
    close(fd);  // (the pipeline is gone: fdsrc never closes it)
    return made;
}

}  // namespace rec
