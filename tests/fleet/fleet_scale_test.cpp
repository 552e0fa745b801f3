// A fleet at scale: fifty headless copies, each with its own settings,
// stores and four virtual ports, publish into one broker and one collector,
// each through a link of its own that the test can cut. A few benches are cut
// off for ten seconds while every port streams; afterwards every collected
// log holds exactly the bytes fed to its port. The volume per port is small:
// the count of processes, connections and logs is what is tried here.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <filesystem>
#include <memory>
#include <thread>

#include "collected_log.h"
#include "pty_pair.h"
#include "spawned_program.h"
#include "tcp_relay.h"
#include "test_broker.h"
#include "topic_names.h"

namespace tarnwell {
namespace {

using namespace test;
namespace fs = std::filesystem;
using std::chrono::seconds;

constexpr int kBenches = 50;
constexpr int kPorts = 4;
const std::string kPrefix = "fleet";

// Conditions over hundreds of files, checked ten times a second: often
// enough, and light on a machine that runs fifty copies.
template <typename Predicate>
bool WaitFor(Predicate pred, seconds deadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

bool Says(const SpawnedProgram& p, const std::string& text, size_t times = 1) {
    const std::string err = p.Err();
    size_t found = 0;
    for (size_t at = err.find(text); at != std::string::npos; at = err.find(text, at + 1))
        if (++found >= times) return true;
    return false;
}

// One logging machine: its folder, its ports and what was fed to them, its
// link to the broker, and the headless copy.
struct Bench {
    std::string host;
    fs::path root;
    PtyPair pty[kPorts];
    std::string port[kPorts], log[kPorts], sent[kPorts];
    std::unique_ptr<TcpRelay> link;
    std::unique_ptr<SpawnedProgram> program;

    Bench(int n, const fs::path& folder, int brokerPort)
        : host("bench-" + std::to_string(100 + n).substr(1)), root(folder / host) {
        fs::create_directories(root / "config/tarnwell-datalogger");
        link = std::make_unique<TcpRelay>(brokerPort);
        std::string machine = "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Hardware\\DeviceMap\\SerialComm]\n";
        std::string store = "REGEDIT4\n";
        for (int i = 0; i < kPorts; ++i) {
            port[i] = (root / ("ttyS" + std::to_string(i))).string();
            log[i] = (root / ("port" + std::to_string(i) + ".log")).string();
            fs::create_symlink(pty[i].SlavePath(), port[i]);
            machine += "\"ttyS" + std::to_string(i) + "\"=\"" + port[i] + "\"\n";
            store += "\n[HKEY_CURRENT_USER\\Software\\Orvane\\Daxwell\\" + port[i] +
                     "]\n\"logging\"=dword:00000001\n\"file\"=\"" + log[i] +
                     "\"\n\"flowctrl\"=dword:00000000\n\"baudrate\"=dword:0001c200\n";
        }
        WriteAll((root / "machine.reg").string(), machine);
        WriteAll((root / "config/tarnwell-datalogger/user.reg").string(), store);
        const std::string conf = (root / "config/tarnwell-datalogger/mqtt.conf").string();
        WriteAll(conf, "enabled = yes\nhost = 127.0.0.1\nport = " + std::to_string(link->Port()) +
                           "\nprefix = " + kPrefix + "\nhostname = " + host + "\n");
        fs::permissions(conf, fs::perms::owner_read | fs::perms::owner_write);
    }
    void Start() {
        program = std::make_unique<SpawnedProgram>(TARNWELL_PROGRAM,
                                                   std::vector<std::string>{"--headless"},
                                                   PrivateEnvironment(root), (root / "run").string());
    }
    bool Ready() const {
        return Says(*program, "mqtt: connected to") && Says(*program, ": Logging started", kPorts);
    }
    bool Feed(size_t size, uint32_t seed) {
        for (int i = 0; i < kPorts; ++i) {
            const std::string part = RandomBytes(size, seed * kPorts + static_cast<uint32_t>(i));
            if (!pty[i].Send(part)) return false;
            sent[i] += part;
        }
        return true;
    }
    std::string Collected(const std::string& into, int i) const {
        return into + "/" + EscapeTopicLevel(host) + "/" + EscapeTopicLevel(port[i]) + ".log";
    }
    bool Logged() const {
        for (int i = 0; i < kPorts; ++i)
            if (FileSize(log[i]) != sent[i].size()) return false;
        return true;
    }
    bool CollectedAll(const std::string& into) const {
        for (int i = 0; i < kPorts; ++i)
            if (FileSize(Collected(into, i)) != sent[i].size()) return false;
        return true;
    }
    std::string Sizes(const std::string& into) const {
        std::string out = host + ":";
        for (int i = 0; i < kPorts; ++i)
            out += " " + std::to_string(FileSize(log[i])) + "/" +
                   std::to_string(FileSize(Collected(into, i))) + " of " +
                   std::to_string(sent[i].size());
        return out + "\n";
    }
};

// Fifty copies hold several descriptors each in this process (their ports'
// masters, both ends of every relayed connection), more than a soft limit
// of 1024 leaves room for.
void RaiseDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 65536);
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

TEST(FleetScale, FiftyBenchesStayByteExactWhileSomeAreCutOff) {
    RaiseDescriptorLimit();
    TempDir dir;
    TestBroker broker(dir);
    const std::string into = dir.File("fleet");

    const fs::path collecting = dir.Path() / "collector";
    fs::create_directories(collecting / "config/tarnwell-datalogger");
    const std::string conf = (collecting / "config/tarnwell-datalogger/mqtt.conf").string();
    WriteAll(conf, "host = 127.0.0.1\nport = " + std::to_string(broker.Port()) +
                       "\nprefix = " + kPrefix + "\n");
    fs::permissions(conf, fs::perms::owner_read | fs::perms::owner_write);
    WriteAll((collecting / "machine.reg").string(), "REGEDIT4\n");
    SpawnedProgram collector(TARNWELL_PROGRAM, {"--collect", "--into", into},
                             PrivateEnvironment(collecting), (collecting / "run").string());
    ASSERT_TRUE(WaitFor([&] { return Says(collector, "collecting " + kPrefix); }, seconds(60)))
        << collector.Err();

    std::vector<std::unique_ptr<Bench>> benches;
    for (int n = 0; n < kBenches; ++n)
        benches.push_back(std::make_unique<Bench>(n, dir.Path(), broker.Port()));
    for (auto& b : benches) b->Start();
    const auto all = [&](auto&& pred) {
        for (const auto& b : benches)
            if (!pred(*b)) return false;
        return true;
    };
    const auto report = [&] {
        std::string out = "logged/collected of fed, per port:\n";
        for (const auto& b : benches)
            if (!b->CollectedAll(into)) out += b->Sizes(into) + b->program->Err();
        return out + collector.Err();
    };
    ASSERT_TRUE(WaitFor([&] { return all([](const Bench& b) { return b.Ready(); }); }, seconds(180)))
        << report();

    uint32_t seed = 1;
    const auto feed = [&](size_t size) {
        ++seed;
        for (auto& b : benches) ASSERT_TRUE(b->Feed(size, seed));
    };
    feed(4096);
    ASSERT_TRUE(WaitFor([&] { return all([&](const Bench& b) { return b.CollectedAll(into); }); },
                        seconds(120)))
        << report();

    // Every tenth bench loses its link while every port streams: the others
    // go on being collected, the cut-off ones log on and publish later.
    std::vector<Bench*> cut;
    for (int n = 0; n < kBenches; n += 10) cut.push_back(benches[static_cast<size_t>(n)].get());
    std::vector<std::string> before;
    for (Bench* b : cut)
        for (int i = 0; i < kPorts; ++i) before.push_back(b->sent[i]);
    const auto cutAt = std::chrono::steady_clock::now();
    for (Bench* b : cut) b->link->Cut();
    for (int step = 0; step < 5; ++step) {
        feed(2048);
        std::this_thread::sleep_for(seconds(1));  // the traffic's pace, not a check
    }
    ASSERT_TRUE(WaitFor([&] { return all([](const Bench& b) { return b.Logged(); }); }, seconds(60)))
        << report();
    for (Bench* b : cut)
        EXPECT_TRUE(WaitFor([&] { return Says(*b->program, "mqtt: lost the broker"); }, seconds(30)))
            << b->program->Err();
    const auto others = [&](const Bench& b) {
        return std::find(cut.begin(), cut.end(), &b) != cut.end() || b.CollectedAll(into);
    };
    EXPECT_TRUE(WaitFor([&] { return all(others); }, seconds(120))) << report();
    // Nothing of a cut-off bench's new bytes got through its link.
    for (size_t c = 0; c < cut.size(); ++c)
        for (int i = 0; i < kPorts; ++i)
            EXPECT_EQ(FileSize(cut[c]->Collected(into, i)), before[c * kPorts + i].size())
                << cut[c]->host;
    std::this_thread::sleep_until(cutAt + seconds(10));  // the outage's length
    for (Bench* b : cut) b->link->Restore();

    feed(4096);
    ASSERT_TRUE(WaitFor([&] { return all([&](const Bench& b) { return b.CollectedAll(into); }); },
                        seconds(180)))
        << report();
    for (Bench* b : cut)
        EXPECT_TRUE(Says(*b->program, "mqtt: connected again to")) << b->program->Err();

    for (auto& b : benches) b->program->Signal(SIGTERM);
    for (auto& b : benches)
        EXPECT_TRUE(b->program->WaitForExit(seconds(60)) && b->program->Exited(0))
            << b->host << b->program->Err();
    collector.Signal(SIGTERM);
    ASSERT_TRUE(collector.WaitForExit(seconds(60)) && collector.Exited(0)) << collector.Err();
    for (const auto& b : benches)
        for (int i = 0; i < kPorts; ++i) {
            const std::string collected = b->Collected(into, i);
            EXPECT_TRUE(ReadAll(collected) == b->sent[i]) << collected;
            EXPECT_TRUE(ReadAll(b->log[i]) == b->sent[i]) << b->log[i];
            ExpectIndexCovers(collected);
        }
    EXPECT_FALSE(Says(collector, "other content")) << collector.Err();
}

}  // namespace
}  // namespace tarnwell
