#pragma once
// ServiceNotifier: what the headless copy tells the service manager that
// started it (systemd's notify protocol, for Type=notify): that it is ready,
// one line of status for `systemctl status`, that it stops, and, when the unit
// sets WatchdogSec=, that it is alive.
//
// The notifier has no thread of its own. The main loop calls Tick each time
// round and sleeps at most as long as Tick says, so the watchdog is pinged at
// half its interval for as long as that loop runs, and a loop that hangs stops
// the pings: the manager then stops and restarts the service. A status
// that changes often (a port that comes and goes) is sent at most once a
// second, the newest text last.
//
// Without NOTIFY_SOCKET (not started by a service manager) nothing is sent.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace tarnwell {

class ServiceNotifier {
public:
    using Clock = std::chrono::steady_clock;
    // Delivers one message: lines of KEY=VALUE.
    using Sender = std::function<void(const std::string& message)>;

    static constexpr std::chrono::milliseconds kStatusInterval{1000};

    // Notifies the service manager named by the environment (NOTIFY_SOCKET,
    // WATCHDOG_USEC and WATCHDOG_PID).
    ServiceNotifier();
    // Sends through `send`; `watchdog` is the manager's interval, zero for none.
    ServiceNotifier(Sender send, std::chrono::microseconds watchdog);

    // Whether anyone listens: without a manager there is no status to work out.
    bool Active() const { return static_cast<bool>(m_send); }

    // Every port has been tried: readiness with the status, in one message.
    void Ready(const std::string& status, Clock::time_point now);
    // The status now: sent when it differs from the last one sent, at once
    // or, within a second of the last, once Tick finds that second over.
    void Status(const std::string& status, Clock::time_point now);
    // The copy stops: said at once, with the status, whatever the rate.
    void Stopping(const std::string& status);

    // Sends what is due at `now` (a watchdog ping, a held-back status) and
    // returns how many milliseconds the loop may sleep before the next thing
    // falls due; -1 when nothing will.
    int Tick(Clock::time_point now);

private:
    void Send(const std::string& message);

    Sender m_send;
    Clock::duration m_pingEvery{};  // zero: no watchdog
    Clock::time_point m_nextPing{};
    std::string m_sentStatus;
    std::string m_heldStatus;  // newer than the one sent, waiting for its time
    bool m_holding = false;
    Clock::time_point m_lastStatus{};
    bool m_anyStatus = false;
};

// What a port does now, for the service's status line.
enum class ServicePortState { Logging, Waiting, Failing, Off };
struct ServicePort {
    std::string name;  // as people know it: the kernel's name where there is one
    ServicePortState state = ServicePortState::Off;
};

// One line for `systemctl status`: how many ports log, and which ones wait
// for their device or fail, e.g. "2 ports logging; waiting for ttyUSB1;
// failing: ttyS4".
std::string ServiceStatusText(const std::vector<ServicePort>& ports);

}  // namespace tarnwell
