// The trace of the Windows build goes to the debugger output, where DebugView
// reads it: through the shared buffer and the two events that such a viewer
// makes, made here by the test instead.
#include <gtest/gtest.h>

#include <string>

#include "line_stamp.h"
#include "trace.h"

// clang-format off
#include <windows.h>
// clang-format on

namespace tarnwell {
namespace {

// What a debug-output viewer holds open: the buffer, the event that says it is
// free and the one that says a line is in it.
struct DebugOutputViewer {
    HANDLE buffer =
        CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, L"DBWIN_BUFFER");
    HANDLE bufferReady = CreateEventW(nullptr, FALSE, FALSE, L"DBWIN_BUFFER_READY");
    HANDLE dataReady = CreateEventW(nullptr, FALSE, FALSE, L"DBWIN_DATA_READY");
    const char* view =
        buffer ? static_cast<const char*>(MapViewOfFile(buffer, FILE_MAP_READ, 0, 0, 4096))
               : nullptr;

    ~DebugOutputViewer() {
        if (view) UnmapViewOfFile(view);
        for (HANDLE h : {buffer, bufferReady, dataReady})
            if (h) CloseHandle(h);
    }
    bool Ready() const { return view && bufferReady && dataReady; }
    // The buffer is free for a line: a writer waits for this before it writes.
    void Free() { SetEvent(bufferReady); }
    // The line written since Free; false when none came within `ms`.
    bool Take(std::string& line, DWORD ms) {
        if (WaitForSingleObject(dataReady, ms) != WAIT_OBJECT_0) return false;
        line = view + sizeof(DWORD);  // after the writer's process id
        return true;
    }
};

TEST(TraceWindows, LinesReachTheDebuggerOutputAndNoneWhenOff) {
    DebugOutputViewer viewer;
    ASSERT_TRUE(viewer.Ready()) << GetLastError();
    SetTraceOn(true);
    const TraceSink previous = SetTraceSink({});  // the platform's own place
    const DeviceError denied = DeviceErrorOf(ERROR_ACCESS_DENIED);
    ASSERT_NE(denied.text, "");
    EXPECT_EQ(denied.text.find('\n'), std::string::npos) << "one line: " << denied.text;
    viewer.Free();
    Trace("COM5", "open failed", denied);
    std::string line;
    const bool got = viewer.Take(line, 10000);
    SetTraceOn(false);
    SetTraceSink(previous);
    ASSERT_TRUE(got) << "nothing reached the debugger output";
    EXPECT_NE(line.find(" tarnwell-datalogger COM5: open failed: " + denied.text + " (error 5)\n"),
              std::string::npos)
        << line;
    EXPECT_TRUE(test::StampUtc(line.substr(0, line.find(' ')))) << "a time first: " << line;

    // Off, a caller that asks first writes nothing.
    viewer.Free();
    if (TraceOn()) Trace("COM5", "must not be written");
    EXPECT_FALSE(viewer.Take(line, 300)) << line;
}

}  // namespace
}  // namespace tarnwell
