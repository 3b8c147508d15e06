// rova-record: the GStreamer pipeline.
//
// One source per camera, pinned to I420, split by a tee into the main
// stream, a small sub-stream and a snapshot tap.  Each stream is encoded by
// x264enc and cut into clips by its own splitmuxsink, which asks for a
// keyframe at every clip boundary.  The pipeline knows nothing of names or
// the card: it asks its hooks for every clip's path and tells them of every
// closed clip.
#ifndef ROVA_RECORD_PIPELINE_H
#define ROVA_RECORD_PIPELINE_H

#include <gst/gst.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace rec {

// Streams, in the order of their clip paths: front main, front sub, and with
// a rear camera rear main, rear sub.
enum Stream : int { kFrontMain = 0, kFrontSub = 1, kRearMain = 2, kRearSub = 3 };

struct PipelineConfig {
    std::string frontDevice;  // empty: videotestsrc
    bool rear = false;
    std::string rearDevice;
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
    // answer would make splitmuxsink reopen the finished clip).
    std::function<std::string(int stream, unsigned fragment)> location;
    // A clip of a stream was closed by its muxer.  Called in the streaming
    // thread that closed it, at once (not through the main loop, which may
    // be busy), so that the list has every closed clip before the next
    // boundary asks the rule to judge the card.
    std::function<void(int stream, const std::string &path)> closed;
    // A write of a stream's file failed (an error of an element inside its
    // splitmuxsink).  Called in the thread that posted it, before the error
    // reaches the main loop: the muxer may yet close that file at the stop,
    // looking whole.
    std::function<void(int stream)> writeFailed;
    std::function<void()> eos;
    std::function<void(const std::string &message)> error;
};

class Pipeline {
public:
    Pipeline() = default;
    ~Pipeline();
    Pipeline(const Pipeline &) = delete;
    Pipeline &operator=(const Pipeline &) = delete;

    static int StreamCount(const PipelineConfig &config) { return config.rear ? 4 : 2; }

    bool Build(const PipelineConfig &config, PipelineHooks hooks, std::string *pError);
    bool Play(std::string *pError);
    // End of stream: every muxer finishes its clip; hooks.eos follows.
    void Stop();
    // Delivers the bus messages still queued (closed clips after the loop
    // ended).
    void Drain();
    void Teardown();
    // A JPEG of the newest frame of a camera (0 front, 1 rear).
    bool Snapshot(int camera, std::vector<unsigned char> *pJpeg, std::string *pError);

private:
    static gboolean OnBus(GstBus *bus, GstMessage *message, gpointer self);
    static GstBusSyncReply OnBusSync(GstBus *bus, GstMessage *message, gpointer self);
    bool HandleClosed(GstMessage *message);
    void HandleFailed(GstMessage *message);
    int StreamOf(GstObject *source);
    static gchar *OnFormatLocation(GstElement *sink, guint fragment, GstSample *first, gpointer slot);
    void Handle(GstMessage *message);

    struct Slot {
        Pipeline *owner;
        int stream;
    };
    PipelineHooks m_hooks;
    GstElement *m_pipeline = nullptr;
    std::mutex m_sinksMutex;             // over m_sinks (see HandleClosed)
    std::vector<GstElement *> m_sinks;  // splitmuxsink per stream
    std::vector<GstElement *> m_snaps;  // snapshot tap per camera
    Slot m_slots[4] = {};
    guint m_watch = 0;
    bool m_stopping = false;
};

}  // namespace rec

#endif  // ROVA_RECORD_PIPELINE_H
