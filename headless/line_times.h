#pragma once
// --lines: every text line of a log with the time its first byte arrived, from
// the log's time index, for a person in a shell or a script.
//
// A line ends at LF, at CR LF and at a lone CR, as in the live view; a line
// longer than kLineWrap bytes goes on in the next output line, so a stream
// without line ends cannot make the reader hold the whole log. Bytes that are
// not printable ASCII are shown as the live view's text mode shows them.
//
// A byte's time is byte_times.h's; a byte that no record covers has no
// time, shown as "?".
//
// The files: one log's parts in their order, then the log itself; or the
// files given, in the order given, each with its own index. A line that a
// rotation split between two files is one line, with the time of its first
// byte. Only the records after the log's last emptying are read, so a log
// that was emptied and written again is timed by its new records.
//
// Following, the reader keeps the live file and its index open and prints
// each line once its end and its first byte's record have arrived (a line
// whose record has not come within two seconds is shown without a time, as
// is a log whose index is off); when the
// live file is renamed (a rotation, logrotate) it reads the old one to its
// end and goes on in the new one. It ends at SIGINT or SIGTERM.
//
// Memory stays the same whatever the log's length: the index and the log are
// read in blocks, one line at a time is held.

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "byte_times.h"
#include "command_line.h"
#include "time_index.h"

namespace tarnwell {

inline constexpr size_t kLineWrap = 4096;

// One line as found: where its first byte lies and when it arrived.
struct TimedLine {
    std::string file;
    uint64_t offset = 0;
    std::optional<UtcMicros> time;
    std::string text;  // as shown: line ends removed, other bytes made visible
};

// The files that `log` names for --lines: its parts, oldest first, then itself.
std::vector<std::string> LogAndParts(const std::string& log);

// Reads `files` in order and hands on each line. `keepGoing` is asked between
// blocks (a follow ends when it says no); nullptr reads what is there and ends.
// `warn` hears of an index that cannot be read (its lines come without times).
// Empty on success, else why not.
std::string ReadTimedLines(const std::vector<std::string>& files, bool follow,
                           const std::function<bool()>& keepGoing,
                           const std::function<void(const TimedLine&)>& line,
                           const std::function<void(const std::string&)>& warn = nullptr);

// The output of --lines, one line a call: the time in the chosen clock and the
// chosen format, --from/--to, and --since's time base.
class LinePrinter {
public:
    explicit LinePrinter(const LinesChoice& choice, std::FILE* out);
    // False once the output failed.
    bool Print(const TimedLine& line);
    bool Flush();
    // A line was printed (one the interval kept, if one was given).
    bool PrintedAny() const { return m_printed; }
    // Once the output failed: the system's error number.
    int WriteError() const { return m_errno; }
    // The pattern of --since is not a regular expression: why.
    const std::string& PatternError() const { return m_patternError; }

private:
    std::string TimeText(const std::optional<UtcMicros>& t);
    void Fail() {
        m_failed = true;
        m_errno = errno ? errno : EIO;
    }

    LinesChoice m_choice;
    std::FILE* m_out;
    std::string m_buffer;
    std::optional<UtcMicros> m_base, m_previous;
    bool m_matched = false;
    std::function<bool(const std::string&)> m_since;
    std::string m_patternError;
    bool m_failed = false;
    bool m_printed = false;
    int m_errno = 0;
};

// --lines itself; the exit status.
int RunLines(const LogToolRequest& request, const std::string& program, std::string& error);

}  // namespace tarnwell
