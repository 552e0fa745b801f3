// How fast the readers of a log with its time index go, and how much memory
// they take: the program itself, run as a user runs it, on a warm log of NMEA
// sentences the benchmark writes.
//
//   reading_bench [--tool lines|slice|pcap|times] [--megabytes N]
//                 [--record-bytes B] [--runs R] [--format text|csv|json]
//                 [--program PATH]
//
// The log is written once (N MB, a record every B bytes, one a second: by
// default 11 520, as a port at 115 200 baud writes them; 100 bytes for an
// index of a million records in 100 MB) and read once to warm the cache; the
// median wall time and the peak memory of the program are printed, with MB/s.
// The tool's output goes to /dev/null. --program runs another build.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "temp_dir.h"
#include "time_index.h"

using namespace tarnwell;
using namespace std::chrono;

namespace {

// Runs the program with its output to /dev/null; its peak memory in KiB.
long RunProgram(const std::vector<std::string>& args) {
    const pid_t pid = fork();
    if (pid == 0) {
        std::freopen("/dev/null", "w", stdout);
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "the program failed (status %d)\n", status);
        std::exit(1);
    }
    return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
    size_t megabytes = 200, recordBytes = 11520;
    int runs = 5;
    std::string format = "text", tool = "lines", program = TARNWELL_PROGRAM;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--megabytes"))
            megabytes = std::strtoul(argv[i + 1], nullptr, 10);
        else if (!std::strcmp(argv[i], "--record-bytes"))
            recordBytes = std::max<size_t>(1, std::strtoul(argv[i + 1], nullptr, 10));
        else if (!std::strcmp(argv[i], "--runs"))
            runs = std::atoi(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--format"))
            format = argv[i + 1];
        else if (!std::strcmp(argv[i], "--tool"))
            tool = argv[i + 1];
        else if (!std::strcmp(argv[i], "--program"))
            program = argv[i + 1];
    }
    test::TempDir dir;
    const std::string log = dir.File("gps.log");
    uint64_t records = 0;
    {
        const std::string sentence =
            "$GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W*6A\r\n";
        std::string second;
        while (second.size() < recordBytes) second += sentence;
        second.resize(recordBytes);
        std::ofstream out(log, std::ios::binary);
        TimeIndexWriter index;
        index.Open(log, false);
        UtcMicros t = UtcNow() - 86'400'000'000;
        index.Event(0, TimeRecordKind::Start, "115200,8,N,1,None", t);
        uint64_t offset = 0;
        while (offset < megabytes * 1'000'000) {
            out.write(second.data(), static_cast<std::streamsize>(second.size()));
            index.Data(offset, second.size(), t, t + 999'000);
            index.Flush();
            offset += second.size();
            t += 1'000'000;
        }
        index.Close();
        records = offset / recordBytes;
    }
    std::vector<std::string> args = {program, "--" + tool, log};
    if (tool == "lines") args.insert(args.end(), {"--format", format});
    if (tool == "slice") args.insert(args.end(), {"--from", "2000-01-01Z"});
    if (tool == "pcap") args.insert(args.end(), {"-o", "-"});
    RunProgram(args);  // warms the cache
    std::vector<double> rates;
    long peak = 0;
    for (int r = 0; r < runs; ++r) {
        const auto start = steady_clock::now();
        peak = std::max(peak, RunProgram(args));
        const double seconds = duration<double>(steady_clock::now() - start).count();
        rates.push_back(static_cast<double>(megabytes) / seconds);
    }
    std::sort(rates.begin(), rates.end());
    std::printf(
        "--%s%s on %zu MB, %llu records: %.0f MB/s median (%.0f-%.0f), peak memory %ld KiB\n",
        tool.c_str(), tool == "lines" ? (" --format " + format).c_str() : "", megabytes,
        static_cast<unsigned long long>(records), rates[rates.size() / 2], rates.front(),
        rates.back(), peak);
    return 0;
}
