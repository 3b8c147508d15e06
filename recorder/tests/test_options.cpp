// The command line and the configuration file: sizes, shares and frame
// sizes, the file under the command line, the shipped file.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "options.h"

namespace {

struct AmountCase {
    const char *text;
    bool ok;
    bool percent;
    double value;
};

const AmountCase kAmounts[] = {
    {"4096", true, false, 4096},        {"200M", true, false, 200.0 * 1048576},
    {"1.5G", true, false, 1610612736},  {"64KiB", true, false, 65536},
    {"64kb", true, false, 65536},       {"10%", true, true, 10},
    {"0.5%", true, true, 0.5},          {"100%", true, true, 100},
    {"101%", false, false, 0},          {"-5M", false, false, 0},
    {"M", false, false, 0},             {"12Q", false, false, 0},
    {"", false, false, 0},              {"nan", false, false, 0},
    {"10 %", false, false, 0},          {"512G", true, false, 549755813888.0},
};

class AmountTest : public ::testing::TestWithParam<AmountCase> {};

TEST_P(AmountTest, Parses) {
    rec::Amount a;
    ASSERT_EQ(rec::ParseAmount(GetParam().text, &a), GetParam().ok) << GetParam().text;
    if (GetParam().ok) {
        EXPECT_EQ(a.percent, GetParam().percent);
        EXPECT_DOUBLE_EQ(a.value, GetParam().value);
        EXPECT_TRUE(a.set);
    }
}

INSTANTIATE_TEST_SUITE_P(Texts, AmountTest, ::testing::ValuesIn(kAmounts));

TEST(AmountResolveTest, SharesAreOfTheTotal) {
    rec::Amount a;
    ASSERT_TRUE(rec::ParseAmount("25%", &a));
    EXPECT_EQ(a.Resolve(64ull << 20), 16ull << 20);
    ASSERT_TRUE(rec::ParseAmount("3M", &a));
    EXPECT_EQ(a.Resolve(1), 3ull << 20);
    // Past 32 bits: a share of a 512 GiB card, a size of 6 GiB.
    ASSERT_TRUE(rec::ParseAmount("30%", &a));
    EXPECT_EQ(a.Resolve(512ull << 30), 164926744166ull);  // floor(0.3 * 2^39)
    ASSERT_TRUE(rec::ParseAmount("6G", &a));
    EXPECT_EQ(a.Resolve(0), 6ull << 30);
}

TEST(FrameSizeTest, Parses) {
    int w = 0;
    int h = 0;
    EXPECT_TRUE(rec::ParseSize("1280x720", &w, &h));
    EXPECT_EQ(w, 1280);
    EXPECT_EQ(h, 720);
    for (const char *bad : {"1280", "1280x", "x720", "1281x720", "8x8", "99999x720", "640x360x2", "640*360"}) {
        EXPECT_FALSE(rec::ParseSize(bad, &w, &h)) << bad;
    }
}

// The command line alone: no configuration file unless one is given (this
// machine's /etc/rova-record.conf is no business of the tests).
int Parse(std::vector<std::string> args, rec::Options *o, const char *defaultConfig = "") {
    args.insert(args.begin(), "rova-record");
    std::vector<char *> argv;
    for (std::string &a : args) {
        argv.push_back(&a[0]);
    }
    return rec::ParseOptions(static_cast<int>(argv.size()), argv.data(), o, defaultConfig);
}

// Parse with standard output and error captured: the status, and what was
// printed to each.
struct Printed {
    int status;
    std::string out, err;
};
Printed ParseQuietly(std::vector<std::string> args, rec::Options *o, const char *defaultConfig = "") {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    Printed p;
    p.status = Parse(std::move(args), o, defaultConfig);
    p.out = testing::internal::GetCapturedStdout();
    p.err = testing::internal::GetCapturedStderr();
    return p;
}

// A configuration file of the test's own, removed at the end.
class ConfigFile {
public:
    explicit ConfigFile(const std::string &text) {
        char name[] = "/tmp/rova_record_conf_XXXXXX";
        int fd = mkstemp(name);
        EXPECT_GE(fd, 0);
        m_path = name;
        FILE *f = fdopen(fd, "w");
        std::fputs(text.c_str(), f);
        std::fclose(f);
    }
    ~ConfigFile() { std::remove(m_path.c_str()); }
    const std::string &Path() const { return m_path; }

private:
    std::string m_path;
};

TEST(OptionsTest, ValuesReachTheOptions) {
    rec::Options o;
    ASSERT_EQ(Parse({"--root", "/mnt/sd", "--kind", "ts", "--clip", "1", "--size", "320x180", "--min-free", "10%",
                     "--max-bytes", "64M", "--rear-device", "/dev/video1", "--event-every", "3"},
                    &o),
              -1);
    EXPECT_EQ(o.root, "/mnt/sd");
    EXPECT_EQ(o.kind, "TS");
    EXPECT_EQ(o.width, 320);
    EXPECT_TRUE(o.minFree.percent);
    EXPECT_EQ(o.maxBytes.Resolve(0), 64ull << 20);
    EXPECT_TRUE(o.rear);  // a rear device implies the rear camera
    EXPECT_EQ(o.eventEvery, 3u);
    EXPECT_TRUE(o.systemDisk);  // a budget is for a directory on a large disk
    rec::Options card;
    ASSERT_EQ(Parse({"--root", "/mnt/sd//"}, &card), -1);
    EXPECT_EQ(card.root, "/mnt/sd");  // no "//" in the paths made from it
    EXPECT_FALSE(card.systemDisk);
}

TEST(OptionsTest, SourceAndEncoder) {
    rec::Options o;
    ASSERT_EQ(Parse({"--root", "/mnt/sd"}, &o), -1);
    EXPECT_EQ(o.source, "auto");  // a camera, or a refusal: never a test picture unasked
    EXPECT_EQ(o.encoder, "auto");
    ASSERT_EQ(Parse({"--root", "/mnt/sd", "--source", "Test-JPEG", "--encoder", "X264"}, &o), -1);
    EXPECT_EQ(o.source, "test-jpeg");
    EXPECT_EQ(o.encoder, "x264");
    rec::Options pi;
    ASSERT_EQ(Parse({"--root", "/mnt/sd", "--source", "libcamera", "--rear-device", "/dev/video0"}, &pi), -1);
    EXPECT_TRUE(pi.rear);
    // A named V4L2 device contradicts a test picture (and libcamera for the
    // same camera); an unknown source or encoder is refused.
    for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
             {"--source", "test", "--device", "/dev/video0"},
             {"--source", "test-jpeg", "--rear-device", "/dev/video1"},
             {"--source", "libcamera", "--device", "/dev/video0"},
             {"--source", "usb"},
             {"--encoder", "omx"}}) {
        args.insert(args.begin(), {"--root", "/mnt/sd"});
        rec::Options bad;
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        int status = Parse(args, &bad);
        testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(status, 2) << args[2] << " " << args[3];
        EXPECT_FALSE(err.empty());
    }
}

