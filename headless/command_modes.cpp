#include "command_modes.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "port_configuration.h"
#include "port_json.h"
#include "port_listing.h"
#include "program_folders.h"
#include "utf8_path.h"

namespace tarnwell {
namespace {

void Print(std::FILE* to, const std::string& text) {
    std::fputs(text.c_str(), to);
    std::fflush(to);
}

// A listing nobody received (a closed pipe, a full disk) is a failure.
int Printed(const std::string& text) {
    Print(stdout, text);
    return std::ferror(stdout) ? kExitFailure : kExitOk;
}

}  // namespace

CommandLine WithPortsLog(const CommandLine& commandLine) {
    if (commandLine.mode != RunMode::Lines || !commandLine.tool.more.empty()) return commandLine;
    std::error_code ec;
    if (std::filesystem::exists(Utf8Path(commandLine.tool.log), ec)) return commandLine;
    CommandLine resolved = commandLine;
    const std::string path = PortLogPath(commandLine.tool.log, SystemDiscoveryRoots(), LogFolder());
    if (!path.empty()) resolved.tool.log = path;
    return resolved;
}

std::optional<int> RunPortCommand(const CommandLine& commandLine, const std::string& program,
                                  const std::function<std::string()>& askRunningCopy) {
    switch (commandLine.mode) {
        case RunMode::Help:
            return Printed(UsageText(program));
        case RunMode::Version:
            return Printed(VersionText());
        case RunMode::List:
            if (!commandLine.json) return Printed(ListPorts(SystemDiscoveryRoots(), LogFolder()));
            return Printed(ListPortsJson(SystemDiscoveryRoots(), LogFolder(),
                                         askRunningCopy ? askRunningCopy() : std::string()));
        case RunMode::Set:
        case RunMode::Enable:
        case RunMode::Disable: {
            std::vector<std::string> assignments = commandLine.assignments;
            if (commandLine.mode != RunMode::Set)
                assignments = {commandLine.mode == RunMode::Enable ? "logging=on" : "logging=off"};
            const ConfigureOutcome outcome =
                ConfigurePort(commandLine.port, assignments, SystemDiscoveryRoots(), LogFolder());
            if (outcome.exitStatus == kExitOk)
                Print(stdout, outcome.message + "\n");
            else
                Print(stderr, program + ": " + outcome.message + "\n");
            return outcome.exitStatus;
        }
        default:
            return std::nullopt;
    }
}

}  // namespace tarnwell
