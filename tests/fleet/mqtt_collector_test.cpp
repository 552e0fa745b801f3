// The collector in this process: its writer thread is held inside one of its
// own reports, as a slow disk or a stalled journal would hold it, while
// messages for other ports keep arriving; a port that goes quiet; ports past
// the limits.
#include "mqtt_collector.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "collected_log.h"
#include "random_bytes.h"
#include "test_broker.h"

namespace tarnwell {
namespace {

using namespace test;

// A thread of the test's, let go and joined however the test ends.
struct Joined {
    std::function<void()> letGo;
    std::thread thread;
    ~Joined() {
        letGo();
        if (thread.joinable()) thread.join();
    }
};

struct HeldWriter : ::testing::Test {
    TempDir dir;
    const std::string folder = dir.File("fleet");
    // The writer stops at the first report that holds this, until Release.
    const std::string holdAt = "A/p: writing";
    std::mutex mutex;
    std::condition_variable released;
    std::vector<std::string> reports;
    bool held = false, releasing = false;
    std::unique_ptr<MqttCollector> collector;

    void Make(MqttConfig config, size_t queueLimit = MqttCollector::kQueueLimit) {
        config.prefix = "lab";
        collector = std::make_unique<MqttCollector>(
            std::move(config), folder,
            [this](const std::string& text) {
                std::unique_lock lock(mutex);
                reports.push_back(text);
                if (text.find(holdAt) == std::string::npos) return;
                held = true;
                released.wait(lock, [&] { return releasing; });
            },
            queueLimit);
    }
    bool Held() {
        std::lock_guard lock(mutex);
        return held;
    }
    void Release() {
        {
            std::lock_guard lock(mutex);
            releasing = true;
        }
        released.notify_all();
    }
    bool Said(const std::string& part) {
        std::lock_guard lock(mutex);
        for (const std::string& r : reports)
            if (r.find(part) != std::string::npos) return true;
        return false;
    }
    std::string Log(const std::string& host, const std::string& port) const {
        return folder + "/" + host + "/" + port + ".log";
    }
    void TearDown() override {
        Release();
        collector.reset();
    }
};

TEST_F(HeldWriter, MessagesAreTakenUpToTheBoundAndAllReachTheirFiles) {
    constexpr size_t kChunk = 64 * 1024;
    const std::string topicA = "lab/A/p/data", topicB = "lab/B/q/data";
    const std::string first = "first";
    // A's message, in the writer's hands, and three of B's fit; the fourth waits.
    const size_t limit = topicA.size() + first.size() + 3 * (topicB.size() + kChunk) + 100;
    Make({}, limit);
    std::string sent;
    std::atomic<int> returned = 0;
    Joined network{
        [&] { Release(); }, std::thread([&] {
            collector->OnMessage(topicA, first, {{"offset", "0"}});
            ++returned;
            for (int i = 0; i < 6; ++i) {
                const std::string chunk = RandomBytes(kChunk, 7 + i);
                sent += chunk;
                collector->OnMessage(topicB, chunk, {{"offset", std::to_string(i * kChunk)}});
                ++returned;
            }
        })};
    ASSERT_TRUE(WaitUntil([&] { return Held(); })) << "the writer never reached A";
    ASSERT_TRUE(WaitUntil([&] { return collector->Queued().full; }))
        << returned << " messages taken, none waits for room";
    const MqttCollector::Backlog backlog = collector->Queued();
    EXPECT_EQ(returned, 4);
    EXPECT_EQ(backlog.messages, 4u);
    EXPECT_LE(backlog.bytes, limit);
    EXPECT_EQ(FileSize(Log("B", "q")), 0u);

    Release();
    network.thread.join();
    collector->Drain();
    EXPECT_EQ(collector->Queued().messages, 0u);
    EXPECT_EQ(ReadAll(Log("A", "p")), first);
    EXPECT_TRUE(ReadAll(Log("B", "q")) == sent) << FileSize(Log("B", "q")) << " of " << sent.size();
    collector.reset();
    ExpectIndexCovers(Log("B", "q"));
}

// The same collector, with no report held: a port's one message and then quiet.
using QuietPort = HeldWriter;

// No later message and no stop: only the writer's own wake-up puts the record
// being coalesced into the index, with the times the message carries.
TEST_F(QuietPort, ItsRecordReachesTheIndexWhileTheCollectorRuns) {
    Make({});
    const UtcMicros first = *ParseUtc("2027-01-04T19:11:55.000100Z"), last = first + 2500;
    collector->OnMessage("lab/C/r/data", "quiet",
                         {{"offset", "0"}, {"first", FormatUtc(first)}, {"last", FormatUtc(last)}});
    const std::string index = TimeIndexPath(Log("C", "r"));
    ASSERT_TRUE(WaitUntil([&] { return !ReadTimeIndex(index).records.empty(); }))
        << "the record never left the writer";
    const std::vector<TimeRecord> records = ReadTimeIndex(index).records;
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].kind, TimeRecordKind::Data);
    EXPECT_EQ(records[0].offset, 0u);
    EXPECT_EQ(records[0].count, 5u);
    EXPECT_EQ(records[0].time, first);
    EXPECT_EQ(records[0].readEnd, last);
    EXPECT_EQ(ReadAll(Log("C", "r")), "quiet");
}

