#pragma once
// The real program with N virtual ports, for the benchmarks that run it: the
// ports registered in a machine store and stored as logging, the feeder of
// their masters, and the program's launch and its stop.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pty_pair.h"
#include "temp_dir.h"

extern char** environ;

namespace tarnwell::bench {

using namespace std::chrono;
namespace fs = std::filesystem;

// Feeds every master `perPort` bytes at `rate` bytes a second (10 ms steps), or
// as fast as they take it when `rate` is 0, from a child process that touches
// nothing but the descriptors and the prepared buffer.
inline pid_t Feed(const std::vector<int>& masters, const std::string& data, long rate) {
    std::vector<size_t> sent(masters.size(), 0);
    std::vector<pollfd> fds(masters.size());
    pid_t pid = fork();
    if (pid != 0) return pid;
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (bool more = true; more;) {
        more = false;
        if (rate > 0) {
            timespec now{};
            clock_gettime(CLOCK_MONOTONIC, &now);
            const double elapsed =
                (now.tv_sec - start.tv_sec) + (now.tv_nsec - start.tv_nsec) / 1e9 + 0.01;
            const size_t due = std::min(data.size(), static_cast<size_t>(elapsed * rate));
            for (size_t i = 0; i < masters.size(); ++i) {
                while (sent[i] < due) {
                    ssize_t n = ::write(masters[i], data.data() + sent[i], due - sent[i]);
                    if (n <= 0) break;
                    sent[i] += static_cast<size_t>(n);
                }
                more |= sent[i] < data.size();
            }
            const timespec step{0, 10000000};
            nanosleep(&step, nullptr);
        } else {
            for (size_t i = 0; i < masters.size(); ++i) {
                fds[i] = {masters[i], static_cast<short>(sent[i] < data.size() ? POLLOUT : 0), 0};
                more |= sent[i] < data.size();
            }
            if (!more) break;
            ::poll(fds.data(), fds.size(), 100);
            for (size_t i = 0; i < masters.size(); ++i) {
                if (!(fds[i].revents & POLLOUT)) continue;
                ssize_t n = ::write(masters[i], data.data() + sent[i],
                                    std::min<size_t>(data.size() - sent[i], 65536));
                if (n > 0) sent[i] += static_cast<size_t>(n);
            }
        }
    }
    _exit(0);
}

inline bool WaitForSizes(const std::vector<std::string>& files, uintmax_t each, seconds limit) {
    const auto end = steady_clock::now() + limit;
    while (steady_clock::now() < end) {
        bool all = true;
        for (auto& f : files) {
            std::error_code ec;
            if (fs::file_size(f, ec) < each || ec) {
                all = false;
                break;
            }
        }
        if (all) return true;
        std::this_thread::sleep_for(milliseconds(20));
    }
    return false;
}

// N ptys registered as virtual ports, each stored as logging into its own file.
struct Fixture {
    tarnwell::test::TempDir dir;
    std::vector<std::unique_ptr<tarnwell::test::PtyPair>> ptys;
    std::vector<int> masters;
    std::vector<std::string> files;
    std::string machineStore = dir.File("machine.reg");

    explicit Fixture(int n) {
        std::string machine = "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Hardware\\DeviceMap\\SerialComm]\n";
        std::string user = "REGEDIT4\n";
        fs::create_directories(dir.File("config/tarnwell-datalogger"));
        fs::create_directories(dir.File("logs"));
        for (int i = 0; i < n; ++i) {
            ptys.push_back(std::make_unique<tarnwell::test::PtyPair>());
            masters.push_back(ptys.back()->Master());
            const std::string port = ptys.back()->SlavePath();
            files.push_back(dir.File("logs/port" + std::to_string(i) + ".txt"));
            machine += "\"vport" + std::to_string(i) + "\"=\"" + port + "\"\n";
            user += "\n[HKEY_CURRENT_USER\\Software\\Orvane\\Daxwell\\" + port +
                    "]\n\"logging\"=dword:00000001\n\"baudrate\"=dword:0001c200\n"
                    "\"flowctrl\"=dword:00000000\n\"file\"=\"" +
                    files.back() + "\"\n";
        }
        std::ofstream(machineStore) << machine;
        std::ofstream(dir.File("config/tarnwell-datalogger/user.reg")) << user;
        ::setenv("XDG_CONFIG_HOME", dir.File("config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", dir.File("data").c_str(), 1);
        ::setenv("TARNWELL_MACHINE_REG", machineStore.c_str(), 1);
    }
    // How many of the slaves `pid` has open.
    size_t OpenIn(pid_t pid) const {
        std::set<std::string> want;
        for (auto& p : ptys) want.insert(p->SlavePath());
        size_t open = 0;
        std::error_code ec;
        for (auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
            std::error_code e2;
            if (want.count(fs::read_symlink(fd.path(), e2).string())) ++open;
        }
        return open;
    }
};

// The program with `args` (none: the window, or whatever the environment
// makes it), its output thrown away.
inline pid_t Launch(const std::string& program, std::vector<std::string> args = {}) {
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

inline void Quit(pid_t pid) {
    kill(pid, SIGTERM);  // saves and stops every port, as a shutdown does
    waitpid(pid, nullptr, 0);
}

}  // namespace tarnwell::bench
