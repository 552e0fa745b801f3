// How fast a logging port comes back after a replug, and what waiting costs.
//
//   reconnect_bench [--replugs N] [--ports K] [--idle SECONDS]
//
// Replug: the pseudo-terminal behind a port's link is closed and the link
// removed; once the logger says it waits, a new pseudo-terminal is made and
// linked again. Latency runs from the new link to its first byte in the file.
// Idle: K logging ports wait for their vanished devices; the process's CPU time
// and the context switches of all its threads are counted over the period.

#include <poll.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "port_logger.h"
#include "proc_stats.h"
#include "pty_pair.h"
#include "temp_dir.h"

using namespace tarnwell;
using namespace std::chrono;
namespace fs = std::filesystem;

namespace {

using bench::CpuSeconds;

// Every switch counts here, preemptions too: waiting ports should cause none.
long ContextSwitches() {
    return bench::ThreadsTotal("/proc/self", "voluntary_ctxt_switches:") +
           bench::ThreadsTotal("/proc/self", "nonvoluntary_ctxt_switches:");
}

template <typename Pred>
bool WaitFor(Pred pred, milliseconds limit = seconds(10)) {
    const auto end = steady_clock::now() + limit;
    while (!pred()) {
        if (steady_clock::now() > end) return false;
        std::this_thread::sleep_for(microseconds(200));
    }
    return true;
}

// The slave side was opened by someone: the master no longer reports a hang-up.
bool SlaveOpen(int master) {
    pollfd p{master, POLLOUT, 0};
    ::poll(&p, 1, 0);
    return !(p.revents & POLLHUP);
}

void Link(const std::string& target, const std::string& link) {
    fs::create_symlink(target, link + ".new");
    fs::rename(link + ".new", link);
}

}  // namespace

int main(int argc, char** argv) {
    int replugs = 50, ports = 16;
    double idle = 5;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--replugs")) replugs = std::atoi(argv[i + 1]);
        if (!std::strcmp(argv[i], "--ports")) ports = std::atoi(argv[i + 1]);
        if (!std::strcmp(argv[i], "--idle")) idle = std::atof(argv[i + 1]);
    }
    test::TempDir dir;

    // Reconnect latency.
    {
        const std::string link = dir.File("ttyV0"), file = dir.File("replug.txt");
        auto pty = std::make_unique<test::PtyPair>();
        Link(pty->SlavePath(), link);
        PortLogger logger(link);
        logger.SetOutputFileName(file);
        if (logger.Start(LineSettings{115200, DataBits::Eight, Parity::None, StopBits::One,
                                      FlowControl::None}) != 1) {
            std::fprintf(stderr, "cannot start\n");
            return 1;
        }
        std::vector<double> ms, openMs;
        int64_t expected = 0;
        for (int r = 0; r < replugs; ++r) {
            pty->CloseMaster();
            fs::remove(link);
            if (!WaitFor([&] { return logger.IsWaitingForPort(); })) {
                std::fprintf(stderr, "replug %d: the loss was not seen\n", r);
                return 1;
            }
            pty = std::make_unique<test::PtyPair>();
            const auto t0 = steady_clock::now();
            Link(pty->SlavePath(), link);
            // The byte is sent as soon as the logger has the port open again.
            if (!WaitFor([&] { return SlaveOpen(pty->Master()); })) {
                std::fprintf(stderr, "replug %d: the port was not opened again\n", r);
                return 1;
            }
            openMs.push_back(duration<double, std::milli>(steady_clock::now() - t0).count());
            if (!pty->Send("x", 1) ||
                !WaitFor([&] { return logger.BytesInFile() == expected + 1; })) {
                std::fprintf(stderr, "replug %d: logging did not resume\n", r);
                return 1;
            }
            ++expected;
            ms.push_back(duration<double, std::milli>(steady_clock::now() - t0).count());
        }
        logger.Stop();
        const auto report = [](const char* what, std::vector<double> v) {
            std::sort(v.begin(), v.end());
            const auto at = [&](double q) { return v[static_cast<size_t>(q * (v.size() - 1))]; };
            std::printf("  %s: min %.2f ms, median %.2f ms, p95 %.2f ms, max %.2f ms\n", what,
                        v.front(), at(0.5), at(0.95), v.back());
        };
        std::printf("reconnect latency over %d replugs, from the new link:\n", replugs);
        report("to the port open again", openMs);
        // A block is written when its read ends: full, or 300 ms after it began.
        report("to the first byte in the file", ms);
        std::printf("  file holds %lld of %lld bytes\n",
                    static_cast<long long>(fs::file_size(file)), static_cast<long long>(expected));
    }

    // Idle cost while waiting.
    {
        std::vector<std::unique_ptr<test::PtyPair>> ptys;
        std::vector<std::unique_ptr<PortLogger>> loggers;
        for (int i = 0; i < ports; ++i) {
            ptys.push_back(std::make_unique<test::PtyPair>());
            const std::string link = dir.File("idle" + std::to_string(i));
            Link(ptys.back()->SlavePath(), link);
            loggers.push_back(std::make_unique<PortLogger>(link));
            loggers.back()->SetOutputFileName(dir.File("idle" + std::to_string(i) + ".txt"));
            if (loggers.back()->StartWithSettings() != 1) return 1;
        }
        for (int i = 0; i < ports; ++i) {
            ptys[static_cast<size_t>(i)]->CloseMaster();
            fs::remove(dir.File("idle" + std::to_string(i)));
        }
        for (auto& l : loggers)
            if (!WaitFor([&] { return l->IsWaitingForPort(); })) return 1;
        const double cpu0 = CpuSeconds();
        const long switches0 = ContextSwitches();
        std::this_thread::sleep_for(duration<double>(idle));
        const double cpu = CpuSeconds() - cpu0;
        // The main thread's own sleep costs one switch.
        const long switches = ContextSwitches() - switches0 - 1;
        std::printf("idle while %d ports wait for %.1f s: CPU %.3f ms, %ld wake-ups\n", ports, idle,
                    cpu * 1000, switches);
        const auto t0 = steady_clock::now();
        loggers.clear();
        std::printf("  stopping all %d waiting ports took %.2f ms\n", ports,
                    duration<double, std::milli>(steady_clock::now() - t0).count());
    }
    return 0;
}