// The default socket is served when it can be; one that was given (even
// '', none) is the user's word.
TEST(OptionsTest, ControlSocket) {
    rec::Options plain;
    ASSERT_EQ(Parse({"--root", "/mnt/sd"}, &plain), -1);
    EXPECT_EQ(plain.controlSocket, "/run/rova-record/control.sock");
    EXPECT_FALSE(plain.controlSocketGiven);
    EXPECT_EQ(plain.socketMode, 0660u);
    EXPECT_EQ(plain.socketGroup, "");
    rec::Options off;
    ASSERT_EQ(Parse({"--root", "/mnt/sd", "--control-socket", ""}, &off), -1);
    EXPECT_EQ(off.controlSocket, "");
    EXPECT_TRUE(off.controlSocketGiven);
    rec::Options given;
    ASSERT_EQ(Parse({"--root", "/mnt/sd", "--control-socket", "/run/x/c.sock", "--socket-mode", "640",
                     "--socket-group", "video"},
                    &given),
              -1);
    EXPECT_EQ(given.controlSocket, "/run/x/c.sock");
    EXPECT_TRUE(given.controlSocketGiven);
    EXPECT_EQ(given.socketMode, 0640u);  // octal, with or without its leading 0
    EXPECT_EQ(given.socketGroup, "video");
}

