// rova-record: who may use the HTTP server (httpaccess.h).
#include "httpaccess.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace rec {
namespace {

// ReadPasswordFile sizes its buffer one byte above this.
constexpr size_t kMaxPasswordFile = 4096;
// A token is these bytes in hex, 64 characters. Valid derives its length check from this constant,
// but SessionToken in httpparse.cpp has the 64 written out, so a change here must be made there
// too.
constexpr size_t kTokenBytes = 32;

// Permission bits as four octal digits, the way chmod takes them: st_mode 0100644 gives "0644".
// The mask drops the file type, which keeps the text within the eight bytes.
std::string ModeText(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// Fills the whole buffer or returns false, and then the bytes must not be used. getrandom may give
// fewer bytes than asked, or be interrupted by a signal: a short count goes on at data + got,
// EINTR tries again, and another failure ends it.
bool RandomBytes(unsigned char *data, size_t size) {
    size_t got = 0;
    while (got < size) {
        const ssize_t n = getrandom(data + got, size - got, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        got += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

// The limits count bytes, not characters: an "é" in UTF-8 takes two. *pError is written only on a
// refusal.
bool CheckPassword(const std::string &password, std::string *pError) {
    if (password.size() < kMinPasswordLength || password.size() > kMaxPasswordLength) {
        *pError = "the HTTP password has " + std::to_string(password.size()) + " bytes; it needs " +
                  std::to_string(kMinPasswordLength) + " to " + std::to_string(kMaxPasswordLength);
        return false;
    }
    for (char c : password) {
        // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative
        // there, so below 0x20, and be refused as a control byte.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            *pError = "the HTTP password holds a control byte (a tab, a line end)";
            return false;
        }
    }
    return true;
}

// The branches below form one chain with a single way out, so the descriptor is closed whichever
// of them refuses. *pPassword is left as it was on failure.
bool ReadPasswordFile(const std::string &path, std::string *pPassword, std::string *pError) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        *pError = "cannot read the HTTP password file " + path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st;
    std::string text;
    bool ok = false;
    // fstat asks about the open descriptor, not the path, so the checks hold for the very file
    // that is read, even if the path comes to name another one meanwhile.
    if (fstat(fd, &st) != 0) {
        *pError = "cannot read the HTTP password file " + path + ": " + std::strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
        *pError = "the HTTP password file " + path + " is not a regular file";
    } else if ((st.st_mode & (S_IROTH | S_IWOTH)) != 0) {
        *pError = "the HTTP password file " + path + " may be read or written by every user (mode " +
                  ModeText(st.st_mode) + "): chmod o-rw it (0640, owner root, group rova-record)";
    } else if (st.st_size > static_cast<off_t>(kMaxPasswordFile)) {
        *pError = "the HTTP password file " + path + " is larger than " + std::to_string(kMaxPasswordFile) +
                  " bytes: it holds the password on its first line, nothing else";
    } else {
        char buffer[kMaxPasswordFile + 1];
        ssize_t n = 0;
        size_t got = 0;
        // read may return less than asked, so it is called until it gives 0. A file that grew
        // after fstat cannot overrun the buffer: once that is full the size asked is 0, and the
        // loop ends.
        while ((n = read(fd, buffer + got, sizeof buffer - got)) > 0) {
            got += static_cast<size_t>(n);
        }
        if (n < 0) {
            *pError = "cannot read the HTTP password file " + path + ": " + std::strerror(errno);
        } else {
            text.assign(buffer, got);
            std::memset(buffer, 0, sizeof buffer);
            // Without a newline find gives npos and the whole text is kept. "1234\r\nnote" becomes
            // "1234\r" here and "1234" below; blanks at either end stay part of the password.
            text = text.substr(0, text.find('\n'));
            if (!text.empty() && text.back() == '\r') {
                text.pop_back();
            }
            ok = CheckPassword(text, pError);
            if (!ok) {
                *pError += " (" + path + ", its first line)";
            }
        }
    }
    close(fd);
    if (ok) {
        *pPassword = text;
    }
    return ok;
}

bool SameSecret(std::string_view given, std::string_view secret) {
    if (given.size() > kMaxPasswordLength) {
        return false;
    }
    // Every step over the longest a password may be; the lengths go in as
    // one byte more of difference.  volatile: no early way out is made of
    // the loop.
    volatile unsigned char diff = given.size() == secret.size() ? 0 : 1;
    for (size_t i = 0; i < kMaxPasswordLength; ++i) {
        // Zero stands in past the end of the shorter one, so nothing is read out of range. "ab"
        // and "ab" with a zero byte after it would then agree in every step; the length difference
        // already in diff tells them apart.
        const unsigned char a = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
        const unsigned char b = i < secret.size() ? static_cast<unsigned char>(secret[i]) : 0;
        diff = static_cast<unsigned char>(diff | (a ^ b));
    }
    return diff == 0;
}

std::string ClientKey(const std::string &address) {
    unsigned char bytes[16];
    // Text without a colon is taken for IPv4 and is its own key, as is text that inet_pton does
    // not read.
    if (address.find(':') == std::string::npos || inet_pton(AF_INET6, address.c_str(), bytes) != 1) {
        return address;
    }
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(bytes, kMapped, sizeof kMapped) == 0) {
        char text[INET_ADDRSTRLEN];
        return inet_ntop(AF_INET, bytes + 12, text, sizeof text) != nullptr ? text : address;
    }
    // The lower 64 bits are cleared: 2001:db8:1:2:3:4:5:6 gives "2001:db8:1:2::/64".
    std::memset(bytes + 8, 0, 8);
    char text[INET6_ADDRSTRLEN];
    return inet_ntop(AF_INET6, bytes, text, sizeof text) != nullptr ? std::string(text) + "/64" : address;
}

// The token is made before the lock is taken, so the mutex is held for the list alone.
std::string Sessions::Open(AccessClock::time_point now) {
    unsigned char bytes[kTokenBytes];
    if (!RandomBytes(bytes, sizeof bytes)) {
        return std::string();
    }
    static const char kHex[] = "0123456789abcdef";
    std::string token;
    for (unsigned char b : bytes) {
        token += kHex[b >> 4];
        token += kHex[b & 15];
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    // Expired sessions go first, so that they do not cost a live one its place in the loop below.
    m_sessions.erase(std::remove_if(m_sessions.begin(), m_sessions.end(),
                                    [&](const Session &s) { return now - s.opened >= m_lifetime; }),
                     m_sessions.end());
    // Stops one below m_most to leave room for the new session. The front is the oldest because
    // sessions are appended, which relies on callers passing times that do not go back.
    while (m_sessions.size() >= m_most) {
        m_sessions.erase(m_sessions.begin());
    }
    m_sessions.push_back(Session{token, now});
    return token;
}

bool Sessions::Valid(std::string_view token, AccessClock::time_point now) {
    // The loop below indexes each stored token by this length, so it must be checked first.
    if (token.size() != 2 * kTokenBytes) {
        return false;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    bool valid = false;
    for (const Session &s : m_sessions) {
        volatile unsigned char diff = 0;
        for (size_t i = 0; i < token.size(); ++i) {
            diff = static_cast<unsigned char>(diff | (token[i] ^ s.token[i]));
        }
        // An expired session may still be in the list, as Open is what removes it, so the age is
        // tested here too.
        valid = valid || (diff == 0 && now - s.opened < m_lifetime);
    }
    return valid;
}

void Sessions::Close(std::string_view token) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_sessions.erase(std::remove_if(m_sessions.begin(), m_sessions.end(),
                                    [&](const Session &s) { return s.token == token; }),
                     m_sessions.end());
}

// Includes expired sessions that no Open has removed yet.
size_t Sessions::Count() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_sessions.size();
}

// The wait after `wrong` wrong guesses in a row: 4 give none, 5 give 1 s, 6 give 2 s, 13 give 256
// s, and 14 would give 512 s but are held to 300 s.
AccessClock::duration Guesses::Penalty(uint32_t wrong) {
    if (wrong < kFreeGuesses) {
        return AccessClock::duration::zero();
    }
    // Bounded so that the shift stays within 32 bits however high the count is; 16 doublings are
    // far past kLongestWait already.
    const uint32_t doublings = std::min<uint32_t>(wrong - kFreeGuesses, 16);
    return std::min<AccessClock::duration>(std::chrono::seconds(1u << doublings), kLongestWait);
}

// The caller holds m_mutex. Taking it here as well would lock a std::mutex twice in one thread.
void Guesses::Forget(AccessClock::time_point now) {
    for (auto it = m_records.begin(); it != m_records.end();) {
        it = now - it->second.last >= kForget ? m_records.erase(it) : std::next(it);
    }
    // Goes below the limit, not just down to it, since Wrong adds a record right after.
    while (m_records.size() >= kMaxAddresses) {
        m_records.erase(std::min_element(m_records.begin(), m_records.end(), [](const auto &a, const auto &b) {
            return a.second.last < b.second.last;
        }));
    }
}

uint32_t Guesses::WaitSeconds(const std::string &address, AccessClock::time_point now) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // find rather than [], so that asking adds no record.
    auto it = m_records.find(address);
    if (it == m_records.end()) {
        return 0;
    }
    const AccessClock::time_point allowed = it->second.last + Penalty(it->second.wrong);
    if (now >= allowed) {
        return 0;
    }
    // Rounded up because 0 means "now": with 0.2 s left the answer is 1.
    return static_cast<uint32_t>(std::chrono::ceil<std::chrono::seconds>(allowed - now).count());
}

uint32_t Guesses::Wrong(const std::string &address, AccessClock::time_point now) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // An address already in the table adds no record, so room is made only for a new one, and
    // before it is inserted.
    if (m_records.find(address) == m_records.end()) {
        Forget(now);
    }
    // A new address starts from a record with wrong at 0, so its first wrong guess returns 1.
    Record &r = m_records[address];
    ++r.wrong;
    r.last = now;
    return r.wrong;
}

void Guesses::Right(const std::string &address) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_records.erase(address);
}

}  // namespace rec
