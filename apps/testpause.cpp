// rova-record: named pause points for the hostile-card tests.
#include "testpause.h"

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace rec {
namespace {

// Turns one environment variable into a stop signal. TestPause asks Want for the parsed request,
// leaves early for other points, and counts arrivals in g_reached. When a count is one of those
// wanted, it announces the pause through g_announce and on standard error, then stops the process.
// g_announceMutex guards the announcer, which another thread may replace.
struct Wanted {
    std::string point;  // empty: no pause wanted (production)
    std::vector<unsigned> nth{1};
};

const Wanted &Want() {
    static const Wanted wanted = [] {
        Wanted w;
        const char *text = std::getenv("ROVA_RECORD_PAUSE_AT");
        if (text == nullptr || *text == '\0') {
            return w;
        }
        w.point = text;
        size_t colon = w.point.find(':');
        if (colon != std::string::npos) {
            w.nth.clear();
            const char *p = w.point.c_str() + colon + 1;
            // "copy:2,4" gives {2, 4}, and "copy:2,x" gives {2} because parsing ends at the first
            // non-number. A list without a positive number leaves nth empty, so no pause happens.
            while (*p != '\0') {
                char *end = nullptr;
                long n = std::strtol(p, &end, 10);
                if (end == p) {
                    break;
                }
                if (n > 0) {
                    w.nth.push_back(static_cast<unsigned>(n));
                }
                p = *end == ',' ? end + 1 : end;
            }
            // Cut only after the loop, because p points into this string.
            w.point.erase(colon);
        }
        return w;
    }();
    return wanted;
}

std::mutex g_announceMutex;
std::function<void(const std::string &)> g_announce;
std::atomic<unsigned> g_reached{0};

}  // namespace

void SetTestPauseAnnounce(std::function<void(const std::string &)> announce) {
    std::lock_guard<std::mutex> lock(g_announceMutex);
    g_announce = std::move(announce);
}

void TestPause(const char *point) {
    const Wanted &want = Want();
    if (want.point.empty() || want.point != point) {
        return;
    }
    // Other points have returned already, so only arrivals at the wanted point count.
    unsigned n = ++g_reached;
    if (std::find(want.nth.begin(), want.nth.end(), n) == want.nth.end()) {
        return;
    }
    std::string line = "test pause at " + want.point + " " + std::to_string(n);
    {
        std::lock_guard<std::mutex> lock(g_announceMutex);
        if (g_announce) {
            g_announce(line);
        }
    }
    std::fprintf(stderr, "rova-record: %s\n", line.c_str());
    std::fflush(stderr);
    // The whole process stops here, every thread with it, as a power cut
    // would find it; SIGCONT lets it go on.
    raise(SIGSTOP);
}

}  // namespace rec
