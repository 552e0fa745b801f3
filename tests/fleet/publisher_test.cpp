// The publisher on its own against a broker of the test's: how far it counts
// the log as acknowledged when the broker refuses a block and takes the next,
// a block the client library would not send, and a stop while the log still
// holds unsent bytes. What it saves is what the next start goes on from.
#include <gtest/gtest.h>
#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "acked_offset.h"
#include "mqtt_publisher.h"
#include "random_bytes.h"
#include "scoped_env.h"
#include "test_broker.h"
#include "time_index.h"
#include "topic_names.h"

namespace tarnwell {
namespace {

using namespace test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A client of the test's own: what arrives on one topic, with its offsets.
class Subscriber {
public:
    Subscriber(int port, std::string topic) : m_topic(std::move(topic)) {
        mosquitto_lib_init();
        m_client = mosquitto_new(nullptr, true, this);
        mosquitto_int_option(m_client, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
        mosquitto_connect_v5_callback_set(
            m_client, [](mosquitto* m, void* self, int, int, const mosquitto_property*) {
                mosquitto_subscribe_v5(m, nullptr, static_cast<Subscriber*>(self)->m_topic.c_str(),
                                       1, 0, nullptr);
            });
        mosquitto_subscribe_v5_callback_set(
            m_client, [](mosquitto*, void* self, int, int, const int*, const mosquitto_property*) {
                static_cast<Subscriber*>(self)->m_subscribed = true;
            });
        mosquitto_message_v5_callback_set(
            m_client,
            [](mosquitto*, void* self, const mosquitto_message*, const mosquitto_property* props) {
                auto* s = static_cast<Subscriber*>(self);
                std::string offset;
                char* name = nullptr;
                char* value = nullptr;
                for (const mosquitto_property* p = mosquitto_property_read_string_pair(
                         props, MQTT_PROP_USER_PROPERTY, &name, &value, false);
                     p; p = mosquitto_property_read_string_pair(p, MQTT_PROP_USER_PROPERTY, &name,
                                                                &value, true)) {
                    if (std::string(name) == "offset") offset = value;
                    std::free(name);
                    std::free(value);
                }
                std::lock_guard lock(s->m_mutex);
                s->m_offsets.push_back(offset);
            });
        mosquitto_connect(m_client, "127.0.0.1", port, 30);
        mosquitto_loop_start(m_client);
    }
    ~Subscriber() {
        mosquitto_disconnect(m_client);
        mosquitto_loop_stop(m_client, false);
        mosquitto_destroy(m_client);
    }
    bool Subscribed() const { return m_subscribed; }
    // The offset property of each message, in arrival order ("" without one).
    std::vector<std::string> Offsets() const {
        std::lock_guard lock(m_mutex);
        return m_offsets;
    }

private:
    std::string m_topic;
    mosquitto* m_client = nullptr;
    std::atomic<bool> m_subscribed{false};
    mutable std::mutex m_mutex;
    std::vector<std::string> m_offsets;
};

struct Publishing : ::testing::Test {
    TempDir dir;
    Env state{"XDG_STATE_HOME", dir.File("state").c_str()};
    std::string log = dir.File("p.log");
    std::mutex reportMutex;
    std::string reports;
    const std::string data = "lab/bench/ttyP/data";

    std::unique_ptr<MqttPublisher> Publisher(const TestBroker& broker) {
        MqttConfig config;
        config.host = "127.0.0.1";
        config.port = broker.Port();
        config.prefix = "lab";
        config.hostName = "bench";
        auto p = std::make_unique<MqttPublisher>(config, [this](const std::string& text) {
            std::lock_guard lock(reportMutex);
            reports += text + "\n";
        });
        EXPECT_TRUE(p->Start()) << Reports();
        PortSnapshot port;
        port.port = "ttyP";
        port.log = log;
        port.logging = true;
        p->UpdatePort(port);
        return p;
    }
    std::string Reports() {
        std::lock_guard lock(reportMutex);
        return reports;
    }
    bool Said(const std::string& text) { return Reports().find(text) != std::string::npos; }
    void Append(const std::string& bytes) {
        std::ofstream(log, std::ios::binary | std::ios::app) << bytes;
    }
    // What the state file says is acknowledged; 0 without one.
    static uint64_t Saved() {
        const auto saved = LoadAckedOffset(AckedOffsetFolder() + "/" + EscapeTopicLevel("ttyP"));
        return saved ? saved->offset : 0;
    }
};

// Acknowledgements that leave a gap: a block the broker refused is still
// unacknowledged when the next one is taken, and the log counts as
// acknowledged only up to the refused block.
TEST_F(Publishing, TheAcknowledgedOffsetNeverPassesARefusedBlock) {
    TestBroker broker(dir, {}, "message_size_limit 1000\n");
    Subscriber watcher(broker.Port(), data);
    ASSERT_TRUE(WaitUntil([&] { return watcher.Subscribed(); }));
    WriteAll(log, RandomBytes(5000, 1));
    auto publisher = Publisher(broker);
    ASSERT_TRUE(WaitUntil([&] { return Said("the broker refused it"); })) << Reports();
    Append("after");
    ASSERT_TRUE(WaitUntil([&] { return watcher.Offsets() == std::vector<std::string>{"5000"}; }))
        << Reports();
    // The next block's acknowledgement came before the stop's own.
    publisher->Stop(0ms);
    EXPECT_EQ(Saved(), 0u) << "the refused bytes go out again at the next start";
}

// A block the client library refuses to send (larger than the broker takes)
// is read again, not skipped: once the log's index comes, which cuts it into
// blocks the broker takes, its bytes go out from their offset.
TEST_F(Publishing, ABlockThatCouldNotBeSentIsReadAgain) {
    TestBroker broker(dir, {}, "max_packet_size 2000\n");
    WriteAll(log, RandomBytes(5000, 2));
    // The port's status goes out first in the round that tries the block.
    Subscriber watcher(broker.Port(), "lab/bench/ttyP/status");
    auto publisher = Publisher(broker);
    ASSERT_TRUE(WaitUntil([&] { return !watcher.Offsets().empty(); })) << Reports();
    std::string index = std::string(kTimeIndexHeader) + "\n";
    const UtcMicros t = 1714572192000000;
    for (uint64_t at = 0; at < 5000; at += 1000)
        index += FormatRecord({TimeRecordKind::Data, t, t + 5, at, 1000, {}});
    WriteAll(TimeIndexPath(log), index);
    EXPECT_TRUE(WaitUntil([&] { return Saved() == 5000; })) << Saved() << "\n" << Reports();
    publisher->Stop();
}

// A stop publishes what the log holds and has not gone out yet, more than
// one window of blocks, and saves the offset the broker acknowledged last.
TEST_F(Publishing, AStopDrainsTheLogAndSavesTheLastOffset) {
    TestBroker broker(dir);
    WriteAll(log, "");
    auto publisher = Publisher(broker);
    ASSERT_TRUE(WaitUntil([&] { return Said("connected to"); })) << Reports();
    const size_t total = 4 * MqttPublisher::kWindow * LogFollower::kMaxBlock;
    Append(RandomBytes(total, 3));
    publisher->Stop(60s);
    EXPECT_EQ(Saved(), total);
}

}  // namespace
}  // namespace tarnwell
