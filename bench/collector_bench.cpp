// The collector's ceiling: the real program (--collect) taking many ports
// from a mosquitto on 127.0.0.1 that the benchmark starts, fed by benches of
// the benchmark's own (libmosquitto clients publishing data messages as a
// publisher does, QoS 1, each acknowledged by the broker). Each step streams
// a total rate over all ports for a few seconds; the collector keeps up when
// its logs hold everything within a second of the last message. Then a flood:
// every bench publishes as fast as the broker takes it.
//
//   collector_bench [--hosts 16] [--ports 4] [--message 4096] [--seconds 5]
//                   [--rates 5,10,20,40,80] [--flood 200] [--program PATH]
//
// Prints markdown rows: per step the rate sent, what the collector had at the
// end of the stream and how long it took to have all of it, its CPU seconds
// and CPU seconds per MB, and the broker's CPU beside it (a single thread
// that every message passes twice).

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "proc_stats.h"
#include "spawned_program.h"
#include "test_bench.h"
#include "test_broker.h"
#include "topic_names.h"

using namespace tarnwell;
using namespace std::chrono;

namespace {

struct Options {
    int hosts = 16;
    int ports = 4;
    size_t message = 4096;
    double seconds = 5;
    std::vector<double> rates{5, 10, 20, 40, 80};  // MB/s over all ports
    int floodMegabytes = 200;
    std::string program = TARNWELL_PROGRAM;
};

struct Fleet {
    const Options& o;
    test::TempDir dir;
    test::TestBroker broker{dir};
    std::string into = dir.File("fleet");
    std::unique_ptr<test::SpawnedProgram> collector;
    std::vector<std::unique_ptr<test::TestBench>> benches;
    std::vector<std::vector<uint64_t>> sent;  // by host and port
    pid_t brokerPid = -1;

