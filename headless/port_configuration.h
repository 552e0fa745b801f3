#pragma once
// --set, --enable and --disable: a port's stored settings changed from the
// command line with the window's rules. Only the values named change; every
// other value, key and line of the store stays as it was. A running headless
// copy watches the store and applies the change itself.
//
// The keys, what each takes and how its value is stored are the settings
// table's (port_setting_table.h).

#include <string>
#include <string_view>
#include <vector>

#include "port_discovery.h"

namespace tarnwell {

// The port that `typed` names among `ports`: its name as --list shows it (a
// stable identity or a registered path), its kernel name ("ttyUSB0"), the last
// component of its name, or the name it is registered under; null if none,
// and null when a short name fits more than one port: each of them is then
// in `fits`, if given.
const DiscoveredPort* FindPort(const std::vector<DiscoveredPort>& ports, std::string_view typed,
                               std::vector<const DiscoveredPort*>* fits = nullptr);
// Why FindPort found no port for `typed`: none has that name, or the ports
// it fits, by their whole names.
std::string NoSuchPortText(std::string_view typed, const std::vector<const DiscoveredPort*>& fits);

struct ConfigureOutcome {
    int exitStatus = 0;
    // One line: what was stored, or why nothing was.
    std::string message;
};

// Stores `assignments` ("baud=115200", "logging=on") for the port `typed`
// names. Exit status 2 for an unknown port, key or value (then nothing is
// written), 1 when the store cannot be written. Relative file names are made
// absolute from the current folder: a service runs elsewhere.
ConfigureOutcome ConfigurePort(std::string_view typed, const std::vector<std::string>& assignments,
                               const DiscoveryRoots& roots, const std::string& logFolder);

// The file a start of the port `typed` names would log into; empty when no
// port has that name.
std::string PortLogPath(std::string_view typed, const DiscoveryRoots& roots,
                        const std::string& logFolder);

// The keys, what each takes and its default, for --help.
std::string SettingKeysHelp();

}  // namespace tarnwell
