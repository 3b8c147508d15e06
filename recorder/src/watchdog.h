// rova-record: the watchdog's pings come from the card thread.
//
// systemd restarts a service whose pings stop (WatchdogSec=, sd_notify
// WATCHDOG=1).  A recorder whose main loop pings would be restarted only
// when the loop hangs, which it never does: it waits for nothing.  What
// hangs is the card (an fdatasync that never returns), and with it the card
// thread or the workers that sync for it.  So the ping is a task of the card
// thread, and it pings only when no file's sync has been on a worker for
// longer than the watchdog's interval.  A card thread that is stuck in a
// task never runs the check at all.
//
// One per run of the card thread (a session): made after CardThread::Start,
// gone after CardThread::Stop.  Without a card thread (waiting for a card)
// the main loop pings itself.
#ifndef ROVA_RECORD_WATCHDOG_H
#define ROVA_RECORD_WATCHDOG_H

#include <atomic>
#include <chrono>
#include <functional>
#include <string>

#include "cardthread.h"

namespace rec {

class CardWatchdog {
public:
    using Ping = std::function<void()>;
    using Warn = std::function<void(const std::string &)>;

    // `limit`: the watchdog's interval; `ping` sends WATCHDOG=1 (from the
    // card thread); `warn` says once why the pings stopped, and that they
    // went on again (from the card thread or the main loop).
    CardWatchdog(CardThread &card, std::chrono::microseconds limit, Ping ping, Warn warn)
        : m_card(card), m_limit(limit), m_ping(std::move(ping)), m_warn(std::move(warn)) {}

    // The main loop, every half interval: posts the check to the card
    // thread, unless the last one has not run yet.
    void Tick();

private:
    void Check();  // the card thread

    CardThread &m_card;
    const std::chrono::microseconds m_limit;
    const Ping m_ping;
    const Warn m_warn;
    std::atomic<bool> m_posted{false};
    CardThread::Clock::time_point m_postedAt{};  // main loop only
    bool m_toldBusy = false;                     // main loop only
    bool m_toldStuck = false;                    // card thread only
};

}  // namespace rec

#endif  // ROVA_RECORD_WATCHDOG_H
