#pragma once
// The trace: one line for each thing that happens to a port (an open, the
// settings applied or refused, a loss, a wait for the device, its return, a
// write that failed), with the time, the port and the system's reason, so a
// user whose adapter misbehaves can send what the program saw.
//
// Off unless asked for (TARNWELL_TRACE=1 or --trace): then a caller pays one
// relaxed load of a flag before it formats anything. Only events are traced,
// never blocks of data. Lines go to standard error on Linux and to the
// debugger output (OutputDebugStringW) on Windows, one whole line per call;
// any thread may trace.

#include <atomic>
#include <functional>
#include <string>
#include <string_view>

#include "serial_device.h"

namespace tarnwell {

namespace trace_detail {
extern std::atomic<bool> g_on;
}

inline bool TraceOn() {
    return trace_detail::g_on.load(std::memory_order_relaxed);
}
void SetTraceOn(bool on);
// At start: on when the command line asked for it or TARNWELL_TRACE is 1.
void StartTrace(bool asked);

// "TIME tarnwell-datalogger PORT: EVENT[: REASON]", TIME as FormatLocal
// writes it, the stamp of the status lines too; a status line has only the
// port, or only the program's name, before its colon. Callers test TraceOn
// first, so that an untraced program builds no text.
void Trace(std::string_view port, std::string_view event, std::string_view reason = {});
void Trace(std::string_view port, std::string_view event, const DeviceError& why);
// The words of a device error in a trace: its text and its number.
std::string TraceReason(const DeviceError& why);

// Where the lines go: the platform's place unless a test gives its own.
// Returns the sink it replaces (empty: the platform's).
using TraceSink = std::function<void(const std::string& line)>;
TraceSink SetTraceSink(TraceSink sink);

}  // namespace tarnwell
