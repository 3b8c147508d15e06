// rova-record: who may use the HTTP server (http.h).
//
// A dashcam's Wi-Fi is open to whoever parks beside it, so every resource
// but the login asks for a session, and a session is had only for the
// password (or PIN) of the configuration.  Without one the server is not
// started at all.
//
// A login sets a session cookie, rather than HTTP Basic auth on every
// request: the password crosses the air once per session, not with every
// range request a video element makes (Basic sends it, merely base64, each
// time, and a browser keeps sending it until it is closed: no logout); the
// cookie is SameSite=Strict and HttpOnly, so a page of another site that
// the phone opens can neither send it (a form posted to /stop or DELETE
// would carry Basic credentials along) nor read it; and wrong guesses can
// come only through one resource, which is the one rate-limited.  A video
// element and a download send the cookie as any same-origin request does,
// so ranges work as they are.
//
// Passwords are compared in a time that tells nothing of either (SameSecret);
// wrong guesses are limited per client address (Guesses); session tokens
// are 256 random bits from getrandom, compared in constant time too.
// Nothing here logs a password or a token.
#ifndef ROVA_RECORD_HTTPACCESS_H
#define ROVA_RECORD_HTTPACCESS_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace rec {

// A PIN of four digits at the least; at most what SameSecret compares.
constexpr size_t kMinPasswordLength = 4;
constexpr size_t kMaxPasswordLength = 128;

// 4 to 128 bytes, none of them a control byte (a line end pasted in, a tab).
bool CheckPassword(const std::string &password, std::string *pError);

// The password in a file (--http-password-file): its first line, without
// its line end.  Refused: a file that every user may read or write (mode
// o+r or o+w: /etc/rova-record.conf is, which is why the password belongs
// in a file of its own, mode 0640, owner root, group rova-record), one that
// is no regular file, larger than 4 KiB, or whose password breaks
// CheckPassword.  The messages name the file, never what is in it.
bool ReadPasswordFile(const std::string &path, std::string *pPassword, std::string *pError);

// Whether `given` is `secret`, in the same steps whatever either holds (up
// to kMaxPasswordLength bytes each; a longer `given` is wrong without a
// look).  The secret's length is not told by the time either.
bool SameSecret(std::string_view given, std::string_view secret);

// The key of a client for the guesses' limit (Guesses), from its address
// as a server reports it: an IPv4 address as it is (also when mapped into
// IPv6), or the /64 of an IPv6 one (a host is given a /64 and picks
// addresses in it at will).
std::string ClientKey(const std::string &address);

using AccessClock = std::chrono::steady_clock;

// The sessions of logged-in clients.  Thread-safe.
class Sessions {
public:
    explicit Sessions(AccessClock::duration lifetime = std::chrono::hours(12), size_t most = 16)
        : m_lifetime(lifetime), m_most(most) {}
    // A new session's token (64 hex digits); the oldest session goes when
    // there are `most`.  Empty when no random bytes could be had.
    std::string Open(AccessClock::time_point now);
    // Whether the token is a session's that has not expired: compared with
    // every session's, each in constant time, none skipped.
    bool Valid(std::string_view token, AccessClock::time_point now);
    void Close(std::string_view token);
    size_t Count();

private:
    struct Session {
        std::string token;
        AccessClock::time_point opened;
    };
    const AccessClock::duration m_lifetime;
    const size_t m_most;
    std::mutex m_mutex;
    std::vector<Session> m_sessions;  // oldest first
};

// Wrong passwords, per client address: kFreeGuesses in a row are answered
// at once; after that each further guess must wait 1 s after the last
// wrong one, then 2 s, 4 s... up to kLongestWait (it gets 429 meanwhile,
// with the seconds left, and the password is not even compared).  A right
// password clears its address.  An address silent for kForget is
// forgotten, and no more than kMaxAddresses are kept (the one wrong longest
// ago goes first), so the table is bounded whoever sends.  Thread-safe.
class Guesses {
public:
    static constexpr uint32_t kFreeGuesses = 5;
    static constexpr std::chrono::seconds kLongestWait{300};
    static constexpr std::chrono::seconds kForget{3600};
    static constexpr size_t kMaxAddresses = 1024;

    // Whole seconds (rounded up) until `address` may guess again; 0: now.
    uint32_t WaitSeconds(const std::string &address, AccessClock::time_point now);
    // A wrong guess; the wrong guesses in a row from that address.
    uint32_t Wrong(const std::string &address, AccessClock::time_point now);
    void Right(const std::string &address);

private:
    struct Record {
        uint32_t wrong = 0;
        AccessClock::time_point last;
    };
    static AccessClock::duration Penalty(uint32_t wrong);
    void Forget(AccessClock::time_point now);
    std::mutex m_mutex;
    std::map<std::string, Record> m_records;
};

}  // namespace rec

#endif  // ROVA_RECORD_HTTPACCESS_H
