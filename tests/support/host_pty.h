#pragma once
// For the Windows suites under Wine: a COM port of the test's own, backed by a
// pseudo-terminal whose master the host-side runner (tests/wine/run_wine_suite.py)
// holds. The runner registered the ports before Wine started; each HostPty takes
// the next unused one and talks to the runner over a loopback socket.

#include <cstdint>
#include <string>
#include <vector>

namespace tarnwell::test {

// The line settings on the pty, read through the master: what the program
// applied. A pty keeps the rate, CSTOPB, PARODD, CMSPAR and the flow flags.
struct HostLineState {
    uint32_t baud = 0;
    bool cstopb = false, parodd = false, cmspar = false;
    bool crtscts = false, ixon = false, ixoff = false;
    bool valid = false;
};

class HostPty {
public:
    // Throws std::runtime_error when every registered port is taken.
    HostPty();
    HostPty(const HostPty&) = delete;
    HostPty& operator=(const HostPty&) = delete;

    // The port name to open, e.g. COM3.
    const std::string& Name() const { return m_name; }
    // Writes `data` into the port (to the master); true once all of it went in.
    bool Send(const std::string& data);
    HostLineState State();
    // Writes into the port without end until Stream(false).
    bool Stream(bool on);
    // Writes `bytes` bytes every `everyMs` milliseconds, the same byte pattern
    // as Stream, until Stream(false).
    bool Trickle(uint32_t bytes, uint32_t everyMs);
    // Closes the master: the port vanishes, as an unplugged adapter does.
    bool CloseMaster();
    // Puts a new pseudo-terminal behind the same COM name, as a replugged
    // adapter comes back.
    bool Replug();

private:
    std::string Request(const std::string& line, const std::string& payload = {});
    int m_index;
    std::string m_name;
};

// The ports the runner registered, in order.
std::vector<std::string> RegisteredPorts();

}  // namespace tarnwell::test
