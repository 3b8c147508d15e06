// rova-record: which camera and which encoder.
#include "camera.h"

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace rec {
namespace {

// The one table between option text and SourceKind, read in both directions by ParseSourceKind and
// SourceKindName. A kind without a row here cannot be chosen by name and prints as "?".
constexpr struct {
    SourceKind kind;
    const char *name;
} kSourceKinds[] = {
    {SourceKind::kAuto, "auto"},  {SourceKind::kTest, "test"},           {SourceKind::kTestJpeg, "test-jpeg"},
    {SourceKind::kV4l2, "v4l2"},  {SourceKind::kLibcamera, "libcamera"},
};

// The message of the first error a bin's bus holds, or `otherwise`.
std::string BusError(GstElement *bin, const std::string &otherwise) {
    std::string text = otherwise;
    GstBus *bus = gst_element_get_bus(bin);
    // Does not wait: only messages already posted are seen, and those of other types ahead of the
    // error are dropped from the bus. With no error queued, `otherwise` stays the answer.
    if (GstMessage *message = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR)) {
        GError *error = nullptr;
        gst_message_parse_error(message, &error, nullptr);
        if (error != nullptr) {
            text = error->message;
        }
        // The message text was copied into a std::string above, so the GError can go; a null error
        // is fine here.
        g_clear_error(&error);
        gst_message_unref(message);
    }
    gst_object_unref(bus);
    return text;
}

// An element in a pipeline of its own brought to READY, where a V4L2
// element opens its device; its error on failure.  The caller sets it back
// to NULL and unrefs the pipeline.
bool OpenInPipeline(GstElement *element, GstElement **pPipeline, std::string *pError) {
    GstElement *pipeline = gst_pipeline_new(nullptr);
    // The pipeline takes over the element's floating reference, so callers unref only the pipeline
    // and never the element.
    gst_bin_add(GST_BIN(pipeline), element);
    *pPipeline = pipeline;
    // The caller's pipeline pointer is set before this change of state, so a failed open still
    // leaves a pipeline to close. ProbeV4l2 and ChooseEncoder both close it on either outcome.
    if (gst_element_set_state(pipeline, GST_STATE_READY) == GST_STATE_CHANGE_FAILURE) {
        *pError = BusError(pipeline, "it does not open");
        return false;
    }
    return true;
}

// An element must be in NULL before its last reference goes. This also closes the device, so that
// a later open of the same device finds it free, and releases the element inside.
void ClosePipeline(GstElement *pipeline) {
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
}

// One offered mode, already fixed, with the measures Better ranks it by: whether it reaches the
// asked frame rate, its rate in frames per second, and how many pixels its area is off the asked
// one.
struct Candidate {
    Capture capture;
    bool keepsRate = false;
    double rate = 0;
    double sizeDistance = 0;
};

// Rate comes before size. For an ask of 1280x720 at 30, a 640x480 mode at 30 beats 1280x720 at 10.
// Between two modes below the ask the faster wins; size decides when both keep the rate or both
// miss it equally. Full ties give false, so the earlier candidate stays.
bool Better(const Candidate &a, const Candidate &b) {
    if (a.keepsRate != b.keepsRate) {
        return a.keepsRate;
    }
    if (!a.keepsRate && a.rate != b.rate) {
        return a.rate > b.rate;
    }
    return a.sizeDistance < b.sizeDistance;
}

// A fixed structure's mode; false when a field is missing or not fixed.
bool ModeOf(const GstStructure *s, bool jpeg, Capture *pCapture) {
    // Filled locally and copied out only at the end, so a refused structure leaves the caller's
    // capture as it was.
    Capture c;
    c.jpeg = jpeg;
    // The getters fail on a range or a list, which is how an unfixed field is noticed. A zero
    // denominator is refused because ChooseCapture divides by it.
    if (!gst_structure_get_int(s, "width", &c.width) || !gst_structure_get_int(s, "height", &c.height) ||
        !gst_structure_get_fraction(s, "framerate", &c.fpsN, &c.fpsD) || c.fpsD == 0) {
        return false;
    }
    // JPEG keeps an empty format, which Caps and Describe then leave out.
    if (!jpeg) {
        const char *format = gst_structure_get_string(s, "format");
        c.format = format != nullptr ? format : "";
    }
    *pCapture = c;
    return true;
}

// Modes in other memory, such as DMABuf, are passed over by the nearest-mode search; a structure
// without features counts as system memory.
bool SystemMemory(const GstCaps *caps, guint i) {
    GstCapsFeatures *features = gst_caps_get_features(caps, i);
    return features == nullptr || gst_caps_features_is_equal(features, GST_CAPS_FEATURES_MEMORY_SYSTEM_MEMORY);
}

}  // namespace

