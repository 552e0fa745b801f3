#pragma once
// Every mode of the command line but the window.

#include "command_line.h"

namespace tarnwell {

// Runs `commandLine` (whose mode is not the window) and returns the exit
// status. `argv0` names the program in messages.
int RunWithoutWindow(const CommandLine& commandLine, const char* argv0);

// When a folder that the mode keeps its files in is unknown (no HOME, see
// user_folders.h): says so on standard error and returns true; the program
// then ends with kExitFailure before it reads or writes anything. The window
// asks before it starts, every other mode in RunWithoutWindow.
bool SayWhenNoUserFolder(const CommandLine& commandLine, const char* argv0);

// Before the window starts: when nothing names a display, says on standard
// error that --headless logs without one and returns true; the program then
// ends with kExitFailure instead of starting a toolkit that cannot run.
bool HintWhenNoDisplay(const CommandLine& commandLine, const char* argv0);

}  // namespace tarnwell
