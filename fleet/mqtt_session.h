#pragma once
// The libmosquitto client both the publisher and the collector run on:
// MQTT 5, the broker, TLS and login of the configuration, and a network
// thread that connects again by itself after a broker outage.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "mqtt_config.h"

struct mosquitto;

namespace tarnwell {

struct MosquittoDeleter {
    void operator()(mosquitto* client) const;
};
using MosquittoClient = std::unique_ptr<mosquitto, MosquittoDeleter>;

// A client set up from `config` and called back with `userData`; null when
// the library refuses a setting (a TLS file it cannot read), `error` then
// says why. `cleanStart` false keeps the broker's session across restarts.
MosquittoClient CreateMqttClient(const MqttConfig& config, const std::string& clientId,
                                 bool cleanStart, void* userData, std::string& error);

// A connection attempt without waiting: the first (connect_async) or again
// (reconnect_async). libmosquitto sets its TLS library up at a client's first
// attempt, with no lock of its own; attempts of two threads at once would
// set it up twice, so they take turns here.
int ConnectAsync(mosquitto* client, const std::string& host, int port, int keepAlive, bool again);

// "host:port", with " (TLS)" when it is.
std::string BrokerName(const MqttConfig& config);

// The text of a CONNACK or other MQTT 5 reason code.
std::string ReasonText(int reasonCode);
// The text of a libmosquitto result; MOSQ_ERR_ERRNO with the system's words
// for `error` (errno right after the call).
std::string ResultText(int result, int error = 0);

// MqttNetwork: the network of one client on a thread of its own, in place of
// libmosquitto's loop_start, whose thread ends for good at the first TLS
// failure without a word. This one connects, and after a failed attempt or
// a lost connection tries again after 1 s, then twice as long each time up
// to 10 s, and hands on why each attempt failed: the TLS library's own reason
// where there is one (a certificate that has expired, one for another host
// name, one that no CA of ca_file signed, a port that does not speak TLS, a
// client certificate the broker asks for), else the library's or the
// system's words. An attempt that the broker refused (its CONNACK) is the
// owner's to report, so its end is not handed on.
//
// Threads: the owner calls Start and Stop; the client's callbacks run on the
// network thread, as does `failed`. The owner calls OnConnack from its
// connect callback.
class MqttNetwork {
public:
    using FailureSink = std::function<void(const std::string& why)>;
    static constexpr std::chrono::seconds kFirstDelay{1}, kLongestDelay{10};

    MqttNetwork() = default;
    ~MqttNetwork() { Stop(); }
    MqttNetwork(const MqttNetwork&) = delete;
    MqttNetwork& operator=(const MqttNetwork&) = delete;

    // Starts the thread, which makes the first attempt at once. False (with
    // `error`) when the thread cannot be had.
    bool Start(mosquitto* client, const MqttConfig& config, FailureSink failed, std::string& error);
    // Ends the thread: the owner has sent its DISCONNECT, or gives up.
    void Stop();
    // The broker answered an attempt: accepted (0) or refused.
    void OnConnack(int reasonCode);

private:
    void Run();
    bool Wait(std::chrono::steady_clock::time_point until);
    std::string FailureText(int result, int error);
    static void OnLog(mosquitto* client, void* userData, int level, const char* text);

    mosquitto* m_client = nullptr;
    std::string m_host, m_caFile;
    int m_port = 0, m_keepAlive = 30;
    bool m_tls = false;
    FailureSink m_failed;
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stop = false;
    // The network thread's: the attempt in progress.
    bool m_refused = false;
    bool m_answered = false;
    std::string m_tlsReason;
};

}  // namespace tarnwell
