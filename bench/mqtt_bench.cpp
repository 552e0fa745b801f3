// Logging plus publishing: the real program (--headless) logging N virtual
// ports at a serial rate, without and with publishing to a broker on
// 127.0.0.1, against one `cat` per port fed the same way.
//
//   mqtt_bench [--ports 16] [--rate 11520] [--seconds 10] [--program PATH]
//
// Prints one markdown row per case: the CPU seconds of the logging process
// (the broker's are not counted: it runs elsewhere in a fleet), its wake-ups
// per second (voluntary context switches of all its threads) and the bytes in
// the files.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "proc_stats.h"
#include "pty_pair.h"
#include "spawned_program.h"
#include "test_broker.h"

using namespace tarnwell;
using namespace std::chrono;

namespace {

struct Options {
    int ports = 16;
    long rate = 11520;
    double seconds = 10;
    std::string program = TARNWELL_PROGRAM;
};

double CpuOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = all.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(all.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; fields >> field && i <= 15; ++i)
        if (i == 14 || i == 15) ticks += std::stod(field);
    return ticks / sysconf(_SC_CLK_TCK);
}

long WakeupsOf(pid_t pid) {
    return bench::ThreadsTotal("/proc/" + std::to_string(pid), "voluntary_ctxt_switches:");
}

// Writes `rate` bytes a second to every master in 10 ms steps for `seconds`.
void Feed(const std::vector<int>& masters, long rate, double seconds) {
    const auto start = steady_clock::now();
    const std::string data(static_cast<size_t>(rate * seconds) + 1, 'p');
    std::vector<size_t> sent(masters.size(), 0);
    for (;;) {
        const double elapsed = duration<double>(steady_clock::now() - start).count();
        if (elapsed >= seconds) break;
        const size_t due = std::min(data.size(), static_cast<size_t>(elapsed * rate));
        for (size_t i = 0; i < masters.size(); ++i)
            while (sent[i] < due) {
                const ssize_t n = ::write(masters[i], data.data() + sent[i], due - sent[i]);
                if (n <= 0) break;
                sent[i] += static_cast<size_t>(n);
            }
        std::this_thread::sleep_for(milliseconds(10));
    }
}

struct Row {
    double cpu = 0;
    double wakeupsPerSecond = 0;
    uint64_t inFiles = 0;
};

// The processes `pids` while every port is fed.
Row Measure(const std::vector<pid_t>& pids, const std::vector<int>& masters, const Options& o) {
    double cpu0 = 0;
    long wake0 = 0;
    for (pid_t p : pids) cpu0 += CpuOf(p), wake0 += WakeupsOf(p);
    Feed(masters, o.rate, o.seconds);
    Row row;
    for (pid_t p : pids) row.cpu += CpuOf(p), row.wakeupsPerSecond += WakeupsOf(p);
    row.cpu -= cpu0;
    row.wakeupsPerSecond = (row.wakeupsPerSecond - wake0) / o.seconds;
    return row;
}

Row RunCats(const Options& o) {
    test::TempDir dir;
    std::vector<std::unique_ptr<test::PtyPair>> ptys;
    std::vector<int> masters;
    std::vector<pid_t> cats;
    for (int i = 0; i < o.ports; ++i) {
        ptys.push_back(std::make_unique<test::PtyPair>());
        masters.push_back(ptys.back()->Master());
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, ptys[i]->SlavePath().c_str(), O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, dir.File("cat" + std::to_string(i)).c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const char* argv[] = {"cat", nullptr};
        pid_t pid;
        posix_spawnp(&pid, "cat", &fa, nullptr, const_cast<char**>(argv), environ);
        posix_spawn_file_actions_destroy(&fa);
        cats.push_back(pid);
    }
    std::this_thread::sleep_for(milliseconds(300));
    Row row = Measure(cats, masters, o);
    std::this_thread::sleep_for(milliseconds(500));
    for (pid_t pid : cats) kill(pid, SIGTERM);
    for (pid_t pid : cats) waitpid(pid, nullptr, 0);
    for (int i = 0; i < o.ports; ++i)
        row.inFiles += test::FileSize(dir.File("cat" + std::to_string(i)));
    return row;
}

