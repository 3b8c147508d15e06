// rova-record: which camera and which encoder.
//
// A start chooses, before anything on the card is touched, the source of
// each camera (a libcamera camera, a V4L2 capture device, or a test picture
// that must be asked for) and how its frames are taken (raw at the asked
// size and rate, else JPEG there decoded by jpegdec, else the nearest mode
// scaled and rated), and the H.264 encoder (a V4L2 hardware encoder that
// opens, else x264enc).  The choices are pure functions of what was found
// (ChooseCapture, PickCameras); finding it (FindCameras, ProbeV4l2,
// ChooseEncoder) asks GStreamer's registry and opens the devices.  A test
// picture is never chosen for want of a camera.
#ifndef ROVA_RECORD_CAMERA_H
#define ROVA_RECORD_CAMERA_H

#include <gst/gst.h>

#include <string>
#include <vector>

#include "options.h"

namespace rec {

enum class SourceKind { kAuto, kTest, kTestJpeg, kV4l2, kLibcamera };

// "auto", "test", "test-jpeg", "v4l2", "libcamera"; false for anything else.
bool ParseSourceKind(const std::string &text, SourceKind *pKind);
const char *SourceKindName(SourceKind kind);

// How a camera's frames are taken: the fixed caps pinned after its source,
// and whether they are JPEG (decoded by jpegdec before videoconvert).
struct Capture {
    bool jpeg = false;
    std::string format;  // raw only: "YUY2", "NV12"...; may be empty
    int width = 0, height = 0;
    int fpsN = 0, fpsD = 1;
    // The caps filter: media type, format, size and rate, nothing else (a
    // device's colorimetry or aspect fields are its own to give).
    std::string Caps() const;
    // "image/jpeg 1280x720@30 → jpegdec", "video/x-raw YUY2 640x480@30".
    std::string Describe() const;
};

// The mode of `offered` (a device's caps) to take for frames of
// width x height at fps: raw video there if offered; else JPEG there; else
// the offered mode nearest the ask (one that keeps the rate first, then the
// nearest size; raw before JPEG at a tie), scaled and rated to it
// afterwards.  Modes with other caps features (DMABuf) and other media
// (H.264, Bayer) are not taken.  False when no mode is raw video or JPEG.
bool ChooseCapture(const GstCaps *offered, int width, int height, int fps, Capture *pCapture);

// A camera as found: its source and device, the device's own name, its caps
// (V4L2; libcamera cameras are configured by libcamerasrc itself).
struct FoundCamera {
    SourceKind kind = SourceKind::kTest;
    std::string device;  // V4L2: the path; libcamera: the camera's name
    std::string name;    // the device's own name ("UVC Camera (046d:0825)")
    std::string caps;    // V4L2: the device's caps, as a caps string
};

// What one camera asks for: a kind of source, and for V4L2 maybe a device.
struct CameraRequest {
    SourceKind kind = SourceKind::kAuto;
    std::string device;
    const char *option = "--source";  // the option that asked, for messages
};

// The front camera's request, then the rear camera's (with --rear): a
// --device (--rear-device) asks for that V4L2 device, otherwise --source
// holds for both.
std::vector<CameraRequest> CameraRequests(const Options &options);

// A camera chosen: what the pipeline builds its source from.
struct CameraSource {
    SourceKind kind = SourceKind::kTest;  // kTest, kTestJpeg, kV4l2 or kLibcamera
    std::string device;                   // as FoundCamera
    std::string name;
    Capture capture;  // V4L2 and the JPEG test picture
    // "v4l2 /dev/video0 (UVC Camera) image/jpeg 1280x720@30 → jpegdec",
    // "test picture (videotestsrc smpte) 1280x720@30".
    std::string Describe(const std::string &pattern) const;
};

// For every request in order, a camera of `found` (in the order found:
// libcamera's before V4L2's) that no earlier request took; a request for a
// named device takes that device (its entry in `found`, which the caller
// probed).  False with the reason when a request finds none.
// `libcameraInstalled` only words the reason.
bool PickCameras(const std::vector<CameraRequest> &requests, const std::vector<FoundCamera> &found,
                 bool libcameraInstalled, std::vector<FoundCamera> *pPicked, std::string *pError);

// --- GStreamer: the registry and the devices.

// The element factory is in the registry.
bool ElementInstalled(const std::string &factory);
// A V4L2 capture device opened by v4l2src: its name and caps.  False with
// the reason when it does not open or offers no video.
bool ProbeV4l2(const std::string &device, FoundCamera *pFound, std::string *pError);
// The cameras there are: libcamera's (when libcamerasrc is installed), then
// every /dev/videoN that v4l2src opens and that offers raw video or JPEG, in
// the order of N, and every named device of `requests` (probed; a device
// that does not open fails the start with the reason).
bool FindCameras(const std::vector<CameraRequest> &requests, std::vector<FoundCamera> *pFound,
                 std::string *pError);
// The sources of the cameras of `options`, each with its capture mode.
// False with the reason when a camera is missing.
bool ChooseSources(const Options &options, std::vector<CameraSource> *pSources, std::string *pError);

// The H.264 encoder.
struct EncoderChoice {
    std::string element;  // "v4l2h264enc" or "x264enc" (or what a test named)
    bool hardware = false;
    std::string why;  // "v4l2h264enc not installed", "--encoder x264"...
    std::string Describe() const { return element + (why.empty() ? "" : " (" + why + ")"); }
};

// `asked`: "auto", "x264" or "v4l2".  auto takes `hardware` when it is
// installed and opens (its device is there), else `software`; "v4l2" and
// "x264" take theirs or fail.  False with the reason when the encoder asked
// for, or every encoder, is missing.  Tests name other factories.
bool ChooseEncoder(const std::string &asked, EncoderChoice *pChoice, std::string *pError,
                   const std::string &hardware = "v4l2h264enc", const std::string &software = "x264enc");

}  // namespace rec

#endif  // ROVA_RECORD_CAMERA_H
