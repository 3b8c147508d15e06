// rova-record: telling systemd how the service is doing, through
// libsystemd's sd_notify(3): READY=1 once it records (or waits for a card),
// STATUS= with what it has done, WATCHDOG=1 (from the card thread, see
// watchdog.h), STOPPING=1 at the stop.  Without NOTIFY_SOCKET (a terminal,
// a script, the tests) nothing is sent.
//
// sd_notify opens a datagram socket for each message and never waits for an
// answer: any thread may call these, though none from a streaming thread.
#ifndef ROVA_RECORD_SERVICE_H
#define ROVA_RECORD_SERVICE_H

#include <chrono>
#include <mutex>
#include <string>

namespace rec {

class ServiceNotifier {
public:
    // Reads the environment (NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID,
    // through sd_watchdog_enabled) once.
    ServiceNotifier();

    // The watchdog's interval for this process; zero when there is none.
    std::chrono::microseconds WatchdogInterval() const { return m_watchdog; }

    // READY=1 and STATUS=, the first time only.
    void Ready(const std::string &status);
    // STATUS=, when it differs from the last one sent.
    void Status(const std::string &status);
    void Watchdog();
    // STOPPING=1 (and STATUS=), once.
    void Stopping(const std::string &status);
    // WATCHDOG_USEC=: a new interval for a while (the scan of a card put
    // back, on the main thread, which pings no one); Restore goes back to
    // the interval systemd gave.
    void ExtendWatchdog(std::chrono::seconds interval);
    void RestoreWatchdog();

private:
    void Send(const std::string &message);

    bool m_active = false;
    std::chrono::microseconds m_watchdog{0};
    std::mutex m_mutex;  // the state below
    bool m_ready = false;
    bool m_stopping = false;
    bool m_extended = false;
    std::string m_status;
};

}  // namespace rec

#endif  // ROVA_RECORD_SERVICE_H
