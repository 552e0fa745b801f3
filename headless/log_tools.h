#pragma once
// The tools that read a log with its time index: --times prints the index as
// a table, --slice cuts the bytes received in an interval, --pcap writes a
// capture whose packets are the logged blocks. Each works on a log that is
// still being written: it reads what the index holds (a torn last line is
// not a record yet) and never more of the log than is there. Each reads the
// index one record at a time (TimeIndexReader), so its memory does not grow
// with the index, and takes only the records of the log's bytes as they are
// now (after its last emptying). None writes into the log or its index, by
// -o or by a shell's redirection of standard output.
//
// Plain file processing, the same on every platform, with or without the window.

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "command_line.h"
#include "time_index.h"

namespace tarnwell {

// The command line of a tool, when it names one (--times, --slice, --pcap);
// nullopt for every other command line. --help answers as everywhere.
std::optional<CommandLine> ParseLogToolCommandLine(int argc, const char* const* argv);

// The usage lines of the tools, for --help.
std::string LogToolUsageText();
// What --lines' --clock and --format take, for shell completion.
std::vector<std::string_view> LineClockWords();
std::vector<std::string_view> LineFormatWords();

// An instant as users write it, ISO 8601: 2024-05-01T14:03, 2024-05-01 14:03:12.5,
// 2024-05-01 (midnight); local time unless it carries a zone (Z, +02:00, -0500).
// A local time the clocks skipped, or one they showed twice (the hour they go
// back), is none: `why` says so and how to give it.
std::optional<UtcMicros> ParseTimeArgument(std::string_view text, std::string* why = nullptr);

// Runs a tool's mode; the exit status.
int RunLogTool(const CommandLine& commandLine, const std::string& program);

// --slice and --lines found nothing in the interval: no error, but no answer
// a script can go on with either.
inline constexpr int kExitNothing = 3;

// Why `output` (a path; "" or "-" for standard output, whatever the shell
// made of it) must not be written: it is one of `logs` or their indexes, and
// a reader never writes into what it reads. Empty when it may.
std::string OutputIsInput(const std::string& output, const std::vector<std::string>& logs);

// RTAC serial pseudo-header (link type 250), in front of every packet: the
// time (seconds and microseconds, big-endian), an event type, the control
// lines, and a two-byte footer.
inline constexpr uint32_t kLinkTypeRtacSerial = 250;
inline constexpr size_t kRtacHeaderSize = 12;
inline constexpr uint32_t kPcapSnapLength = 65535;
enum class RtacEvent : uint8_t {
    StatusChange = 0x00,
    DataRxStart = 0x02,
    CaptureDataLost = 0x05,
    CaptureComplete = 0x06,
};
RtacEvent RtacEventFor(TimeRecordKind kind);

}  // namespace tarnwell
