// The command line: sizes, shares and frame sizes.
#include <gtest/gtest.h>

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

int Parse(std::vector<std::string> args, rec::Options *o) {
    args.insert(args.begin(), "rova-record");
    std::vector<char *> argv;
    for (std::string &a : args) {
        argv.push_back(&a[0]);
    }
    return rec::ParseOptions(static_cast<int>(argv.size()), argv.data(), o);
}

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

}  // namespace
