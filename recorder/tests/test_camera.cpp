// The choice of cameras, capture modes and encoder: the pure choices on
// tables of what a machine could offer, the encoder against GStreamer's
// registry (elements absent, present but without a device, present and
// working).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "camera.h"

namespace {

// The function-local static makes gst_init run once, at the first call, and later calls cost
// nothing. Tests that parse caps, open elements or look into the registry call it before anything
// else; those that only compare plain structs do without.
void InitGst() {
    static const bool once = (gst_init(nullptr, nullptr), true);
    (void)once;
}

// ----------------------------------------------------------------- capture
// A USB 2.0 webcam as v4l2src gives it: YUYV at full rate only up to
// 640x480, 720p raw at 10 fps, 720p at 30 fps as MJPEG.
const char *kUvcCamera =
    "image/jpeg, width=(int)1280, height=(int)720, pixel-aspect-ratio=(fraction)1/1, "
    "framerate=(fraction){ 30/1, 15/1 }; "
    "image/jpeg, width=(int)640, height=(int)480, pixel-aspect-ratio=(fraction)1/1, "
    "framerate=(fraction){ 30/1, 15/1 }; "
    "video/x-raw, format=(string)YUY2, width=(int)1280, height=(int)720, pixel-aspect-ratio=(fraction)1/1, "
    "framerate=(fraction){ 10/1, 5/1 }; "
    "video/x-raw, format=(string)YUY2, width=(int)640, height=(int)480, pixel-aspect-ratio=(fraction)1/1, "
    "colorimetry=(string){ 2:4:5:1, 1:4:7:1 }, framerate=(fraction){ 30/1, 15/1 }";
// A driver that scales (vivid, a capture card): ranges.
const char *kRanges = "video/x-raw, format=(string){ NV12, YUY2 }, width=(int)[ 16, 1920 ], "
                      "height=(int)[ 16, 1080 ], framerate=(fraction)[ 1/1, 60/1 ]";
// Nothing to take: H.264 from the camera, raw frames only as DMABuf.
const char *kNothing = "video/x-h264, stream-format=(string)byte-stream, width=(int)1280, height=(int)720, "
                       "framerate=(fraction)30/1; video/x-raw(memory:DMABuf), format=(string)NV12, "
                       "width=(int)1280, height=(int)720, framerate=(fraction)30/1; "
                       "video/x-bayer, format=(string)rggb, width=(int)1920, height=(int)1080, framerate=(fraction)30/1";

// One row: the caps string a device offers, the size and rate asked for, and the outcome. When ok
// is false, expected is not compared, so it stays empty.
struct CaptureCase {
    const char *caps;
    int width, height, fps;
    bool ok;
    const char *expected;  // Capture::Describe
};

// A trace for 1280x720@25 on the webcam: raw 720p stops at 10 fps, so it can't keep the rate; the
// modes at 30 fps can, and among them JPEG has the exact size, so the result runs at 30, not 25.
// With the ranges, 3840x2160 comes down to their upper ends, 1920x1080. "EMPTY" is valid caps
// syntax for caps without any structure, so that row gets past the parse check and tests the
// refusal itself.
const CaptureCase kCaptures[] = {
    // The ask itself: JPEG where raw is not offered there, raw where it is.
    {kUvcCamera, 1280, 720, 30, true, "image/jpeg 1280x720@30 \xe2\x86\x92 jpegdec"},
    {kUvcCamera, 640, 480, 30, true, "video/x-raw YUY2 640x480@30"},
    {kUvcCamera, 1280, 720, 10, true, "video/x-raw YUY2 1280x720@10"},
    {kUvcCamera, 640, 480, 15, true, "video/x-raw YUY2 640x480@15"},
    // Not offered: the nearest size among the modes that keep the rate.
    {kUvcCamera, 1920, 1080, 30, true, "image/jpeg 1280x720@30 \xe2\x86\x92 jpegdec"},
    {kUvcCamera, 320, 240, 30, true, "video/x-raw YUY2 640x480@30"},
    {kUvcCamera, 1280, 720, 25, true, "image/jpeg 1280x720@30 \xe2\x86\x92 jpegdec"},
    // No mode keeps it: the highest rate, then the nearest size (a raw
    // mode at that rate and size before a JPEG one).
    {kUvcCamera, 1280, 720, 60, true, "image/jpeg 1280x720@30 \xe2\x86\x92 jpegdec"},
    {kUvcCamera, 640, 480, 60, true, "video/x-raw YUY2 640x480@30"},
    {kRanges, 1280, 720, 30, true, "video/x-raw NV12 1280x720@30"},
    {kRanges, 3840, 2160, 30, true, "video/x-raw NV12 1920x1080@30"},
    {kNothing, 1280, 720, 30, false, ""},
    {"EMPTY", 1280, 720, 30, false, ""},
};

class CaptureTest : public ::testing::TestWithParam<CaptureCase> {};

// Parses the row's caps, lets ChooseCapture decide, then checks the result twice: as text against
// the table, and as a caps filter against the caps it was chosen from. The second check catches a
// description that reads right while the filter could not be negotiated with the device.
TEST_P(CaptureTest, TakesTheModeThatFits) {
    InitGst();
    const CaptureCase &c = GetParam();
    GstCaps *caps = gst_caps_from_string(c.caps);
    // gst_caps_from_string returns null on a syntax error, so a typing mistake in the table stops
    // here instead of looking like a refused camera.
    ASSERT_NE(caps, nullptr);
    rec::Capture capture;
    ASSERT_EQ(rec::ChooseCapture(caps, c.width, c.height, c.fps, &capture), c.ok)
        << c.width << "x" << c.height << "@" << c.fps << " of " << c.caps;
    if (c.ok) {
        EXPECT_EQ(capture.Describe(), c.expected) << c.width << "x" << c.height << "@" << c.fps;
        // The filter the pipeline pins is one the device offers.
        GstCaps *filter = gst_caps_from_string(capture.Caps().c_str());
        ASSERT_NE(filter, nullptr) << capture.Caps();
        // Fixed means one value per field, with no list or range left. For the ranges case, format
        // { NV12, YUY2 } must have become NV12 alone and width [ 16, 1920 ] a single number.
        EXPECT_TRUE(gst_caps_is_fixed(filter)) << capture.Caps();
        EXPECT_TRUE(gst_caps_can_intersect(filter, caps)) << capture.Caps();
        gst_caps_unref(filter);
    }
    gst_caps_unref(caps);
}

// Rows are numbered by position in the test names, so a row inserted in the middle renumbers those
// after it.
INSTANTIATE_TEST_SUITE_P(Modes, CaptureTest, ::testing::ValuesIn(kCaptures));

// ----------------------------------------------------------------- cameras
rec::FoundCamera Libcamera(const char *name) {
    rec::FoundCamera f;
    f.kind = rec::SourceKind::kLibcamera;
    f.device = name;
    return f;
}

rec::FoundCamera V4l2(const char *device) {
    rec::FoundCamera f;
    f.kind = rec::SourceKind::kV4l2;
    f.device = device;
    return f;
}

// Builds a request with the option that a message could name: a device given means "--device", an
// empty one "--source". The first character is read without a null check, so device must be a
// string, if only an empty one.
rec::CameraRequest Ask(rec::SourceKind kind, const char *device = "") {
    rec::CameraRequest q;
    q.kind = kind;
    q.device = device;
    q.option = *device != '\0' ? "--device" : "--source";
    return q;
}

// One machine and what is asked of it. The size of picked also encodes the outcome: as many
// entries as requests means success, an empty list means refusal. A refusal row therefore needs at
// least one request.
struct PickCase {
    const char *what;
    std::vector<rec::CameraRequest> requests;
    std::vector<rec::FoundCamera> found;
    // Separate from found because the same list leads to two different reasons: with only
    // /dev/video0 found, a libcamera request fails as "not installed" when this is false and as
    // "sees no camera" when it is true.
    bool libcameraInstalled;
    std::vector<std::string> picked;  // devices; "test" for a test picture
    const char *error;                // a part of the reason when none
};

using K = rec::SourceKind;
// These must stay above kPicks: the table copies them and reads kPiCamera.device while it is built
// at startup, and within one source file such objects are initialised in order of definition.
const rec::FoundCamera kPiCamera = Libcamera("/base/soc/i2c0mux/i2c@1/imx219@10");
const rec::FoundCamera kVideo0 = V4l2("/dev/video0");
const rec::FoundCamera kVideo2 = V4l2("/dev/video2");

// The row with a named device shows how requests share the list: the first takes /dev/video2
// although /dev/video0 comes earlier, and the automatic rear request then gets /dev/video0, the
// one left over. Naming one device twice is refused, not resolved by moving the second camera
// elsewhere.
const PickCase kPicks[] = {
    {"auto: libcamera's first", {Ask(K::kAuto)}, {kPiCamera, kVideo0}, true, {kPiCamera.device}, ""},
    {"auto: the rear takes the next", {Ask(K::kAuto), Ask(K::kAuto)}, {kPiCamera, kVideo0}, true,
     {kPiCamera.device, "/dev/video0"}, ""},
    {"v4l2 passes libcamera by", {Ask(K::kV4l2)}, {kPiCamera, kVideo0}, true, {"/dev/video0"}, ""},
    {"a named device, the rear the rest", {Ask(K::kV4l2, "/dev/video2"), Ask(K::kAuto)}, {kVideo0, kVideo2}, false,
     {"/dev/video2", "/dev/video0"}, ""},
    {"test needs no camera", {Ask(K::kTest), Ask(K::kTest)}, {}, false, {"test", "test"}, ""},
    {"test-jpeg needs no camera", {Ask(K::kTestJpeg)}, {}, false, {"test"}, ""},
    {"no camera: refused, never a test picture", {Ask(K::kAuto)}, {}, true, {},
     "no camera found; --source test records a test picture"},
    {"no camera for the rear", {Ask(K::kAuto), Ask(K::kAuto)}, {kVideo0}, false, {},
     "no camera found for the rear camera"},
    {"no V4L2 camera", {Ask(K::kV4l2)}, {kPiCamera}, true, {}, "no V4L2 camera found"},
    {"libcamerasrc absent", {Ask(K::kLibcamera)}, {kVideo0}, false, {}, "libcamerasrc is not installed"},
    {"libcamera sees none", {Ask(K::kLibcamera)}, {kVideo0}, true, {}, "libcamera sees no camera"},
    {"one device for two cameras", {Ask(K::kV4l2, "/dev/video0"), Ask(K::kV4l2, "/dev/video0")}, {kVideo0}, false,
     {}, "is the other camera's device too"},
};

class PickTest : public ::testing::TestWithParam<PickCase> {};

// Runs PickCameras on the row. A refusal is judged by its reason, a success camera by camera, in
// the order of the requests.
TEST_P(PickTest, PicksOrSaysWhy) {
    const PickCase &c = GetParam();
    std::vector<rec::FoundCamera> picked;
    std::string error;
    bool ok = rec::PickCameras(c.requests, c.found, c.libcameraInstalled, &picked, &error);
    ASSERT_EQ(ok, c.picked.size() == c.requests.size()) << c.what << ": " << error;
    if (!ok) {
        // Only a part of the message is looked for, so the text around it may change without
        // touching the table.
        EXPECT_NE(error.find(c.error), std::string::npos) << c.what << ": " << error;
        return;
    }
    for (size_t i = 0; i < picked.size(); ++i) {
        bool test = picked[i].kind == K::kTest || picked[i].kind == K::kTestJpeg;
        // A test picture has no device path worth comparing, so both test kinds are mapped to the
        // word "test" used in the table.
        EXPECT_EQ(test ? std::string("test") : picked[i].device, c.picked[i]) << c.what << ", camera " << i;
        // That mapping hides which test kind was picked, so this checks that the JPEG one comes
        // back exactly where it was asked for.
        EXPECT_EQ(picked[i].kind == K::kTestJpeg, c.requests[i].kind == K::kTestJpeg) << c.what;
    }
}

INSTANTIATE_TEST_SUITE_P(Machines, PickTest, ::testing::ValuesIn(kPicks));

// First a rear device is combined with source "libcamera": only the rear request turns to V4L2.
// Then the same options are reused with the rear camera off and a front device set.
TEST(CameraRequestsTest, ADeviceImpliesV4l2ForItsCameraOnly) {
    rec::Options o;
    o.source = "libcamera";
    o.rear = true;
    o.rearDevice = "/dev/video1";
    std::vector<rec::CameraRequest> r = rec::CameraRequests(o);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].kind, K::kLibcamera);
    EXPECT_EQ(r[1].kind, K::kV4l2);
    EXPECT_EQ(r[1].device, "/dev/video1");
    // rearDevice keeps its value here, so the single request expected below also shows that a rear
    // device without the rear camera switched on adds nothing.
    o.rear = false;
    o.source = "auto";
    o.device = "/dev/video0";
    r = rec::CameraRequests(o);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].kind, K::kV4l2);
    // option is compared as a C string, by content; comparing the pointers would depend on where
    // the literals are stored.
    EXPECT_STREQ(r[0].option, "--device");
}

