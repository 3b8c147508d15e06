// rova-record: the command line.
#include "options.h"

#include "httpparse.h"

#include <CLI/CLI.hpp>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace rec {

// Reads the recorder's settings from the command line and a configuration file into one Options,
// with CLI11 doing the parsing. Sizes, amounts and the socket mode are first gathered as local
// strings: a validator tries each text during parsing, and once app.parse has succeeded the same
// text is converted into its field. A string still empty then leaves the field's default alone.
// The last steps settle spelling, apply what one option implies for another and refuse
// contradictions. A share of space stays a percentage until Resolve is given the total.
uint64_t Amount::Resolve(uint64_t total) const {
    if (!percent) {
        return static_cast<uint64_t>(value);
    }
    // Worked in double so that the product cannot wrap round as 64-bit integers would, and the
    // fraction is cut: 15% of 1001 is 150.15, so 150.
    return static_cast<uint64_t>(static_cast<double>(total) * value / 100.0);
}

// Takes a number with its unit directly behind it and nothing after: "1.5G" becomes 1.5 *
// 1073741824 = 1610612736 bytes, "10%" stays 10 with percent set, and "10 %" is refused because
// the unit is then " %". *pAmount is written only on success.
bool ParseAmount(const std::string &text, Amount *pAmount) {
    const char *begin = text.c_str();
    char *end = nullptr;
    double value = std::strtod(begin, &end);
    // strtod alone would skip leading blanks and take a sign, "inf" or "nan"; asking for a digit
    // first refuses all of these, and ".5" too. "1e999" starts with a digit but overflows to
    // infinity, which isfinite catches.
    if (end == begin || !std::isfinite(value) || value < 0 || !std::isdigit(static_cast<unsigned char>(*begin))) {
        return false;
    }
    std::string unit(end);
    for (char &c : unit) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    Amount amount;
    amount.set = true;
    if (unit == "%") {
        if (value > 100) {
            return false;
        }
        amount.percent = true;
        amount.value = value;
        *pAmount = amount;
        return true;
    }
    // The units are powers of 1024 however they are written, so K, KB and KIB are equal; the empty
    // name is a bare number of bytes.
    static const struct {
        const char *name;
        double factor;
    } kUnits[] = {{"", 1},          {"B", 1},          {"K", 1024.0},          {"KB", 1024.0},
                  {"KIB", 1024.0},  {"M", 1048576.0},  {"MB", 1048576.0},      {"MIB", 1048576.0},
                  {"G", 1073741824.0}, {"GB", 1073741824.0}, {"GIB", 1073741824.0}};
    for (const auto &u : kUnits) {
        if (unit == u.name) {
            // Only whole bytes are kept: "0.3K" is 307.2 and becomes 307.
            amount.value = std::floor(value * u.factor);
            *pAmount = amount;
            return true;
        }
    }
    return false;
}

// The count of 3 does much of the checking: the second %c must find nothing left, so "1280x720p"
// scores 4 and "1280x" 2, and both are refused. Odd sides are refused as well, and the outputs are
// untouched on failure.
bool ParseSize(const std::string &text, int *pWidth, int *pHeight) {
    int w = 0;
    int h = 0;
    char x = 0;
    char tail = 0;
    if (std::sscanf(text.c_str(), "%d%c%d%c", &w, &x, &h, &tail) != 3 || (x != 'x' && x != 'X') || w < 16 ||
        h < 16 || w > 7680 || h > 4320 || w % 2 != 0 || h % 2 != 0) {
        return false;
    }
    *pWidth = w;
    *pHeight = h;
    return true;
}

