// Matching of captured log lines: every printed line starts with the tag
// prefix "[ROVA] ", and a located message carries "[step][line]:" and the
// prefix a second time before its text.
#ifndef ROVA_MATCH_H
#define ROVA_MATCH_H

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "rova_fixture.h"

namespace rovatest {

// Literal text as an ECMAScript regex.
inline std::string Esc(const std::string &text) {
    static const std::string kMeta = R"(\^$.|?*+()[]{})";
    std::string out;
    for (char c : text) {
        if (kMeta.find(c) != std::string::npos) {
            out += '\\';
        }
        out += c;
    }
    return out;
}

// A line without a location: "[ROVA] <text>".
inline std::string Plain(const std::string &text) { return R"(\[ROVA\] )" + Esc(text); }

// A located line: "[ROVA] [<step>][<digits>]:[ROVA] " followed by the regex rest.
inline std::string LocRe(const std::string &step, const std::string &restRegex) {
    return R"(\[ROVA\] \[)" + Esc(step) + R"(\]\[[0-9]+\]:\[ROVA\] )" + restRegex;
}
inline std::string Loc(const std::string &step, const std::string &text) { return LocRe(step, Esc(text)); }

// The lines of CheckRovaPathIsDir carry their tag inside the message.
inline std::string PathIsDirLine(const std::string &text) {
    return R"(\[ROVA\] \[CheckRovaPathIsDir\]\[[0-9]+\] )" + Esc(text);
}

// Every complete captured line matches its regex, in order, and no line is left
// over; a trailing partial line (no '\n') counts as a mismatch too.
inline ::testing::AssertionResult LinesMatch(const LogCapture &log, const std::vector<std::string> &regexes) {
    std::vector<std::string> lines = log.Lines();
    bool ok = lines.size() == regexes.size() && (log.text.empty() || log.text.back() == '\n');
    for (size_t i = 0; ok && i < lines.size(); ++i) {
        ok = std::regex_match(lines[i], std::regex(regexes[i]));
    }
    if (ok) {
        return ::testing::AssertionSuccess();
    }
    auto failure = ::testing::AssertionFailure();
    failure << "log text:\n" << log.text << "\nexpected " << regexes.size() << " line(s):\n";
    for (const auto &re : regexes) {
        failure << "  " << re << "\n";
    }
    return failure;
}

}  // namespace rovatest

#endif  // ROVA_MATCH_H
