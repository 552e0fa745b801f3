#pragma once
// Where the stores live.

#include <string>

namespace tarnwell {

inline constexpr const char* kProgramName = "tarnwell-datalogger";
inline constexpr const char* kCurrentUser = "HKEY_CURRENT_USER";
inline constexpr const char* kLocalMachine = "HKEY_LOCAL_MACHINE";

// ${XDG_CONFIG_HOME:-$HOME/.config}/tarnwell-datalogger/user.reg
std::string UserStorePath();
// $TARNWELL_MACHINE_REG, or /etc/tarnwell-datalogger/machine.reg
std::string MachineStorePath();

}  // namespace tarnwell
