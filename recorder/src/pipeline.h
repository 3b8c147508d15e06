// rova-record: the GStreamer pipeline.
//
// One source per camera (a webcam's JPEG decoded), pinned to I420, split by
// a tee into the main stream, a small sub-stream and a snapshot tap.  Each
// stream is encoded by x264enc or a V4L2 hardware encoder (camera.h
// chooses), queued compressed (a slow card fills that queue, bounded in
// bytes, not one of raw frames) and cut into clips by its own splitmuxsink.  One
// decision cuts every stream: a probe on the front camera's frames sees the
// running time reach each boundary of one grid (the first frame, then every
// clip length) and asks every splitmuxsink to split there, which makes each
// encoder put a keyframe on that frame; so fragment n of every stream is
// clip n by construction, and the streams' clips begin on the same frame.
// The pipeline knows nothing of names or the card: it asks its hooks for
// every clip's path and tells them of every closed clip.
#ifndef ROVA_RECORD_PIPELINE_H
#define ROVA_RECORD_PIPELINE_H

#include <gst/gst.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "camera.h"

namespace rec {

// Streams, in the order of their clip paths: front main, front sub, and with
// a rear camera rear main, rear sub.
enum Stream : int { kFrontMain = 0, kFrontSub = 1, kRearMain = 2, kRearSub = 3 };

struct PipelineConfig {
    // The front camera's source, then the rear camera's (camera.h).
    std::vector<CameraSource> sources;
    EncoderChoice encoder;
    bool rear = false;
    bool live = true;
    uint64_t frames = 0;  // videotestsrc num-buffers; 0: endless
    std::string pattern = "smpte";
    int width = 1280, height = 720, fps = 30;
    int subWidth = 320, subHeight = 180;
    int bitrate = 4000, subBitrate = 400;  // kbit/s
    uint64_t clipNs = 60 * GST_SECOND;
    bool ts = false;  // MPEG-TS instead of fragmented MP4
};

struct PipelineHooks {
    // The path for fragment `fragment` of a stream; never empty (an empty
    // answer would make splitmuxsink reopen the finished clip).  Called in
    // the stream's streaming thread under splitmuxsink's lock: it must not
    // wait for anything (the other streams of the camera would stall behind
    // it).
    std::function<std::string(int stream, unsigned fragment)> location;
    // Fragment `fragment` begins at running time `at`, `lead` from now:
    // every stream has been asked to split there.  Called in the front
    // camera's streaming thread; with a live source it must not wait (the
    // camera's frames would be dropped); a source that is not live loses
    // nothing by waiting, and may be held until the clip is named.
    std::function<void(unsigned fragment, uint64_t at)> cut;
    // A clip of a stream was closed by its muxer.  Called in the streaming
    // thread that closed it, under splitmuxsink's lock: it must only hand
    // the file on.
    std::function<void(int stream, const std::string &path)> closed;
    // A write of a stream's file failed (an error of an element inside its
    // splitmuxsink).  Called in the thread that posted it, before the error
    // reaches the main loop: the muxer may yet close that file at the stop,
    // looking whole.
    std::function<void(int stream)> writeFailed;
    // A stream's muxer opened the file of a new clip (optional).  Called in
    // the main loop.
    std::function<void(int stream, const std::string &path)> opened;
    std::function<void()> eos;
    std::function<void(const std::string &message)> error;
    // The front sub-stream's encoded frames as its encoder puts them out,
    // ahead of the queue before its muxer (optional, both or neither): its
    // caps at every change, then each frame.  Called in that encoder's
    // streaming thread: they must not wait (the stream's raw frames leak
    // while it does), and keep a frame only by a reference of their own.
    std::function<void(GstCaps *caps)> subCaps;
    std::function<void(GstBuffer *frame)> subFrame;
};

class Pipeline {
public:
    Pipeline() = default;
    ~Pipeline();
    Pipeline(const Pipeline &) = delete;
    Pipeline &operator=(const Pipeline &) = delete;

    static int StreamCount(const PipelineConfig &config) { return config.rear ? 4 : 2; }
    // How long before a boundary the split is asked for and the hook told:
    // long enough for the keyframe request to reach the encoders ahead of
    // the boundary's frame, and for the card to name the clip.
    static constexpr uint64_t kCutLead = 600 * GST_MSECOND;

