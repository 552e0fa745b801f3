#include "headless_main.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "command_modes.h"
#include "completion_words.h"
#include "headless_runner.h"
#include "instance_lock.h"
#include "log_tools.h"
#include "mqtt_collector.h"
#include "mqtt_config.h"
#include "port_json.h"
#include "port_listing.h"
#include "program_folders.h"
#include "program_name.h"
#include "status_socket.h"
#include "system_text.h"
#include "user_folders.h"

namespace tarnwell {
namespace {

std::string ProgramName(const char* argv0) {
    const std::string name =
        argv0 && *argv0 ? std::filesystem::path(argv0).filename().string() : "";
    return name.empty() ? kProgramName : name;
}

void Print(std::FILE* to, const std::string& text) {
    std::fputs(text.c_str(), to);
    std::fflush(to);
}

// Without a configuration the broker is the local one, with the defaults.
int Collect(const CommandLine& commandLine, const std::string& program) {
    MqttConfig mqtt;
    mqtt.hostName = SystemHostName();
    std::string error;
    if (LoadMqttConfig(MqttConfigPath(), mqtt, error) == ConfigLoad::Refused) {
        Print(stderr, program + ": " + error + "\n");
        return kExitFailure;
    }
    std::string folder = commandLine.collectInto;
    if (folder.empty()) {
        const std::string logs = LogFolder(ProgramFolder(), &error);
        if (mqtt.into.empty() && logs.empty()) {
            Print(stderr, program + ": " + error + "\n");
            return kExitFailure;
        }
        folder = DefaultCollectFolder(mqtt, logs);
    }
    mqtt.collectHistory = commandLine.collectHistory;
    MqttCollector collector(std::move(mqtt), folder, [](const std::string& text) {
        Print(stderr, StatusTime() + " collect: " + text + "\n");
    });
    return collector.Run();
}

}  // namespace

int RunWithoutWindow(const CommandLine& commandLine, const char* argv0) {
    if (SayWhenNoUserFolder(commandLine, argv0)) return kExitFailure;
    const std::string program = ProgramName(argv0);
    const auto ask = [] {
        std::string status;
        return AskRunningCopy(status) == AskResult::Answered ? status : std::string();
    };
    if (const std::optional<int> status = RunPortCommand(commandLine, program, ask)) return *status;
    switch (commandLine.mode) {
        case RunMode::Headless: {
            InstanceLock lock;
            std::string why;
            if (!lock.Acquire(why)) {
                Print(stderr, program + ": " + why + "\n");
                return lock.HeldElsewhere() ? kExitAnotherCopy : kExitFailure;
            }
            HeadlessConfig config;
            config.logFolder = LogFolder();
            config.mqttConfigPath = MqttConfigPath();
            return HeadlessRunner(std::move(config)).Run();
        }
        case RunMode::Times:
        case RunMode::Slice:
        case RunMode::Pcap:
        case RunMode::Lines:
            return RunLogTool(WithPortsLog(commandLine), program);
        case RunMode::Collect:
            return Collect(commandLine, program);
        case RunMode::Complete: {
            const std::optional<std::string> words =
                CompletionWords(commandLine.assignments.front(), SystemDiscoveryRoots());
            if (!words || commandLine.assignments.size() != 1) {
                Print(stderr, program +
                                  ": --complete takes one of ports, settings, options, "
                                  "clock, format\n");
                return kExitUsage;
            }
            Print(stdout, *words);
            return std::ferror(stdout) ? kExitFailure : kExitOk;
        }
        case RunMode::Mqtt: {
            const MqttConfigureOutcome outcome =
                ConfigureMqtt(MqttConfigPath(), commandLine.assignments, STDIN_FILENO);
            Print(outcome.exitStatus == kExitOk ? stdout : stderr,
                  (outcome.exitStatus == kExitOk ? "" : program + ": ") + outcome.message + "\n");
            return outcome.exitStatus;
        }
        case RunMode::Status: {
            std::string status;
            const AskResult asked = AskRunningCopy(status);
            if (asked == AskResult::Answered && !commandLine.port.empty()) {
                std::string why;
                status = StatusOfPort(status, commandLine.port, why);
                if (status.empty()) {
                    Print(stderr, program + ": " + why + "\n");
                    return kExitUsage;
                }
            }
            const std::string table = asked == AskResult::Answered ? StatusTable(status) : "";
            if (asked == AskResult::Answered && !table.empty()) {
                Print(stdout, commandLine.json ? status : table);
                return std::ferror(stdout) ? kExitFailure : kExitOk;
            }
            // A script reading the JSON gets the same answer --list --json gives.
            if (commandLine.json)
                Print(stdout, asked == AskResult::NoCopy
                                  ? "{\"running\":false}\n"
                                  : "{\"running\":true,\"answered\":false}\n");
            Print(stderr, program + ": " +
                              (asked == AskResult::NoCopy
                                   ? "no headless copy is running (nothing answers at " +
                                         StatusSocketPath() + ")"
                                   : "the headless copy at " + StatusSocketPath() +
                                         " does not answer this user") +
                              "\n");
            return kExitFailure;
        }
        default:
            break;
    }
    Print(stderr, program + ": " + commandLine.error + "\nTry '" + program + " --help'.\n");
    return kExitUsage;
}

bool SayWhenNoUserFolder(const CommandLine& commandLine, const char* argv0) {
    bool config = false, logs = false;
    switch (commandLine.mode) {
        case RunMode::Window:
        case RunMode::Headless:
        case RunMode::List:
        case RunMode::Set:
        case RunMode::Enable:
        case RunMode::Disable:
            logs = true;
            [[fallthrough]];
        case RunMode::Status:
        case RunMode::Collect:
        case RunMode::Mqtt:
            config = true;
            break;
        default:
            break;
    }
    std::string why;
    if ((config && UserFolder(UserFolderKind::Config, &why).empty()) ||
        (logs && LogFolder(ProgramFolder(), &why).empty())) {
        Print(stderr, ProgramName(argv0) + ": " + why + "\n");
        return true;
    }
    return false;
}

bool HintWhenNoDisplay(const CommandLine& commandLine, const char* argv0) {
    for (const char* variable : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        if (!EnvironmentValue(variable).empty()) return false;
    for (const std::string& arg : commandLine.toolkitArgs)
        if (arg == "-platform" || arg == "-display") return false;
    const std::string program = ProgramName(argv0);
    Print(stderr, program + ": no display to open the window on; '" + program +
                      " --headless' logs without one\n");
    return true;
}

}  // namespace tarnwell