// The match is exact, case included. On an unknown text *pKind is left alone, which CameraRequests
// relies on for its default.
bool ParseSourceKind(const std::string &text, SourceKind *pKind) {
    for (const auto &k : kSourceKinds) {
        if (text == k.name) {
            *pKind = k.kind;
            return true;
        }
    }
    return false;
}

const char *SourceKindName(SourceKind kind) {
    for (const auto &k : kSourceKinds) {
        if (k.kind == kind) {
            return k.name;
        }
    }
    return "?";
}

// Text in GStreamer's caps syntax, e.g.
// "video/x-raw,format=YUY2,width=1280,height=720,framerate=30/1". The rate is written as a
// fraction even for whole numbers, since the field is a fraction type.
std::string Capture::Caps() const {
    std::string caps = jpeg ? "image/jpeg" : "video/x-raw";
    if (!format.empty()) {
        caps += ",format=" + format;
    }
    return caps + ",width=" + std::to_string(width) + ",height=" + std::to_string(height) +
           ",framerate=" + std::to_string(fpsN) + "/" + std::to_string(fpsD);
}

// The form for people: a whole rate loses its denominator, so 30/1 prints as "@30" while
// 30000/1001 prints in full. JPEG modes also name the decoder that follows them.
std::string Capture::Describe() const {
    std::string rate = fpsD == 1 ? std::to_string(fpsN) : std::to_string(fpsN) + "/" + std::to_string(fpsD);
    std::string text = std::string(jpeg ? "image/jpeg" : "video/x-raw") + (format.empty() ? "" : " " + format) +
                       " " + std::to_string(width) + "x" + std::to_string(height) + "@" + rate;
    return jpeg ? text + " \xe2\x86\x92 jpegdec" : text;
}

// Tries for an exact match first, then ranks each usable offered mode by its distance from the
// ask. The offered caps are neither changed nor released, and *pCapture is written only when true
// is returned.
bool ChooseCapture(const GstCaps *offered, int width, int height, int fps, Capture *pCapture) {
    // The ask itself, raw first: a raw mode needs no decoding, and a UVC
    // camera's raw modes are its uncompressed ones (YUYV), which USB 2.0
    // carries at full rate only at small sizes.
    for (bool jpeg : {false, true}) {
        // Only size and rate are asked for. The pixel format stays open, and fixating settles it
        // from what the camera offers.
        GstCaps *ask = gst_caps_new_simple(jpeg ? "image/jpeg" : "video/x-raw", "width", G_TYPE_INT, width, "height",
                                           G_TYPE_INT, height, "framerate", GST_TYPE_FRACTION, fps, 1, nullptr);
        GstCaps *both = gst_caps_intersect(const_cast<GstCaps *>(offered), ask);  // (reads only)
        gst_caps_unref(ask);
        bool found = false;
        if (!gst_caps_is_empty(both)) {
            // Fixating consumes the caps passed in and returns the ones to use, hence the
            // reassignment. It must not be given empty caps, which the test above rules out.
            both = gst_caps_fixate(both);
            found = ModeOf(gst_caps_get_structure(both, 0), jpeg, pCapture);
        }
        gst_caps_unref(both);
        if (found) {
            return true;
        }
    }
    // Else the nearest mode, each fixed towards the ask as a source fixates.
    bool any = false;
    Candidate best;
    for (bool jpeg : {false, true}) {
        for (guint i = 0; i < gst_caps_get_size(offered); ++i) {
            const GstStructure *offeredMode = gst_caps_get_structure(offered, i);
            if (!SystemMemory(offered, i) || !gst_structure_has_name(offeredMode, jpeg ? "image/jpeg" : "video/x-raw")) {
                continue;
            }
            // Fixating changes the structure, and the offered one is read-only, so the work is
            // done on a copy that is freed below.
            GstStructure *s = gst_structure_copy(offeredMode);
            // Each field moves as near to the ask as the mode allows: with 1280 asked, a width
            // range of 640 to 1920 becomes 1280, while a fixed 640 stays 640.
            gst_structure_fixate_field_nearest_int(s, "width", width);
            gst_structure_fixate_field_nearest_int(s, "height", height);
            gst_structure_fixate_field_nearest_fraction(s, "framerate", fps, 1);
            // Settles whatever fields are still open, such as a list of formats, so that ModeOf
            // finds single values.
            gst_structure_fixate(s);
            Candidate c;
            bool ok = ModeOf(s, jpeg, &c.capture);
            gst_structure_free(s);
            if (!ok) {
                continue;
            }
            c.rate = static_cast<double>(c.capture.fpsN) / c.capture.fpsD;
            // The small margin absorbs rounding in the division only: 30000/1001 is about 29.97
            // and does not keep an ask of 30. A faster mode does keep it.
            c.keepsRate = c.rate + 1e-6 >= fps;
            // Compares areas, not shapes: 640x480 against 1280x720 is |307200 - 921600| = 614400.
            // Doubles keep large products from overflowing an int.
            c.sizeDistance = std::abs(static_cast<double>(c.capture.width) * c.capture.height -
                                      static_cast<double>(width) * height);
            // Replaced only by a strictly better one, so of equals the first offered wins, and raw
            // wins over JPEG because its round runs first.
            if (!any || Better(c, best)) {
                best = c;
                any = true;
            }
        }
    }
    if (any) {
        *pCapture = best.capture;
    }
    return any;
}

