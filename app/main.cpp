#include "data_logger_app.h"
#include "headless_main.h"
#include "trace.h"

namespace {
tarnwell::DataLoggerApp theApp;
}

int main(int argc, char** argv) {
    // Read before any toolkit object exists: --headless and --list must run
    // where there is no display.
    const tarnwell::CommandLine commandLine = tarnwell::ParseCommandLine(argc, argv);
    tarnwell::StartTrace(commandLine.trace);
    if (commandLine.mode != tarnwell::RunMode::Window)
        return tarnwell::RunWithoutWindow(commandLine, argv[0]);
    if (tarnwell::SayWhenNoUserFolder(commandLine, argv[0]) ||
        tarnwell::HintWhenNoDisplay(commandLine, argv[0]))
        return tarnwell::kExitFailure;
    theApp.InitInstance(argc, argv);
    return 0;
}
