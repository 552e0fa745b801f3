// Logging plus publishing: the real program (--headless) logging N virtual
// ports at a serial rate, without and with publishing to a broker on
// 127.0.0.1, against one `cat` per port fed the same way, and against
// mosquitto's own clients moving the same volume: one `mosquitto_pub` per
// port publishing what the program publishes (a message of what one read
// takes, every 300 ms, QoS 1) and one `mosquitto_sub` taking all of it.
// Then the publisher alone catching up a backlog: a log of M MB that is
// covered by its time index, that its index stopped covering early, and that
// has no index, until a subscriber has all of it.
//
//   mqtt_bench [--ports 16] [--rate 11520] [--seconds 10] [--backlog 100]
//              [--runs 1] [--program PATH]
//
// Prints markdown rows: the CPU seconds of each case's processes (the
// broker's are not counted: it runs elsewhere in a fleet), their wake-ups per
// second (voluntary context switches of all their threads) and the bytes in
// the files; then the seconds and MB/s of each backlog.

#include <fcntl.h>
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "acked_offset.h"
#include "mqtt_publisher.h"
#include "proc_stats.h"
#include "pty_pair.h"
#include "scoped_env.h"
#include "spawned_program.h"
#include "test_broker.h"
#include "time_index.h"

using namespace tarnwell;
using namespace std::chrono;

namespace {

struct Options {
    int ports = 16;
    long rate = 11520;
    double seconds = 10;
    int backlogMegabytes = 100;
    int runs = 1;
    std::string program = TARNWELL_PROGRAM;
};

using bench::CpuOf;

long WakeupsOf(pid_t pid) {
    return bench::ThreadsTotal("/proc/" + std::to_string(pid), "voluntary_ctxt_switches:");
}

// Writes `rate` bytes a second to every descriptor in steps of `step` for
// `seconds`; with `lines`, each step's bytes end in a newline.
void Feed(const std::vector<int>& fds, long rate, double seconds, milliseconds step,
          bool lines = false) {
    const auto start = steady_clock::now();
    const std::string data(static_cast<size_t>(rate * seconds) + 1, 'p');
    std::vector<size_t> sent(fds.size(), 0);
    for (;;) {
        const double elapsed = duration<double>(steady_clock::now() - start).count();
        if (elapsed >= seconds) break;
        const size_t due = std::min(data.size(), static_cast<size_t>(elapsed * rate));
        for (size_t i = 0; i < fds.size(); ++i) {
            if (due <= sent[i]) continue;
            std::string chunk = data.substr(sent[i], due - sent[i]);
            if (lines) chunk.back() = '\n';
            for (size_t done = 0; done < chunk.size();) {
                const ssize_t n = ::write(fds[i], chunk.data() + done, chunk.size() - done);
                if (n <= 0) break;
                done += static_cast<size_t>(n);
            }
            sent[i] = due;
        }
        std::this_thread::sleep_for(step);
    }
}

struct Row {
    double cpu = 0;
    double wakeupsPerSecond = 0;
    uint64_t inFiles = 0;
    std::map<std::string, double> byThread{};  // CPU seconds by thread name
};

// CPU seconds of each thread of `pid`, by name (threads of one name added).
std::map<std::string, double> CpuByThread(pid_t pid) {
    std::map<std::string, double> out;
    std::error_code ec;
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream comm(task.path() / "comm"), stat(task.path() / "schedstat");
        std::string name;
        unsigned long long ns = 0;
        if (std::getline(comm, name) && stat >> ns) out[name] += ns / 1e9;
    }
    return out;
}

// The processes `pids` while `feed` runs.
template <typename FeedFn>
Row Measure(const std::vector<pid_t>& pids, const Options& o, FeedFn feed) {
    double cpu0 = 0;
    long wake0 = 0;
    for (pid_t p : pids) cpu0 += CpuOf(p), wake0 += WakeupsOf(p);
    feed();
    Row row;
    for (pid_t p : pids) row.cpu += CpuOf(p), row.wakeupsPerSecond += WakeupsOf(p);
    row.cpu -= cpu0;
    row.wakeupsPerSecond = (row.wakeupsPerSecond - wake0) / o.seconds;
    return row;
}