// One request per camera, front first and rear second; PickCameras takes the position as the role
// when it words its errors.
std::vector<CameraRequest> CameraRequests(const Options &o) {
    SourceKind source = SourceKind::kAuto;
    // The result is not looked at: an unknown text leaves kAuto in place.
    ParseSourceKind(o.source, &source);
    std::vector<CameraRequest> requests;
    CameraRequest front;
    // A named device overrides the source kind and is always V4L2. The option stored with it is
    // the one error messages point the user to.
    front.kind = o.device.empty() ? source : SourceKind::kV4l2;
    front.device = o.device;
    front.option = o.device.empty() ? "--source" : "--device";
    requests.push_back(front);
    if (o.rear) {
        CameraRequest rear;
        // Without a device of its own the rear camera follows the same --source as the front one.
        rear.kind = o.rearDevice.empty() ? source : SourceKind::kV4l2;
        rear.device = o.rearDevice;
        rear.option = o.rearDevice.empty() ? "--rear" : "--rear-device";
        requests.push_back(rear);
    }
    return requests;
}

std::string CameraSource::Describe(const std::string &pattern) const {
    switch (kind) {
        case SourceKind::kTest:
        case SourceKind::kTestJpeg:
            return "test picture (videotestsrc " + pattern + ") " + std::to_string(capture.width) + "x" +
                   std::to_string(capture.height) + "@" + std::to_string(capture.fpsN) +
                   (kind == SourceKind::kTestJpeg ? " as " + capture.Describe() : "");
        case SourceKind::kLibcamera:
            return "libcamera " + (device.empty() ? std::string("(its first camera)") : device) + " " +
                   std::to_string(capture.width) + "x" + std::to_string(capture.height) + "@" +
                   std::to_string(capture.fpsN);
        // Any kind not handled above is described as V4L2, with its card name only when there is
        // one.
        default:
            return "v4l2 " + device + (name.empty() ? "" : " (" + name + ")") + " " + capture.Describe();
    }
}

