#pragma once
// The command-line modes both platforms have: --help, --version, --list (text
// or JSON), --set, --enable and --disable. The Windows program runs them from
// its console; the Linux one beside --headless and --status.

#include <functional>
#include <optional>
#include <string>

#include "command_line.h"

namespace tarnwell {

// The exit status of the mode, after its output; nothing for a mode that is
// not one of these. `askRunningCopy` gives the running headless copy's answer
// for --list --json, or "" when none answers.
std::optional<int> RunPortCommand(const CommandLine& commandLine, const std::string& program,
                                  const std::function<std::string()>& askRunningCopy);

// --lines with a port's name instead of a file ("--lines ttyUSB0 --follow"):
// the command line with that port's log file; any other as it is. A file of
// that name wins over a port.
CommandLine WithPortsLog(const CommandLine& commandLine);

}  // namespace tarnwell