// /dev/null exists on any Linux machine but is no video device, so the probe must fail without
// special hardware and must fill in a reason.
TEST(ProbeTest, ANonCameraIsRefusedWithTheReason) {
    InitGst();
    if (!rec::ElementInstalled("v4l2src")) {
        GTEST_SKIP() << "v4l2src is not installed";
    }
    rec::FoundCamera f;
    std::string why;
    EXPECT_FALSE(rec::ProbeV4l2("/dev/null", &f, &why));
    EXPECT_FALSE(why.empty());
}

// ----------------------------------------------------------------- encoder
// Elements registered by the test: one that opens, one whose device is not
// there (its NULL -> READY fails with an error, as v4l2h264enc's without its
// /dev/videoN does).
GstElementClass *g_brokenParent = nullptr;

// Posts the error before returning failure, because the message is where a reason can come from:
// its text reappears in the encoder test's expected line. Other transitions go to the parent
// class, so the element can still be shut down normally.
GstStateChangeReturn BrokenChangeState(GstElement *element, GstStateChange transition) {
    if (transition == GST_STATE_CHANGE_NULL_TO_READY) {
        GST_ELEMENT_ERROR(element, RESOURCE, NOT_FOUND, ("Cannot identify device '/dev/video-test-enc'."), (nullptr));
        return GST_STATE_CHANGE_FAILURE;
    }
    return g_brokenParent->change_state(element, transition);
}

