// The log facility: level filter, tag prefix, output hook and stdout.
#include <gmock/gmock.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <fstream>
#include <limits>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "log_lines.h"
#include "rova_fixture.h"

namespace rovatest {
namespace {

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

// Checks which lines reach the output hook or standard output, and in what pieces. The tests use
// two recorders: log(), fed by the hook in place when a test starts, and g_hookCalls, fed by
// RecordingHook once a test installs it. Installing another hook or null cuts log() off, so such
// tests read g_hookCalls or capture standard output instead. The later tests go through the module
// itself, to check the line numbers it logs, that the settings outlast Init and DeInit, and that
// swapping hooks during logging leaves lines whole.
class LogTest : public RovaTest {
protected:
    // Runs fn with standard output captured and returns what it printed.
    template <typename Fn>
    static std::string Stdout(Fn fn) {
        // Text still buffered from before would otherwise be flushed into the capture and count as
        // fn's output.
        std::fflush(stdout);
        CaptureStdout();
        fn();
        std::fflush(stdout);
        return GetCapturedStdout();
    }
};

// One row of the filter table: a line goes out when level >= enabled, so {3, 4} prints and {3, 1}
// does not.
struct LevelCase {
    uint32_t enabled;
    uint32_t level;
    bool printed;
};

void PrintTo(const LevelCase &c, std::ostream *os) {
    *os << "enabled " << c.enabled << ", line " << c.level << (c.printed ? ", printed" : ", dropped");
}

class LogLevelTest : public LogTest, public ::testing::WithParamInterface<LevelCase> {};

TEST_P(LogLevelTest, PrintedWhenAtLeastTheEnabledLevel) {
    ZU_ROVA_LOG_SetEnabledLevel(GetParam().enabled);
    ZU_ROVA_LOG_Printf("ROVA", GetParam().level, "n=%d\n", 7);
    if (GetParam().printed) {
        EXPECT_EQ("[ROVA] n=7\n", log().text);
        // The prefix and the message arrive as separate calls, though the text reads as one line.
        EXPECT_EQ(2u, log().calls.size());
    } else {
        // A dropped line must not leave its prefix behind, so even one call is a failure.
        EXPECT_TRUE(log().calls.empty()) << log().text;
    }
}

// Shows that levels compare as unsigned: taken as a signed int this would be -1, and the {kMax, 3}
// line would be printed.
constexpr uint32_t kMax = std::numeric_limits<uint32_t>::max();

INSTANTIATE_TEST_SUITE_P(Levels, LogLevelTest,
                         ::testing::Values(LevelCase{3, 3, true}, LevelCase{3, 1, false}, LevelCase{3, 4, true},
                                           LevelCase{1, 1, true}, LevelCase{0, 1, true}, LevelCase{0, 0, true},
                                           LevelCase{1, 0, false}, LevelCase{4, 3, false}, LevelCase{4, 1, false},
                                           LevelCase{kMax, 3, false}, LevelCase{kMax, kMax, true}));

TEST_F(LogTest, SilencedModuleLogsNothingOfAFailure) {
    ZU_ROVA_LOG_SetEnabledLevel(4);
    // DeInit before Init fails and would log a status error; the filter drops the line, but the
    // return code still reports the failure.
    EXPECT_EQ(ZU_ROVA_ERR_STATUS, ZU_ROVA_DeInit());
    EXPECT_TRUE(log().calls.empty());
}

TEST_F(LogTest, ModuleDetailLinesAppearAtLevelOne) {
    ZU_ROVA_LOG_SetEnabledLevel(1);
    InitDefault();
    TouchFile(Root() + "/Movie/not_a_recording.txt");
    ScanTypes({ROVA_DIR_MOVIE});
    EXPECT_TRUE(log().Contains("not_a_recording.txt")) << log().text;
    for (const auto &line : log().Lines()) {
        EXPECT_THAT(line, ::testing::StartsWith("[ROVA] "));
    }
}

// Null tag or format: nothing at all, whether a hook is installed or not.
class NullArgumentTest : public LogTest, public ::testing::WithParamInterface<std::tuple<bool, bool>> {};

TEST_P(NullArgumentTest, PrintsNothing) {
    const bool nullTag = std::get<0>(GetParam());
    const bool withHook = std::get<1>(GetParam());
    if (!withHook) {
        ZU_ROVA_LOG_SetOutputFunc(nullptr);
    }
    // Literal formats only: the null one is the case under test.
    std::string out = Stdout([&] {
        if (nullTag) {
            ZU_ROVA_LOG_Printf(nullptr, 3, "x\n");
        } else {
            ZU_ROVA_LOG_Printf("ROVA", 3, nullptr);
        }
    });
    // Both outputs are checked in all four cases, because a stray prefix would land in out without
    // a hook and in log() with one.
    EXPECT_EQ("", out);
    EXPECT_TRUE(log().calls.empty());
}

// Combine yields the four pairs, and (true, false) becomes NullTagStdout. GoogleTest needs these
// names to be unique and without punctuation.
INSTANTIATE_TEST_SUITE_P(Nulls, NullArgumentTest, ::testing::Combine(::testing::Bool(), ::testing::Bool()),
                         [](const auto &info) {
                             return std::string(std::get<0>(info.param) ? "NullTag" : "NullFormat") +
                                    (std::get<1>(info.param) ? "Hook" : "Stdout");
                         });

// What the hook gets, call by call: the format and the formatted text.
struct HookCall {
    // Strings rather than pointers, because the hook's buffer is gone once the call returns.
    std::string format;
    std::string text;
};
// Held only while a call is added. The tests clear and read g_hookCalls without it, so no other
// thread may be logging through RecordingHook at that time.
std::mutex g_hookMutex;
std::vector<HookCall> g_hookCalls;

int RecordingHook(const char *format, va_list args) {
    // Longer text is cut to 511 characters, while the returned count is still the full length.
    char buf[512];
    int n = std::vsnprintf(buf, sizeof(buf), format, args);
    std::lock_guard<std::mutex> lock(g_hookMutex);
    g_hookCalls.push_back({format, buf});
    return n;
}

TEST_F(LogTest, HookGetsTwoCallsPerLineAndStdoutNothing) {
    g_hookCalls.clear();
    ZU_ROVA_LOG_SetOutputFunc(RecordingHook);
    std::string out = Stdout([] {
        ZU_ROVA_LOG_Printf("TAG", 3, "a=%d b=%s\n", 5, "q");
        EXPECT_EQ(ZU_ROVA_ERR_STATUS, ZU_ROVA_DeInit());  // a located line from inside the module
    });
    EXPECT_EQ("", out);
    ASSERT_EQ(6u, g_hookCalls.size());
    EXPECT_EQ("[%s] ", g_hookCalls[0].format);
    EXPECT_EQ("[TAG] ", g_hookCalls[0].text);
    EXPECT_EQ("a=%d b=%s\n", g_hookCalls[1].format);
    EXPECT_EQ("a=5 b=q\n", g_hookCalls[1].text);
    // A located line is two prints, first function and line number, then the message. Each brings
    // its own prefix, which makes calls 2 to 5.
    EXPECT_EQ("[%s] ", g_hookCalls[2].format);
    EXPECT_EQ("[ROVA] ", g_hookCalls[2].text);
    EXPECT_EQ("[%s][%d]:", g_hookCalls[3].format);
    EXPECT_EQ("[ROVA] ", g_hookCalls[4].text);
    EXPECT_EQ("status error, current status:3\n", g_hookCalls[5].text);
}

TEST_F(LogTest, StdoutAtLoadAndAgainAfterTheHookIsRemoved) {
    ZU_ROVA_LOG_SetOutputFunc(nullptr);
    EXPECT_EQ("[ROVA] first 1\n", Stdout([] { ZU_ROVA_LOG_Printf("ROVA", 3, "first %d\n", 1); }));
    EXPECT_EQ("", Stdout([] { ZU_ROVA_LOG_Printf("ROVA", 1, "detail\n"); }));

    ZU_ROVA_LOG_SetOutputFunc(RecordingHook);
    EXPECT_EQ("", Stdout([] { ZU_ROVA_LOG_Printf("ROVA", 3, "hooked\n"); }));
    // Forgets the "hooked" line, so that the final check sees only calls made after the hook was
    // removed.
    g_hookCalls.clear();
    ZU_ROVA_LOG_SetOutputFunc(nullptr);
    EXPECT_EQ("[ROVA] back 2\n", Stdout([] { ZU_ROVA_LOG_Printf("ROVA", 3, "back %d\n", 2); }));
    EXPECT_TRUE(g_hookCalls.empty());
}

TEST_F(LogTest, FailedStatusCheckIsOneLineWithTheTagTwice) {
    ZU_ROVA_LOG_SetOutputFunc(nullptr);
    uint32_t amount = 0;
    std::string out = Stdout([&] { EXPECT_EQ(ZU_ROVA_ERR_STATUS, ZU_ROVA_GetFileAmount(&amount)); });
    EXPECT_EQ(At("CheckRovaStatusScan", "status is not ROVA_STATUS_SCANED, current status:3") + "\n", MaskLine(out));
}

// The setters work in every status and Init/DeInit leave the settings alone.
// A path write that fails logs the line of the step that asked for it, not
// a line of the shared helper: every test masks the line, so a helper that
// logged its own would pass them all.  The line must lie within the step's
// own call in the source, and two steps must give two lines.
TEST_F(LogTest, APathWriteLogsTheLineOfTheStepThatAskedForIt) {
    struct Step {
        const char *tag;
        // Found by plain text search, first match wins, so a change to the call's opening in
        // naming.cpp has to be repeated here.
        const char *call;  // the call's first characters in src/naming.cpp
        int32_t (*fail)(const std::string &root);
    };
    const Step steps[] = {
        {"ZU_ROVA_CreateFilePath", "ROVA_WRITE_PATH(kCreatePathTexts",
         [](const std::string &) {
             // A name such as 2024_03_05_140710_00.MP4 alone takes 24 characters, so no path fits
             // and the write must fail.
             char buf[8];
             return ZU_ROVA_CreateFilePath(ROVA_FILE_MP4, ROVA_DIR_MOVIE, buf, sizeof buf);
         }},
        {"ZU_ROVA_GetEmrFilePath", "ROVA_WRITE_DERIVED(kEmrPathTexts",
         [](const std::string &root) {
             char buf[8];
             std::string src = root + "/Movie/2024_03_05_140710_00.MP4";
             return ZU_ROVA_GetEmrFilePath(src.c_str(), buf, sizeof buf);
         }},
    };
    std::ifstream in(ROVA_SOURCE_DIR "/src/naming.cpp");
    ASSERT_TRUE(in) << ROVA_SOURCE_DIR "/src/naming.cpp";
    std::vector<std::string> source;
    for (std::string line; std::getline(in, line);) {
        source.push_back(line);
    }
    InitDefault();
    std::vector<int> logged;
    for (const Step &step : steps) {
        SCOPED_TRACE(step.tag);
        log().Clear();
        EXPECT_EQ(step.fail(Root()), ZU_ROVA_ERR_FAILED);
        std::smatch m;
        const std::regex located("^\\[ROVA\\] \\[" + std::string(step.tag) + "\\]\\[([0-9]+)\\]:");
        ASSERT_TRUE(std::regex_search(log().text, m, located)) << log().text;
        // The match refers into log().text, so the number has to be read before the next step
        // clears the log.
        int line = std::stoi(m[1]);
        // The call's lines: from the one that opens it to the one that ends
        // its statement.
        size_t first = 0;
        while (first < source.size() && source[first].find(step.call) == std::string::npos) {
            ++first;
        }
        ASSERT_LT(first, source.size()) << step.call << " not found";
        size_t last = first;
        // Ends on the opening line itself when the whole call fits there.
        while (last < source.size() && source[last].find(");") == std::string::npos) {
            ++last;
        }
        EXPECT_GE(line, static_cast<int>(first + 1)) << "logged line " << line;
        EXPECT_LE(line, static_cast<int>(last + 1)) << "logged line " << line;
        logged.push_back(line);
    }
    // Both entries exist here, since a failed ASSERT in the loop would have left the test.
    EXPECT_NE(logged[0], logged[1]);
}

TEST_F(LogTest, SettersInEveryStatusSurviveInitAndDeInit) {
    // Checks the stored settings and then their effect: a level-1 line must come through as
    // exactly two calls. Clearing first discards what the module logged in the meantime.
    auto settingsHold = [&](const char *when) {
        EXPECT_EQ(1u, rova::g_rovaLogEnabledLevel.load()) << when;
        EXPECT_EQ(RecordingHook, rova::g_rovaLogOutputFunc.load()) << when;
        g_hookCalls.clear();
        ZU_ROVA_LOG_Printf("ROVA", 1, "detail\n");
        EXPECT_EQ(2u, g_hookCalls.size()) << when;
    };
    auto setBoth = [&](const char *when) {
        EXPECT_EQ(ZU_SUCCESS, ZU_ROVA_LOG_SetEnabledLevel(1)) << when;
        EXPECT_EQ(ZU_SUCCESS, ZU_ROVA_LOG_SetOutputFunc(RecordingHook)) << when;
    };
    setBoth("uninit");
    InitDefault();
    settingsHold("after Init");
    setBoth("created");
    ScanTypes({ROVA_DIR_MOVIE});
    setBoth("scanned");
    ASSERT_EQ(ZU_SUCCESS, ZU_ROVA_DeInit());
    settingsHold("after DeInit");
    setBoth("destroyed");
    EXPECT_EQ(ZU_ROVA_ERR_STATUS, ZU_ROVA_DeInit());
    settingsHold("after a failed DeInit");
}

// A hook swapped while another thread logs: every line goes wholly to one
// hook, so each hook sees prefix and message strictly in turn.
std::atomic<int> g_pairErrors{0};
// Indexed by hook, 0 for HookA and 1 for HookB, and kept per logging thread so that lines from
// different threads would not be mixed up.
thread_local bool t_expectPrefix[2] = {true, true};

// If a swap fell between the two calls of a line, HookA would get the prefix and HookB the
// message. HookB still expects a prefix, so that counts as an error.
int PairHook(int which, const char *format) {
    const bool isPrefix = std::string(format) == "[%s] ";
    if (isPrefix != t_expectPrefix[which]) {
        ++g_pairErrors;
    }
    // Follows what was actually seen, not what was expected, so the check falls back into step
    // after an error.
    t_expectPrefix[which] = !isPrefix;
    return 0;
}
int HookA(const char *format, va_list) { return PairHook(0, format); }
int HookB(const char *format, va_list) { return PairHook(1, format); }

TEST_F(LogTest, HookChangeNeverSplitsALine) {
    g_pairErrors = 0;
    std::atomic<bool> stop{false};
    ZU_ROVA_LOG_SetOutputFunc(HookA);
    std::thread swapper([&] {
        for (int i = 0; !stop.load(); ++i) {
            // Starts with HookB at i = 0, so the very first swap already changes the installed
            // hook.
            ZU_ROVA_LOG_SetOutputFunc((i & 1) ? HookA : HookB);
        }
    });
    for (int i = 0; i < 200000; ++i) {
        ZU_ROVA_LOG_Printf("ROVA", 3, "line %d\n", i);
    }
    // Must come before join, which would otherwise wait forever; the join in turn keeps stop alive
    // for as long as the thread reads it.
    stop = true;
    swapper.join();
    EXPECT_EQ(0, g_pairErrors.load());
}

}  // namespace
}  // namespace rovatest
