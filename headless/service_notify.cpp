#include "service_notify.h"

#include <algorithm>
#include <cstdlib>

#ifdef HAVE_LIBSYSTEMD
#include <systemd/sd-daemon.h>

#include "system_text.h"
#endif

namespace tarnwell {
namespace {

// The manager reads a message as lines of KEY=VALUE: a status must stay one
// line whatever a port's name holds.
std::string OneLine(std::string text) {
    std::replace_if(
        text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; }, ' ');
    return text;
}

// "a, b, c and 2 more": the first few names; the rest are counted.
std::string Names(const std::vector<std::string>& names) {
    constexpr size_t kShown = 3;
    std::string out;
    for (size_t i = 0; i < names.size() && i < kShown; ++i) out += (i ? ", " : "") + names[i];
    if (names.size() > kShown) out += " and " + std::to_string(names.size() - kShown) + " more";
    return out;
}

}  // namespace

ServiceNotifier::ServiceNotifier() {
#ifdef HAVE_LIBSYSTEMD
    if (EnvironmentValue("NOTIFY_SOCKET").empty()) return;
    // Unset stays unset: a program this copy started would not be the service.
    m_send = [](const std::string& message) { sd_notify(0, message.c_str()); };
    uint64_t usec = 0;
    // Zero when WATCHDOG_PID names another process: the interval is not ours.
    if (sd_watchdog_enabled(0, &usec) > 0 && usec > 0)
        m_pingEvery = std::chrono::microseconds(usec / 2);
#endif
}

ServiceNotifier::ServiceNotifier(Sender send, std::chrono::microseconds watchdog)
    : m_send(std::move(send)), m_pingEvery(watchdog / 2) {}

void ServiceNotifier::Send(const std::string& message) {
    if (m_send) m_send(message);
}

void ServiceNotifier::Ready(const std::string& status, Clock::time_point now) {
    m_sentStatus = OneLine(status);
    m_holding = false;
    m_lastStatus = now;
    m_anyStatus = true;
    Send("READY=1\nSTATUS=" + m_sentStatus);
}

void ServiceNotifier::Status(const std::string& status, Clock::time_point now) {
    if (!m_send) return;
    const std::string line = OneLine(status);
    if (line == m_sentStatus) {
        // Back to what the manager shows: nothing held back is true any more.
        m_holding = false;
        return;
    }
    if (m_anyStatus && now - m_lastStatus < kStatusInterval) {
        m_heldStatus = line;
        m_holding = true;
        return;
    }
    m_sentStatus = line;
    m_holding = false;
    m_lastStatus = now;
    m_anyStatus = true;
    Send("STATUS=" + line);
}

void ServiceNotifier::Stopping(const std::string& status) {
    m_sentStatus = OneLine(status);
    m_holding = false;
    Send("STOPPING=1\nSTATUS=" + m_sentStatus);
}

int ServiceNotifier::Tick(Clock::time_point now) {
    if (!m_send) return -1;
    bool due = false;
    Clock::duration wait = Clock::duration::max();
    if (m_pingEvery > Clock::duration::zero()) {
        if (now >= m_nextPing) {
            Send("WATCHDOG=1");
            m_nextPing = now + m_pingEvery;
        }
        wait = m_nextPing - now;
        due = true;
    }
    if (m_holding) {
        const Clock::time_point at = m_lastStatus + kStatusInterval;
        if (now >= at) {
            m_sentStatus = m_heldStatus;
            m_holding = false;
            m_lastStatus = now;
            Send("STATUS=" + m_sentStatus);
        } else {
            wait = std::min(wait, at - now);
            due = true;
        }
    }
    if (!due) return -1;
    // Rounded up: a wake before the time would find nothing due and spin.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
    return static_cast<int>(std::clamp<decltype(ms)>(ms, 1, decltype(ms){24} * 3600 * 1000));
}

std::string ServiceStatusText(const std::vector<ServicePort>& ports) {
    std::vector<std::string> waiting, failing;
    size_t logging = 0;
    for (const ServicePort& p : ports) {
        if (p.state == ServicePortState::Logging) ++logging;
        if (p.state == ServicePortState::Waiting) waiting.push_back(p.name);
        if (p.state == ServicePortState::Failing) failing.push_back(p.name);
    }
    if (logging == 0 && waiting.empty() && failing.empty())
        return ports.empty() ? "no serial ports found"
                             : "no port is set to log (tarnwell-datalogger --enable PORT)";
    std::string text = std::to_string(logging) + (logging == 1 ? " port" : " ports") + " logging";
    if (!waiting.empty()) text += "; waiting for " + Names(waiting);
    if (!failing.empty()) text += "; failing: " + Names(failing);
    return text;
}

}  // namespace tarnwell