void BrokenClassInit(gpointer klass, gpointer) {
    // The parent class is kept because BrokenChangeState replaces the inherited handler and has to
    // chain up to it. Class initialisation runs before the first instance exists, so the pointer
    // is set by the time it is used.
    g_brokenParent = GST_ELEMENT_CLASS(g_type_class_peek_parent(klass));
    GST_ELEMENT_CLASS(klass)->change_state = BrokenChangeState;
    gst_element_class_set_static_metadata(GST_ELEMENT_CLASS(klass), "broken", "Codec/Encoder/Video", "test", "test");
}

// Leaves change_state alone: the one inherited from GstElement goes to READY without needing a
// device, which is what makes this element count as working.
void WorkingClassInit(gpointer klass, gpointer) {
    gst_element_class_set_static_metadata(GST_ELEMENT_CLASS(klass), "working", "Codec/Encoder/Video", "test", "test");
}

// Registers the two fake encoders once for the suite, then checks before each test that x264enc is
// there, since both tests rely on it as the software encoder.
class EncoderTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        InitGst();
        // GType names are unique within the process and can't be registered twice. The static
        // keeps this to one run even if the suite is set up again, as with --gtest_repeat.
        static const bool registered = [] {
            // The sizes are GstElement's own because the fake types add no fields to the class or
            // the instance.
            GType broken = g_type_register_static_simple(GST_TYPE_ELEMENT, "RovaTestBrokenEnc", sizeof(GstElementClass),
                                                         BrokenClassInit, sizeof(GstElement), nullptr, GTypeFlags(0));
            GType working = g_type_register_static_simple(GST_TYPE_ELEMENT, "RovaTestWorkingEnc",
                                                          sizeof(GstElementClass), WorkingClassInit,
                                                          sizeof(GstElement), nullptr, GTypeFlags(0));
            // A null plugin registers the element for this process only. Rank NONE keeps automatic
            // plugging from picking it, while creating it by name still works.
            return gst_element_register(nullptr, "rovatestbrokenenc", GST_RANK_NONE, broken) &&
                   gst_element_register(nullptr, "rovatestworkingenc", GST_RANK_NONE, working);
        }();
        ASSERT_TRUE(registered);
    }
    void SetUp() override {
        if (!rec::ElementInstalled("x264enc")) {
            GTEST_SKIP() << "x264enc is not installed (gstreamer1.0-plugins-ugly)";
        }
    }
};

