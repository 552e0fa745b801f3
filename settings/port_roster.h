#pragma once
// PortRoster: the ports an owner lists, in the order it lists them, and what a
// new look at the system changes about them. Row i of a window, logger i and
// roster entry i are one port; entries are appended, never removed or moved.
//
// The rules an owner (the window, a headless logger) applies to the changes:
// - Added: a port that appeared while the program runs; it is appended with its
//   stored settings and starts logging if its stored logging flag is set.
// - Vanished: the port's device is gone; the entry stays, marked absent, with
//   its settings and file. A logging port says so itself and waits for it.
// - Returned: the device is back (its identity may have a new kernel name and
//   so a new display name); a port whose logging flag is set but which is not
//   logging (its start failed while it was absent) starts again, keeping its
//   file's contents.

#include <cstddef>
#include <string>
#include <vector>

#include "port_discovery.h"
#include "port_logger.h"

namespace tarnwell {

class PortRoster {
public:
    enum class ChangeKind { Added, Vanished, Returned };
    struct Change {
        ChangeKind kind;
        size_t index;
    };

    // Appends a port as it was discovered; returns its index.
    size_t Add(DiscoveredPort port);
    size_t Size() const { return m_ports.size(); }
    const DiscoveredPort& Port(size_t index) const { return m_ports[index]; }
    bool Present(size_t index) const { return m_ports[index].present; }

    // Compares a new discovery with the entries, updates them and appends the
    // new ports; the changes come in entry order. A port whose identity udev has
    // not published yet is not added: it comes with its link.
    std::vector<Change> Update(const std::vector<DiscoveredPort>& now);

private:
    std::vector<DiscoveredPort> m_ports;
};

// What a listed port's row says about it.
enum class PortRowState { Stopped, Started, Absent, Waiting, Error, Unchanged };

// Ties a new logger to the port it was made for, before its settings are
// loaded: the kernel name it may be stored under by earlier versions, and the
// check that a returning device is still this port.
void PrepareListedLogger(PortLogger& logger, const DiscoveredPort& port,
                         const DiscoveryRoots& roots);

// The start of a port that was just listed, its settings loaded: at the
// program's start (`appeared` false) or because it appeared (true). A port whose
// logging flag is set starts, keeping its file's contents either way: only a
// start that the user makes empties a file. One that is not there yet is
// awaited instead.
PortRowState StartListedPort(PortLogger& logger, const DiscoveredPort& port, bool appeared);

// A listed port's device is back (the roster said Returned).
PortRowState ResumeReturnedPort(PortLogger& logger);

// What every owner does with a new logger for a listed port: the log folder
// made where it is missing, the port set up (SetUpDiscoveredPort), `adjust` given
// its stored settings where the owner corrects them, then StartListedPort.
PortRowState SetUpAndStartListedPort(PortLogger& logger, const DiscoveredPort& port,
                                     const DiscoveryRoots& roots, const std::string& logFolder,
                                     bool appeared, void (*adjust)(PortSettings&) = nullptr);

// `status` with the system's reason after "Unable open port" or "Unable open
// file", where `logger` knows one; any other text as it is.
std::string StatusWithReason(std::string status, const PortLogger& logger);

}  // namespace tarnwell