// Serves the requests in order, giving each the first camera still free that fits it, so the order
// of `found` is the order of preference. The first request that cannot be served fails the whole
// pick and leaves *pPicked untouched.
bool PickCameras(const std::vector<CameraRequest> &requests, const std::vector<FoundCamera> &found,
                 bool libcameraInstalled, std::vector<FoundCamera> *pPicked, std::string *pError) {
    std::vector<bool> taken(found.size(), false);
    std::vector<FoundCamera> picked;
    for (size_t r = 0; r < requests.size(); ++r) {
        const CameraRequest &q = requests[r];
        const char *which = r == 0 ? "" : " for the rear camera";
        // Test pictures need no device and take none from the list, so both cameras can use one at
        // the same time.
        if (q.kind == SourceKind::kTest || q.kind == SourceKind::kTestJpeg) {
            FoundCamera test;
            test.kind = q.kind;
            picked.push_back(test);
            continue;
        }
        // An index equal to the size stands for "none yet"; the loop condition ends the search at
        // the first hit.
        size_t at = found.size();
        for (size_t i = 0; i < found.size() && at == found.size(); ++i) {
            if (taken[i]) {
                continue;
            }
            const FoundCamera &f = found[i];
            // A named device must match by its text, which works because FindCameras records it
            // under the name given in the request. Otherwise kAuto takes any kind and the other
            // kinds take only their own.
            bool fits = !q.device.empty() ? f.kind == SourceKind::kV4l2 && f.device == q.device
                                          : q.kind == SourceKind::kAuto || q.kind == f.kind;
            if (fits) {
                at = i;
            }
        }
        if (at == found.size()) {
            if (!q.device.empty()) {
                // Tells a device that was found but already given away from one that is not in the
                // list. With the same path for --device and --rear-device the list holds it once,
                // the front request takes it, and the rear one ends here.
                bool twice = std::any_of(found.begin(), found.end(),
                                         [&](const FoundCamera &f) { return f.device == q.device; });
                *pError = twice ? q.device + " (" + q.option + ") is the other camera's device too"
                                : "no camera at " + q.device + " (" + q.option + ")";
            } else if (q.kind == SourceKind::kLibcamera) {
                *pError = libcameraInstalled ? std::string("libcamera sees no camera") + (r == 0 ? "" : " but the front one") +
                                                   " (--source libcamera)"
                                             : "--source libcamera: libcamerasrc is not installed "
                                               "(Debian: gstreamer1.0-libcamera)";
            } else if (q.kind == SourceKind::kV4l2) {
                *pError = std::string("no V4L2 camera found") + which + " (--source v4l2): no /dev/video* device "
                          "opens and offers raw video or JPEG; --device names one";
            } else {
                *pError = std::string("no camera found") + which + "; --source test records a test picture";
            }
            return false;
        }
        // Keeps one camera from serving two requests.
        taken[at] = true;
        picked.push_back(found[at]);
    }
    *pPicked = std::move(picked);
    return true;
}

// Says only that the factory is registered, not that a device is behind it; ChooseEncoder opens
// the hardware element as well for that reason. The lookup returns a reference, which is given
// back.
bool ElementInstalled(const std::string &factory) {
    GstElementFactory *f = gst_element_factory_find(factory.c_str());
    if (f == nullptr) {
        return false;
    }
    gst_object_unref(f);
    return true;
}

// Opens the device briefly, reads its name and modes, and closes it again before returning, so the
// recording can open it later. *pFound is written only on success.
bool ProbeV4l2(const std::string &device, FoundCamera *pFound, std::string *pError) {
    GstElement *source = gst_element_factory_make("v4l2src", nullptr);
    if (source == nullptr) {
        *pError = "v4l2src is not installed (Debian: gstreamer1.0-plugins-good)";
        return false;
    }
    // Must be set before the pipeline goes to READY, as that is when the device is opened.
    g_object_set(source, "device", device.c_str(), nullptr);
    GstElement *pipeline = nullptr;
    bool ok = OpenInPipeline(source, &pipeline, pError);
    if (ok) {
        // In READY the device is open and its pad's caps are the modes it
        // offers (v4l2src probes them at the open).
        GstPad *pad = gst_element_get_static_pad(source, "src");
        GstCaps *caps = pad != nullptr ? gst_pad_query_caps(pad, nullptr) : nullptr;
        gchar *name = nullptr;
        // Returns a newly allocated string or null; it is copied and freed here.
        g_object_get(source, "device-name", &name, nullptr);
        FoundCamera f;
        f.kind = SourceKind::kV4l2;
        f.device = device;
        f.name = name != nullptr ? name : "";
        g_free(name);
        // Any ask does: a mode is taken whenever one is raw video or JPEG.
        Capture any;
        if (caps == nullptr || !ChooseCapture(caps, 1280, 720, 30, &any)) {
            gchar *text = caps != nullptr ? gst_caps_to_string(caps) : nullptr;
            *pError = std::string("it offers neither raw video nor JPEG (") + (text != nullptr ? text : "no caps") + ")";
            g_free(text);
            ok = false;
        } else {
            // The modes are kept as text, so a FoundCamera holds no GStreamer object;
            // ChooseSources parses them back once the size and rate are known.
            gchar *text = gst_caps_to_string(caps);
            f.caps = text;
            g_free(text);
            *pFound = f;
        }
        if (caps != nullptr) {
            gst_caps_unref(caps);
        }
        if (pad != nullptr) {
            gst_object_unref(pad);
        }
    }
    // Reached after a failed open too, since OpenInPipeline hands out the pipeline in both cases.
    ClosePipeline(pipeline);
    return ok;
}