pid_t Spawn(const std::vector<std::string>& args, int in, const std::string& out) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (in >= 0) posix_spawn_file_actions_adddup2(&fa, in, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

Row RunCats(const Options& o) {
    test::TempDir dir;
    std::vector<std::unique_ptr<test::PtyPair>> ptys;
    std::vector<int> masters;
    std::vector<pid_t> cats;
    for (int i = 0; i < o.ports; ++i) {
        ptys.push_back(std::make_unique<test::PtyPair>());
        masters.push_back(ptys.back()->Master());
        const int slave = ::open(ptys[i]->SlavePath().c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
        cats.push_back(Spawn({"cat"}, slave, dir.File("cat" + std::to_string(i))));
        ::close(slave);
    }
    std::this_thread::sleep_for(milliseconds(300));
    Row row = Measure(cats, o, [&] { Feed(masters, o.rate, o.seconds, milliseconds(10)); });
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
    const auto threads0 = CpuByThread(pid);
    Row row = Measure({pid}, o, [&] { Feed(masters, o.rate, o.seconds, milliseconds(10)); });
    for (const auto& [name, cpu] : CpuByThread(pid)) {
        const auto before = threads0.find(name);
        row.byThread[name] = cpu - (before == threads0.end() ? 0 : before->second);
    }
    std::this_thread::sleep_for(milliseconds(800));
    for (int i = 0; i < o.ports; ++i)
        row.inFiles += test::FileSize(dir.File("ttyP" + std::to_string(i) + ".log"));
    program.Signal(SIGTERM);
    program.WaitForExit();
    if (publish && program.Err().find("mqtt:") == std::string::npos)
        std::fprintf(stderr, "publishing did not start:\n%s", program.Err().c_str());
    return row;
}

// mosquitto's clients moving what the program publishes: one mosquitto_pub
// per port fed a line (a message) of what a read takes every 300 ms, and one
// mosquitto_sub that takes them all.
std::pair<Row, Row> RunMosquittoClients(const Options& o) {
    test::TempDir dir;
    test::TestBroker broker(dir);
    const std::string port = std::to_string(broker.Port());
    const pid_t sub = Spawn({"mosquitto_sub", "-h", "127.0.0.1", "-p", port, "-V", "mqttv5", "-q",
                             "1", "-t", "bench/#"},
                            -1, dir.File("sub.out"));
    std::vector<pid_t> pubs;
    std::vector<int> pipes;
    for (int i = 0; i < o.ports; ++i) {
        int fds[2];
        // Close-on-exec: another client holding a write end would never see its end.
        if (::pipe2(fds, O_CLOEXEC) != 0) break;
        pubs.push_back(Spawn({"mosquitto_pub", "-h", "127.0.0.1", "-p", port, "-V", "mqttv5", "-q",
                              "1", "-l", "-t", "bench/p" + std::to_string(i)},
                             fds[0], "/dev/null"));
        ::close(fds[0]);
        pipes.push_back(fds[1]);
    }
    std::this_thread::sleep_for(milliseconds(800));
    std::vector<pid_t> all = pubs;
    double subCpu0 = CpuOf(sub);
    long subWake0 = WakeupsOf(sub);
    Row pub = Measure(pubs, o, [&] { Feed(pipes, o.rate, o.seconds, milliseconds(300), true); });
    Row received;
    received.cpu = CpuOf(sub) - subCpu0;
    received.wakeupsPerSecond = double(WakeupsOf(sub) - subWake0) / o.seconds;
    std::this_thread::sleep_for(milliseconds(800));
    for (int fd : pipes) ::close(fd);
    for (pid_t pid : pubs) waitpid(pid, nullptr, 0);
    kill(sub, SIGTERM);
    waitpid(sub, nullptr, 0);
    pub.inFiles = received.inFiles = test::FileSize(dir.File("sub.out"));
    return {pub, received};
}

struct Backlog {
    double seconds = 0;
    double cpu = 0;
};

// The bytes that reach a subscriber of `topic`.
class ByteCounter {
public:
    ByteCounter(int port, std::string topic) : m_topic(std::move(topic)) {
        m_client = mosquitto_new(nullptr, true, this);
        mosquitto_int_option(m_client, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
        mosquitto_connect_v5_callback_set(
            m_client, [](mosquitto* m, void* self, int, int, const mosquitto_property*) {
                mosquitto_subscribe_v5(m, nullptr, static_cast<ByteCounter*>(self)->m_topic.c_str(),
                                       1, 0, nullptr);
            });
        mosquitto_subscribe_v5_callback_set(
            m_client, [](mosquitto*, void* self, int, int, const int*, const mosquitto_property*) {
                static_cast<ByteCounter*>(self)->m_subscribed = true;
            });
        mosquitto_message_v5_callback_set(
            m_client, [](mosquitto*, void* self, const mosquitto_message* message,
                         const mosquitto_property*) {
                static_cast<ByteCounter*>(self)->m_bytes += uint64_t(message->payloadlen);
            });
        mosquitto_connect(m_client, "127.0.0.1", port, 30);
        mosquitto_loop_start(m_client);
        test::WaitUntil([&] { return m_subscribed.load(); });
    }
    ~ByteCounter() {
        mosquitto_disconnect(m_client);
        mosquitto_loop_stop(m_client, false);
        mosquitto_destroy(m_client);
    }
    uint64_t Bytes() const { return m_bytes; }

private:
    std::string m_topic;
    mosquitto* m_client = nullptr;
    std::atomic<bool> m_subscribed{false};
    std::atomic<uint64_t> m_bytes{0};
};

// The publisher in this process publishing a log of `bytes` that waited for
// it, until a subscriber has all of it.
Backlog RunBacklog(size_t bytes, const std::string& index) {
    test::TempDir dir;
    test::Env state("XDG_STATE_HOME", dir.File("state").c_str());
    test::TestBroker broker(dir);
    const std::string log = dir.File("backlog.log");
    {
        std::ofstream out(log, std::ios::binary);
        const std::string block(1 << 20, 'b');
        for (size_t done = 0; done < bytes; done += block.size()) out << block;
    }
    if (!index.empty()) test::WriteAll(TimeIndexPath(log), index);
    MqttConfig config;
    config.host = "127.0.0.1";
    config.port = broker.Port();
    config.hostName = "bench";
    MqttPublisher publisher(config, [](const std::string&) {});
    ByteCounter counter(broker.Port(), "tarnwell/bench/backlog/data");
    const double cpu0 = bench::CpuSeconds();
    const auto start = steady_clock::now();
    publisher.Start();
    PortSnapshot port;
    port.port = "backlog";
    port.log = log;
    publisher.UpdatePort(port);
    test::WaitUntil([&] { return counter.Bytes() >= bytes; }, minutes(10));
    Backlog b{duration<double>(steady_clock::now() - start).count(), 0};
    b.cpu = bench::CpuSeconds() - cpu0;
    publisher.Stop();
    return b;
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
        else if (key == "--backlog")
            o.backlogMegabytes = std::stoi(value);
        else if (key == "--runs")
            o.runs = std::stoi(value);
        else if (key == "--program")
            o.program = value;
    }
    bench::RaiseDescriptorLimit();
    std::printf("%d ports x %ld B/s for %.0f s\n\n", o.ports, o.rate, o.seconds);
    std::printf(
        "| case | CPU s | ratio to cats | wake-ups/s | bytes in files |\n|---|---|---|---|---|\n");
    for (int run = 0; run < o.runs; ++run) {
        const Row cats = RunCats(o);
        const Row logging = RunProgram(o, false);
        const Row publishing = RunProgram(o, true);
        const auto [pub, sub] = RunMosquittoClients(o);
        const auto print = [&](const char* name, const Row& r) {
            std::printf("| %s | %.3f | %.3f | %.0f | %llu |\n", name, r.cpu,
                        cats.cpu > 0 ? r.cpu / cats.cpu : 0.0, r.wakeupsPerSecond,
                        static_cast<unsigned long long>(r.inFiles));
        };
        print("cats", cats);
        print("logging", logging);
        print("logging + publishing", publishing);
        print("publishing's share (the difference)",
              {publishing.cpu - logging.cpu, publishing.wakeupsPerSecond - logging.wakeupsPerSecond,
               0});
        print("mosquitto_pub, one per port, the same messages", pub);
        print("mosquitto_sub taking them all", sub);
        std::printf("\nCPU s by thread, logging + publishing (logging alone):");
        for (const auto& [name, cpu] : publishing.byThread) {
            const auto alone = logging.byThread.find(name);
            std::printf(" %s %.3f (%.3f);", name.c_str(), cpu,
                        alone == logging.byThread.end() ? 0.0 : alone->second);
        }
        std::printf("\n\n");
    }
    if (o.backlogMegabytes > 0) {
        const size_t bytes = size_t(o.backlogMegabytes) << 20;
        const UtcMicros t = UtcNow() - 3'600'000'000;
        std::string covered = std::string(kTimeIndexHeader) + "\n";
        for (size_t at = 0; at < bytes; at += 65536)
            covered += FormatRecord({TimeRecordKind::Data, t, t + 5, at, 65536, {}});
        const std::string early = std::string(kTimeIndexHeader) + "\n" +
                                  FormatRecord({TimeRecordKind::Data, t, t + 5, 0, 65536, {}});
        std::printf("\n| backlog of %d MB | seconds | MB/s | CPU s |\n|---|---|---|---|\n",
                    o.backlogMegabytes);
        const struct {
            const char* what;
            std::string index;
        } cases[] = {{"covered by its index", covered},
                     {"its index stopped after the first block", early},
                     {"no index", ""}};
        for (const auto& c : cases) {
            const Backlog b = RunBacklog(bytes, c.index);
            std::printf("| %s | %.2f | %.0f | %.2f |\n", c.what, b.seconds,
                        o.backlogMegabytes / b.seconds, b.cpu);
        }
    }
    return 0;
}