Row RunProgram(const Options& o, bool publish) {
    test::TempDir dir;
    auto env = test::PrivateEnvironment(dir);
    std::unique_ptr<test::TestBroker> broker;
    std::vector<std::unique_ptr<test::PtyPair>> ptys;
    std::vector<int> masters;
    std::string machine = "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Hardware\\DeviceMap\\SerialComm]\n";
    std::string store = "REGEDIT4\n";
    std::filesystem::create_directories(dir.File("config/tarnwell-datalogger"));
    for (int i = 0; i < o.ports; ++i) {
        ptys.push_back(std::make_unique<test::PtyPair>());
        masters.push_back(ptys.back()->Master());
        const std::string name = "ttyP" + std::to_string(i);
        const std::string path = dir.File(name);
        std::filesystem::create_symlink(ptys.back()->SlavePath(), path);
        machine += "\"" + name + "\"=\"" + path + "\"\n";
        store += "\n[HKEY_CURRENT_USER\\Software\\Orvane\\Daxwell\\" + path +
                 "]\n\"logging\"=dword:00000001\n\"file\"=\"" + dir.File(name + ".log") +
                 "\"\n\"flowctrl\"=dword:00000000\n\"baudrate\"=dword:0001c200\n";
    }
    test::WriteAll(dir.File("machine.reg"), machine);
    test::WriteAll(dir.File("config/tarnwell-datalogger/user.reg"), store);
    if (publish) {
        broker = std::make_unique<test::TestBroker>(dir);
        const std::string conf = dir.File("config/tarnwell-datalogger/mqtt.conf");
        test::WriteAll(conf, "enabled = yes\nhost = 127.0.0.1\nport = " +
                                 std::to_string(broker->Port()) + "\nhostname = bench\n");
        std::filesystem::permissions(
            conf, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }
    test::SpawnedProgram program(o.program, {"--headless"}, env, dir.File("run"));
    test::WaitUntil([&] {
        const std::string err = program.Err();
        size_t started = 0;
        for (size_t at = 0; (at = err.find("Logging started", at)) != std::string::npos; ++at)
            ++started;
        return started == size_t(o.ports) &&
               (!publish || err.find("mqtt: connected") != std::string::npos);
    });
    std::this_thread::sleep_for(milliseconds(500));
    // The program among this process's children (the broker is one too).
    pid_t pid = 0;
    std::ifstream children("/proc/self/task/" + std::to_string(getpid()) + "/children");
    for (pid_t child; children >> child;) {
        std::error_code ec;
        const auto exe =
            std::filesystem::read_symlink("/proc/" + std::to_string(child) + "/exe", ec);
        if (!ec && exe.filename() == std::filesystem::path(o.program).filename()) pid = child;
    }
    Row row = Measure({pid}, masters, o);
    std::this_thread::sleep_for(milliseconds(800));
    for (int i = 0; i < o.ports; ++i)
        row.inFiles += test::FileSize(dir.File("ttyP" + std::to_string(i) + ".log"));
    program.Signal(SIGTERM);
    program.WaitForExit();
    if (publish && program.Err().find("mqtt:") == std::string::npos)
        std::fprintf(stderr, "publishing did not start:\n%s", program.Err().c_str());
    return row;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i], value = argv[i + 1];
        if (key == "--ports")
            o.ports = std::stoi(value);
        else if (key == "--rate")
            o.rate = std::stol(value);
        else if (key == "--seconds")
            o.seconds = std::stod(value);
        else if (key == "--program")
            o.program = value;
    }
    bench::RaiseDescriptorLimit();
    const Row cats = RunCats(o);
    const Row logging = RunProgram(o, false);
    const Row publishing = RunProgram(o, true);
    std::printf("%d ports x %ld B/s for %.0f s\n\n", o.ports, o.rate, o.seconds);
    std::printf(
        "| case | CPU s | ratio to cats | wake-ups/s | bytes in files |\n|---|---|---|---|---|\n");
    const auto print = [&](const char* name, const Row& r) {
        std::printf("| %s | %.3f | %.2f | %.0f | %llu |\n", name, r.cpu,
                    cats.cpu > 0 ? r.cpu / cats.cpu : 0.0, r.wakeupsPerSecond,
                    static_cast<unsigned long long>(r.inFiles));
    };
    print("cats", cats);
    print("logging", logging);
    print("logging + publishing", publishing);
    return 0;
}