    bool Build(const PipelineConfig &config, PipelineHooks hooks, std::string *pError);
    bool Play(std::string *pError);
    // End of stream: every muxer finishes its clip; hooks.eos follows.
    void Stop();
    // Delivers the bus messages still queued (closed clips after the loop
    // ended).
    void Drain();
    void Teardown();
    // The newest frame of a camera (0 front, 1 rear), for EncodeJpeg; null
    // when there is none yet.  Quick: a reference to the frame.
    GstSample *NewestFrame(int camera);
    // A JPEG of a frame, scaled to width x height when they are given (the
    // live view's), through a short pipeline of its own (the caller's
    // thread waits for it: not the main loop's, nor a streaming thread's).
    static bool EncodeJpeg(GstSample *frame, std::vector<unsigned char> *pJpeg, std::string *pError, int width = 0,
                           int height = 0);
    // A JPEG `width` wide of the first picture in the file at `path` (a
    // clip's or a photo's), decoded by a short pipeline of its own on the
    // caller's thread (thumbs.h).
    static bool MakeThumbnail(const std::string &path, int width, std::vector<unsigned char> *pJpeg,
                              std::string *pError);
    // The running time of the newest front frame; the start of fragment k
    // is FirstRunningTime() + k * the clip length.  GST_CLOCK_TIME_NONE
    // before the first frame.
    uint64_t RunningTime() const { return m_lastRunning.load(); }
    uint64_t FirstRunningTime() const { return m_firstRunning.load(); }

private:
    static gboolean OnBus(GstBus *bus, GstMessage *message, gpointer self);
    static GstBusSyncReply OnBusSync(GstBus *bus, GstMessage *message, gpointer self);
    bool HandleClosed(GstMessage *message);
    void HandleFailed(GstMessage *message);
    int StreamOf(GstObject *source);
    static gchar *OnFormatLocation(GstElement *sink, guint fragment, GstSample *first, gpointer slot);
    static GstPadProbeReturn OnFrame(GstPad *pad, GstPadProbeInfo *info, gpointer self);
    static GstPadProbeReturn OnSubEncoded(GstPad *pad, GstPadProbeInfo *info, gpointer self);
    void Handle(GstMessage *message);
    bool SetSourceProperties(const PipelineConfig &config, int camera, std::string *pError);
    void UseHardwareEncoder(const PipelineConfig &config, int stream, GstElement *encoder);
    static GstPadProbeReturn OnHardwareFrame(GstPad *pad, GstPadProbeInfo *info, gpointer request);

    struct Slot {
        Pipeline *owner;
        int stream;
    };
    PipelineHooks m_hooks;
    GstElement *m_pipeline = nullptr;
    std::mutex m_sinksMutex;             // over m_sinks (see HandleClosed)
    std::vector<GstElement *> m_sinks;  // splitmuxsink per stream
    std::vector<GstPad *> m_encoderPads;  // each stream's encoder, its src pad (m_sinksMutex)
    std::vector<GstElement *> m_snaps;  // snapshot tap per camera
    Slot m_slots[4] = {};
    guint m_watch = 0;
    bool m_stopping = false;
    uint64_t m_clipNs = 0;
    // Written by the front camera's streaming thread only (OnFrame).
    std::atomic<uint64_t> m_firstRunning{GST_CLOCK_TIME_NONE};
    std::atomic<uint64_t> m_lastRunning{GST_CLOCK_TIME_NONE};
    unsigned m_nextCut = 1;  // the fragment whose split is asked for next
    // Encoders that have put out their first frame.  A keyframe request
    // that reaches an encoder before its first frame is spent on that
    // frame (GstVideoEncoder judges the first frame's running time far
    // ahead), and the boundary then waits for the next natural keyframe:
    // no split is asked for before every encoder has begun.
    std::atomic<size_t> m_encodersStarted{0};
    static GstPadProbeReturn OnFirstEncoded(GstPad *pad, GstPadProbeInfo *info, gpointer self);
    // A V4L2 hardware encoder of a stream.  v4l2videoenc (GStreamer 1.22)
    // leaves GstVideoEncoder's forced keyframes to the driver's GOP, so the
    // boundary's keyframe is asked of the driver itself: its
    // force_key_frame control is set as the boundary's frame enters the
    // encoder (OnHardwareFrame), ahead of that frame's queuing.
    struct KeyRequest {
        GstElement *encoder = nullptr;
        GstStructure *controls = nullptr;  // its extra-controls, with force_key_frame
        std::atomic<uint64_t> at{GST_CLOCK_TIME_NONE};  // the boundary not yet asked for
    };
    KeyRequest m_keyRequests[4];
};

}  // namespace rec

#endif  // ROVA_RECORD_PIPELINE_H
