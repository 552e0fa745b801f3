// The publisher on its own against a broker of the test's: how far it counts
// the log as acknowledged when the broker refuses a block and takes the next,
// a block the client library would not send, and a stop while the log still
// holds unsent bytes; ranges asked for again, the counters in a port's
// status, and why a TLS connection fails. What it saves is what the next
// start goes on from.
#include <gtest/gtest.h>
#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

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

// A client of the test's own: what arrives on one topic filter, with its
// user properties; it also sends requests as a collector would.
class Subscriber {
public:
    struct Message {
        std::string topic, payload;
        std::map<std::string, std::string> props;
    };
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
            m_client, [](mosquitto*, void* self, const mosquitto_message* message,
                         const mosquitto_property* props) {
                auto* s = static_cast<Subscriber*>(self);
                Message m{message->topic,
                          std::string(static_cast<const char*>(message->payload),
                                      size_t(message->payloadlen)),
                          {}};
                char* name = nullptr;
                char* value = nullptr;
                for (const mosquitto_property* p = mosquitto_property_read_string_pair(
                         props, MQTT_PROP_USER_PROPERTY, &name, &value, false);
                     p; p = mosquitto_property_read_string_pair(p, MQTT_PROP_USER_PROPERTY, &name,
                                                                &value, true)) {
                    m.props[name] = value;
                    std::free(name);
                    std::free(value);
                }
                std::lock_guard lock(s->m_mutex);
                s->m_messages.push_back(std::move(m));
            });
        mosquitto_connect(m_client, "127.0.0.1", port, 30);
        mosquitto_loop_start(m_client);
    }
    ~Subscriber() {
        mosquitto_disconnect(m_client);
        mosquitto_loop_stop(m_client, false);
        mosquitto_destroy(m_client);
        // The library counts its users: the last one's end frees its TLS state.
        mosquitto_lib_cleanup();
    }
    bool Subscribed() const { return m_subscribed; }
    std::vector<Message> Messages() const {
        std::lock_guard lock(m_mutex);
        return m_messages;
    }
    void Clear() {
        std::lock_guard lock(m_mutex);
        m_messages.clear();
    }
    // The offset property of each message, in arrival order ("" without one).
    std::vector<std::string> Offsets() const {
        std::vector<std::string> offsets;
        for (const Message& m : Messages()) {
            const auto it = m.props.find("offset");
            offsets.push_back(it == m.props.end() ? "" : it->second);
        }
        return offsets;
    }
    // A collector's request for [from, to) of a port again.
    void Request(const std::string& topic, uint64_t from, uint64_t to) {
        mosquitto_property* props = nullptr;
        mosquitto_property_add_string_pair(&props, MQTT_PROP_USER_PROPERTY, "from",
                                           std::to_string(from).c_str());
        mosquitto_property_add_string_pair(&props, MQTT_PROP_USER_PROPERTY, "to",
                                           std::to_string(to).c_str());
        mosquitto_property_add_string_pair(&props, MQTT_PROP_USER_PROPERTY, "by", "collector-t");
        mosquitto_publish_v5(m_client, nullptr, topic.c_str(), 0, nullptr, 1, false, props);
        mosquitto_property_free_all(&props);
    }

private:
    std::string m_topic;
    mosquitto* m_client = nullptr;
    std::atomic<bool> m_subscribed{false};
    mutable std::mutex m_mutex;
    std::vector<Message> m_messages;
};

struct Publishing : ::testing::Test {
    TempDir dir;
    Env state{"XDG_STATE_HOME", dir.File("state").c_str()};
    std::string log = dir.File("p.log");
    std::mutex reportMutex;
    std::string reports;
    const std::string data = "lab/bench/ttyP/data";