TEST(OptionsTest, HttpAndRtspServers) {
    rec::Options plain;
    ASSERT_EQ(Parse({"--root", "/mnt/sd"}, &plain), -1);
    EXPECT_EQ(plain.http, "");  // off
    EXPECT_EQ(plain.rtsp, "");
    rec::Options given;
    ASSERT_EQ(Parse({"--root", "/mnt/sd", "--http", "[::]:8080", "--http-password-file", "/etc/pw", "--rtsp",
                     "192.168.4.1:8554"},
                    &given),
              -1);
    EXPECT_EQ(given.http, "[::]:8080");
    EXPECT_EQ(given.httpPasswordFile, "/etc/pw");
    EXPECT_EQ(given.rtsp, "192.168.4.1:8554");
    // A name for the address is refused, with the parser's reason, for
    // either server.
    for (const char *server : {"--http", "--rtsp"}) {
        rec::Options named;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        EXPECT_EQ(Parse({"--root", "/mnt/sd", server, "dashcam.local:8080"}, &named), 2);
        testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("is not a numeric IPv4 address"), std::string::npos) << server << ": " << err;
    }
}

TEST(OptionsTest, UsageErrorsAreRefused) {
    for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
             {},  // --root is required
             {"--root", "/mnt/sd", "--kind", "AVI"},
             {"--root", "/mnt/sd", "--max-bytes", "10%"},
             {"--root", "/mnt/sd", "--min-free", "lots"},
             {"--root", "/mnt/sd", "--size", "big"},
             {"--root", "/mnt/sd", "--clip", "0"},
             {"--root", "/mnt/sd", "--socket-mode", "0999"},
             {"--root", "/mnt/sd", "--socket-mode", "01000"},
             {"--root", "/mnt/sd", "--socket-mode", "rw"},
             {"--root", "/mnt/sd", "--http", "8080"},
             {"--root", "/mnt/sd", "--http", "0.0.0.0:http"},
             {"--root", "/mnt/sd", "--rtsp", "8554"},
             {"--root", "/mnt/sd", "--frobnicate"}}) {
        rec::Options o;
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        int status = Parse(args, &o);
        testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(status, 2);  // one status for every refusal, whatever CLI11's code
    }
    // A value that is no number is told as such, not as out of range.
    for (const char *option : {"--clip", "--fps", "--bitrate", "--duration"}) {
        rec::Options o;
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        int status = Parse({"--root", "/mnt/sd", option, "abc"}, &o);
        testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(status, 2);
        EXPECT_NE(err.find("abc"), std::string::npos) << err;
        EXPECT_NE(err.find("number"), std::string::npos) << err;
        EXPECT_EQ(err.find("range"), std::string::npos) << err;
    }
}

TEST(ConfigFileTest, SetsOptionsAndTheCommandLineOverridesIt) {
    ConfigFile file("# a comment\nroot = \"/mnt/card\"\nclip = 30\nkind = \"ts\"\nmin-free = \"10%\"\n"
                    "rear = true\nverbose = true\nsize = \"640x360\"\n");
    rec::Options o;
    ASSERT_EQ(Parse({"--config", file.Path(), "--clip", "5", "--root", "/mnt/sd"}, &o), -1);
    EXPECT_EQ(o.root, "/mnt/sd");  // the command line wins
    EXPECT_DOUBLE_EQ(o.clipSeconds, 5);
    EXPECT_EQ(o.kind, "TS");  // the file's values go through the same checks and transforms
    EXPECT_TRUE(o.minFree.percent);
    EXPECT_DOUBLE_EQ(o.minFree.value, 10);
    EXPECT_TRUE(o.rear);
    EXPECT_EQ(o.logLevel, 1);
    EXPECT_EQ(o.width, 640);
    // A switch the file turns on, the command line turns off.
    rec::Options off;
    ASSERT_EQ(Parse({"--config", file.Path(), "--rear=false"}, &off), -1);
    EXPECT_FALSE(off.rear);
    EXPECT_EQ(off.root, "/mnt/card");
    // The default file is read when it is there, and only then.
    rec::Options byDefault;
    ASSERT_EQ(Parse({}, &byDefault, file.Path().c_str()), -1);
    EXPECT_EQ(byDefault.root, "/mnt/card");
    rec::Options none;
    EXPECT_EQ(ParseQuietly({}, &none, "/nonexistent/rova-record.conf").status, 2);  // no root anywhere
    ASSERT_EQ(Parse({"--root", "/mnt/sd"}, &none, "/nonexistent/rova-record.conf"), -1);
}