namespace {

// CLI11 takes an empty string from a validator as accepted and anything else as the message of the
// refusal. The parsed amount is dropped here and made again in ParseOptions. allowPercent is
// captured by value because the lambda outlives this call.
CLI::Validator AmountValidator(bool allowPercent) {
    return CLI::Validator(
        [allowPercent](std::string &text) -> std::string {
            Amount a;
            if (!ParseAmount(text, &a) || (a.percent && !allowPercent)) {
                return "'" + text + "' is not " + (allowPercent ? "a size (200M, 1.5G, 4096) or a share (10%)"
                                                                 : "a size (200M, 1.5G, 4096)");
            }
            return std::string();
        },
        allowPercent ? "SIZE|PCT%" : "SIZE");
}

CLI::Validator FrameSizeValidator() {
    return CLI::Validator(
        [](std::string &text) -> std::string {
            int w = 0;
            int h = 0;
            return ParseSize(text, &w, &h) ? std::string() : "'" + text + "' is not WIDTHxHEIGHT (even, 16 to 7680x4320)";
        },
        "WxH");
}

// A value that is no number said as such (CLI11's own words are "Failed
// parsing abc as a FLOAT", and a range check alone says "not in range").
CLI::Validator NumberValidator() {
    return CLI::Validator(
        [](std::string &value) -> std::string {
            char *end = nullptr;
            (void)std::strtod(value.c_str(), &end);
            // The whole text must be used up: "30" passes, "30fps" stops at the f and is refused,
            // and an empty text, which strtod reads as 0, is refused too.
            return value.empty() || end == value.c_str() || *end != '\0' ? value + " is not a number" : "";
        },
        "NUMBER");
}

// An octal file mode of the socket, 0 to 0777 ("0660", "660").
CLI::Validator ModeValidator() {
    return CLI::Validator(
        [](std::string &text) -> std::string {
            char *end = nullptr;
            unsigned long mode = std::strtoul(text.c_str(), &end, 8);
            // Octal reading stops at an 8 or 9, so "0680" leaves "80" unread and is refused.
            // strtoul would also take leading blanks or a sign, hence the digit test on the first
            // character; a number too large comes back as ULONG_MAX and falls to the limit of
            // 0777.
            return text.empty() || *end != '\0' || !std::isdigit(static_cast<unsigned char>(text[0])) || mode > 0777
                       ? "'" + text + "' is not an octal mode (0 to 0777, e.g. 0660)"
                       : std::string();
        },
        "MODE");
}

// --http: a numeric address and a port (httpparse.h).
CLI::Validator HttpAddressValidator() {
    return CLI::Validator(
        [](std::string &text) -> std::string {
            HttpAddress address;
            std::string error;
            // The parser's own words become the message. An empty string would mean accepted, so
            // this relies on error being filled whenever the parse fails.
            return ParseHttpAddress(text, &address, &error) ? std::string() : error;
        },
        "ADDRESS:PORT");
}

}  // namespace

