// The five bounded calls, as far as the module relies on them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "rova_internal.h"

namespace {

constexpr char kFill = '#';

struct FormatCase {
    const char *name;
    size_t destMax;
    size_t count;
    const char *text;
    int result;          // negative: any negative value
    const char *stored;  // what the destination holds afterwards (null: not checked)
};

void PrintTo(const FormatCase &c, std::ostream *os) { *os << c.name; }

class SnprintfTest : public ::testing::TestWithParam<FormatCase> {};

TEST_P(SnprintfTest, WritesAtMostCountAndAZero) {
    const FormatCase &c = GetParam();
    char buf[16];
    std::memset(buf, kFill, sizeof(buf));
    int n = rova::snprintf_s(buf, c.destMax, c.count, "%s", c.text);
    if (c.result < 0) {
        EXPECT_LT(n, 0);
    } else {
        EXPECT_EQ(c.result, n);
    }
    if (c.stored != nullptr) {
        EXPECT_STREQ(c.stored, buf);
    }
    // Never a byte beyond count characters and the zero.
    for (size_t i = c.count + 1; i < sizeof(buf); ++i) {
        EXPECT_EQ(kFill, buf[i]) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SnprintfTest,
    ::testing::Values(FormatCase{"Fits", 8, 7, "abc", 3, "abc"}, FormatCase{"ExactlyCount", 8, 7, "abcdefg", 7, "abcdefg"},
                      FormatCase{"OneTooMany", 8, 7, "abcdefgh", -1, nullptr},
                      FormatCase{"CountBelowSize", 8, 3, "abcd", -1, nullptr},
                      FormatCase{"Empty", 8, 7, "", 0, ""},
                      FormatCase{"CountNotBelowSize", 8, 8, "abc", -1, nullptr}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(SnprintfTest, NullDestinationIsAFailure) { EXPECT_LT(rova::snprintf_s(nullptr, 8, 7, "%s", "a"), 0); }

TEST(StrncpyTest, CopiesTheShorterOfSourceAndCount) {
    char buf[8];
    std::memset(buf, kFill, sizeof(buf));
    EXPECT_EQ(0, rova::strncpy_s(buf, sizeof(buf), "abc", 7));
    EXPECT_STREQ("abc", buf);
    EXPECT_EQ(kFill, buf[4]) << "nothing behind the zero";

    // A longer source is no failure: count characters and a zero.
    EXPECT_EQ(0, rova::strncpy_s(buf, sizeof(buf), "abcdefghijk", 7));
    EXPECT_STREQ("abcdefg", buf);
    // The source is read no further than count characters.
    const char unterminated[4] = {'w', 'x', 'y', 'z'};
    EXPECT_EQ(0, rova::strncpy_s(buf, sizeof(buf), unterminated, 4));
    EXPECT_STREQ("wxyz", buf);

    EXPECT_NE(0, rova::strncpy_s(nullptr, 8, "a", 7));
    EXPECT_NE(0, rova::strncpy_s(buf, sizeof(buf), nullptr, 7));
}

TEST(MemCallsTest, FillCopyAndMove) {
    char buf[8];
    std::memset(buf, kFill, sizeof(buf));
    EXPECT_EQ(0, rova::memset_s(buf, sizeof(buf), 'a', 4));
    EXPECT_EQ("aaaa####", std::string(buf, 8));
    EXPECT_NE(0, rova::memset_s(buf, 4, 'b', 5));

    char src[8] = {'1', '2', '3', '4', '5', '6', '7', '8'};
    EXPECT_EQ(0, rova::memcpy_s(buf, sizeof(buf), src, 8));
    EXPECT_EQ("12345678", std::string(buf, 8));
    EXPECT_NE(0, rova::memcpy_s(buf, 4, src, 5));

    // Overlapping move up by one, as an insertion into the list does.
    EXPECT_EQ(0, rova::memmove_s(buf + 1, 7, buf, 7));
    EXPECT_EQ("11234567", std::string(buf, 8));
    // ... and down by one, as a removal does.
    EXPECT_EQ(0, rova::memmove_s(buf, 8, buf + 1, 7));
    EXPECT_EQ("12345677", std::string(buf, 8));
    EXPECT_EQ(0, rova::memmove_s(buf, 8, buf + 1, 0)) << "count 0 is a success";
    EXPECT_NE(0, rova::memmove_s(buf, 4, buf + 1, 5));
}

}  // namespace
