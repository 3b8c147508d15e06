// rova-record: what the HTTP server reads from a request itself.
//
// The paths of the API, the values of its queries, the Range header and the
// session's cookie are parsed here, by the project's own code, apart from
// the server (http.h) and from cpp-httplib, so that a fuzz target
// (fuzz/fuzz_http.cpp) reaches every branch of them.  Each parser is a
// whitelist: what it does not know it refuses, with the reason a person
// reads in the 400.  None of them makes a path: a file a request names is
// checked for the form the library lists (a type's directory and a listed
// name), and the server then finds it among the listed files (recordings.h);
// the path it opens is the list's own.
#ifndef ROVA_RECORD_HTTPPARSE_H
#define ROVA_RECORD_HTTPPARSE_H

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace rec {

// --http ADDRESS:PORT: a numeric IPv4 address, or an IPv6 one in brackets,
// and a port 0 to 65535 (0: any free one).  Names are refused: a name can
// stand for several addresses, and the server binds the one it is given.
struct HttpAddress {
    std::string host;  // as inet_pton reads it, without brackets
    bool ipv6 = false;
    uint16_t port = 0;
};
bool ParseHttpAddress(std::string_view text, HttpAddress *pAddress, std::string *pError);

// The API's resources beyond the control socket's (control.h).
enum class ApiRoute {
    kLogin,       // POST   /api/login
    kLogout,      // POST   /api/logout
    kRecordings,  // GET    /api/recordings
    kRecording,   // GET, DELETE /api/recordings/ID
    kProtect,     // POST   /api/recordings/ID/protect
    kThumbnail,   // GET    /api/recordings/ID/thumbnail
    kFile,        // GET    /api/files/DIR/NAME
    kLive,        // GET    /api/live
};

struct ApiPath {
    ApiRoute route = ApiRoute::kLogin;
    std::string id;    // kRecording, kProtect, kThumbnail: the recording's base name
    std::string file;  // kFile: "DIR/NAME", relative to the card's root
};

// The path of a request target as it came (before any '?', not decoded).
//   kNotApi   not under /api/ (the control socket's routes, or nothing)
//   kMatched  *pPath says which resource
//   kBad      refused (400), *pError says why: a percent-encoded byte
//             (no name of the API needs one, and "%2F" would be a slash the
//             route did not see), an empty, "." or ".." segment, a byte
//             outside the names' alphabet, an id or a file not of the
//             library's form
//   kUnknown  under /api/ but no resource of it (404)
enum class PathMatch { kNotApi, kMatched, kBad, kUnknown };
PathMatch MatchApiPath(std::string_view target, ApiPath *pPath, std::string *pError);

// YYYY_MM_DD_hhmmss_NN: the base name every file of one recording shares.
bool IsRecordingId(std::string_view text);

// "DIR/NAME" naming a file as the library lists it: DIR one of the types'
// directories, NAME a name its scan lists (ListedName) with that type's
// suffix.  *pType: the type.
bool ParseListedFile(std::string_view file, uint32_t *pType, std::string *pError);

// Query values, as cpp-httplib decoded them (a key may come twice).
using QueryParams = std::multimap<std::string, std::string>;

// The kinds of recording a person tells apart (recordings.h).
enum RecordingKind : unsigned {
    kKindMovie = 1u << 0,
    kKindParking = 1u << 1,
    kKindEvent = 1u << 2,
    kKindPhoto = 1u << 3,
    kKindAll = 0xF,
};
const char *KindName(RecordingKind kind);

// GET /api/recordings?day=YYYY-MM-DD&type=movie,event&offset=N&limit=N:
// each at most once, nothing else.
struct ListQuery {
    std::string day;  // "2026-12-21"; empty: every day
    unsigned kinds = kKindAll;
    uint32_t offset = 0;
    uint32_t limit = 50;
};
constexpr uint32_t kMaxListLimit = 500;
bool ParseListQuery(const QueryParams &params, ListQuery *pQuery, std::string *pError);

// DELETE /api/recordings/ID?events=1: the event copies go too only when
// asked.  No parameter else.
bool ParseDeleteQuery(const QueryParams &params, bool *pEvents, std::string *pError);

// A resource that takes no parameter ("POST /api/login"...).
bool ParseNoQuery(const QueryParams &params, const char *resource, std::string *pError);

// The Range header of a GET of a file of `size` bytes (RFC 9110 14.1): a
// single "bytes=" range.  kWhole: none, or one the server ignores (another
// unit, several ranges, not of the grammar): the whole file, 200.  kPart:
// bytes *pFirst to *pLast inclusive (a last past the end is the end), 206.
// kUnsatisfiable: a range that begins at or past the end, or an empty
// suffix, 416.
enum class RangeAnswer { kWhole, kPart, kUnsatisfiable };
RangeAnswer ParseRange(std::string_view header, uint64_t size, uint64_t *pFirst, uint64_t *pLast);

// The session's cookie, by name, in a Cookie header ("a=b; rova_session=..."):
// its value when it has a session token's form (64 hex digits), else empty.
constexpr const char *kSessionCookie = "rova_session";
std::string SessionToken(std::string_view cookieHeader);

}  // namespace rec

#endif  // ROVA_RECORD_HTTPPARSE_H
