#pragma once
// Where the stores live.

#include <string>

#include "program_name.h"

namespace tarnwell {

inline constexpr const char* kCurrentUser = "HKEY_CURRENT_USER";
inline constexpr const char* kLocalMachine = "HKEY_LOCAL_MACHINE";

// user.reg in the user's config folder (user_folders.h); empty when that
// folder is unknown, and on Windows, where the store is the registry itself.
std::string UserStorePath();
// $TARNWELL_MACHINE_REG, or /etc/tarnwell-datalogger/machine.reg; empty on
// Windows.
std::string MachineStorePath();

}  // namespace tarnwell
