#pragma once
// Every mode of the command line but the window.

#include "command_line.h"

namespace tarnwell {

// Runs `commandLine` (whose mode is not the window) and returns the exit
// status. `argv0` names the program in messages.
int RunWithoutWindow(const CommandLine& commandLine, const char* argv0);

}  // namespace tarnwell