// Each row replaces the hardware encoder's name by one whose state is known. With "auto", a
// missing or dead one falls back to x264enc and the reason says why; with "v4l2" the same states
// are a refusal, since the user asked for hardware.
TEST_F(EncoderTest, AnAbsentOrDeadHardwareEncoderIsNeverChosen) {
    struct {
        const char *asked;
        const char *hardware;
        bool ok;
        const char *element;
        const char *why;  // a part of the line's reason, or of the refusal
    } cases[] = {
        {"auto", "rovatestnosuchenc", true, "x264enc", "rovatestnosuchenc not installed"},
        {"auto", "rovatestbrokenenc", true, "x264enc",
         "rovatestbrokenenc present but no encoder device: Cannot identify device '/dev/video-test-enc'."},
        {"auto", "rovatestworkingenc", true, "rovatestworkingenc", ""},
        {"v4l2", "rovatestworkingenc", true, "rovatestworkingenc", ""},
        {"x264", "rovatestworkingenc", true, "x264enc", "--encoder x264"},
        {"v4l2", "rovatestnosuchenc", false, "", "--encoder v4l2: rovatestnosuchenc not installed"},
        {"v4l2", "rovatestbrokenenc", false, "", "--encoder v4l2: rovatestbrokenenc present but no encoder device"},
    };
    for (const auto &c : cases) {
        rec::EncoderChoice choice;
        std::string error;
        bool ok = rec::ChooseEncoder(c.asked, &choice, &error, c.hardware);
        ASSERT_EQ(ok, c.ok) << c.asked << " " << c.hardware << ": " << error;
        if (ok) {
            EXPECT_EQ(choice.element, c.element) << c.asked << " " << c.hardware;
            // The hardware flag must agree with the element: for "x264" with a working hardware
            // encoder present, x264enc is chosen and the flag has to be false.
            EXPECT_EQ(choice.hardware, choice.element == c.hardware);
            // On success the reason is compared whole, including the empty one when hardware is
            // taken, whereas a refusal is only searched for its part.
            EXPECT_EQ(choice.why, c.why) << c.asked << " " << c.hardware;
        } else {
            EXPECT_NE(error.find(c.why), std::string::npos) << error;
        }
    }
    // The machine's own: v4l2h264enc is taken only if it opens here.
    rec::EncoderChoice choice;
    std::string error;
    ASSERT_TRUE(rec::ChooseEncoder("auto", &choice, &error)) << error;
    // Which of the two it is depends on the machine running the test, so both are accepted. Only
    // an absent v4l2h264enc makes the description predictable, hence the condition that follows.
    EXPECT_TRUE(choice.element == "x264enc" || choice.element == "v4l2h264enc") << choice.element;
    if (!rec::ElementInstalled("v4l2h264enc")) {
        EXPECT_EQ(choice.Describe(), "x264enc (v4l2h264enc not installed)");
    }
}