TEST(ConfigFileTest, ARefusedFileIsAUsageError) {
    struct Case {
        const char *text;  // nullptr: the file named does not exist
        const char *said;  // in the message
    };
    const Case cases[] = {
        {nullptr, "rova_no_such.conf"},
        {"root = \"/mnt/card\"\nmin-fre = \"10%\"\n", "min-fre"},  // misspelt: never silently a default
        {"root = \"/mnt/card\"\nclip = 0\n", "clip"},
        {"root = \"/mnt/card\"\nkind = \"AVI\"\n", "AVI"},
        {"root = \"/mnt/card\"\nfps = abc\n", "abc"},
        {"root = \"/mnt/card\"\n[recorder]\nclip = 3\n", "recorder"},  // no sections
    };
    for (const Case &c : cases) {
        std::unique_ptr<ConfigFile> file;
        std::string path = "/tmp/rova_no_such.conf";
        if (c.text != nullptr) {
            file = std::make_unique<ConfigFile>(c.text);
            path = file->Path();
        }
        rec::Options o;
        Printed p = ParseQuietly({"--config", path}, &o);
        EXPECT_EQ(p.status, 2) << (c.text ? c.text : path);
        EXPECT_NE(p.err.find(c.said), std::string::npos) << p.err;
    }
}

// The options --help lists by their long names, but the help, the version
// and the file itself.
std::set<std::string> HelpOptions() {
    rec::Options o;
    Printed help = ParseQuietly({"--help"}, &o);
    EXPECT_EQ(help.status, 0);
    std::set<std::string> names;
    std::regex option(R"(^\s+(?:-\w,\s?)?--([a-z][a-z0-9-]*))");
    std::istringstream lines(help.out);
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (std::regex_search(line, m, option)) {
            names.insert(m[1]);
        }
    }
    for (const char *own : {"help", "version", "config"}) {
        EXPECT_EQ(names.erase(own), 1u) << own;
    }
    return names;
}

// debian/rova-record.conf, installed as /etc/rova-record.conf, names every
// option, and each of its lines is one rova-record accepts: the file cannot
// drift from the options.
TEST(ConfigFileTest, TheShippedFileNamesEveryOptionAndEachLineParses) {
    std::ifstream shipped(ROVA_RECORD_CONF);
    ASSERT_TRUE(shipped) << ROVA_RECORD_CONF;
    const std::set<std::string> options = HelpOptions();
    ASSERT_GT(options.size(), 25u);
    // Options of parts of the recorder that are not in this build yet, whose
    // lines the file already holds, commented out.
    const std::set<std::string> pending = {"source", "encoder", "control-socket", "socket-mode", "socket-group"};
    // "name = value" and "# name = value": a setting, or one commented out.
    std::regex setting(R"(^(?:#\s*)?([a-z][a-z0-9-]*)\s*=\s*(.+)$)");
    std::set<std::string> named;
    std::string uncommented;
    for (std::string line; std::getline(shipped, line);) {
        std::smatch m;
        if (!std::regex_match(line, m, setting)) {
            EXPECT_TRUE(line.empty() || line[0] == '#') << "neither a setting nor a comment: " << line;
            continue;
        }
        const std::string name = m[1];
        EXPECT_TRUE(named.insert(name).second) << name << " twice";
        if (options.count(name) == 0) {
            EXPECT_EQ(pending.count(name), 1u) << name << " is no option of rova-record";
            continue;
        }
        uncommented += name + " = " + std::string(m[2]) + "\n";
        // Each line on its own, so that a refusal names it.
        ConfigFile one("root = \"/mnt/card\"\n" + (name == "root" ? std::string() : name + " = " + std::string(m[2]) + "\n"));
        rec::Options o;
        Printed p = ParseQuietly({"--config", one.Path()}, &o);
        EXPECT_EQ(p.status, -1) << line << "\n" << p.err;
    }
    for (const std::string &name : options) {
        EXPECT_EQ(named.count(name), 1u) << "--" << name << " is not in " << ROVA_RECORD_CONF;
    }
    // And all of them at once: the file with every comment taken away.
    ConfigFile all(uncommented);
    rec::Options o;
    Printed p = ParseQuietly({"--config", all.Path()}, &o);
    EXPECT_EQ(p.status, -1) << p.err;
    EXPECT_EQ(o.root, "/mnt/card");
}

}  // namespace
