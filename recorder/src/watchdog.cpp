// rova-record: the watchdog's pings come from the card thread.
#include "watchdog.h"

namespace rec {
namespace {

std::string Seconds(CardThread::Clock::duration d) {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()) + " s";
}

}  // namespace

void CardWatchdog::Tick() {
    const auto now = CardThread::Clock::now();
    if (m_posted.load()) {
        // The check posted last has not run: the card thread is in a task.
        if (!m_toldBusy && now - m_postedAt > m_limit) {
            m_toldBusy = true;
            m_warn("the card thread has been in one task for " + Seconds(now - m_postedAt) +
                   ": no watchdog ping until it returns");
        }
        return;
    }
    m_toldBusy = false;
    m_posted = true;
    m_postedAt = now;
    m_card.Post([this] { Check(); });
}

void CardWatchdog::Check() {
    const CardThread::Clock::duration longest = m_card.LongestSync();
    if (longest > m_limit) {
        if (!m_toldStuck) {
            m_toldStuck = true;
            m_warn("a file's sync has not returned for " + Seconds(longest) +
                   ": the card hangs; no watchdog ping until it returns");
        }
    } else {
        if (m_toldStuck) {
            m_toldStuck = false;
            m_warn("the card's syncs return again: watchdog pings go on");
        }
        m_ping();
    }
    // Last: a Tick that sees it clear may post again at once.
    m_posted = false;
}

}  // namespace rec