    std::unique_ptr<MqttPublisher> Publisher(
        const TestBroker& broker, const std::function<void(MqttConfig&)>& configure = {},
        const std::function<void(PortSnapshot&)>& describe = {}) {
        MqttConfig config;
        config.host = "127.0.0.1";
        config.port = broker.Port();
        config.prefix = "lab";
        config.hostName = "bench";
        if (configure) configure(config);
        auto p = std::make_unique<MqttPublisher>(config, [this](const std::string& text) {
            std::lock_guard lock(reportMutex);
            reports += text + "\n";
        });
        EXPECT_TRUE(p->Start()) << Reports();
        PortSnapshot port;
        port.port = "ttyP";
        port.log = log;
        port.logging = true;
        if (describe) describe(port);
        p->UpdatePort(port);
        return p;
    }
    // How many lines said `text` so far.
    size_t Count(const std::string& text) {
        const std::string all = Reports();
        size_t n = 0;
        for (size_t at = 0; (at = all.find(text, at)) != std::string::npos; at += text.size()) ++n;
        return n;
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

// The bytes that the data messages among `messages` hold for [from, to) of
// the stream, where every byte of it came; nothing while some did not.
std::optional<std::string> Gathered(const std::vector<Subscriber::Message>& messages, uint64_t from,
                                    uint64_t to) {
    std::string bytes(to - from, '\0');
    std::vector<bool> have(to - from, false);
    for (const auto& m : messages) {
        if (!m.topic.ends_with("/data")) continue;
        const uint64_t at = std::stoull(m.props.at("offset"));
        for (size_t i = 0; i < m.payload.size(); ++i)
            if (at + i >= from && at + i < to) {
                bytes[at + i - from] = m.payload[i];
                have[at + i - from] = true;
            }
    }
    for (const bool h : have)
        if (!h) return std::nullopt;
    return bytes;
}

bool SaidGone(const std::vector<Subscriber::Message>& messages, uint64_t from, uint64_t to) {
    for (const auto& m : messages)
        if (m.topic.ends_with("/gone") && m.props.count("from") &&
            m.props.at("from") == std::to_string(from) && m.props.at("to") == std::to_string(to))
            return true;
    return false;
}

// A collector asks for ranges again: they come from the log and from the part
// the log rotated into, also after the publisher restarted, without moving
// the acknowledged offset; what was pruned is said to be gone; what lies past
// the stream's end so far is left to the live stream.
TEST_F(Publishing, ARangeAskedForAgainComesFromTheFilesAndWhatIsGoneIsSaid) {
    TestBroker broker(dir);
    Subscriber collector(broker.Port(), "lab/bench/ttyP/+");
    ASSERT_TRUE(WaitUntil([&] { return collector.Subscribed(); }));
    const std::string first = RandomBytes(100000, 5), second = RandomBytes(50000, 6);
    const std::string stream = first + second;
    WriteAll(log, first);
    auto publisher = Publisher(broker);
    ASSERT_TRUE(WaitUntil([&] { return Saved() == first.size(); })) << Reports();
    const std::string part = dir.File("p-20240501-140310.log");
    fs::rename(log, part);
    WriteAll(log, second);
    ASSERT_TRUE(WaitUntil([&] { return Saved() == stream.size(); })) << Reports();
    publisher->Stop();
    publisher = Publisher(broker);
    ASSERT_TRUE(WaitUntil([&] { return Count("connected to") == 2; })) << Reports();

    const std::string requests = "lab/bench/ttyP/resend";
    collector.Clear();
    collector.Request(requests, 50000, 120000);
    std::optional<std::string> got;
    ASSERT_TRUE(WaitUntil([&] {
        return bool(got = Gathered(collector.Messages(), 50000, 120000));
    })) << Reports();
    EXPECT_TRUE(*got == stream.substr(50000, 70000));
    EXPECT_TRUE(Said("ttyP: collector-t asks for bytes 50000 to 120000 again")) << Reports();

    fs::remove(part);
    collector.Request(requests, 0, 10000);
    ASSERT_TRUE(WaitUntil([&] { return SaidGone(collector.Messages(), 0, 10000); })) << Reports();
    EXPECT_TRUE(Said("ttyP: bytes 0 to 10000 are no longer here")) << Reports();

    collector.Clear();
    collector.Request(requests, 140000, 200000);
    ASSERT_TRUE(WaitUntil([&] {
        return bool(got = Gathered(collector.Messages(), 140000, 150000));
    })) << Reports();
    EXPECT_TRUE(*got == stream.substr(140000));
    // A range that is none, and a port this copy does not publish.
    collector.Request(requests, 7, 7);
    collector.Request("lab/bench/ttyQ/resend", 0, 10);
    ASSERT_TRUE(WaitUntil([&] { return Said("ttyQ, a port this copy does not publish"); }));
    EXPECT_TRUE(Said("asks for a range that is none (from 7 to 7)")) << Reports();
    for (const auto& m : collector.Messages()) {
        if (m.topic.ends_with("/data")) {
            EXPECT_LT(std::stoull(m.props.at("offset")), 150000u);
        }
    }
    publisher->Stop();
    EXPECT_EQ(Saved(), stream.size()) << "a resend is outside the live stream's offsets";
}

// A port's counters in its retained status follow the logger while data
// flows, without a change of status; the last status at the stop says the
// port no longer logs.
TEST_F(Publishing, APortsCountersStayCurrentWhileDataFlows) {
    TestBroker broker(dir);
    Subscriber status(broker.Port(), "lab/bench/ttyP/status");
    ASSERT_TRUE(WaitUntil([&] { return status.Subscribed(); }));
    WriteAll(log, "");
    std::atomic<int64_t> received{0};
    auto publisher = Publisher(broker, {}, [&](PortSnapshot& s) {
        s.counters = [&] { return PortCounters{received.load(), received.load() / 2}; };
    });
    const auto last = [&] {
        const auto messages = status.Messages();
        return messages.empty() ? std::string() : messages.back().payload;
    };
    ASSERT_TRUE(WaitUntil([&] { return last().find("\"received\":0,") != std::string::npos; }));
    received = 850000;
    EXPECT_TRUE(WaitUntil([&] {
        return last().find("\"received\":850000,\"inFile\":425000") != std::string::npos;
    })) << last();
    EXPECT_NE(last().find("\"logging\":true,\"online\":true"), std::string::npos) << last();
    publisher->Stop();
    EXPECT_NE(last().find("\"logging\":false,\"online\":false"), std::string::npos) << last();
}

// Each way a TLS connection fails says why, in the TLS library's words,
// at the first attempt; logging is not held up, and nothing connects.
TEST_F(Publishing, ATlsFailureSaysWhyAtOnce) {
    using Certificate = BrokerOptions::Certificate;
    const struct {
        const char* what;
        BrokerOptions broker;
        const char* ca;  // of the broker's files; none: one the test makes
        std::string said;
    } cases[] = {
        {"a CA that did not sign it",
         {.tls = true},
         "other-ca.crt",
         "certificate verify failed: self-signed certificate in certificate chain (no CA in "},
        {"a certificate for another host",
         {.tls = true, .certificate = Certificate::OtherHost},
         "ca.crt",
         "host name verification failed: the broker's certificate is not for localhost"},
        {"a certificate that has expired",
         {.tls = true, .certificate = Certificate::Expired},
         "ca.crt",
         "certificate verify failed: certificate has expired"},
        {"a port that does not speak TLS", {}, nullptr, "speak TLS?)"},
        {"a client certificate asked for",
         {.tls = true, .clientCertificates = true},
         "ca.crt",
         "certificate required (the broker asks for a client certificate"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir own;
        TestBroker broker(own, c.broker);
        std::string ca = c.ca ? broker.File(c.ca) : own.File("ca.crt");
        if (!c.ca) {
            const std::string make =
                "openssl req -x509 -newkey ec -pkeyopt "
                "ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=T "
                "-keyout '" +
                own.File("ca.key") + "' -out '" + ca + "' >/dev/null 2>&1";
            ASSERT_EQ(std::system(make.c_str()), 0);
        }
        {
            std::lock_guard lock(reportMutex);
            reports.clear();
        }
        auto publisher = Publisher(broker, [&](MqttConfig& config) {
            config.host = "localhost";
            config.caFile = ca;
        });
        EXPECT_TRUE(WaitUntil([&] { return Said(c.said); }, std::chrono::seconds(10))) << Reports();
        EXPECT_TRUE(Said("cannot connect to the broker localhost:" + std::to_string(broker.Port()) +
                         " (TLS): TLS: "))
            << Reports();
        publisher->Stop(0ms);
        EXPECT_FALSE(Said("connected to")) << Reports();
        EXPECT_EQ(Count("TLS: "), 1u) << "said once: " << Reports();
    }
}

}  // namespace
}  // namespace tarnwell