    explicit Fleet(const Options& options) : o(options) {
        const auto env = test::PrivateEnvironment(dir);
        std::filesystem::create_directories(dir.File("config/tarnwell-datalogger"));
        const std::string conf = dir.File("config/tarnwell-datalogger/mqtt.conf");
        test::WriteAll(conf, "host = 127.0.0.1\nport = " + std::to_string(broker.Port()) +
                                 "\nprefix = bench\n");
        std::filesystem::permissions(
            conf, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        test::WriteAll(dir.File("machine.reg"), "REGEDIT4\n");
        collector = std::make_unique<test::SpawnedProgram>(
            o.program, std::vector<std::string>{"--collect", "--into", into}, env,
            dir.File("collector"));
        test::WaitUntil([&] { return collector->Err().find("collecting") != std::string::npos; });
        for (int h = 0; h < o.hosts; ++h) {
            benches.push_back(std::make_unique<test::TestBench>(broker.Port(), "bench",
                                                                "host" + std::to_string(h)));
            benches.back()->Ready();
        }
        sent.assign(size_t(o.hosts), std::vector<uint64_t>(size_t(o.ports), 0));
        brokerPid = BrokerPid();
    }
    ~Fleet() {
        benches.clear();
        collector->Signal(SIGTERM);
        collector->WaitForExit(seconds(60));
    }

    // The broker is the only mosquitto whose command line names this folder.
    pid_t BrokerPid() const {
        std::error_code ec;
        for (const auto& p : std::filesystem::directory_iterator("/proc", ec)) {
            std::ifstream in(p.path() / "cmdline");
            std::string cmdline((std::istreambuf_iterator<char>(in)), {});
            if (cmdline.find(broker.File("mosquitto.conf")) != std::string::npos)
                return std::atoi(p.path().filename().c_str());
        }
        return -1;
    }
    std::string Port(int p) const { return "ttyS" + std::to_string(p); }
    uint64_t Collected() const {
        uint64_t total = 0;
        for (int h = 0; h < o.hosts; ++h)
            for (int p = 0; p < o.ports; ++p)
                total +=
                    test::FileSize(into + "/host" + std::to_string(h) + "/" + Port(p) + ".log");
        return total;
    }
    uint64_t Sent() const {
        uint64_t total = 0;
        for (const auto& host : sent)
            for (uint64_t n : host) total += n;
        return total;
    }

    // Every host's thread sends its ports' due bytes each 10 ms (all of them
    // at once when `rate` is 0) until `bytes` have gone in all.
    void Stream(double rate, uint64_t bytes) {
        const std::string pattern =
            test::RandomBytes(std::max<size_t>(1 << 20, 128 * o.message), 5);
        const uint64_t perPort = bytes / uint64_t(o.hosts * o.ports);
        const auto start = steady_clock::now();
        std::vector<std::thread> threads;
        for (int h = 0; h < o.hosts; ++h)
            threads.emplace_back([&, h] {
                std::vector<uint64_t> done(size_t(o.ports), 0);
                while (done.back() < perPort) {
                    const double t = duration<double>(steady_clock::now() - start).count();
                    const uint64_t due =
                        rate > 0 ? std::min<uint64_t>(
                                       perPort, uint64_t(t * rate * 1e6 / (o.hosts * o.ports)))
                                 : perPort;
                    for (int p = 0; p < o.ports; ++p) {
                        uint64_t& d = done[size_t(p)];
                        while (d < due) {
                            const size_t n = size_t(std::min<uint64_t>(due - d, 64 * o.message));
                            const size_t at = size_t(d % (pattern.size() - n));
                            benches[size_t(h)]->Send(Port(p), pattern.substr(at, n), o.message);
                            d += n;
                        }
                    }
                    if (rate > 0) std::this_thread::sleep_for(milliseconds(10));
                }
                for (int p = 0; p < o.ports; ++p) sent[size_t(h)][size_t(p)] += done[size_t(p)];
            });
        for (auto& t : threads) t.join();
    }
};

void Step(Fleet& fleet, double rate, uint64_t bytes) {
    const double cpu0 = bench::CpuOf(fleet.collector->Pid());
    const double broker0 = fleet.brokerPid > 0 ? bench::CpuOf(fleet.brokerPid) : 0;
    const uint64_t had = fleet.Collected();
    const auto start = steady_clock::now();
    fleet.Stream(rate, bytes);
    const double streamed = duration<double>(steady_clock::now() - start).count();
    const uint64_t atEnd = fleet.Collected() - had;
    const uint64_t want = fleet.Sent();
    const bool all = test::WaitUntil([&] { return fleet.Collected() >= want; }, seconds(300));
    const double total = duration<double>(steady_clock::now() - start).count();
    const double cpu = bench::CpuOf(fleet.collector->Pid()) - cpu0;
    const double brokerCpu = fleet.brokerPid > 0 ? bench::CpuOf(fleet.brokerPid) - broker0 : 0;
    const double mb = double(want - had) / 1e6;
    std::ostringstream name;
    if (rate > 0)
        name << rate << " MB/s";
    else
        name << "flood";
    std::printf("| %s | %.1f | %.1f | %.0f %% | %.2f | %s | %.2f | %.3f | %.2f |\n",
                name.str().c_str(), mb / streamed, mb / total, 100.0 * double(atEnd) / 1e6 / mb,
                total - streamed, all ? "yes" : "NO", cpu, cpu / mb, brokerCpu);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i], value = argv[i + 1];
        if (key == "--hosts")
            o.hosts = std::stoi(value);
        else if (key == "--ports")
            o.ports = std::stoi(value);
        else if (key == "--message")
            o.message = std::stoul(value);
        else if (key == "--seconds")
            o.seconds = std::stod(value);
        else if (key == "--flood")
            o.floodMegabytes = std::stoi(value);
        else if (key == "--program")
            o.program = value;
        else if (key == "--rates") {
            o.rates.clear();
            std::istringstream in(value);
            for (std::string r; std::getline(in, r, ',');) o.rates.push_back(std::stod(r));
        }
    }
    bench::RaiseDescriptorLimit();
    Fleet fleet(o);
    std::printf("%d hosts x %d ports, messages of %zu bytes, %.0f s a step\n\n", o.hosts, o.ports,
                o.message, o.seconds);
    std::printf(
        "| step | MB/s sent | MB/s collected | collected when the stream ended | s after it | all "
        "| collector CPU s | CPU s per MB | broker CPU s "
        "|\n|---|---|---|---|---|---|---|---|---|\n");
    for (double rate : o.rates) Step(fleet, rate, uint64_t(rate * 1e6 * o.seconds));
    if (o.floodMegabytes > 0) Step(fleet, 0, uint64_t(o.floodMegabytes) * 1000000);
    return 0;
}
