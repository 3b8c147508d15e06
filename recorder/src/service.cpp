// rova-record: telling systemd how the service is doing.
#include "service.h"

#include <sd-daemon.h>  // libsystemd's own directory (cmake/RovaSystemd.cmake)

#include <cstdint>
#include <cstdlib>

namespace rec {

ServiceNotifier::ServiceNotifier() {
    const char *socket = std::getenv("NOTIFY_SOCKET");
    m_active = socket != nullptr && *socket != '\0';
    uint64_t usec = 0;
    // Kept in the environment (0): a session after a card came back asks
    // again, and the pings need it to the end.
    if (m_active && sd_watchdog_enabled(0, &usec) > 0) {
        m_watchdog = std::chrono::microseconds(usec);
    }
}

void ServiceNotifier::Send(const std::string &message) {
    // A refused message changes nothing in the recording: systemd's own
    // timeouts say what was missed.
    (void)sd_notify(0, message.c_str());
}

void ServiceNotifier::Ready(const std::string &status) {
    if (!m_active) {
        return;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_ready) {
        return;
    }
    m_ready = true;
    m_status = status;
    Send("READY=1\nSTATUS=" + status);
}

void ServiceNotifier::Status(const std::string &status) {
    if (!m_active) {
        return;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    if (status != m_status && !m_stopping) {
        m_status = status;
        Send("STATUS=" + status);
    }
}

void ServiceNotifier::Watchdog() {
    if (m_active && m_watchdog.count() > 0) {
        Send("WATCHDOG=1");
    }
}

void ServiceNotifier::Stopping(const std::string &status) {
    if (!m_active) {
        return;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_stopping) {
        m_stopping = true;
        m_status = status;
        Send("STOPPING=1\nSTATUS=" + status);
    }
}

void ServiceNotifier::ExtendWatchdog(std::chrono::seconds interval) {
    if (!m_active || m_watchdog.count() == 0) {
        return;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_extended = true;
    Send("WATCHDOG_USEC=" + std::to_string(std::chrono::microseconds(interval).count()));
}

void ServiceNotifier::RestoreWatchdog() {
    if (!m_active || m_watchdog.count() == 0) {
        return;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_extended) {
        m_extended = false;
        Send("WATCHDOG_USEC=" + std::to_string(m_watchdog.count()) + "\nWATCHDOG=1");
    }
}

}  // namespace rec