// Returns -1 when the recorder may go on, otherwise the status to exit with: 0 after --help or
// --version, 2 after a refusal. The values *o holds on entry are the defaults, except www, which
// is set here; after a refusal it may be partly filled. CLI11 keeps references to its fields and
// to the local strings, so they must live until app.parse returns.
int ParseOptions(int argc, char **argv, Options *o, const char *defaultConfig) {
    CLI::App app{"rova-record: a reference recorder over zu_rova: H.264 clips from GStreamer in loop recording"};
    app.set_version_flag("--version", std::string("rova-record ") + ROVA_RECORD_VERSION);
    // Every option's default in --help (and so in the manual page): the
    // value an option holds before parsing is its default.
    app.option_defaults()->always_capture_default();
    // Empty means not given, for each of these strings. As their captured default is empty, --help
    // has none to show, and the descriptions below state it by hand (1280x720, 320x180, 30%); a
    // changed default has to be changed there as well.
    std::string size;
    std::string subSize;
    std::string minFree;
    std::string maxBytes;
    std::string quota;
    std::string photoQuota;
    std::string socketMode;
    app.add_option("--root", o->root, "card root directory (absolute; ASCII letters, digits, '/', '.', '_')")
        ->required();
    // transform rather than check, so the word stored is the list's own spelling: "Test" is
    // accepted and becomes "test".
    app.add_option("--source", o->source,
                   "the cameras' source (default auto): auto takes a libcamera camera, else the first V4L2 "
                   "device that offers video, and refuses to start without one; test records a test picture "
                   "(test-jpeg: one coded as JPEG and decoded as a webcam's, for tests)")
        ->transform(CLI::IsMember({"auto", "test", "test-jpeg", "v4l2", "libcamera"}, CLI::ignore_case));
    app.add_option("--device", o->device, "V4L2 device of the main camera (implies --source v4l2 for it; "
                                          "default: as --source finds)");
    app.add_flag("--rear", o->rear, "record a rear camera too, into the _b types (its source as --source finds, "
                                    "another camera than the front's)");
    app.add_option("--rear-device", o->rearDevice, "V4L2 device of the rear camera (implies --rear and v4l2 for it)");
    app.add_option("--encoder", o->encoder,
                   "H.264 encoder (default auto): auto takes v4l2h264enc when it is installed and its device "
                   "opens (a Raspberry Pi's), else x264enc; v4l2 or x264 insist on one")
        ->transform(CLI::IsMember({"auto", "x264", "v4l2"}, CLI::ignore_case));
    app.add_option("--kind", o->kind, "container: MP4 (fragmented) or TS")
        ->transform(CLI::IsMember({"MP4", "TS"}, CLI::ignore_case));
    // Validators run in the order they are added, so "abc" is answered by NumberValidator before
    // the range is looked at. Wherever the two are chained below, they stand in this order.
    app.add_option("--clip", o->clipSeconds, "clip length in seconds")->check(NumberValidator())->check(CLI::Range(0.5, 3600.0));
    app.add_option("--size", size, "frame size of the main stream (default 1280x720)")->check(FrameSizeValidator());
    app.add_option("--fps", o->fps, "frames per second")->check(NumberValidator())->check(CLI::Range(1, 120));
    app.add_option("--sub-size", subSize, "frame size of the sub-stream (default 320x180)")
        ->check(FrameSizeValidator());
    app.add_option("--bitrate", o->bitrate, "main stream bit rate, kbit/s")->check(NumberValidator())->check(CLI::Range(16, 100000));
    app.add_option("--sub-bitrate", o->subBitrate, "sub-stream bit rate, kbit/s")->check(NumberValidator())->check(CLI::Range(16, 100000));
    app.add_flag("--park", o->park, "parking mode: Park types at a low frame rate");
    app.add_option("--park-fps", o->parkFps, "frame rate in parking mode")->check(NumberValidator())->check(CLI::Range(1, 30));
    app.add_option("--min-free", minFree, "free space to keep at each clip boundary (default: two clips and their "
                                          "event copies)")
        ->check(AmountValidator(true));
    app.add_option("--max-bytes", maxBytes, "a byte budget for the recordings instead of the card's free space (default: none)")
        ->check(AmountValidator(false));
    app.add_option("--event-quota", quota, "most space for event clips (default 30%)")->check(AmountValidator(true));
    app.add_option("--photo-quota", photoQuota, "most space for photos, the oldest deleted first (default 5%)")
        ->check(AmountValidator(true));
    app.add_option("--event-every", o->eventEvery, "mark every Nth clip, and only it, as an event (tests; 0: never)");
    app.add_option("--pre-event", o->preEvent, "seconds before an event's trigger whose clips are kept (default 10)")
        ->check(NumberValidator())->check(CLI::Range(0.0, 3600.0));
    app.add_option("--post-event", o->postEvent, "seconds after an event's trigger whose clips are kept (default 20)")
        ->check(NumberValidator())->check(CLI::Range(0.0, 3600.0));
    app.add_option("--photo-every", o->photoEvery, "take a photo after every Nth clip, as SIGUSR2 does (0: never)");
    app.add_option("--duration", o->duration, "stop after this many seconds (0: at a signal)")->check(NumberValidator())->check(CLI::Range(0.0, 1e9));
    app.add_flag("--non-live", o->nonLive, "test picture as fast as it can be encoded (tests)");
    app.add_option("--frames", o->frames, "stop the test picture after N frames (tests; 0: never)");
    app.add_option("--pattern", o->pattern, "videotestsrc pattern (smpte, snow, ball, ...)");
    app.add_option("--card-gone", o->cardGone,
                   "when the card goes away: wait for a card and record on it, or exit (status 4)")
        ->transform(CLI::IsMember({"wait", "exit"}, CLI::ignore_case));
    app.add_flag("--system-disk", o->systemDisk,
                 "record on the system disk: the root may lie on the file system of / (implied by --max-bytes); "
                 "by default it must be on a mounted card");
    app.add_option("--journal", o->journal, "append a line for every file closed, deleted, copied or taken (default: none)");
    app.add_option("--log-level", o->logLevel, "library log level (3: failures, 1: details, 4: silent)")
        ->check(NumberValidator())->check(CLI::Range(0, 9));
    CLI::Option *control = app.add_option(
        "--control-socket", o->controlSocket,
        "Unix socket of the control API (HTTP with JSON: POST /event, /photo, /stop; GET /status); '' turns it "
        "off (default /run/rova-record/control.sock, served when it can be)");
    // Read as text, not as a number, so that "660" and "0660" both mean octal, which is 432 in
    // decimal.
    app.add_option("--socket-mode", socketMode, "file mode of the control socket, octal (default 0660)")
        ->check(ModeValidator());
    app.add_option("--socket-group", o->socketGroup,
                   "group of the control socket, a name or number (default: the process's group)");
    app.add_option("--http", o->http,
                   "serve the HTTP API for a phone on this numeric address and port (192.168.4.1:8080, "
                   "0.0.0.0:8080 for every address, [::]:8080; port 0: any free one, said on the output): the "
                   "control socket's API, the recordings, their files with ranges, protect and delete; only "
                   "with a password (default: none, no server)")
        ->check(HttpAddressValidator());
    app.add_option("--http-password-file", o->httpPasswordFile,
                   "file whose first line is the password or PIN of the HTTP and RTSP servers (4 to 128 "
                   "bytes); no other user may read it (mode 0640, owner root, group rova-record)");
    app.add_option("--http-password", o->httpPassword,
                   "the HTTP and RTSP servers' password or PIN itself, unless --http-password-file is given; "
                   "readable by every user where it is written (the configuration file, the command line)");
    // Must stand before add_option, which takes the default shown in --help from the field at that
    // moment. Whatever the caller had put in www is replaced.
    o->www = ROVA_RECORD_WWW;
    app.add_option("--http-www", o->www, "directory of the phone page the HTTP server serves at / (index.html, app.js, "
                                    "style.css)")
        ->capture_default_str();
    app.add_option("--rtsp", o->rtsp,
                   "serve the front camera's sub-stream over RTSP on this numeric address and port, as --http "
                   "takes them (0.0.0.0:8554; port 0: any free one, said on the output): "
                   "rtsp://ADDRESS:PORT/live for VLC and other players, user rova and the HTTP server's "
                   "password (digest authentication), RTP over the RTSP connection; only with a password "
                   "(default: none, no server)")
        ->check(HttpAddressValidator());
    // CLI11 runs the options' callbacks in the order the options were added, not the order typed,
    // and this one comes after --log-level: with both "-v" and "--log-level 3" the level ends at
    // 1.
    app.add_flag_callback("-v,--verbose", [o]() { o->logLevel = 1; }, "library log level 1");
    // Every option above may be set in the file too, by its long name
    // ("min-free = \"10%\"", "rear = true"), as CLI11 reads and writes it;
    // the command line wins.  A name the recorder does not know is refused
    // (status 2), as on the command line: a misspelt setting would
    // otherwise be silently a default.
    app.set_config("--config", defaultConfig,
                   "configuration file, read when it is there (default " + std::string(kDefaultConfig) +
                       "); a file given here must exist; the command line overrides it");
    app.allow_config_extras(CLI::config_extras_mode::error);
    // The statuses of recorder.h's ExitStatus; the manual page's EXIT STATUS
    // and FILES sections (help2man.cmake).
    app.footer(
        "Exit status:\n"
        "  0     stopped by a signal, --duration or --frames, with its list check ok\n"
        "  1     a failure, said once on standard error, naming the file and the reason\n"
        "  2     the command line or the configuration file was refused, or no H.264 encoder it allows (--encoder) is on this machine\n"
        "  3     the card is full of what the rule may not delete\n"
        "  4     no card (an empty mount point, --card-gone exit), or the card went away (--card-gone exit)\n"
        "  5     the card cannot be written\n"
        "  6     another program holds the card's lock (a rova-record, rovactl init or loop): nothing was touched\n"
        "  7     no camera: none found (--source auto, v4l2, libcamera), or the one named is missing or unusable; "
        "nothing was touched\n"
        "\n"
        "Files:\n"
        "  /etc/rova-record.conf  the configuration file (--config), every option by its long name\n"
        "  ROOT/rova.lock  the card's lock, held while recording (flock; the holder's pid is written in it); stays on the card\n"
        "  /run/rova-record/control.sock  the control socket (--control-socket), removed at exit; beside it\n"
        "        control.sock.lock, held while it is served (flock; the holder's pid is written in it)\n");
    // --help and --version come out as exceptions too, with code 0; app.exit prints their text, or
    // the message of a real error, and returns the code.
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        // CLI11's own codes (105, 106, 109...) mean nothing to a script:
        // every refusal of the command line is 2 (--help, --version: 0).
        return app.exit(e) == 0 ? 0 : 2;
    }
    // The path alone cannot tell the default from the same path given by the user, so the option's
    // count is asked. A value from the configuration file counts as given too.
    o->controlSocketGiven = control->count() > 0;
    if (!socketMode.empty()) {
        o->socketMode = static_cast<unsigned>(std::strtoul(socketMode.c_str(), nullptr, 8));
    }
    // "/mnt/sd/" would give "/mnt/sd//Movie/..." in every path.
    while (o->root.size() > 1 && o->root.back() == '/') {
        // A root of "/" stays as it is: "///" is cut to "/", never to an empty string, while
        // "/mnt/sd//" becomes "/mnt/sd".
        o->root.pop_back();
    }
    for (char &c : o->kind) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    for (std::string *word : {&o->source, &o->encoder}) {
        for (char &c : *word) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
    }
    if (!size.empty()) {
        // The result needs no look: FrameSizeValidator ran the same ParseSize on this text. A
        // validator looser than the parser would leave the default size in place without a word.
        ParseSize(size, &o->width, &o->height);
    }
    if (!subSize.empty()) {
        ParseSize(subSize, &o->subWidth, &o->subHeight);
    }
    if (!minFree.empty()) {
        ParseAmount(minFree, &o->minFree);
    }
    if (!maxBytes.empty()) {
        ParseAmount(maxBytes, &o->maxBytes);
        o->systemDisk = true;  // a budget is for a directory on a large disk
    }
    if (!photoQuota.empty()) {
        ParseAmount(photoQuota, &o->photoQuota);
    }
    if (!quota.empty()) {
        ParseAmount(quota, &o->eventQuota);
    }
    // A rear device wins over a setting of rear = false, since the flag is raised after everything
    // is parsed.
    if (!o->rearDevice.empty()) {
        o->rear = true;
    }
    // A test picture is asked for by name, never found in place of a
    // camera: a device with it is a contradiction, not a preference.
    bool test = o->source == "test" || o->source == "test-jpeg";
    // --device fits neither a test picture nor libcamera, but --rear-device is refused only with a
    // test picture: --source libcamera with a V4L2 rear camera is allowed. When both are wrong,
    // the first alone is named. The sources auto and v4l2 never conflict.
    const char *conflict = !o->device.empty() && (test || o->source == "libcamera") ? "--device"
                           : !o->rearDevice.empty() && test                       ? "--rear-device"
                                                                                  : nullptr;
    if (conflict != nullptr) {
        std::fprintf(stderr, "rova-record: %s names a V4L2 camera: it does not go with --source %s\n", conflict,
                     o->source.c_str());
        return 2;
    }
    return -1;
}

}  // namespace rec
