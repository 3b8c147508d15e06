// Matching of captured log lines, for every test.  Each printed line starts
// with the tag prefix "[ROVA] "; a located message carries "[step][line]:"
// and the prefix again before its text.  The source line is the one part a
// test cannot know, so lines are compared with it masked: "[step][L]".  A
// test states the lines it expects with At, Plain and PathIsDirLine and
// compares them with MaskedLines(log()), whole (EXPECT_EQ, ElementsAre) or in
// part (Contains, Contains(...).Times(n)).
#ifndef ROVA_LOG_LINES_H
#define ROVA_LOG_LINES_H

#include <gmock/gmock.h>

#include <regex>
#include <string>
#include <vector>

#include "rova_fixture.h"

namespace rovatest {

// The matchers that compare masked lines.
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// "[ROVA] [step][123]:[ROVA] msg" -> "[ROVA] [step][L]:[ROVA] msg".  The
// lines of CheckRovaPathIsDir carry their step and line inside the message,
// "[ROVA] [CheckRovaPathIsDir][123] msg", and are masked the same way.
inline std::string MaskLine(const std::string &line) {
    static const std::regex kLocation(R"(^\[ROVA\] \[([A-Za-z_]+)\]\[[0-9]+\]([: ]))");
    return std::regex_replace(line, kLocation, "[ROVA] [$1][L]$2", std::regex_constants::format_first_only);
}

// Every complete captured line, masked; a trailing piece without '\n' is
// kept as a line of its own, marked, so that it cannot pass unnoticed.
inline std::vector<std::string> MaskedLines(const LogCapture &capture) {
    std::vector<std::string> lines = capture.Lines();
    size_t end = capture.text.rfind('\n');
    std::string rest = capture.text.substr(end == std::string::npos ? 0 : end + 1);
    if (!rest.empty()) {
        lines.push_back(rest + "<no line break>");
    }
    for (auto &line : lines) {
        line = MaskLine(line);
    }
    return lines;
}

// A location line and its message, as they land on one output line.
inline std::string At(const std::string &step, const std::string &message) {
    return "[ROVA] [" + step + "][L]:[ROVA] " + message;
}

// A message without a location line.
inline std::string Plain(const std::string &message) { return "[ROVA] " + message; }

// A line of CheckRovaPathIsDir.
inline std::string PathIsDirLine(const std::string &message) {
    return "[ROVA] [CheckRovaPathIsDir][L] " + message;
}

}  // namespace rovatest

#endif  // ROVA_LOG_LINES_H
