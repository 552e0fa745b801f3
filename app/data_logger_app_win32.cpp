// The Windows program: the common controls, then the main window's modal run,
// which is the program's only message loop. The end of the Windows session is
// handled by the window itself (it saves and stops every port, as "Yes" to the
// quit question does).
#include "data_logger_dialog_win32.h"
// After the window's header, which orders the system headers.
#include <shellapi.h>

#include <cstdio>
#include <string>
#include <vector>

#include "command_modes.h"
#include "data_logger_app.h"
#include "log_tools.h"
#include "trace.h"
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
}

namespace {

// A window program has no console of its own. For a command-line mode it
// writes to the console of the cmd.exe or PowerShell it was typed in, or to
// the files or pipes it was started with, which stay as they are. A handle of
// a console it is not attached to (a character device) is no place to write.
void UseParentConsole() {
    const auto redirected = [](DWORD which) {
        const HANDLE h = GetStdHandle(which);
        if (h == nullptr || h == INVALID_HANDLE_VALUE) return false;
        const DWORD type = GetFileType(h);
        return type == FILE_TYPE_DISK || type == FILE_TYPE_PIPE;
    };
    const bool out = redirected(STD_OUTPUT_HANDLE), err = redirected(STD_ERROR_HANDLE);
    if (out && err) return;
    // ERROR_ACCESS_DENIED: already attached to it (Wine attaches a window
    // program started from a console to that console).
    if (!AttachConsole(ATTACH_PARENT_PROCESS) && GetLastError() != ERROR_ACCESS_DENIED) return;
    if (!out) std::freopen("CONOUT$", "w", stdout);
    if (!err) std::freopen("CONOUT$", "w", stderr);
}

tarnwell::CommandLine ReadCommandLine() {
    int argc = 0;
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &argc);
    std::vector<std::string> args;
    for (int i = 0; wide && i < argc; ++i) args.push_back(tarnwell::Narrow(wide[i]));
    LocalFree(wide);
    std::vector<const char*> argv;
    for (const std::string& a : args) argv.push_back(a.c_str());
    return tarnwell::ParseCommandLine(static_cast<int>(argv.size()), argv.data());
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    const tarnwell::CommandLine commandLine = ReadCommandLine();
    tarnwell::StartTrace(commandLine.trace);
    if (commandLine.mode != tarnwell::RunMode::Window) {
        UseParentConsole();
        const std::string program = "tarnwell-datalogger.exe";
        switch (commandLine.mode) {
            case tarnwell::RunMode::Times:
            case tarnwell::RunMode::Slice:
            case tarnwell::RunMode::Pcap:
                return tarnwell::RunLogTool(commandLine, program);
            case tarnwell::RunMode::Lines:
                return tarnwell::RunLogTool(tarnwell::WithPortsLog(commandLine), program);
            default:
                break;
        }
        if (const auto status = tarnwell::RunPortCommand(commandLine, program, {})) return *status;
        const std::string why =
            commandLine.mode == tarnwell::RunMode::Invalid
                ? commandLine.error
                : "this mode is for Linux; on Windows the window logs the ports";
        std::fputs((program + ": " + why + "\nTry '" + program + " --help'.\n").c_str(), stderr);
        std::fflush(stderr);
        return tarnwell::kExitUsage;
    }
    theApp.InitInstance();
    return 0;
}
