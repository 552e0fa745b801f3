#pragma once
// The program's command line, read before any toolkit object exists: the
// headless modes must run where there is no display.

#include <cstdint>
#include <string>
#include <vector>

namespace tarnwell {

enum class RunMode {
    Window,
    Headless,
    List,
    Help,
    Version,
    Set,
    Enable,
    Disable,
    Status,
    Times,
    Slice,
    Pcap,
    Collect,
    Mqtt,
    Invalid
};

// What --times, --slice and --pcap work on.
struct LogToolRequest {
    std::string log;
    int64_t from = 0;        // microseconds since 1970, UTC
    int64_t to = INT64_MAX;  // inclusive
    std::string output;      // empty or "-": standard output
};

// Exit statuses of the command-line modes.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;  // e.g. another headless copy runs
inline constexpr int kExitUsage = 2;    // unknown option or bad value

struct CommandLine {
    RunMode mode = RunMode::Window;
    std::string error;  // for Invalid: what was wrong, in one line
    // For Set, Enable and Disable: the port as typed, and Set's key=value
    // words; for Mqtt its key=value words.
    std::string port;
    std::vector<std::string> assignments;
    // For List and Status: print JSON instead of text.
    bool json = false;
    // For the window: the toolkit's own options, handed on unchanged
    // (a session manager restarts the program with -session ID).
    std::vector<std::string> toolkitArgs;
    LogToolRequest tool;      // for Times, Slice, Pcap
    std::string collectInto;  // for Collect: --into DIR, empty for the default
    // --trace, with any mode: what happens to each port, on standard error
    // (the debugger output on Windows).
    bool trace = false;
};

CommandLine ParseCommandLine(int argc, const char* const* argv);

// The text of --help.
std::string UsageText(const std::string& program);
// The text of --version.
std::string VersionText();

}  // namespace tarnwell
