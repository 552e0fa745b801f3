#pragma once
// A bench as a collector sees one, for the collector's tests: a client of
// the test's own on the test's broker that publishes its ports' streams in
// blocks on `<prefix>/<host>/<port>/data` with the publisher's user
// properties (offset, count, first, last), and answers the collector's
// resend requests (`<prefix>/<host>/+/resend`) from the streams it keeps,
// as a publisher does from its log: the bytes it still holds as data
// messages, `gone` for those it no longer has. libmosquitto's network
// thread answers; the test's thread sends, each block acknowledged by the
// broker before Send returns.

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "time_index.h"
#include "topic_names.h"

namespace tarnwell::test {

class TestBench {
public:
    struct Request {
        std::string port;
        uint64_t from = 0, to = 0;
        std::string by;
    };

    TestBench(int brokerPort, std::string prefix, std::string host, const std::string& user = {},
              const std::string& password = {})
        : m_prefix(std::move(prefix)), m_host(std::move(host)) {
        mosquitto_lib_init();
        m_client = mosquitto_new(("bench-" + m_host).c_str(), true, this);
        mosquitto_int_option(m_client, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
        if (!user.empty()) mosquitto_username_pw_set(m_client, user.c_str(), password.c_str());
        mosquitto_reconnect_delay_set(m_client, 1, 1, false);
        mosquitto_connect_v5_callback_set(
            m_client, [](mosquitto* m, void* self, int rc, int, const mosquitto_property*) {
                if (rc != 0) return;
                auto& bench = *static_cast<TestBench*>(self);
                const std::string filter = bench.m_prefix + "/" + bench.m_host + "/+/resend";
                mosquitto_subscribe_v5(m, nullptr, filter.c_str(), 1, 0, nullptr);
            });
        mosquitto_subscribe_v5_callback_set(
            m_client, [](mosquitto*, void* self, int, int, const int*, const mosquitto_property*) {
                auto& bench = *static_cast<TestBench*>(self);
                std::lock_guard lock(bench.m_mutex);
                bench.m_subscribed = true;
                bench.m_changed.notify_all();
            });
        mosquitto_disconnect_v5_callback_set(
            m_client, [](mosquitto*, void* self, int, const mosquitto_property*) {
                auto& bench = *static_cast<TestBench*>(self);
                std::lock_guard lock(bench.m_mutex);
                bench.m_subscribed = false;
            });
        mosquitto_publish_v5_callback_set(
            m_client, [](mosquitto*, void* self, int mid, int reason, const mosquitto_property*) {
                auto& bench = *static_cast<TestBench*>(self);
                std::lock_guard lock(bench.m_mutex);
                bench.m_unacked.erase(mid);
                if (reason >= 0x80) ++bench.m_refused;
                bench.m_changed.notify_all();
            });
        mosquitto_message_v5_callback_set(m_client,
                                          [](mosquitto*, void* self, const mosquitto_message* m,
                                             const mosquitto_property* props) {
                                              static_cast<TestBench*>(self)->OnRequest(m, props);
                                          });
        mosquitto_connect_bind_v5(m_client, "127.0.0.1", brokerPort, 30, nullptr, nullptr);
        mosquitto_loop_start(m_client);
    }
    ~TestBench() {
        mosquitto_disconnect_v5(m_client, 0, nullptr);
        mosquitto_loop_stop(m_client, false);
        mosquitto_destroy(m_client);
    }
    TestBench(const TestBench&) = delete;
    TestBench& operator=(const TestBench&) = delete;

    // Connected and listening for requests (again, after the broker restarted).
    bool Ready(std::chrono::seconds deadline = std::chrono::seconds(20)) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, deadline, [&] { return m_subscribed; });
    }