namespace {

// /dev/videoN in the order of N.
std::vector<std::string> VideoDevices() {
    // Sorted as pairs, number first: by text alone /dev/video10 would come before /dev/video2.
    std::vector<std::pair<long, std::string>> devices;
    // If /dev cannot be opened the list is simply empty.
    if (DIR *dir = opendir("/dev")) {
        while (struct dirent *e = readdir(dir)) {
            const char *digits = e->d_name + 5;
            char *end = nullptr;
            // The text behind the prefix is read only once the prefix has matched, and a bare
            // "video" is dropped.
            if (std::strncmp(e->d_name, "video", 5) == 0 && *digits != '\0') {
                long n = std::strtol(digits, &end, 10);
                // The number must run to the end of the name, so "video0x" is not taken.
                if (*end == '\0') {
                    devices.emplace_back(n, std::string("/dev/") + e->d_name);
                }
            }
        }
        closedir(dir);
    }
    std::sort(devices.begin(), devices.end());
    std::vector<std::string> paths;
    for (auto &d : devices) {
        paths.push_back(d.second);
    }
    return paths;
}

// libcamera's cameras through its device provider, each by the name that
// libcamerasrc's camera-name takes.
void LibcameraCameras(std::vector<FoundCamera> *pFound) {
    GstDeviceProvider *provider = gst_device_provider_factory_get_by_name("libcameraprovider");
    // A missing provider means no libcamera cameras, not an error; PickCameras words the message
    // if one was required.
    if (provider == nullptr) {
        return;
    }
    GList *devices = gst_device_provider_get_devices(provider);
    for (GList *d = devices; d != nullptr; d = d->next) {
        GstDevice *device = GST_DEVICE(d->data);
        GstElement *element = gst_device_create_element(device, nullptr);
        gchar *camera = nullptr;
        // Asked for first because reading a property the element lacks would make GLib log a
        // warning.
        if (element != nullptr && g_object_class_find_property(G_OBJECT_GET_CLASS(element), "camera-name") != nullptr) {
            g_object_get(element, "camera-name", &camera, nullptr);
        }
        gchar *display = gst_device_get_display_name(device);
        FoundCamera f;
        f.kind = SourceKind::kLibcamera;
        // Stays empty when the name cannot be read; CameraSource::Describe then prints "(its first
        // camera)".
        f.device = camera != nullptr ? camera : "";
        f.name = display != nullptr ? display : "";
        pFound->push_back(f);
        g_free(display);
        g_free(camera);
        if (element != nullptr) {
            gst_object_unref(element);
        }
    }
    // The list and the references to its devices belong to the caller, so both are released.
    g_list_free_full(devices, gst_object_unref);
    gst_object_unref(provider);
}

// A path that does not resolve is returned as it is, so it can still be compared as plain text.
std::string RealPath(const std::string &path) {
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : path;
}

}  // namespace

// Collects named devices first, then libcamera's cameras, then the scanned V4L2 ones; PickCameras
// prefers them in that order. A named device that fails ends the search with an error, while a
// scanned one that fails is just left out.
bool FindCameras(const std::vector<CameraRequest> &requests, std::vector<FoundCamera> *pFound,
                 std::string *pError) {
    bool wantAny = false;
    bool wantLibcamera = false;
    std::vector<FoundCamera> found;
    // A named device is probed first and reported by its own name; the
    // scan then skips it (by its real path: /dev/v4l/by-id/... is a link).
    std::vector<std::string> named;
    for (const CameraRequest &q : requests) {
        if (!q.device.empty()) {
            FoundCamera f;
            std::string why;
            if (std::find(named.begin(), named.end(), RealPath(q.device)) != named.end()) {
                continue;  // PickCameras says it is taken
            }
            if (!ProbeV4l2(q.device, &f, &why)) {
                *pError = "the camera " + q.device + " (" + q.option + ") cannot be used: " + why;
                return false;
            }
            found.push_back(f);
            named.push_back(RealPath(q.device));
        } else if (q.kind == SourceKind::kAuto || q.kind == SourceKind::kV4l2 || q.kind == SourceKind::kLibcamera) {
            wantAny = true;
            wantLibcamera = wantLibcamera || q.kind != SourceKind::kV4l2;
        }
    }
    // Listed ahead of the V4L2 scan, so an automatic request gets a libcamera camera before a
    // scanned /dev/video one.
    if (wantLibcamera && ElementInstalled("libcamerasrc")) {
        LibcameraCameras(&found);
    }
    if (wantAny) {
        for (const std::string &path : VideoDevices()) {
            FoundCamera f;
            std::string why;
            // The name check comes first and stops the probe, so a device already found by name is
            // neither opened again nor listed twice. The reason for a failed probe is dropped.
            if (std::find(named.begin(), named.end(), RealPath(path)) == named.end() && ProbeV4l2(path, &f, &why)) {
                found.push_back(f);
            }
        }
    }
    *pFound = std::move(found);
    return true;
}

