#include "port_roster.h"

#include <filesystem>

#include "open_failure.h"
#include "program_folders.h"

namespace tarnwell {

size_t PortRoster::Add(DiscoveredPort port) {
    m_ports.push_back(std::move(port));
    return m_ports.size() - 1;
}

std::vector<PortRoster::Change> PortRoster::Update(const std::vector<DiscoveredPort>& now) {
    std::vector<Change> changes;
    std::vector<bool> matched(now.size(), false);
    for (size_t i = 0; i < m_ports.size(); ++i) {
        DiscoveredPort& known = m_ports[i];
        // The device map may name a port twice: each entry takes one match.
        const DiscoveredPort* found = nullptr;
        for (size_t j = 0; j < now.size(); ++j) {
            if (!matched[j] && now[j].name == known.name) {
                matched[j] = true;
                found = &now[j];
                break;
            }
        }
        const bool present = found && found->present;
        if (present && !known.present) {
            known = *found;
            changes.push_back({ChangeKind::Returned, i});
        } else if (!present && known.present) {
            known.present = false;
            changes.push_back({ChangeKind::Vanished, i});
        } else if (present) {
            known = *found;
        }
    }
    for (size_t j = 0; j < now.size(); ++j) {
        if (matched[j] || now[j].identityPending || !now[j].present) continue;
        m_ports.push_back(now[j]);
        changes.push_back({ChangeKind::Added, m_ports.size() - 1});
    }
    return changes;
}

void PrepareListedLogger(PortLogger& logger, const DiscoveredPort& port,
                         const DiscoveryRoots& roots) {
    logger.SetFormerName(port.kernelName);
    logger.SetReturnCheck(
        [roots, name = port.name] { return IdentityBehind(name, roots) == name; });
}

PortRowState StartListedPort(PortLogger& logger, const DiscoveredPort& port, bool) {
    if (!logger.LoggingWanted()) return port.present ? PortRowState::Stopped : PortRowState::Absent;
    if (!port.present) {
        logger.AwaitPort();
        return PortRowState::Waiting;
    }
    // No start by the user: yesterday's log is kept and grows.
    const int started = logger.ResumeWithSettings();
    // A failed start reports itself, and its row turns to an error then.
    return started == 1 ? PortRowState::Started : PortRowState::Stopped;
}

PortRowState SetUpAndStartListedPort(PortLogger& logger, const DiscoveredPort& port,
                                     const DiscoveryRoots& roots, const std::string& logFolder,
                                     bool appeared, void (*adjust)(PortSettings&)) {
    // Made for the first port listed and found there for the others.
    std::error_code ec;
    std::filesystem::create_directories(
        std::filesystem::path(std::u8string(logFolder.begin(), logFolder.end())), ec);
    SetUpDiscoveredPort(logger, port, roots, logFolder);
    if (adjust) adjust(logger.Settings());
    return StartListedPort(logger, port, appeared);
}

std::string StatusWithReason(std::string status, const PortLogger& logger) {
    const char* fileReason = FileFailureText(logger.LastFileFailure());
    const std::string reason = status == kStatusUnablePort || status == kStatusPortLost
                                   ? logger.PortFailureReason()
                               : status == kStatusUnableFile && fileReason ? fileReason
                                                                           : "";
    if (!reason.empty()) status += ": " + reason;
    return status;
}

PortRowState ResumeReturnedPort(PortLogger& logger) {
    if (!logger.LoggingWanted()) return PortRowState::Stopped;
    // A port that was logging when it went waits for itself in the engine.
    if (logger.IsOpen() || logger.IsWaitingForPort() || logger.IsClosing())
        return PortRowState::Unchanged;
    return logger.ResumeWithSettings() == 1 ? PortRowState::Started : PortRowState::Error;
}

}  // namespace tarnwell
