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

}  // namespace tarnwell
