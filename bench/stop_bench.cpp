// How long stopping takes: N ports that log, idle or busy, stopped the way
// the program stops them at a quit or SIGTERM.
//
//   stop_bench [--ports 16,64,256] [--program PATH] [--rate BYTES_PER_SECOND]
//              [--busy S] [--runs N]
//
// - In this process: N loggers on pseudo-terminals, stopped one after another
//   (each Stop waits for its worker before the next is asked) and together
//   (every port asked with RequestStop first, then each stopped), idle and
//   while every line receives at the rate.
// - The real program with N ports stored as logging: the time from SIGTERM to
//   its exit, idle and busy. --program names another build to compare with.
//
// A busy run feeds every port for --busy seconds before the stop and goes on
// feeding through it; the feeder is a child process, so it costs the loggers
// nothing.

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "port_logger.h"
#include "proc_stats.h"
#include "program_fixture.h"
#include "pty_pair.h"
#include "temp_dir.h"

using namespace tarnwell;
using namespace std::chrono;

namespace {

struct Options {
    std::vector<int> ports{16, 64, 256};
    std::string program = TARNWELL_PROGRAM;
    long rate = 11520;
    double busy = 1.5;
    int runs = 1;
};

Options Parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i], value = argv[i + 1];
        if (key == "--ports") {
            o.ports.clear();
            std::stringstream ss(value);
            for (std::string item; std::getline(ss, item, ',');) o.ports.push_back(std::stoi(item));
        } else if (key == "--program") {
            o.program = value;
        } else if (key == "--rate") {
            o.rate = std::stol(value);
        } else if (key == "--busy") {
            o.busy = std::stod(value);
        } else if (key == "--runs") {
            o.runs = std::stoi(value);
        } else {
            std::fprintf(stderr, "unknown option %s\n", key.c_str());
            std::exit(2);
        }
    }
    return o;
}

// Feeds the masters at the rate until it is ended; none when idle.
pid_t StartFeeding(const std::vector<int>& masters, bool busy, const Options& opt) {
    if (!busy) return -1;
    // Enough for the feed before the stop and well past it.
    const std::string data(static_cast<size_t>(opt.rate * (opt.busy + 60)), 'd');
    const pid_t feeder = bench::Feed(masters, data, opt.rate);
    std::this_thread::sleep_for(duration<double>(opt.busy));
    return feeder;
}

void StopFeeding(pid_t feeder) {
    if (feeder < 0) return;
    kill(feeder, SIGKILL);
    waitpid(feeder, nullptr, 0);
}

// Milliseconds to stop `n` loggers in this process.
double StopLoggers(int n, bool busy, bool together, const Options& opt) {
    test::TempDir dir;
    std::vector<std::unique_ptr<test::PtyPair>> ptys;
    std::vector<int> masters;
    std::vector<std::unique_ptr<PortLogger>> loggers;
    for (int i = 0; i < n; ++i) {
        ptys.push_back(std::make_unique<test::PtyPair>());
        masters.push_back(ptys.back()->Master());
        auto l = std::make_unique<PortLogger>(ptys.back()->SlavePath());
        l->SetOutputFileName(dir.File("port" + std::to_string(i) + ".txt"));
        if (!l->Start(LineSettings{115200, DataBits::Eight, Parity::None, StopBits::One,
                                   FlowControl::None})) {
            std::fprintf(stderr, "cannot start port %d\n", i);
            std::exit(1);
        }
        loggers.push_back(std::move(l));
    }
    std::this_thread::sleep_for(milliseconds(200));  // every worker at its wait
    const pid_t feeder = StartFeeding(masters, busy, opt);
    const auto t0 = steady_clock::now();
    if (together)
        for (auto& l : loggers) l->RequestStop();
    for (auto& l : loggers) l->Stop();
    const double ms = duration<double, std::milli>(steady_clock::now() - t0).count();
    StopFeeding(feeder);
    return ms;
}

// Milliseconds from SIGTERM to the exit of the real program with `n` ports.
double StopProgram(int n, bool busy, const Options& opt) {
    bench::Fixture fx(n);
    const pid_t pid = bench::Launch(opt.program, {"--headless"});
    if (pid < 0) {
        std::fprintf(stderr, "cannot start %s\n", opt.program.c_str());
        std::exit(1);
    }
    const auto launched = steady_clock::now();
    while (fx.OpenIn(pid) < static_cast<size_t>(n) && steady_clock::now() - launched < seconds(30))
        std::this_thread::sleep_for(milliseconds(5));
    std::this_thread::sleep_for(milliseconds(500));  // every port logging
    const pid_t feeder = StartFeeding(fx.masters, busy, opt);
    const auto t0 = steady_clock::now();
    bench::Quit(pid);
    const double ms = duration<double, std::milli>(steady_clock::now() - t0).count();
    StopFeeding(feeder);
    return ms;
}

// "min–max" of the runs, or the one figure.
std::string Range(const std::vector<double>& ms) {
    double lo = ms.front(), hi = ms.front();
    for (double m : ms) lo = std::min(lo, m), hi = std::max(hi, m);
    char text[64];
    if (ms.size() == 1)
        std::snprintf(text, sizeof text, "%.0f", lo);
    else
        std::snprintf(text, sizeof text, "%.0f–%.0f", lo, hi);
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    const Options opt = Parse(argc, argv);
    bench::RaiseDescriptorLimit();
    std::printf(
        "Stopping N ports, ms (busy: %ld B/s a port, fed %.1f s before the stop and on "
        "through it; %d run(s))\n\n",
        opt.rate, opt.busy, opt.runs);
    std::printf(
        "| ports | lines | in process, one after another | in process, together | "
        "the program, SIGTERM to exit |\n|---|---|---|---|---|\n");
    std::fflush(stdout);
    for (int n : opt.ports) {
        for (bool busy : {false, true}) {
            std::vector<double> one, all, program;
            for (int r = 0; r < opt.runs; ++r) {
                one.push_back(StopLoggers(n, busy, false, opt));
                all.push_back(StopLoggers(n, busy, true, opt));
                program.push_back(StopProgram(n, busy, opt));
            }
            std::printf("| %d | %s | %s | %s | %s |\n", n, busy ? "busy" : "idle",
                        Range(one).c_str(), Range(all).c_str(), Range(program).c_str());
            std::fflush(stdout);
        }
    }
    return 0;
}
