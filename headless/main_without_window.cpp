// The program built without Qt: its headless modes, and a clear word where the
// window was asked for.
#include <cstdio>

#include "headless_main.h"
#include "trace.h"

int main(int argc, char** argv) {
    const tarnwell::CommandLine commandLine = tarnwell::ParseCommandLine(argc, argv);
    tarnwell::StartTrace(commandLine.trace);
    if (commandLine.mode != tarnwell::RunMode::Window)
        return tarnwell::RunWithoutWindow(commandLine, argv[0]);
    std::fputs(
        "tarnwell-datalogger: this build has no window; use --headless or --list "
        "(see --help)\n",
        stderr);
    return tarnwell::kExitUsage;
}
