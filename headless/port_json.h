#pragma once
// The machine-readable forms of --list --json and --status --json. A port's
// "settings" hold every entry of the settings table under its --set key, in
// words --set takes, so a listing can be fed back to --set as it is.

#include <nlohmann/json.hpp>
#include <string>

#include "port_discovery.h"
#include "port_logger.h"

namespace tarnwell {

// The port as discovered, with the settings its logger holds.
nlohmann::ordered_json PortJson(const DiscoveredPort& port, const PortLogger& logger);
// What a running logger does now: status, counters, file.
nlohmann::ordered_json LiveJson(const PortLogger& logger);

// --list --json: every discovered port and, when a headless copy answered
// (`status`, its answer, may be empty), each port's live state from it.
std::string ListPortsJson(const DiscoveryRoots& roots, const std::string& logFolder,
                          const std::string& status);

// --status as text, from the running copy's answer; empty when the answer is
// no document of ours.
std::string StatusTable(const std::string& status);

}  // namespace tarnwell
