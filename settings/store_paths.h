#pragma once
// Where the stores live.

#include <string>

namespace tarnwell {

inline constexpr const char* kProgramName = "tarnwell-datalogger";
inline constexpr const char* kCurrentUser = "HKEY_CURRENT_USER";
inline constexpr const char* kLocalMachine = "HKEY_LOCAL_MACHINE";

// ${XDG_CONFIG_HOME:-$HOME/.config}/tarnwell-datalogger/user.reg; empty on
// Windows, where the store is the registry itself.
std::string UserStorePath();
// $TARNWELL_MACHINE_REG, or /etc/tarnwell-datalogger/machine.reg; empty on
// Windows.
std::string MachineStorePath();

}  // namespace tarnwell