// Goes from options to requests, found cameras, picked cameras and finally a capture mode for
// each. *pSources keeps the order of the requests and is written only when every camera has a
// mode.
bool ChooseSources(const Options &o, std::vector<CameraSource> *pSources, std::string *pError) {
    // Parking mode records at its own frame rate, and the capture mode is chosen for that one.
    int fps = o.park ? o.parkFps : o.fps;
    std::vector<CameraRequest> requests = CameraRequests(o);
    std::vector<FoundCamera> found;
    std::vector<FoundCamera> picked;
    if (!FindCameras(requests, &found, pError) ||
        !PickCameras(requests, found, ElementInstalled("libcamerasrc"), &picked, pError)) {
        return false;
    }
    std::vector<CameraSource> sources;
    for (const FoundCamera &f : picked) {
        CameraSource s;
        s.kind = f.kind;
        s.device = f.device;
        s.name = f.name;
        // The ask is the starting point. Test and libcamera sources keep it as it is; for V4L2 it
        // is replaced by a mode the device really offers.
        s.capture.width = o.width;
        s.capture.height = o.height;
        s.capture.fpsN = fps;
        if (f.kind == SourceKind::kTestJpeg) {
            s.capture.jpeg = true;
        } else if (f.kind == SourceKind::kV4l2) {
            // The device was closed after the probe, so the choice is made from the stored text,
            // which is null again if it does not parse.
            GstCaps *caps = gst_caps_from_string(f.caps.c_str());
            bool ok = caps != nullptr && ChooseCapture(caps, o.width, o.height, fps, &s.capture);
            if (caps != nullptr) {
                gst_caps_unref(caps);
            }
            if (!ok) {
                *pError = "the camera " + f.device + " offers neither raw video nor JPEG";
                return false;
            }
        }
        sources.push_back(s);
    }
    *pSources = std::move(sources);
    return true;
}

// Tries the hardware encoder unless x264 is asked for. With "v4l2" a failure there is final; with
// any other value the software encoder takes over and choice.why keeps the reason.
bool ChooseEncoder(const std::string &asked, EncoderChoice *pChoice, std::string *pError, const std::string &hardware,
                   const std::string &software) {
    EncoderChoice choice;
    if (asked != "x264") {
        std::string why;
        if (!ElementInstalled(hardware)) {
            // The words "not installed" are searched for below to decide on the install hint, so
            // both places have to change together.
            why = hardware + " not installed";
        } else {
            GstElement *encoder = gst_element_factory_make(hardware.c_str(), nullptr);
            GstElement *pipeline = nullptr;
            std::string error;
            if (encoder == nullptr) {
                why = hardware + " present but not made";
            } else if (!OpenInPipeline(encoder, &pipeline, &error)) {
                why = hardware + " present but no encoder device: " + error;
            }
            // Null only when the element could not be made; after a failed open there is still a
            // pipeline to close.
            if (pipeline != nullptr) {
                ClosePipeline(pipeline);
            }
        }
        // An empty reason is the sign of success here, so each failure above must set one.
        if (why.empty()) {
            choice.element = hardware;
            choice.hardware = true;
            *pChoice = choice;
            return true;
        }
        if (asked == "v4l2") {
            *pError = "--encoder v4l2: " + why +
                      (why.find("not installed") != std::string::npos
                           ? " (a V4L2 H.264 encoder device, as a Raspberry Pi's, registers it; "
                             "gstreamer1.0-plugins-good)"
                           : "");
            return false;
        }
        choice.why = why;
    } else {
        choice.why = "--encoder x264";
    }
    // The software encoder is checked for being installed but not opened. Unless x264 was asked
    // for, the error also carries the reason the hardware was passed over.
    if (!ElementInstalled(software)) {
        *pError = (asked == "x264" ? "--encoder x264: " : "no H.264 encoder: ") + software +
                  " is not installed (Debian: gstreamer1.0-plugins-ugly)" +
                  (asked == "x264" ? "" : "; " + choice.why);
        return false;
    }
    choice.element = software;
    *pChoice = choice;
    return true;
}

}  // namespace rec
