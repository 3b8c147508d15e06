// rova-record: a clip's duration from its MP4 head (mp4.h).
#include "mp4.h"

#include <fcntl.h>
#include <unistd.h>

namespace rec {
namespace {

uint64_t Be(const unsigned char *p, size_t n) {
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) {
        v = v << 8 | p[i];
    }
    return v;
}

// One box within [at, end): its type, and where its body begins and ends.
// False when it does not fit.
bool NextBox(const unsigned char *data, size_t at, size_t end, uint32_t *pType, size_t *pBody, size_t *pEnd) {
    if (end - at < 8) {
        return false;
    }
    uint64_t size = Be(data + at, 4);
    *pType = static_cast<uint32_t>(Be(data + at + 4, 4));
    size_t header = 8;
    if (size == 1) {  // a 64-bit size follows the type
        if (end - at < 16) {
            return false;
        }
        size = Be(data + at + 8, 8);
        header = 16;
    } else if (size == 0) {  // to the end of what holds it
        size = end - at;
    }
    if (size < header || size > end - at) {
        return false;
    }
    *pBody = at + header;
    *pEnd = at + static_cast<size_t>(size);
    return true;
}

constexpr uint32_t Tag(const char (&t)[5]) {
    return static_cast<uint32_t>(static_cast<unsigned char>(t[0])) << 24 |
           static_cast<uint32_t>(static_cast<unsigned char>(t[1])) << 16 |
           static_cast<uint32_t>(static_cast<unsigned char>(t[2])) << 8 | static_cast<unsigned char>(t[3]);
}

// The first box of `type` among [at, end)'s; false when none.
bool Find(const unsigned char *data, size_t at, size_t end, uint32_t type, size_t *pBody, size_t *pEnd) {
    uint32_t t = 0;
    while (NextBox(data, at, end, &t, pBody, pEnd)) {
        if (t == type) {
            return true;
        }
        at = *pEnd;
    }
    return false;
}

// A full box's version-dependent field: 32 bits in version 0, 64 in 1, at
// `offset0` / `offset1` past its version and flags.
bool Field(const unsigned char *data, size_t body, size_t end, size_t offset0, size_t offset1, size_t *pAt,
           size_t *pBytes) {
    if (end - body < 4) {
        return false;
    }
    const bool wide = data[body] == 1;
    *pAt = body + 4 + (wide ? offset1 : offset0);
    *pBytes = wide ? 8 : 4;
    return *pAt <= end && end - *pAt >= *pBytes;
}

constexpr uint64_t kMaxSeconds = 100ull * 366 * 24 * 3600;

}  // namespace

bool Mp4Duration(const unsigned char *head, size_t size, uint64_t *pMs) {
    size_t moov = 0;
    size_t moovEnd = 0;
    size_t body = 0;
    size_t end = 0;
    if (!Find(head, 0, size, Tag("moov"), &moov, &moovEnd) || !Find(head, moov, moovEnd, Tag("mvhd"), &body, &end)) {
        return false;
    }
    // mvhd: creation and modification times, then the timescale (32 bits)
    // and the duration.
    size_t at = 0;
    size_t bytes = 0;
    if (!Field(head, body, end, 8, 16, &at, &bytes) || end - at < 4 + bytes) {
        return false;
    }
    const uint64_t timescale = Be(head + at, 4);
    uint64_t duration = Be(head + at + 4, bytes);
    size_t mvex = 0;
    size_t mvexEnd = 0;
    if (duration == 0 && Find(head, moov, moovEnd, Tag("mvex"), &mvex, &mvexEnd) &&
        Find(head, mvex, mvexEnd, Tag("mehd"), &body, &end) && Field(head, body, end, 0, 0, &at, &bytes)) {
        duration = Be(head + at, bytes);
    }
    // (All ones: "unknown".  Past a century, none the recorder made.)
    if (timescale == 0 || duration == 0 || duration == (bytes == 8 ? UINT64_MAX : UINT32_MAX) ||
        duration / timescale > kMaxSeconds) {
        return false;
    }
    // Milliseconds without overflow for any 64-bit duration.
    *pMs = duration / timescale * 1000 + duration % timescale * 1000 / timescale;
    return true;
}

bool Mp4FileDuration(const std::string &path, uint64_t *pMs) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY);
    if (fd < 0) {
        return false;
    }
    unsigned char head[kMp4HeadBytes];
    const ssize_t got = pread(fd, head, sizeof head, 0);
    close(fd);
    return got > 0 && Mp4Duration(head, static_cast<size_t>(got), pMs);
}

}  // namespace rec
