// The Windows program before its window exists: it says so, and lists what the
// window will start with, so a user can check the ports and their settings.

#include <cstdio>
#include <string>
#include <vector>

#include "port_discovery.h"
#include "port_logger.h"
#include "program_folders.h"
#include "resource.h"
#include "wide_text.h"

// Last: <windows.h> defines names our headers use (EV_RXCHAR, REG_SZ,
// PostMessage, ...) as macros.
// clang-format off
#include <windows.h>
// clang-format on
// The owner interface's PostMessage, not the Win32 macro.
#undef PostMessage

namespace tarnwell {
namespace {

class NoWindow : public PortOwner {
public:
    void PostMessage(uint32_t, uintptr_t, intptr_t) override {}
    void DispatchMessages() override {}
};

// UTF-8 inside; a console gets UTF-16 (any code page shows every name), a pipe
// or file the UTF-8 bytes.
void Print(const std::string& text) {
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0, written = 0;
    if (GetConsoleMode(out, &mode)) {
        const std::wstring wide = Widen(text);
        WriteConsoleW(out, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
    } else {
        WriteFile(out, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    }
}

const char* const kParity[] = {"none", "odd", "even", "mark", "space"};
const char* const kStopBits[] = {"1", "1.5", "2"};
const char* const kFlow[] = {"None", "Xon\\Xoff", "Hardware"};

template <size_t N>
std::string Choice(const char* const (&names)[N], int32_t index) {
    return index >= 0 && static_cast<size_t>(index) < N ? names[index]
                                                        : "#" + std::to_string(index);
}

int Run() {
    Print(std::string(res::kCaption) + "\r\n");
    Print("This version has no window yet; the window comes with the next version.\r\n\r\n");

    const DiscoveryRoots roots = SystemDiscoveryRoots();
    const std::vector<DiscoveredPort> ports = DiscoverSerialPorts(roots);
    if (ports.empty()) {
        Print("No serial ports are registered on this computer.\r\n");
        return 0;
    }
    NoWindow owner;
    const std::string logFolder = LogFolder();
    Print("Serial ports, as the window will list them:\r\n");
    for (size_t i = 0; i < ports.size(); ++i) {
        // The same set-up as the window gives each port.
        PortLogger logger(ports[i].name, false, owner, static_cast<int32_t>(i));
        SetUpDiscoveredPort(logger, ports[i], roots, logFolder);
        const PortSettings& s = logger.Settings();
        Print("  " + ports[i].name + ": " + std::to_string(s.baudRate) + " baud, " +
              std::to_string(s.dataBits + 5) + " data bits, parity " + Choice(kParity, s.parity) +
              ", " + Choice(kStopBits, s.stopBits) + " stop bits, flow control " +
              Choice(kFlow, s.flowControl) + (logger.Logging() ? ", logging at start" : "") +
              "\r\n    log file " + logger.OutputFileName() +
              (logger.Append() ? " (appended)" : " (emptied at start)") + "\r\n");
    }
    return 0;
}

}  // namespace
}  // namespace tarnwell

int wmain() {
    return tarnwell::Run();
}
