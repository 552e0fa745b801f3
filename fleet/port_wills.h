#pragma once
// PortWills: one small MQTT connection per port whose only work is its last
// will, the port's retained status saying that it no longer logs, which the
// broker publishes when the connection ends without a goodbye: the program
// killed, the machine cut off. A connection has one will, and the publisher's
// own goes to the host's status topic, while a dashboard reads each port's.
// Stop says goodbye on each, so after a stop the broker keeps the statuses the
// publisher sent last.
//
// The connections carry nothing but their connect and keep-alive; their
// failures are the publisher's connection's too, which reports them, so
// these are tried again quietly (after 1 s, then up to 10 s).
//
// Threads: Add and Stop from any thread; one thread of its own runs every
// connection (libmosquitto's calls for an outside loop), so a fleet of ports
// costs one thread that wakes for the keep-alives.

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "mqtt_config.h"
#include "mqtt_session.h"

namespace tarnwell {

class PortWills {
public:
    // `clientId` + "/" + the key names each connection at the broker.
    PortWills(MqttConfig config, std::string clientId);
    ~PortWills();
    PortWills(const PortWills&) = delete;
    PortWills& operator=(const PortWills&) = delete;

    // A connection for `key`, unless it has one, whose will is `payload`,
    // retained, on `topic`.
    void Add(const std::string& key, const std::string& topic, const std::string& payload);
    // Ends every connection with a goodbye (their wills are dropped), within
    // about a second.
    void Stop();
    // The connections that are up, for tests.
    size_t Connected() const;

private:
    struct Will {
        std::string topic, payload;
        MosquittoClient client;
        bool started = false;  // connect_async was made once
        bool up = false;       // CONNACK accepted
        std::chrono::steady_clock::time_point retryAt{};
        std::chrono::steady_clock::duration delay{};
    };
    void Run();
    void Attempt(Will& will, std::chrono::steady_clock::time_point now);
    void Failed(Will& will, std::chrono::steady_clock::time_point now);
    void Wake();

    const MqttConfig m_config;
    const std::string m_clientId;
    int m_wakeFd = -1;
    mutable std::mutex m_mutex;
    std::map<std::string, std::unique_ptr<Will>> m_added;  // for the thread to take
    bool m_stop = false;
    size_t m_connected = 0;
    std::map<std::string, std::unique_ptr<Will>> m_wills;  // the thread's
    std::thread m_thread;
};

}  // namespace tarnwell
