#include "headless_main.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "command_modes.h"
#include "headless_runner.h"
#include "instance_lock.h"
#include "log_tools.h"
#include "mqtt_collector.h"
#include "mqtt_config.h"
#include "port_json.h"
#include "port_listing.h"
#include "program_folders.h"
#include "status_socket.h"
#include "system_text.h"

namespace tarnwell {
namespace {

std::string ProgramName(const char* argv0) {
    const std::string name =
        argv0 && *argv0 ? std::filesystem::path(argv0).filename().string() : "";
    return name.empty() ? "tarnwell-datalogger" : name;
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
    const std::string folder = commandLine.collectInto.empty()
                                   ? DefaultCollectFolder(mqtt, LogFolder())
                                   : commandLine.collectInto;
    MqttCollector collector(std::move(mqtt), folder, [](const std::string& text) {
        Print(stderr, StatusTime() + " collect: " + text + "\n");
    });
    return collector.Run();
}

}  // namespace

int RunWithoutWindow(const CommandLine& commandLine, const char* argv0) {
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
                return kExitFailure;
            }
            HeadlessConfig config;
            config.logFolder = LogFolder();
            config.mqttConfigPath = MqttConfigPath();
            return HeadlessRunner(std::move(config)).Run();
        }
        case RunMode::Times:
        case RunMode::Slice:
        case RunMode::Pcap:
            return RunLogTool(commandLine, program);
        case RunMode::Collect:
            return Collect(commandLine, program);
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
            const std::string table = asked == AskResult::Answered ? StatusTable(status) : "";
            if (asked == AskResult::Answered && !table.empty()) {
                Print(stdout, commandLine.json ? status : table);
                return std::ferror(stdout) ? kExitFailure : kExitOk;
            }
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
