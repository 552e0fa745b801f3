#pragma once
// What the benchmarks read about processes: CPU time, /proc status fields and
// the descriptor limit.

#include <sys/resource.h>
#include <sys/types.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

namespace tarnwell::bench {

// User plus system seconds of RUSAGE_SELF, RUSAGE_CHILDREN or RUSAGE_THREAD.
inline double CpuSeconds(int who = RUSAGE_SELF) {
    rusage ru{};
    getrusage(who, &ru);
    return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec +
           ru.ru_stime.tv_usec / 1e6;
}

// The number after `field` ("VmRSS:", "voluntary_ctxt_switches:") in a
// /proc status file; 0 when it is not there.
inline long StatusField(const std::string& path, const char* field) {
    std::ifstream in(path);
    std::string line;
    const size_t n = std::strlen(field);
    while (std::getline(in, line))
        if (line.compare(0, n, field) == 0) return std::atol(line.c_str() + n + 1);
    return 0;
}

// The sum of `field` over the threads of a process ("/proc/self" or
// "/proc/PID"), leaving out the thread ids in `except`.
inline long ThreadsTotal(const std::string& process, const char* field,
                         const std::set<long>& except = {}) {
    long total = 0;
    std::error_code ec;
    for (auto& task : std::filesystem::directory_iterator(process + "/task", ec)) {
        if (except.count(std::atol(task.path().filename().c_str()))) continue;
        total += StatusField(task.path().string() + "/status", field);
    }
    return total;
}

// The sum of `field` over the threads of a process whose name (comm) is
// `name`: "tarnwell-sync" for the disk syncer's thread.
inline long ThreadsNamed(const std::string& process, const char* field, const std::string& name) {
    long total = 0;
    std::error_code ec;
    for (auto& task : std::filesystem::directory_iterator(process + "/task", ec)) {
        std::ifstream comm(task.path().string() + "/comm");
        std::string threadName;
        if (!std::getline(comm, threadName) || threadName != name) continue;
        total += StatusField(task.path().string() + "/status", field);
    }
    return total;
}

// Seconds on a CPU of every thread of `pid` (schedstat's first field, in
// nanoseconds): finer than the clock ticks of /proc/PID/stat, which a case of
// a tenth of a second would round away.
inline double CpuOf(pid_t pid) {
    double seconds = 0;
    std::error_code ec;
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream in(task.path() / "schedstat");
        unsigned long long ns = 0;
        if (in >> ns) seconds += static_cast<double>(ns) / 1e9;
    }
    return seconds;
}

// A benchmark holds both ends of every pty and a file for each.
inline void RaiseDescriptorLimit() {
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
}

}  // namespace tarnwell::bench