// Whoever may publish cannot make the collector open a log for every topic
// it invents: past the limits a port is left out, and said.
TEST_F(QuietPort, PortsPastTheLimitsAreLeftOutAndSaid) {
    MqttConfig config;
    config.maxPortsPerHost = 2;
    config.maxPorts = 3;
    Make(config);
    for (const char* port : {"lab/A/p1/data", "lab/A/p2/data", "lab/A/p3/data", "lab/B/q/data",
                             "lab/C/r/data", "lab/A/p1/data"})
        collector->OnMessage(port, "bytes", {{"offset", "0"}});
    collector->Drain();
    for (const auto& [host, port] : {std::pair{"A", "p1"}, {"A", "p2"}, {"B", "q"}})
        EXPECT_EQ(ReadAll(Log(host, port)), "bytes") << host << "/" << port;
    EXPECT_FALSE(std::filesystem::exists(Log("A", "p3")));
    EXPECT_FALSE(std::filesystem::exists(Log("C", "r")));
    EXPECT_TRUE(Said("A/p3: left out: its bench has 2 ports here already (max_ports_per_host)"));
    EXPECT_TRUE(Said("C/r: left out: the collector takes 3 ports at most (max_ports)"));
}

// The stop signals reach Run's signalfd only while every thread blocks them;
// whatever is still pending at the end is taken before they are unblocked.
struct BlockedStopSignals {
    sigset_t stop{}, old{};
    BlockedStopSignals() {
        sigemptyset(&stop);
        for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stop, s);
        ::pthread_sigmask(SIG_BLOCK, &stop, &old);
    }
    ~BlockedStopSignals() {
        const timespec now{};
        while (::sigtimedwait(&stop, nullptr, &now) > 0) {
        }
        ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }
    static bool Pending(int signal) {
        sigset_t pending;
        sigpending(&pending);
        return sigismember(&pending, signal) == 1;
    }
};

bool Publish(const TestBroker& broker, const std::string& topic, uint64_t offset,
             const std::string& payloadFile) {
    const std::string command = "mosquitto_pub -h 127.0.0.1 -p " + std::to_string(broker.Port()) +
                                " -V mqttv5 -q 1 -t '" + topic +
                                "' -D publish user-property offset " + std::to_string(offset) +
                                " -f '" + payloadFile + "' >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

// SIGTERM while messages wait for a held writer: Run writes them all before
// it returns.
TEST_F(HeldWriter, RunsEndWritesEverythingQueued) {
    BlockedStopSignals signals;
    TestBroker broker(dir);
    MqttConfig config;
    config.host = "127.0.0.1";
    config.port = broker.Port();
    config.clientId = "collector-under-test";
    Make(config);
    int status = -1;
    bool signalled = false;
    Joined run{[&] {
                   Release();
                   if (!signalled) ::kill(::getpid(), SIGTERM);
               },
               std::thread([&] { status = collector->Run(); })};
    ASSERT_TRUE(WaitUntil([&] { return Said("collecting lab/+/+/data"); }));

    const std::string firstFile = dir.File("first");
    WriteAll(firstFile, "first");
    ASSERT_TRUE(Publish(broker, "lab/A/p/data", 0, firstFile));
    ASSERT_TRUE(WaitUntil([&] { return Held(); }));
    std::string sent;
    for (int i = 0; i < 4; ++i) {
        const std::string chunk = RandomBytes(50000, 70 + i), file = dir.File("chunk");
        WriteAll(file, chunk);
        ASSERT_TRUE(Publish(broker, "lab/B/q/data", sent.size(), file));
        sent += chunk;
    }
    ASSERT_TRUE(WaitUntil([&] { return collector->Queued().messages == 5; }))
        << collector->Queued().messages;

    ::kill(::getpid(), SIGTERM);
    signalled = true;
    // Taken by Run, while the writer is still held with all of B queued.
    ASSERT_TRUE(WaitUntil([&] { return !BlockedStopSignals::Pending(SIGTERM); }));
    EXPECT_EQ(collector->Queued().messages, 5u);
    Release();
    run.thread.join();
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(Said("stopping on SIGTERM"));
    EXPECT_EQ(ReadAll(Log("A", "p")), "first");
    EXPECT_TRUE(ReadAll(Log("B", "q")) == sent) << FileSize(Log("B", "q")) << " of " << sent.size();
    ExpectIndexCovers(Log("B", "q"));
}

}  // namespace
}  // namespace tarnwell
