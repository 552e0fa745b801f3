// The Windows program: the common controls, then the main window's modal run,
// which is the program's only message loop. The end of the Windows session is
// handled by the window itself (it saves and stops every port, as "Yes" to the
// quit question does).
#include "data_logger_dialog_win32.h"
// After the window's header, which orders the system headers.
#include "data_logger_app.h"
// CommandLineToArgvW, which a lean windows.h leaves out.
#include <shellapi.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "log_tools.h"
#include "wide_text.h"

namespace tarnwell {

bool DataLoggerApp::InitInstance() {
    // The port list is a list view: its class must exist before the window.
    INITCOMMONCONTROLSEX controls{sizeof controls, ICC_LISTVIEW_CLASSES | ICC_STANDARD_CLASSES};
    InitCommonControlsEx(&controls);
    DataLoggerDialog dialog;
    dialog.DoModal();
    return false;
}

}  // namespace tarnwell

namespace {
tarnwell::DataLoggerApp theApp;

// --times, --slice and --pcap run without the window.
std::optional<tarnwell::CommandLine> LogToolCommandLine() {
    int argc = 0;
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (!wide) return std::nullopt;
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i) args.push_back(tarnwell::Narrow(wide[i]));
    LocalFree(wide);
    std::vector<const char*> argv;
    for (const std::string& a : args) argv.push_back(a.c_str());
    return tarnwell::ParseLogToolCommandLine(argc, argv.data());
}

int RunLogToolOnConsole(const tarnwell::CommandLine& commandLine) {
    // A window program has no console of its own: it writes where its output
    // was redirected, or else to the console it was started from.
    const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    if ((!out || out == INVALID_HANDLE_VALUE) && AttachConsole(ATTACH_PARENT_PROCESS)) {
        std::freopen("CONOUT$", "w", stdout);
        std::freopen("CONOUT$", "w", stderr);
    }
    const std::string program = "tarnwell-datalogger";
    switch (commandLine.mode) {
        case tarnwell::RunMode::Help:
            std::fputs(("Usage: " + program + " [--times | --slice | --pcap] LOG ...\n" +
                        tarnwell::LogToolUsageText())
                           .c_str(),
                       stdout);
            return tarnwell::kExitOk;
        case tarnwell::RunMode::Invalid:
            std::fputs((program + ": " + commandLine.error + "\n").c_str(), stderr);
            return tarnwell::kExitUsage;
        default:
            return tarnwell::RunLogTool(commandLine, program);
    }
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    if (const auto tool = LogToolCommandLine()) return RunLogToolOnConsole(*tool);
    theApp.InitInstance();
    return 0;
}
