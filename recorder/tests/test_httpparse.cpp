// What the HTTP server reads itself: the address it binds, its paths, the
// Range header, the query values and the session's cookie.  Tables of what
// each takes and refuses; the server's own test (test_http.cpp) sends the
// refusals over the wire.
#include <gtest/gtest.h>

#include <string>

#include "httpparse.h"
#include "zu_rova.h"

namespace {

using rec::RangeAnswer;

// The host must be four dotted decimals, or IPv6 inside brackets, and the port must fill the rest
// of the text. "[fe80::1]:65535" gives the host without its brackets and the highest port, while
// 65536, a sign or a trailing space refuses the whole address. Port 0 is accepted. In the refused
// rows the last three columns are only filler.
TEST(HttpParseTest, AnAddressIsNumericWithAPort) {
    const struct {
        const char *text;
        bool ok;
        const char *host;
        bool ipv6;
        uint16_t port;
    } cases[] = {
        {"192.168.4.1:8080", true, "192.168.4.1", false, 8080},
        {"0.0.0.0:0", true, "0.0.0.0", false, 0},
        {"[::1]:80", true, "::1", true, 80},
        {"[fe80::1]:65535", true, "fe80::1", true, 65535},
        {"localhost:8080", false, "", false, 0},  // a name
        {"192.168.4.1", false, "", false, 0},
        {"192.168.4.1:", false, "", false, 0},
        {"192.168.4.1:65536", false, "", false, 0},
        {"192.168.4.1:+80", false, "", false, 0},
        {"192.168.4.1:8080 ", false, "", false, 0},
        {"192.168.4:8080", false, "", false, 0},
        {"::1:80", false, "", false, 0},  // IPv6 without brackets
        {"[::1]80", false, "", false, 0},
        {"[192.168.4.1]:80", false, "", false, 0},
        {"", false, "", false, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        rec::HttpAddress a;
        std::string error;
        EXPECT_EQ(rec::ParseHttpAddress(c.text, &a, &error), c.ok) << error;
        if (c.ok) {
            EXPECT_EQ(a.host, c.host);
            EXPECT_EQ(a.ipv6, c.ipv6);
            EXPECT_EQ(a.port, c.port);
        } else {
            // A refusal must explain itself, but the wording is left free here.
            EXPECT_FALSE(error.empty());
        }
    }
}

// The outcomes differ in how far a target gets. "/apiary" is not an API path, because the prefix
// must end at a slash; an unknown word after a recording's id is kUnknown; a malformed file name
// or an encoded byte in the path is kBad. A query does not affect the match, so "/api/logout?x" is
// still the logout route.
TEST(HttpParseTest, EachRouteIsMatchedWithItsIdOrFile) {
    const struct {
        const char *target;
        rec::PathMatch match;
        rec::ApiRoute route;
        const char *id;
        const char *file;
    } cases[] = {
        {"/api/login", rec::PathMatch::kMatched, rec::ApiRoute::kLogin, "", ""},
        {"/api/logout?x", rec::PathMatch::kMatched, rec::ApiRoute::kLogout, "", ""},
        {"/api/recordings?day=2026-12-21", rec::PathMatch::kMatched, rec::ApiRoute::kRecordings, "", ""},
        {"/api/recordings/2026_12_21_101500_07", rec::PathMatch::kMatched, rec::ApiRoute::kRecording,
         "2026_12_21_101500_07", ""},
        {"/api/recordings/2026_12_21_101500_07/protect", rec::PathMatch::kMatched, rec::ApiRoute::kProtect,
         "2026_12_21_101500_07", ""},
        {"/api/files/EMR_b_s/2026_12_21_101500_07_b_s.TS", rec::PathMatch::kMatched, rec::ApiRoute::kFile, "",
         "EMR_b_s/2026_12_21_101500_07_b_s.TS"},
        {"/status", rec::PathMatch::kNotApi, rec::ApiRoute::kLogin, "", ""},
        {"/apiary", rec::PathMatch::kNotApi, rec::ApiRoute::kLogin, "", ""},
        {"/st%61tus", rec::PathMatch::kBad, rec::ApiRoute::kLogin, "", ""},  // no encoded byte anywhere
        {"/api/recordings/2026_12_21_101500_07/thumbnail", rec::PathMatch::kMatched, rec::ApiRoute::kThumbnail,
         "2026_12_21_101500_07", ""},
        {"/api/recordings/2026_12_21_101500_07/poster", rec::PathMatch::kUnknown, rec::ApiRoute::kLogin, "", ""},
        {"/api/files/Movie/0026_12_21_101500_07.MP4", rec::PathMatch::kBad, rec::ApiRoute::kLogin, "", ""},
        {"/api/recordings/2026_12_21_101500_07?x=%2F", rec::PathMatch::kMatched, rec::ApiRoute::kRecording,
         "2026_12_21_101500_07", ""},  // a query's own encoding is its parser's
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.target);
        rec::ApiPath path;
        std::string error;
        EXPECT_EQ(rec::MatchApiPath(c.target, &path, &error), c.match) << error;
        // The route, id and file of a row count only on a match; elsewhere kLogin merely fills the
        // column.
        if (c.match == rec::PathMatch::kMatched) {
            EXPECT_EQ(path.route, c.route);
            EXPECT_EQ(path.id, c.id);
            EXPECT_EQ(path.file, c.file);
        }
    }
    // Starting from a value that is not the expected directory makes the last check fail if the
    // parser accepts the name without setting the type.
    uint32_t type = ROVA_DIR_COUNT;
    std::string error;
    ASSERT_TRUE(rec::ParseListedFile("Photo_b/2026_12_21_101500_07_b.JPG", &type, &error)) << error;
    EXPECT_EQ(type, ROVA_DIR_PHOTO_B);
}

// Both ends are inclusive, so 500-5000 of a 1000 byte file is cut to 500-999, which is 500 bytes.
// A suffix counts back from the end: -1 gives 999-999, and one longer than the file gives all of
// it, still as kPart. A well-formed range that reaches no byte is kUnsatisfiable, whereas one that
// is malformed, reversed or multiple is ignored. The number 18446744073709551616 is 2^64: wrapped
// to 0 it would turn 0-999 into 0-0, and the suffix into an empty one.
TEST(HttpParseTest, ARangeIsOneByteRangeWithinTheFile) {
    const struct {
        const char *header;
        uint64_t size;
        RangeAnswer answer;
        uint64_t first, last;
    } cases[] = {
        {"bytes=0-99", 1000, RangeAnswer::kPart, 0, 99},
        {"bytes=0-", 1000, RangeAnswer::kPart, 0, 999},
        {"bytes=999-", 1000, RangeAnswer::kPart, 999, 999},
        {"bytes=500-5000", 1000, RangeAnswer::kPart, 500, 999},
        {"bytes=0-18446744073709551616", 1000, RangeAnswer::kPart, 0, 999},  // past 64 bits: the end
        {"bytes=-1", 1000, RangeAnswer::kPart, 999, 999},
        {"bytes=-1000", 1000, RangeAnswer::kPart, 0, 999},
        {"bytes=-18446744073709551616", 1000, RangeAnswer::kPart, 0, 999},
        {"bytes=1000-", 1000, RangeAnswer::kUnsatisfiable, 0, 0},
        {"bytes=18446744073709551615-", 1000, RangeAnswer::kUnsatisfiable, 0, 0},
        {"bytes=-0", 1000, RangeAnswer::kUnsatisfiable, 0, 0},
        {"bytes=0-", 0, RangeAnswer::kUnsatisfiable, 0, 0},  // nothing in an empty file
        {"bytes=-5", 0, RangeAnswer::kUnsatisfiable, 0, 0},
        // Ignored: the whole file.
        {"bytes=5-4", 1000, RangeAnswer::kWhole, 0, 0},
        {"bytes=0-1,4-5", 1000, RangeAnswer::kWhole, 0, 0},
        {"bytes=-", 1000, RangeAnswer::kWhole, 0, 0},
        {"bytes=", 1000, RangeAnswer::kWhole, 0, 0},
        {"bytes= 0-1", 1000, RangeAnswer::kWhole, 0, 0},
        {"bytes=0x10-", 1000, RangeAnswer::kWhole, 0, 0},
        {"bytes=+1-2", 1000, RangeAnswer::kWhole, 0, 0},
        {"items=0-1", 1000, RangeAnswer::kWhole, 0, 0},
        {"", 1000, RangeAnswer::kWhole, 0, 0},
    };
    for (const auto &c : cases) {
        // The size belongs in the trace because "bytes=0-" appears with two sizes and two
        // different answers.
        SCOPED_TRACE(std::string(c.header) + " of " + std::to_string(c.size));
        uint64_t first = 0;
        uint64_t last = 0;
        EXPECT_EQ(rec::ParseRange(c.header, c.size, &first, &last), c.answer);
        // The other two answers carry no range, so their zeros in the table are not compared.
        if (c.answer == RangeAnswer::kPart) {
            EXPECT_EQ(first, c.first);
            EXPECT_EQ(last, c.last);
        }
    }
}

TEST(HttpParseTest, TheListQueryTakesItsFourValues) {
    rec::ListQuery q;
    std::string error;
    // With no parameters the query still succeeds and yields the defaults: no day, every kind, and
    // the first 50 entries.
    ASSERT_TRUE(rec::ParseListQuery({}, &q, &error)) << error;
    EXPECT_EQ(q.day, "");
    EXPECT_EQ(q.kinds, rec::kKindAll);
    EXPECT_EQ(q.offset, 0u);
    EXPECT_EQ(q.limit, 50u);
    // The comma-separated types are joined as bits in one mask. The offset is the largest
    // accepted, since one more is refused below.
    ASSERT_TRUE(rec::ParseListQuery({{"day", "2026-12-21"}, {"type", "parking,photo"}, {"offset", "100000000"},
                                     {"limit", "500"}},
                                    &q, &error))
        << error;
    EXPECT_EQ(q.day, "2026-12-21");
    EXPECT_EQ(q.kinds, rec::kKindParking | rec::kKindPhoto);
    EXPECT_EQ(q.offset, 100000000u);
    EXPECT_EQ(q.limit, 500u);
    // Each set must be refused as a whole. "movie," ends in an empty item, "2026-1-021" has the
    // ten characters of a day but a misplaced dash, and a repeated limit is an error rather than
    // the last one winning. No set is empty, which the message relies on when it reads the first
    // entry.
    for (const rec::QueryParams &bad : std::vector<rec::QueryParams>{
             {{"offset", "100000001"}}, {{"limit", "0500 "}}, {{"type", "movie,"}}, {{"day", "2026-12-32"}},
             {{"day", "2026-1-021"}}, {{"limit", "1"}, {"limit", "2"}}, {{"", ""}}}) {
        EXPECT_FALSE(rec::ParseListQuery(bad, &q, &error)) << bad.begin()->first << "=" << bad.begin()->second;
    }
    // Starting from true shows that an empty query writes false itself instead of leaving the
    // caller's value alone.
    bool events = true;
    ASSERT_TRUE(rec::ParseDeleteQuery({}, &events, &error));
    EXPECT_FALSE(events);
    ASSERT_TRUE(rec::ParseDeleteQuery({{"events", "1"}}, &events, &error));
    EXPECT_TRUE(events);
    // Only the literal 1 switches events on; another spelling of true is an error, not a silent
    // false.
    EXPECT_FALSE(rec::ParseDeleteQuery({{"events", "true"}}, &events, &error));
    EXPECT_NE(error.find("neither 1"), std::string::npos) << error;
}

// A token is exactly 64 lowercase hex digits, the length Sessions::Open returns, so 'c' passes
// while 'C' and 'g' do not. The cookie may stand anywhere in the list, but its whole name must
// match: "xrova_session" merely ends in it. A missing cookie and a malformed one both give an
// empty string, which Sessions::Valid refuses.
TEST(HttpParseTest, TheSessionCookieIsFoundByNameAndForm) {
    const std::string token(64, 'c');
    const struct {
        std::string header;
        std::string token;
    } cases[] = {
        {"rova_session=" + token, token},
        {"theme=dark; rova_session=" + token + "; lang=de", token},
        {"xrova_session=" + token, ""},
        {"rova_session=" + token.substr(1), ""},  // one digit short
        {"rova_session=" + std::string(64, 'C'), ""},
        {"rova_session=" + std::string(64, 'g'), ""},
        {"rova_session", ""},
        {"", ""},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(rec::SessionToken(c.header), c.token) << c.header;
    }
}

}  // namespace
