// Who may use the HTTP server: the password (in a file no other user may
// read, compared in constant steps), the sessions and their end, and the
// limit on wrong guesses, on a clock the tests move.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <set>
#include <string>

#include "httpaccess.h"
#include "rec_fixture.h"

namespace {

using namespace std::chrono_literals;
using rec::AccessClock;

TEST(HttpAccessTest, SameSecretIsTrueOnlyForTheSameBytes) {
    const std::string longest(rec::kMaxPasswordLength, 'x');
    const struct {
        std::string given;
        std::string secret;
        bool same;
    } cases[] = {
        {"7391", "7391", true},
        {"7390", "7391", false},
        {"739", "7391", false},  // a prefix
        {"73910", "7391", false},
        {"", "7391", false},
        {std::string("7391\0", 5), "7391", false},  // padded with the zero the loop pads with
        {longest, longest, true},
        {longest + "x", longest + "x", false},  // past what a password may be
    };
    for (const auto &c : cases) {
        EXPECT_EQ(rec::SameSecret(c.given, c.secret), c.same) << c.given.size() << " bytes";
    }
}

class PasswordFileTest : public rec_test::TempRoot {
protected:
    std::string Write(const std::string &text, mode_t mode) {
        const std::string path = m_tmp + "/password";
        unlink(path.c_str());
        std::ofstream(path, std::ios::binary) << text;
        EXPECT_EQ(chmod(path.c_str(), mode), 0);
        return path;
    }
};

TEST_F(PasswordFileTest, ItsFirstLineUnlessOthersMayReadIt) {
    const struct {
        std::string text;
        mode_t mode;
        bool ok;
        std::string password;
        std::string error;  // a part of the message
    } cases[] = {
        {"7391\n", 0600, true, "7391", ""},
        {"correct horse\r\nsecond line\n", 0640, true, "correct horse", ""},
        {"7391", 0400, true, "7391", ""},
        {"7391\n", 0644, false, "", "may be read or written by every user (mode 0644)"},
        {"7391\n", 0602, false, "", "(mode 0602)"},
        {"739\n", 0600, false, "", "the HTTP password has 3 bytes"},
        {"\n7391\n", 0600, false, "", "has 0 bytes"},
        {"73\t91\n", 0600, false, "", "control byte"},
        {std::string(5000, '7'), 0600, false, "", "larger than 4096 bytes"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text.substr(0, 20));
        const std::string path = Write(c.text, c.mode);
        std::string password = "untouched";
        std::string error;
        EXPECT_EQ(rec::ReadPasswordFile(path, &password, &error), c.ok) << error;
        EXPECT_EQ(password, c.ok ? c.password : "untouched");
        if (!c.ok) {
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
            EXPECT_NE(error.find(path), std::string::npos) << error;
            // Never what the file holds.
            EXPECT_EQ(error.find("739"), std::string::npos) << error;
        }
    }
    std::string password;
    std::string error;
    EXPECT_FALSE(rec::ReadPasswordFile(m_tmp + "/none", &password, &error));
    EXPECT_NE(error.find("No such file"), std::string::npos) << error;
    EXPECT_FALSE(rec::ReadPasswordFile(m_tmp, &password, &error));
    EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;
}

TEST(HttpAccessTest, ASessionLastsItsLifetimeAndTheOldestGoesFirst) {
    rec::Sessions sessions(1h, 3);
    const AccessClock::time_point t0{};
    std::set<std::string> tokens;
    std::string first = sessions.Open(t0);
    ASSERT_EQ(first.size(), 64u);
    tokens.insert(first);
    EXPECT_TRUE(sessions.Valid(first, t0 + 59min));
    EXPECT_FALSE(sessions.Valid(first, t0 + 1h));
    const std::string second = sessions.Open(t0 + 1min);
    const std::string third = sessions.Open(t0 + 2min);
    const std::string fourth = sessions.Open(t0 + 3min);  // one too many: the first goes
    tokens.insert({second, third, fourth});
    EXPECT_EQ(tokens.size(), 4u) << "two sessions with one token";
    EXPECT_FALSE(sessions.Valid(first, t0 + 3min));
    EXPECT_TRUE(sessions.Valid(second, t0 + 3min));
    EXPECT_TRUE(sessions.Valid(fourth, t0 + 3min));
    EXPECT_FALSE(sessions.Valid(fourth.substr(0, 63) + (fourth[63] == '0' ? "1" : "0"), t0 + 3min));
    EXPECT_FALSE(sessions.Valid("", t0));
    sessions.Close(third);
    EXPECT_FALSE(sessions.Valid(third, t0 + 3min));
    EXPECT_EQ(sessions.Count(), 2u);
    // The expired are dropped at the next login.
    (void)sessions.Open(t0 + 2h);
    EXPECT_EQ(sessions.Count(), 1u);
}

TEST(HttpAccessTest, WrongGuessesWaitLongerAndLongerPerClient) {
    rec::Guesses guesses;
    const AccessClock::time_point t0{};
    AccessClock::time_point now = t0;
    for (uint32_t i = 1; i <= rec::Guesses::kFreeGuesses - 1; ++i) {
        EXPECT_EQ(guesses.Wrong("10.0.0.7", now), i);
        EXPECT_EQ(guesses.WaitSeconds("10.0.0.7", now), 0u);
    }
    // From the fifth wrong guess on: 1 s, 2 s, 4 s ... after the last one.
    const uint32_t waits[] = {1, 2, 4, 8, 16, 32, 64, 128, 256, 300, 300};
    for (uint32_t wait : waits) {
        (void)guesses.Wrong("10.0.0.7", now);
        EXPECT_EQ(guesses.WaitSeconds("10.0.0.7", now), wait);
        EXPECT_EQ(guesses.WaitSeconds("10.0.0.7", now + std::chrono::seconds(wait) - 1ms), 1u);
        EXPECT_EQ(guesses.WaitSeconds("10.0.0.8", now), 0u) << "another client waits too";
        now += std::chrono::seconds(wait);
        EXPECT_EQ(guesses.WaitSeconds("10.0.0.7", now), 0u);
    }
    guesses.Right("10.0.0.7");
    EXPECT_EQ(guesses.Wrong("10.0.0.7", now), 1u);
    // A client silent for an hour is forgotten once another comes.
    for (uint32_t i = 0; i < rec::Guesses::kFreeGuesses; ++i) {
        (void)guesses.Wrong("10.0.0.9", now);
    }
    EXPECT_EQ(guesses.WaitSeconds("10.0.0.9", now), 1u);
    now += rec::Guesses::kForget;
    (void)guesses.Wrong("10.0.0.10", now);
    EXPECT_EQ(guesses.WaitSeconds("10.0.0.9", now - rec::Guesses::kForget), 0u);
    // The table never holds more than its bound: the client wrong longest
    // ago goes first (which is why an IPv6 client counts by its /64).
    for (uint32_t i = 0; i < rec::Guesses::kFreeGuesses; ++i) {
        (void)guesses.Wrong("10.0.0.11", now);
    }
    for (uint32_t i = 0; i < rec::Guesses::kMaxAddresses - 2; ++i) {
        (void)guesses.Wrong("10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250), now + 1s);
    }
    EXPECT_EQ(guesses.WaitSeconds("10.0.0.11", now), 1u) << "forgotten below the bound";
    // Two more: 10.0.0.10 (one wrong guess at `now`) goes, then 10.0.0.11.
    (void)guesses.Wrong("10.2.0.0", now + 1s);
    EXPECT_EQ(guesses.WaitSeconds("10.0.0.11", now), 1u);
    (void)guesses.Wrong("10.2.0.1", now + 1s);
    EXPECT_EQ(guesses.WaitSeconds("10.0.0.11", now), 0u) << "kept past the bound";
}

}  // namespace
