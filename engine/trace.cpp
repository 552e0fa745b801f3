#include "trace.h"

#include <cstdlib>
#include <mutex>

#ifdef _WIN32
#include "wide_text.h"
// clang-format off
#include <windows.h>
// clang-format on
#else
#include <unistd.h>
#endif

#include "program_name.h"
#include "system_text.h"
#include "time_format.h"

namespace tarnwell {

namespace trace_detail {
std::atomic<bool> g_on{false};
}

namespace {

std::mutex& SinkMutex() {
    static std::mutex m;
    return m;
}
TraceSink& Sink() {
    static TraceSink sink;
    return sink;
}

void PlatformSink(const std::string& line) {
#ifdef _WIN32
    OutputDebugStringW(Widen(line).c_str());
#else
    // One write for the whole line: lines of two ports never interleave.
    const char* at = line.data();
    size_t left = line.size();
    while (left > 0) {
        const ssize_t n = ::write(STDERR_FILENO, at, left);
        if (n <= 0) return;  // a closed standard error takes no trace
        at += n;
        left -= static_cast<size_t>(n);
    }
#endif
}

}  // namespace

void SetTraceOn(bool on) {
    trace_detail::g_on.store(on, std::memory_order_relaxed);
}

void StartTrace(bool asked) {
    SetTraceOn(asked || EnvironmentValue("TARNWELL_TRACE") == "1");
}

std::string TraceReason(const DeviceError& why) {
    if (!why.Known()) return "no reason given by the system";
#ifdef _WIN32
    const char* kind = "error";
#else
    const char* kind = "errno";
#endif
    if (why.code == 0) return why.text;
    return why.text + " (" + kind + " " + std::to_string(why.code) + ")";
}

void Trace(std::string_view port, std::string_view event, std::string_view reason) {
    // The stamp of the status lines beside it on standard error.
    std::string line = FormatLocal(UtcNow());
    line += ' ';
    line += kProgramName;
    line += ' ';
    line += port;
    line += ": ";
    line += event;
    if (!reason.empty()) {
        line += ": ";
        line += reason;
    }
    line += '\n';
    std::lock_guard lock(SinkMutex());
    if (Sink())
        Sink()(line);
    else
        PlatformSink(line);
}

void Trace(std::string_view port, std::string_view event, const DeviceError& why) {
    Trace(port, event, TraceReason(why));
}

TraceSink SetTraceSink(TraceSink sink) {
    std::lock_guard lock(SinkMutex());
    TraceSink old = std::move(Sink());
    Sink() = std::move(sink);
    return old;
}

}  // namespace tarnwell
