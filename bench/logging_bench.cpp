// Logs N virtual ports at once and reports what it cost, beside a plain
// reference (`cat` of each device into a file) fed with the same workload.
//
//   logging_bench [--ports 1,16,64] [--rate BYTES_PER_SECOND] [--seconds S] [--quiet S]
//
// The feeder runs in a child process, so the CPU time measured is the logger's
// alone. Wake-ups are the context switches of all the process's threads while
// every port is open and no line carries data.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "port_logger.h"
#include "pty_pair.h"
#include "temp_dir.h"

using namespace tarnwell;
using namespace std::chrono;
namespace fs = std::filesystem;

extern char** environ;

namespace {

struct NullOwner : PortOwner {
    void PostMessage(uint32_t, uintptr_t, intptr_t) override {}
    void DispatchMessages() override {}
};

struct Options {
    std::vector<int> ports{1, 16, 64};
    long rate = 11520;  // bytes per second per port: a busy 115200-baud line
    double seconds = 5;
    double quiet = 2;
};

std::string PortData(int port, size_t size) {
    std::mt19937 gen(1234 + port);
    std::string s(size, '\0');
    for (auto& c : s) c = static_cast<char>(gen() & 0xFF);
    return s;
}

double CpuSeconds(int who) {
    rusage ru{};
    getrusage(who, &ru);
    return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec +
           ru.ru_stime.tv_usec / 1e6;
}

long ReadStatusField(const std::string& path, const char* field) {
    std::ifstream in(path);
    std::string line;
    const size_t n = std::strlen(field);
    while (std::getline(in, line))
        if (line.compare(0, n, field) == 0) return std::atol(line.c_str() + n + 1);
    return 0;
}

long ResidentKiB() {
    return ReadStatusField("/proc/self/status", "VmRSS:");
}

long ContextSwitches() {
    long total = 0;
    for (auto& task : fs::directory_iterator("/proc/self/task")) {
        const std::string status = task.path().string() + "/status";
        total += ReadStatusField(status, "voluntary_ctxt_switches:") +
                 ReadStatusField(status, "nonvoluntary_ctxt_switches:");
    }
    return total;
}

// Writes each port's data to its master at the chosen rate, in 10 ms steps.
pid_t StartFeeder(const std::vector<std::unique_ptr<test::PtyPair>>& ptys,
                  const std::vector<std::string>& data, long rate) {
    pid_t pid = fork();
    if (pid != 0) return pid;
    const auto start = steady_clock::now();
    std::vector<size_t> sent(ptys.size(), 0);
    for (bool more = true; more;) {
        more = false;
        const double elapsed = duration<double>(steady_clock::now() - start).count() + 0.01;
        for (size_t i = 0; i < ptys.size(); ++i) {
            const size_t due = std::min(data[i].size(), static_cast<size_t>(elapsed * rate));
            while (sent[i] < due) {
                ssize_t n = ::write(ptys[i]->Master(), data[i].data() + sent[i], due - sent[i]);
                if (n <= 0) break;  // full for now; try again next step
                sent[i] += static_cast<size_t>(n);
            }
            more |= sent[i] < data[i].size();
        }
        std::this_thread::sleep_until(start + duration<double>(elapsed));
    }
    _exit(0);
}

bool WaitForFiles(const std::vector<std::string>& files, uintmax_t want, seconds limit) {
    const auto end = steady_clock::now() + limit;
    while (steady_clock::now() < end) {
        uintmax_t have = 0;
        for (auto& f : files) {
            std::error_code ec;
            auto s = fs::file_size(f, ec);
            have += ec ? 0 : s;
        }
        if (have >= want) return true;
        std::this_thread::sleep_for(milliseconds(20));
    }
    return false;
}

struct Row {
    int ports;
    uintmax_t sent = 0, inFiles = 0, lost = 0, corrupt = 0;
    double cpuPerMB = 0, refCpuPerMB = 0;
    double rssPerPortKiB = 0;
    double quietWakeups = 0;
};

Row Run(const Options& opt, int nports) {
    Row row;
    row.ports = nports;
    test::TempDir dir;
    const size_t perPort = static_cast<size_t>(opt.rate * opt.seconds);
    std::vector<std::string> data;
    for (int i = 0; i < nports; ++i) data.push_back(PortData(i, perPort));
    row.sent = perPort * nports;

    // The program under test.
    {
        std::vector<std::unique_ptr<test::PtyPair>> ptys;
        std::vector<std::string> files;
        NullOwner owner;
        std::vector<std::unique_ptr<PortLogger>> loggers;
        for (int i = 0; i < nports; ++i) ptys.push_back(std::make_unique<test::PtyPair>());
        const long rssBefore = ResidentKiB();
        for (int i = 0; i < nports; ++i) {
            files.push_back(dir.File("port" + std::to_string(i) + ".txt"));
            auto l = std::make_unique<PortLogger>(ptys[i]->SlavePath(), i == 0, owner, i);
            l->SetOutputFileName(files.back());
            if (!l->Start(115200, 8, NOPARITY, ONESTOPBIT, 0)) {
                std::fprintf(stderr, "cannot start port %d\n", i);
                std::exit(1);
            }
            loggers.push_back(std::move(l));
        }
        std::this_thread::sleep_for(milliseconds(200));  // let every worker reach its wait
        row.rssPerPortKiB = double(ResidentKiB() - rssBefore) / nports;

        const long switchesBefore = ContextSwitches();
        std::this_thread::sleep_for(duration<double>(opt.quiet));
        // The measuring thread's own sleep is one switch; the rest are the workers'.
        row.quietWakeups = std::max(0L, ContextSwitches() - switchesBefore - 1) / opt.quiet;

        const double cpu0 = CpuSeconds(RUSAGE_SELF);
        pid_t feeder = StartFeeder(ptys, data, opt.rate);
        waitpid(feeder, nullptr, 0);
        WaitForFiles(files, row.sent, seconds(30));
        const double cpu = CpuSeconds(RUSAGE_SELF) - cpu0;
        loggers.clear();
        for (int i = 0; i < nports; ++i) {
            const std::string got = test::ReadAll(files[i]);
            row.inFiles += got.size();
            if (got != data[i].substr(0, got.size())) ++row.corrupt;
        }
        row.lost = row.sent - std::min(row.sent, row.inFiles);
        row.cpuPerMB = cpu / (row.inFiles / 1e6);
    }

    // The reference: one `cat` per device.
    {
        std::vector<std::unique_ptr<test::PtyPair>> ptys;
        std::vector<std::string> files;
        std::vector<pid_t> cats;
        for (int i = 0; i < nports; ++i) {
            ptys.push_back(std::make_unique<test::PtyPair>());
            files.push_back(dir.File("cat" + std::to_string(i) + ".txt"));
            posix_spawn_file_actions_t fa;
            posix_spawn_file_actions_init(&fa);
            posix_spawn_file_actions_addopen(&fa, 0, ptys[i]->SlavePath().c_str(), O_RDONLY, 0);
            posix_spawn_file_actions_addopen(&fa, 1, files.back().c_str(),
                                             O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const char* argv[] = {"cat", nullptr};
            pid_t pid;
            posix_spawnp(&pid, "cat", &fa, nullptr, const_cast<char**>(argv), environ);
            posix_spawn_file_actions_destroy(&fa);
            cats.push_back(pid);
        }
        std::this_thread::sleep_for(milliseconds(200));
        pid_t feeder = StartFeeder(ptys, data, opt.rate);
        waitpid(feeder, nullptr, 0);
        WaitForFiles(files, row.sent, seconds(30));
        const double before = CpuSeconds(RUSAGE_CHILDREN);  // includes the feeder
        for (pid_t pid : cats) kill(pid, SIGTERM);
        for (pid_t pid : cats) waitpid(pid, nullptr, 0);
        uintmax_t catBytes = 0;
        for (auto& f : files) catBytes += fs::file_size(f);
        row.refCpuPerMB = (CpuSeconds(RUSAGE_CHILDREN) - before) / (catBytes / 1e6);
    }
    return row;
}

Options Parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i], value = argv[i + 1];
        if (key == "--ports") {
            o.ports.clear();
            std::stringstream ss(value);
            for (std::string item; std::getline(ss, item, ',');) o.ports.push_back(std::stoi(item));
        } else if (key == "--rate") {
            o.rate = std::stol(value);
        } else if (key == "--seconds") {
            o.seconds = std::stod(value);
        } else if (key == "--quiet") {
            o.quiet = std::stod(value);
        } else {
            std::fprintf(stderr, "unknown option %s\n", key.c_str());
            std::exit(2);
        }
    }
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    const Options opt = Parse(argc, argv);
    std::printf("rate %ld bytes/s per port for %.1f s; quiet period %.1f s\n\n", opt.rate,
                opt.seconds, opt.quiet);
    std::printf(
        "| ports | bytes sent | bytes in files | bytes lost | corrupt files | CPU s/MB | "
        "cat CPU s/MB | ratio | RSS KiB/port | quiet wake-ups/s |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|---|\n");
    int failed = 0;
    for (int n : opt.ports) {
        Row r = Run(opt, n);
        std::printf("| %d | %ju | %ju | %ju | %ju | %.4f | %.4f | %.2f | %.1f | %.2f |\n", r.ports,
                    r.sent, r.inFiles, r.lost, r.corrupt, r.cpuPerMB, r.refCpuPerMB,
                    r.refCpuPerMB > 0 ? r.cpuPerMB / r.refCpuPerMB : 0.0, r.rssPerPortKiB,
                    r.quietWakeups);
        std::fflush(stdout);
        failed |= r.lost != 0 || r.corrupt != 0 || r.quietWakeups > 0;
    }
    return failed ? 1 : 0;
}