// Takes x264enc out of the process-wide registry for a moment and asks for an encoder both ways.
// The results are stored first and checked only after the feature is back, so a failed check can't
// leave later tests without it.
TEST_F(EncoderTest, WithoutX264encInTheRegistryNoneIsChosen) {
    GstRegistry *registry = gst_registry_get();
    // The lookup returns a reference of our own, which keeps the feature alive while the registry
    // no longer holds it. It is released only after the feature has been added back.
    GstPluginFeature *x264 = gst_registry_lookup_feature(registry, "x264enc");
    ASSERT_NE(x264, nullptr);
    gst_registry_remove_feature(registry, x264);
    rec::EncoderChoice choice;
    std::string autoError;
    std::string x264Error;
    bool autoOk = rec::ChooseEncoder("auto", &choice, &autoError, "rovatestbrokenenc");
    bool x264Ok = rec::ChooseEncoder("x264", &choice, &x264Error);
    bool stillFound = rec::ElementInstalled("x264enc");
    gst_registry_add_feature(registry, x264);  // for the cases after this one
    gst_object_unref(x264);
    EXPECT_FALSE(stillFound);
    EXPECT_FALSE(autoOk);
    EXPECT_NE(autoError.find("no H.264 encoder: x264enc is not installed"), std::string::npos) << autoError;
    // With "auto" both candidates have failed, and the message must carry both reasons, not just
    // the last one.
    EXPECT_NE(autoError.find("rovatestbrokenenc present but no encoder device"), std::string::npos) << autoError;
    EXPECT_FALSE(x264Ok);
    EXPECT_NE(x264Error.find("--encoder x264: x264enc is not installed"), std::string::npos) << x264Error;
    // Confirms that the feature really is back, on which the skip check in SetUp depends for tests
    // that run later.
    EXPECT_TRUE(rec::ElementInstalled("x264enc"));
}

}  // namespace
