// The HTTP server's own parsing (recorder/src/httpparse.h): input is
// [parser][text].  Whatever comes, nothing crashes, and what a parser
// accepts keeps its promises: a file a path names stays under a type's
// directory with a listed name, byte for byte as the path had it (no '..',
// no percent-encoding, nothing joined or decoded); a range lies within the
// file; a session token is 64 hex digits of the cookie; a query's values
// are within their bounds; a clip's head (mp4.h) is read within its bytes
// and any duration it gives is of its own fields.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "card.h"
#include "httpparse.h"
#include "mp4.h"

namespace {

[[noreturn]] void Broken(const char *what, const std::string &input) {
    std::fprintf(stderr, "property broken: %s\n  input: %s\n", what, input.c_str());
    std::abort();
}

void Require(bool ok, const char *what, const std::string &input) {
    if (!ok) {
        Broken(what, input);
    }
}

void FuzzPath(const std::string &target) {
    rec::ApiPath path;
    std::string error;
    const rec::PathMatch match = rec::MatchApiPath(target, &path, &error);
    const std::string plain = target.substr(0, target.find('?'));
    if (match == rec::PathMatch::kBad) {
        Require(!error.empty(), "a refusal without its reason", target);
        return;
    }
    Require(plain.find('%') == std::string::npos, "a percent-encoded path taken", target);
    if (match != rec::PathMatch::kMatched) {
        return;
    }
    Require(plain.compare(0, 5, "/api/") == 0, "a route outside /api/", target);
    if (!path.id.empty()) {
        Require(rec::IsRecordingId(path.id), "an id not of the recordings' form", target);
        Require(plain.find("/" + path.id) != std::string::npos, "an id that is not the path's", target);
    }
    if (path.route == rec::ApiRoute::kFile) {
        const std::string &file = path.file;
        Require(plain == "/api/files/" + file, "a file that is not the path's own bytes", target);
        Require(file.find("..") == std::string::npos, "a '..' in a file", target);
        Require(!file.empty() && file[0] != '/', "an absolute file", target);
        const size_t slash = file.find('/');
        Require(slash != std::string::npos && file.find('/', slash + 1) == std::string::npos,
                "a file not of DIR/NAME", target);
        Require(rec::ListedName(file.substr(slash + 1)), "a name the library would not list", target);
        uint32_t type = 0;
        Require(rec::ParseListedFile(file, &type, &error), "a file its own check refuses", target);
    }
}

void FuzzRange(const uint8_t *data, size_t size) {
    if (size < 8) {
        return;
    }
    uint64_t length = 0;
    std::memcpy(&length, data, 8);
    length %= 1ull << 40;  // files of up to a TiB, and empty ones
    const std::string header(reinterpret_cast<const char *>(data + 8), size - 8);
    uint64_t first = 7;
    uint64_t last = 7;
    const rec::RangeAnswer answer = rec::ParseRange(header, length, &first, &last);
    if (answer == rec::RangeAnswer::kPart) {
        Require(first <= last && last < length, "a part outside the file", header);
    }
    if (length == 0) {
        Require(answer != rec::RangeAnswer::kPart, "a part of an empty file", header);
    }
}

void FuzzAddress(const std::string &text) {
    rec::HttpAddress address;
    std::string error;
    if (!rec::ParseHttpAddress(text, &address, &error)) {
        Require(!error.empty(), "a refusal without its reason", text);
        return;
    }
    unsigned char bytes[16];
    Require(inet_pton(address.ipv6 ? AF_INET6 : AF_INET, address.host.c_str(), bytes) == 1,
            "an address that is not numeric", text);
    Require(text.find(address.host) != std::string::npos, "a host not the text's", text);
}

void FuzzCookie(const std::string &text) {
    const std::string token = rec::SessionToken(text);
    if (token.empty()) {
        return;
    }
    Require(token.size() == 64 && token.find_first_not_of("0123456789abcdef") == std::string::npos,
            "a token not of 64 hex digits", text);
    Require(text.find("rova_session=" + token) != std::string::npos, "a token not the cookie's", text);
}

// "k=v&k=v" into the multimap cpp-httplib would make (without its
// decoding: the parsers see decoded values, any bytes).
void FuzzQuery(const std::string &text) {
    rec::QueryParams params;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('&', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        const std::string pair = text.substr(start, end - start);
        const size_t eq = pair.find('=');
        params.emplace(pair.substr(0, eq), eq == std::string::npos ? std::string() : pair.substr(eq + 1));
        start = end + 1;
    }
    rec::ListQuery query;
    std::string error;
    if (rec::ParseListQuery(params, &query, &error)) {
        Require(query.limit >= 1 && query.limit <= rec::kMaxListLimit, "a limit out of bounds", text);
        Require(query.offset <= 100000000u, "an offset out of bounds", text);
        Require(query.kinds != 0 && (query.kinds & ~static_cast<unsigned>(rec::kKindAll)) == 0, "no kind", text);
        Require(query.day.empty() || (query.day.size() == 10 && query.day[4] == '-' && query.day[7] == '-'),
                "a day not of its form", text);
    } else {
        Require(!error.empty(), "a refusal without its reason", text);
    }
    bool events = false;
    if (!rec::ParseDeleteQuery(params, &events, &error)) {
        Require(!error.empty(), "a refusal without its reason", text);
    }
}

// An MP4 head, from a heap block of its exact size (ASan sees a read past
// it).  A duration said is a whole number of milliseconds of at most a
// century, and the same head says it again (no state between calls).
void FuzzMp4(const uint8_t *data, size_t size) {
    std::unique_ptr<unsigned char[]> head(new unsigned char[size]);
    std::memcpy(head.get(), data, size);
    uint64_t ms = 0;
    if (!rec::Mp4Duration(head.get(), size, &ms)) {
        return;
    }
    Require(ms <= 100ull * 366 * 24 * 3600 * 1000, "a duration past a century", std::to_string(ms));
    uint64_t again = 0;
    Require(rec::Mp4Duration(head.get(), size, &again) && again == ms, "a head that says two durations",
            std::to_string(ms));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) {
        return 0;
    }
    const std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    switch (data[0] % 6) {
        case 0:
            FuzzPath(text);
            break;
        case 1:
            FuzzRange(data + 1, size - 1);
            break;
        case 2:
            FuzzAddress(text);
            break;
        case 3:
            FuzzCookie(text);
            break;
        case 4:
            FuzzQuery(text);
            break;
        default:
            FuzzMp4(data + 1, size - 1);
            break;
    }
    return 0;
}
