// rova-record: what the HTTP server reads from a request itself (httpparse.h).
#include "httpparse.h"

#include <arpa/inet.h>

#include <cctype>
#include <vector>

#include "card.h"
#include "store.h"

namespace rec {
namespace {

// Empty text is not a number here, so a missing port or limit is refused by SmallNumber without a
// test of its own. Signs, blanks and dots fail as well.
bool AllDigits(std::string_view text) {
    if (text.empty()) {
        return false;
    }
    for (char c : text) {
        if (!std::isdigit(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    return true;
}

// Digits to a number, UINT64_MAX when it does not fit (a range past any
// file is past this one's end all the same).
uint64_t SaturatingNumber(std::string_view digits) {
    // Takes the text to be digits already (AllDigits): another character would give a meaningless
    // d.
    uint64_t value = 0;
    for (char c : digits) {
        const uint64_t d = static_cast<uint64_t>(c - '0');
        // Tests before multiplying, as the product itself could wrap. UINT64_MAX ends in ...1615:
        // at value ...161 a digit 5 still fits and gives exactly the maximum, while a digit 6
        // makes the right side ...160 and saturates.
        if (value > (UINT64_MAX - d) / 10) {
            return UINT64_MAX;
        }
        value = value * 10 + d;
    }
    return value;
}

// A decimal of at most nine digits (no sign, no blank), within [lo, hi].
bool SmallNumber(std::string_view text, uint32_t lo, uint32_t hi, uint32_t *pValue) {
    // Nine digits reach 999999999 at most, which fits the uint32_t written below. Leading zeros
    // are taken but count as digits: "0080" is 80, ten characters are refused whatever their
    // value.
    if (!AllDigits(text) || text.size() > 9) {
        return false;
    }
    const uint64_t value = SaturatingNumber(text);
    if (value < lo || value > hi) {
        return false;
    }
    *pValue = static_cast<uint32_t>(value);
    return true;
}

// A path segment's bytes: those of the types' directories and of the
// library's names, and the letters of the API's own words.
bool SegmentByte(char c) {
    // The cast is needed because isalnum is undefined for a negative char. No '/' and no '%' is in
    // the set.
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '-';
}

// Keeps empty parts and returns at least one: "" gives one empty part, "a,,b" three, "a," two. The
// callers rely on this to refuse an empty path segment or an empty type. The parts are views into
// `text`, which must outlive them.
std::vector<std::string_view> Split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (;;) {
        const size_t at = text.find(separator, start);
        parts.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos) {
            return parts;
        }
        // May equal the text's length after a trailing separator; find then gives npos and substr
        // an empty part, both well defined.
        start = at + 1;
    }
}

// Shown in a refusal: at most a line of what came, its odd bytes as '?'.
std::string Shown(std::string_view text) {
    // Messages pass request text through here, so that control bytes in it reach neither a reply
    // nor a terminal and a long one cannot swell the message.
    std::string shown;
    for (char c : text.substr(0, 80)) {
        shown += std::isprint(static_cast<unsigned char>(c)) ? c : '?';
    }
    return text.size() > 80 ? shown + "..." : shown;
}

// Names and kinds in one table, read in both directions: KindName turns a kind into its word,
// ParseListQuery a word into its kind. A new kind needs a row here and its bit in kKindAll.
constexpr struct {
    RecordingKind kind;
    const char *name;
} kKinds[] = {
    {kKindMovie, "movie"},
    {kKindParking, "parking"},
    {kKindEvent, "event"},
    {kKindPhoto, "photo"},
};

// Each key of a query at most once, and only those `known`.
bool KnownKeysOnce(const QueryParams &params, std::initializer_list<std::string_view> known, const char *resource,
                   std::string *pError) {
    // A multimap keeps equal keys side by side, so upper_bound steps from one distinct key to the
    // next, and count below sees how often the key came. An unknown key is reported as such even
    // when it is given twice.
    for (auto it = params.begin(); it != params.end(); it = params.upper_bound(it->first)) {
        bool ok = false;
        for (std::string_view k : known) {
            ok = ok || it->first == k;
        }
        if (!ok) {
            std::string names;
            for (std::string_view k : known) {
                names += (names.empty() ? "" : ", ") + std::string(k);
            }
            *pError = "unknown parameter '" + Shown(it->first) + "': " + resource +
                      (names.empty() ? " takes none" : " takes " + names);
            return false;
        }
        if (params.count(it->first) > 1) {
            *pError = "parameter " + it->first + " given twice";
            return false;
        }
    }
    return true;
}

}  // namespace

// Checks in the order brackets, address, port, and writes *pAddress only when all of them pass.
// "[::1]:8080" gives host "::1", ipv6 and port 8080.
bool ParseHttpAddress(std::string_view text, HttpAddress *pAddress, std::string *pError) {
    HttpAddress address;
    std::string_view host;
    std::string_view port;
    if (!text.empty() && text[0] == '[') {
        const size_t close = text.find(']');
        // Something must follow the bracket and it must be a colon; the size is tested before
        // text[close + 1] is read. "[::1]:" passes here, and its empty port is refused by
        // SmallNumber.
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            *pError = "'" + Shown(text) + "' is not [IPV6-ADDRESS]:PORT";
            return false;
        }
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
        address.ipv6 = true;
    } else {
        // The last colon, so that "::1:8080" leaves "::1" as the host and gets the message about
        // brackets rather than one about a bad port.
        const size_t colon = text.rfind(':');
        if (colon == std::string_view::npos) {
            *pError = "'" + Shown(text) + "' has no port: ADDRESS:PORT, e.g. 192.168.4.1:8080";
            return false;
        }
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
        if (host.find(':') != std::string_view::npos) {
            *pError = "'" + Shown(text) + "': an IPv6 address goes in brackets, e.g. [::1]:8080";
            return false;
        }
    }
    address.host = std::string(host);
    // Sixteen bytes hold an IPv6 address; an IPv4 one uses four. They are thrown away, as
    // inet_pton serves just to check the text.
    unsigned char bytes[16];
    if (inet_pton(address.ipv6 ? AF_INET6 : AF_INET, address.host.c_str(), bytes) != 1) {
        *pError = "'" + Shown(host) + "' is not a numeric " + (address.ipv6 ? "IPv6" : "IPv4") +
                  " address (a name is not taken: the server binds the one address it is given)";
        return false;
    }
    uint32_t number = 0;
    if (!SmallNumber(port, 0, 65535, &number)) {
        *pError = "'" + Shown(port) + "' is not a port (0 to 65535; 0: any free one)";
        return false;
    }
    address.port = static_cast<uint16_t>(number);
    *pAddress = address;
    return true;
}

// Tells the form alone, not whether the date exists: "2026_99_99_999999_01" passes. Whoever needs
// a real time from an id must check it apart.
bool IsRecordingId(std::string_view text) {
    // YYYY_MM_DD_hhmmss_NN
    static constexpr std::string_view kForm = "9999_99_99_999999_99";
    if (text.size() != kForm.size()) {
        return false;
    }
    for (size_t i = 0; i < text.size(); ++i) {
        const bool digit = std::isdigit(static_cast<unsigned char>(text[i])) != 0;
        if (kForm[i] == '9' ? !digit : text[i] != '_') {
            return false;
        }
    }
    return true;
}

// Splits at the first slash. Without one the whole text is the directory and the name is empty.
bool ParseListedFile(std::string_view file, uint32_t *pType, std::string *pError) {
    const size_t slash = file.find('/');
    const std::string_view dir = file.substr(0, slash);
    const std::string_view name = slash == std::string_view::npos ? std::string_view() : file.substr(slash + 1);
    // ROVA_DIR_COUNT is one past the last type, so it serves as "no directory matched".
    uint32_t type = ROVA_DIR_COUNT;
    for (uint32_t k = 0; k < ROVA_DIR_COUNT; ++k) {
        if (dir == TypeName(k)) {
            type = k;
        }
    }
    // A second slash is refused here, so "Movie/a/b" cannot name a file deeper than the type's
    // directory.
    if (type == ROVA_DIR_COUNT || name.find('/') != std::string_view::npos || !ListedName(std::string(name))) {
        *pError = "'" + Shown(file) + "' is not a file the library lists: a type's directory (Movie, EMR_s, "
                  "Photo...) and a recording's name (YYYY_MM_DD_hhmmss_NN.MP4...)";
        return false;
    }
    *pType = type;
    return true;
}

// Goes from the whole to the parts: percent bytes, prefix, the bytes of each segment, then the
// shape of the route, and last the id or file in it. The match is built in a local, so *pPath
// changes only with kMatched.
PathMatch MatchApiPath(std::string_view target, ApiPath *pPath, std::string *pError) {
    const std::string_view path = target.substr(0, target.find('?'));
    // Comes before the prefix is looked at, so a path outside /api/ with a '%' is kBad too. A '%'
    // in the query does not count, as the query was cut off above.
    if (path.find('%') != std::string_view::npos) {
        *pError = "'" + Shown(path) + "': the API's paths need no percent-encoded byte, and take none";
        return PathMatch::kBad;
    }
    constexpr std::string_view kPrefix = "/api/";
    if (path.substr(0, kPrefix.size()) != kPrefix) {
        // "/api" without its slash is an unknown resource of the API; "/apix" is not of the API at
        // all.
        return path == "/api" ? PathMatch::kUnknown : PathMatch::kNotApi;
    }
    const std::vector<std::string_view> parts = Split(path.substr(kPrefix.size()), '/');
    for (std::string_view part : parts) {
        bool bytes = true;
        for (char c : part) {
            bytes = bytes && SegmentByte(c);
        }
        // Since Split keeps empty parts, "/api/", "/api//live" and "/api/live/" are all refused
        // here and do not pass for a shorter path.
        if (part.empty() || part == "." || part == ".." || !bytes) {
            *pError = "'" + Shown(path) + "' is no path of the API: an empty, '.' or '..' segment, or a byte "
                      "outside letters, digits, '_', '.' and '-'";
            return PathMatch::kBad;
        }
    }
    ApiPath match;
    if (parts.size() == 1 && parts[0] == "live") {
        match.route = ApiRoute::kLive;
    } else if (parts.size() == 1 && (parts[0] == "login" || parts[0] == "logout" || parts[0] == "recordings")) {
        match.route = parts[0] == "login" ? ApiRoute::kLogin : parts[0] == "logout" ? ApiRoute::kLogout
                                                                                     : ApiRoute::kRecordings;
    } else if ((parts.size() == 2 || (parts.size() == 3 && (parts[2] == "protect" || parts[2] == "thumbnail"))) &&
               parts[0] == "recordings") {
        // "/api/recordings/latest" ends here.
        if (!IsRecordingId(parts[1])) {
            *pError = "'" + Shown(parts[1]) + "' is not a recording's id (YYYY_MM_DD_hhmmss_NN)";
            return PathMatch::kBad;
        }
        match.route = parts.size() == 2 ? ApiRoute::kRecording
                      : parts[2] == "protect" ? ApiRoute::kProtect
                                              : ApiRoute::kThumbnail;
        match.id = std::string(parts[1]);
    } else if (parts.size() >= 2 && parts[0] == "files") {
        // The rest of the path after "files/", taken from the path because the split has lost the
        // slash between directory and name. The offset is 5 + 5 + 1 = 11, so "/api/files/Movie/X"
        // gives "Movie/X". "/api/files" alone has one part and is kUnknown.
        const std::string_view file = path.substr(kPrefix.size() + parts[0].size() + 1);
        uint32_t type = ROVA_DIR_COUNT;
        if (!ParseListedFile(file, &type, pError)) {
            return PathMatch::kBad;
        }
        match.route = ApiRoute::kFile;
        match.file = std::string(file);
    } else {
        return PathMatch::kUnknown;
    }
    *pPath = match;
    return PathMatch::kMatched;
}

// Expects a single kind: a combination of bits, kKindAll among them, matches no row and gives "?".
const char *KindName(RecordingKind kind) {
    for (const auto &k : kKinds) {
        if (k.kind == kind) {
            return k.name;
        }
    }
    return "?";
}

// Parameters that are absent keep the defaults of ListQuery. Values go into a local and are copied
// out at the end, so a refusal leaves *pQuery as it was.
bool ParseListQuery(const QueryParams &params, ListQuery *pQuery, std::string *pError) {
    if (!KnownKeysOnce(params, {"day", "type", "offset", "limit"}, "GET /api/recordings", pError)) {
        return false;
    }
    ListQuery query;
    for (const auto &param : params) {
        const std::string &key = param.first;
        const std::string &value = param.second;
        if (key == "day") {
            // YYYY-MM-DD, a month and a day of the names' places.
            uint32_t month = 0;
            uint32_t day = 0;
            uint32_t year = 0;
            // The length comes first, as it makes value[4], value[7] and the three substr calls
            // valid. The year's lower bound of 1000 rules out a leading zero. The day is checked
            // against 31 whatever the month, so "2026-02-31" passes.
            if (value.size() != 10 || value[4] != '-' || value[7] != '-' ||
                !SmallNumber(std::string_view(value).substr(0, 4), 1000, 9999, &year) ||
                !SmallNumber(std::string_view(value).substr(5, 2), 1, 12, &month) ||
                !SmallNumber(std::string_view(value).substr(8, 2), 1, 31, &day)) {
                *pError = "day '" + Shown(value) + "' is not a day: YYYY-MM-DD, e.g. 2026-12-21";
                return false;
            }
            query.day = value;
        } else if (key == "type") {
            // The default is every kind, so it is cleared before the named ones are added:
            // "movie,event" gives 1 | 4 = 5. A word given twice changes nothing, and an empty
            // value is refused below, since Split yields one empty word.
            query.kinds = 0;
            for (std::string_view word : Split(value, ',')) {
                unsigned kind = 0;
                for (const auto &k : kKinds) {
                    kind |= word == k.name ? static_cast<unsigned>(k.kind) : 0u;
                }
                if (kind == 0) {
                    *pError = "type '" + Shown(word) + "' is none of movie, parking, event and photo";
                    return false;
                }
                query.kinds |= kind;
            }
        } else if (key == "offset") {
            // The upper bound is the largest round figure that SmallNumber can take, nine digits.
            if (!SmallNumber(value, 0, 100000000, &query.offset)) {
                *pError = "offset '" + Shown(value) + "' is not a number of recordings (0 and up)";
                return false;
            }
        } else if (!SmallNumber(value, 1, kMaxListLimit, &query.limit)) {
            *pError = "limit '" + Shown(value) + "' is not 1 to " + std::to_string(kMaxListLimit);
            return false;
        }
    }
    *pQuery = query;
    return true;
}

bool ParseDeleteQuery(const QueryParams &params, bool *pEvents, std::string *pError) {
    if (!KnownKeysOnce(params, {"events"}, "DELETE /api/recordings/ID", pError)) {
        return false;
    }
    // KnownKeysOnce has ruled out a second "events", so find gives the one value there can be. An
    // absent one means false.
    auto it = params.find("events");
    bool events = false;
    if (it != params.end()) {
        if (it->second != "0" && it->second != "1") {
            *pError = "events '" + Shown(it->second) + "' is neither 1 (delete the event copies too) nor 0";
            return false;
        }
        events = it->second == "1";
    }
    *pEvents = events;
    return true;
}

bool ParseNoQuery(const QueryParams &params, const char *resource, std::string *pError) {
    return KnownKeysOnce(params, {}, resource, pError);
}

// Writes *pFirst and *pLast only with kPart. For a file of 1000 bytes "bytes=0-499" gives 0 to
// 499, "bytes=900-5000" gives 900 to 999, "bytes=-300" gives 700 to 999, and "bytes=1000-" is
// unsatisfiable.
RangeAnswer ParseRange(std::string_view header, uint64_t size, uint64_t *pFirst, uint64_t *pLast) {
    constexpr std::string_view kUnit = "bytes=";
    if (header.substr(0, kUnit.size()) != kUnit) {
        return RangeAnswer::kWhole;  // another unit, or none
    }
    const std::string_view bounds = header.substr(kUnit.size());
    const size_t dash = bounds.find('-');
    if (dash == std::string_view::npos || bounds.find(',') != std::string_view::npos) {
        return RangeAnswer::kWhole;  // not one range: ignored (RFC 9110 14.2)
    }
    const std::string_view from = bounds.substr(0, dash);
    const std::string_view to = bounds.substr(dash + 1);
    // AllDigits is false for an empty text, hence the tests for empty before it: one bound may be
    // missing, not both. "1-2-3" fails too, as its second bound is "2-3".
    if ((!from.empty() && !AllDigits(from)) || (!to.empty() && !AllDigits(to)) || (from.empty() && to.empty())) {
        return RangeAnswer::kWhole;
    }
    if (from.empty()) {
        // The last N bytes; the whole file when it is shorter.
        const uint64_t suffix = SaturatingNumber(to);
        // An empty file has no last byte, and size - 1 below would wrap around.
        if (suffix == 0 || size == 0) {
            return RangeAnswer::kUnsatisfiable;
        }
        *pFirst = suffix >= size ? 0 : size - suffix;
        *pLast = size - 1;
        return RangeAnswer::kPart;
    }
    const uint64_t first = SaturatingNumber(from);
    // An open end becomes the largest number and is cut to the file's end below, like a last byte
    // past it.
    const uint64_t last = to.empty() ? UINT64_MAX : SaturatingNumber(to);
    // Must come before the comparison with the size: "bytes=9-5" is no range and gives the whole
    // file even when the file has fewer than nine bytes.
    if (last < first) {
        return RangeAnswer::kWhole;  // not a valid range: ignored
    }
    // Also covers an empty file, where "bytes=0-" has 0 >= 0, and a saturated first. Past this
    // point size is at least 1, so size - 1 cannot wrap.
    if (first >= size) {
        return RangeAnswer::kUnsatisfiable;
    }
    *pFirst = first;
    *pLast = last < size ? last : size - 1;
    return RangeAnswer::kPart;
}

std::string SessionToken(std::string_view cookieHeader) {
    for (std::string_view pair : Split(cookieHeader, ';')) {
        // Browsers put a blank after each ';', which would otherwise become part of the name.
        while (!pair.empty() && pair.front() == ' ') {
            pair.remove_prefix(1);
        }
        const size_t eq = pair.find('=');
        if (eq == std::string_view::npos || pair.substr(0, eq) != kSessionCookie) {
            continue;
        }
        const std::string_view value = pair.substr(eq + 1);
        // The form Sessions::Open writes: 64 characters, lower-case letters. Upper-case hex is
        // refused, as Valid compares byte by byte and would not match it.
        bool hex = value.size() == 64;
        for (char c : value) {
            hex = hex && (std::isdigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f'));
        }
        // The first cookie of this name decides: if it is malformed the answer is empty, and a
        // later one of the same name is not looked at.
        return hex ? std::string(value) : std::string();
    }
    return std::string();
}

}  // namespace rec
