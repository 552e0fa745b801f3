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
    Lines,
    Collect,
    Mqtt,
    Complete,  // --complete KIND, hidden: the words of shell completion
    Invalid
};

// What --times, --slice and --pcap work on.
// How --lines shows each line's time, and in what form.
enum class LineClock {
    Local,    // ISO 8601 in local time with its offset
    Utc,      // ISO 8601 in UTC
    Elapsed,  // seconds since the first line (or the line --since matched)
    Delta,    // seconds since the line before
};
enum class LineFormat { Text, Csv, JsonLines };
struct LinesChoice {
    LineClock clock = LineClock::Local;
    LineFormat format = LineFormat::Text;
    std::string since;  // a regular expression; empty: none
    bool follow = false;
    int64_t from = INT64_MIN, to = INT64_MAX;  // as LogToolRequest's
};

struct LogToolRequest {
    std::string log;
    std::vector<std::string> more;  // --lines: further files, read after `log`
    int64_t from = 0;               // microseconds since 1970, UTC
    int64_t to = INT64_MAX;         // inclusive
    std::string output;             // empty or "-": standard output
    LinesChoice lines;              // --lines
};

// Exit statuses of the command-line modes.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;  // unknown option or bad value
// --headless while another headless copy of the user runs: a service manager
// must not start it again and again (RestartPreventExitStatus).
inline constexpr int kExitAnotherCopy = 3;

struct CommandLine {
    RunMode mode = RunMode::Window;
    std::string error;  // for Invalid: what was wrong, in one line
    // For Set, Enable, Disable and Status (where it may be empty: every
    // port): the port as typed, and Set's key=value words; for Mqtt its
    // key=value words; for Complete the kind of words.
    std::string port;
    std::vector<std::string> assignments;
    // For List and Status: print JSON instead of text.
    bool json = false;
    // For the window: the toolkit's own options, handed on unchanged
    // (a session manager restarts the program with -session ID).
    std::vector<std::string> toolkitArgs;
    LogToolRequest tool;          // for Times, Slice, Pcap
    std::string collectInto;      // for Collect: --into DIR, empty for the default
    bool collectHistory = false;  // for Collect: --history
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