    // `bytes` more of `port`'s stream, in blocks, each taken by the broker.
    bool Send(const std::string& port, const std::string& bytes, size_t block = 16 * 1024) {
        std::unique_lock lock(m_mutex);
        std::string& stream = m_streams[port];
        for (size_t at = 0; at < bytes.size(); at += block) {
            const uint64_t offset = stream.size();
            stream += bytes.substr(at, block);
            if (!PublishData(port, offset, stream.substr(offset))) return false;
        }
        return m_changed.wait_for(lock, std::chrono::seconds(20),
                                  [&] { return m_unacked.empty(); });
    }
    // A message of this bench's own making, on any topic; false when the
    // broker did not take it (refused: Refused() counts it).
    bool Publish(const std::string& topic, const std::string& payload,
                 const std::map<std::string, std::string>& properties) {
        std::unique_lock lock(m_mutex);
        if (!PublishLocked(topic, payload, properties)) return false;
        return m_changed.wait_for(lock, std::chrono::seconds(20),
                                  [&] { return m_unacked.empty(); });
    }
    // `bytes` more of `port`'s stream that never reach the broker (lost on
    // the way): the next Send makes a gap that only a resend fills.
    void Skip(const std::string& port, const std::string& bytes) {
        std::lock_guard lock(m_mutex);
        m_streams[port] += bytes;
    }
    bool Subscribed() const {
        std::lock_guard lock(m_mutex);
        return m_subscribed;
    }
    // The stream's bytes below `offset` are no longer held: asked for, they are gone.
    void Forget(const std::string& port, uint64_t offset) {
        std::lock_guard lock(m_mutex);
        m_heldFrom[port] = offset;
    }
    std::string Stream(const std::string& port) const {
        std::lock_guard lock(m_mutex);
        const auto it = m_streams.find(port);
        return it == m_streams.end() ? std::string() : it->second;
    }
    std::vector<Request> Requests() const {
        std::lock_guard lock(m_mutex);
        return m_requests;
    }
    size_t Refused() const {
        std::lock_guard lock(m_mutex);
        return m_refused;
    }

private:
    static constexpr size_t kBlock = 16 * 1024;

    bool PublishData(const std::string& port, uint64_t offset, const std::string& bytes) {
        const std::string now = FormatUtc(UtcNow());
        return PublishLocked(PortTopic(m_prefix, m_host, port, "data"), bytes,
                             {{"offset", std::to_string(offset)},
                              {"count", std::to_string(bytes.size())},
                              {"first", now},
                              {"last", now}});
    }
    // Under m_mutex, so the acknowledgement cannot come before the id is kept.
    bool PublishLocked(const std::string& topic, const std::string& payload,
                       const std::map<std::string, std::string>& properties) {
        mosquitto_property* props = nullptr;
        for (const auto& [k, v] : properties)
            mosquitto_property_add_string_pair(&props, MQTT_PROP_USER_PROPERTY, k.c_str(),
                                               v.c_str());
        int mid = 0;
        const int rc = mosquitto_publish_v5(m_client, &mid, topic.c_str(), int(payload.size()),
                                            payload.data(), 1, false, props);
        mosquitto_property_free_all(&props);
        if (rc != MOSQ_ERR_SUCCESS) return false;
        m_unacked.insert(mid);
        return true;
    }

    void OnRequest(const mosquitto_message* m, const mosquitto_property* props) {
        const auto levels = ParsePortTopic(m->topic, m_prefix, "resend");
        if (!levels) return;
        Request r;
        r.port = UnescapeTopicLevel(levels->port);
        char *name = nullptr, *value = nullptr;
        for (const mosquitto_property* p = mosquitto_property_read_string_pair(
                 props, MQTT_PROP_USER_PROPERTY, &name, &value, false);
             p; p = mosquitto_property_read_string_pair(p, MQTT_PROP_USER_PROPERTY, &name, &value,
                                                        true)) {
            const std::string k = name, v = value;
            std::free(name);
            std::free(value);
            if (k == "from") r.from = std::stoull(v);
            if (k == "to") r.to = std::stoull(v);
            if (k == "by") r.by = v;
        }
        std::lock_guard lock(m_mutex);
        m_requests.push_back(r);
        const std::string& stream = m_streams[r.port];
        const uint64_t held = m_heldFrom[r.port];
        if (r.from < held)
            PublishLocked(
                PortTopic(m_prefix, m_host, r.port, "gone"), {},
                {{"from", std::to_string(r.from)}, {"to", std::to_string(std::min(r.to, held))}});
        const uint64_t to = std::min<uint64_t>(r.to, stream.size());
        for (uint64_t at = std::max(r.from, held); at < to; at += kBlock)
            PublishData(r.port, at, stream.substr(at, std::min<uint64_t>(kBlock, to - at)));
    }

    const std::string m_prefix, m_host;
    mosquitto* m_client = nullptr;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::map<std::string, std::string> m_streams;
    std::map<std::string, uint64_t> m_heldFrom;
    std::set<int> m_unacked;
    std::vector<Request> m_requests;
    size_t m_refused = 0;
    bool m_subscribed = false;
};

}  // namespace tarnwell::test
