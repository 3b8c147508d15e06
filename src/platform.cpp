// The platform seam and the bounded calls.
//
// Production code reaches the fallible platform calls through g_rovaPlat;
// tests may replace one entry and restore g_rovaPlatDefault.  The defaults
// are the libc functions themselves, so with 64-bit time and offsets on
// 32-bit ARM they resolve to glibc's 64-bit variants as any direct call would.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "rova_internal.h"

namespace rova {

namespace {

int RovaGettimeofday(struct timeval *tv) { return ::gettimeofday(tv, nullptr); }

}  // namespace

const RovaPlatform g_rovaPlatDefault = {
    ::mkdir,
    ::stat,
    ::scandir,
    ::malloc,
    ::free,
    RovaGettimeofday,
    ::localtime_r,
    ::pthread_mutex_lock,
    ::pthread_mutex_unlock,
};

RovaPlatform g_rovaPlat = g_rovaPlatDefault;

int vsnprintf_s(char *dest, size_t destMax, size_t count, const char *format, va_list args) {
    if (dest == nullptr || format == nullptr || destMax == 0 || count >= destMax) {
        return -1;
    }
    // count < destMax, so count + 1 bytes are ours to write.
    int n = std::vsnprintf(dest, count + 1, format, args);
    if (n < 0) {
        dest[0] = '\0';
        return -1;
    }
    if (static_cast<size_t>(n) > count) {
        return -1;  // truncated: the text does not fit in count characters
    }
    return n;
}

int snprintf_s(char *dest, size_t destMax, size_t count, const char *format, ...) {
    va_list args;
    va_start(args, format);
    int n = vsnprintf_s(dest, destMax, count, format, args);
    va_end(args);
    return n;
}

int strncpy_s(char *dest, size_t destMax, const char *src, size_t count) {
    if (dest == nullptr || src == nullptr || destMax == 0) {
        return -1;
    }
    size_t len = strnlen(src, count);
    if (len >= destMax) {
        dest[0] = '\0';
        return -1;
    }
    std::memcpy(dest, src, len);
    dest[len] = '\0';
    return 0;
}

int memset_s(void *dest, size_t destMax, int c, size_t count) {
    if (dest == nullptr || count > destMax) {
        return -1;
    }
    std::memset(dest, c, count);
    return 0;
}

int memcpy_s(void *dest, size_t destMax, const void *src, size_t count) {
    if (count == 0) {
        return 0;
    }
    if (dest == nullptr || src == nullptr || count > destMax) {
        return -1;
    }
    const auto *d = static_cast<const char *>(dest);
    const auto *s = static_cast<const char *>(src);
    if ((d < s + count) && (s < d + count)) {
        return -1;  // overlapping areas are memmove_s's job
    }
    std::memcpy(dest, src, count);
    return 0;
}

int memmove_s(void *dest, size_t destMax, const void *src, size_t count) {
    if (count == 0) {
        return 0;
    }
    if (dest == nullptr || src == nullptr || count > destMax) {
        return -1;
    }
    std::memmove(dest, src, count);
    return 0;
}

}  // namespace rova
