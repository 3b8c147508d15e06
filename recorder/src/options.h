// rova-record: the command line.
#ifndef ROVA_RECORD_OPTIONS_H
#define ROVA_RECORD_OPTIONS_H

#include <cstdint>
#include <string>

namespace rec {

// A size given as bytes ("200M", "1.5G", "4096") or as a share ("10%").
struct Amount {
    bool percent = false;
    double value = 0;  // bytes, or percent 0..100
    bool set = false;
    // Bytes for a card (or budget) of total bytes.
    uint64_t Resolve(uint64_t total) const;
};

// Parses "200M", "64KiB", "1.5G", "4096", "10%"; false for anything else.
bool ParseAmount(const std::string &text, Amount *pAmount);
// "1280x720" -> 1280, 720.
bool ParseSize(const std::string &text, int *pWidth, int *pHeight);

struct Options {
    std::string root;
    // The cameras' source (camera.h): auto, test, test-jpeg, v4l2, libcamera.
    std::string source = "auto";
    std::string device;      // v4l2src device of the front camera (implies v4l2)
    bool rear = false;       // a second camera into the _b types
    std::string rearDevice;  // v4l2src device of the rear camera (implies v4l2)
    std::string encoder = "auto";  // auto, x264, v4l2
    std::string kind = "MP4";
    double clipSeconds = 60;
    int width = 1280, height = 720, fps = 30;
    int subWidth = 320, subHeight = 180;
    int bitrate = 4000;     // kbit/s, main stream
    int subBitrate = 400;   // kbit/s, sub-stream
    bool park = false;
    int parkFps = 2;
    Amount minFree;         // default: room for two clips and their event copies
    Amount maxBytes;        // a budget instead of the card's free space
    Amount eventQuota;      // default 30 % of the card
    Amount photoQuota;      // default 5 % of the card
    uint32_t eventEvery = 0;
    double preEvent = 10;   // seconds of footage an event keeps from before its trigger
    double postEvent = 20;  // and after it
    uint32_t photoEvery = 0;
    double duration = 0;    // seconds; 0: until SIGINT/SIGTERM
    // Test sources: no real-time pacing, a fixed number of frames.
    bool nonLive = false;
    uint64_t frames = 0;
    std::string pattern = "smpte";
    std::string journal;    // machine-readable record of every file event
    std::string cardGone = "wait";  // after the card went away: "wait" for one, or "exit"
    // The root may lie on the file system of / (--system-disk, implied by
    // --max-bytes); by default it must be a mounted card.
    bool systemDisk = false;
    int logLevel = 3;
    // The control socket (control.h); empty: none.  Given (on the command
    // line or in a configuration file), a socket that cannot be served
    // refuses the start; the default is served when it can be.
    std::string controlSocket = "/run/rova-record/control.sock";
    bool controlSocketGiven = false;
    unsigned socketMode = 0660;
    std::string socketGroup;  // empty: the process's group
    // The HTTP server (http.h): ADDRESS:PORT, empty for none; its password
    // given as it is, or (better: httpaccess.h) in a file.
    std::string http;
    std::string httpPassword;
    std::string httpPasswordFile;
    // The phone page's files (HttpServerOptions::www).
    std::string www;
    // The RTSP server of the sub-stream (rtsp.h): ADDRESS:PORT, empty for
    // none; its password is the HTTP server's.
    std::string rtsp;
};

// The configuration file read when --config does not name one (and it is
// there).
inline constexpr const char *kDefaultConfig = "/etc/rova-record.conf";

// Parses the command line, and the configuration file under it (--config,
// or defaultConfig when that is there; "" for none).  Returns -1 to go on,
// otherwise the exit status (0 after --help, 2 after a usage error, which
// is printed).
int ParseOptions(int argc, char **argv, Options *pOptions, const char *defaultConfig = kDefaultConfig);

}  // namespace rec

#endif  // ROVA_RECORD_OPTIONS_H
