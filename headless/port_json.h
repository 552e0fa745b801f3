#pragma once
// The machine-readable forms of --list --json and --status --json. A port's
// "settings" hold every entry of the settings table under its --set key, in
// words --set takes, so a listing can be fed back to --set as it is.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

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

// The running copy's answer with only the port `typed` names (as --set takes
// names), in the same shape; empty with `why` when no port or more than one
// fits, or when the answer is no document of ours.
std::string StatusOfPort(const std::string& status, std::string_view typed, std::string& why);

// A document as text: a string that is no UTF-8 (a file name of other bytes)
// has those bytes as \xHH, where a strict dump would fail and a lenient
// one would lose them to U+FFFD. `indent` as nlohmann's dump.
std::string JsonText(nlohmann::ordered_json doc, int indent);

}  // namespace tarnwell
