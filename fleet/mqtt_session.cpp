#include "mqtt_session.h"

#include <mosquitto.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <pthread.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <system_error>

namespace tarnwell {
namespace {

using Clock = std::chrono::steady_clock;

// The network whose thread this is: libmosquitto's log callback is given the
// client's user data, which is its owner's, not ours.
thread_local MqttNetwork* t_network = nullptr;

}  // namespace

void MosquittoDeleter::operator()(mosquitto* client) const {
    mosquitto_destroy(client);
}

MosquittoClient CreateMqttClient(const MqttConfig& config, const std::string& clientId,
                                 bool cleanStart, void* userData, std::string& error) {
    static std::once_flag once;
    std::call_once(once, [] {
        mosquitto_lib_init();
        // What the library keeps for the whole process (its TLS state) goes
        // with the process, after every client has.
        std::atexit([] { mosquitto_lib_cleanup(); });
    });
    MosquittoClient client(mosquitto_new(clientId.c_str(), cleanStart, userData));
    if (!client) {
        error = "cannot create an MQTT client";
        return nullptr;
    }
    mosquitto_int_option(client.get(), MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    // A broker that restarts is tried again soon, then at most every 10 s.
    mosquitto_reconnect_delay_set(client.get(), 1, 10, true);
    if (!config.userName.empty()) {
        const int rc =
            mosquitto_username_pw_set(client.get(), config.userName.c_str(),
                                      config.password.empty() ? nullptr : config.password.c_str());
        if (rc != MOSQ_ERR_SUCCESS) {
            error = "user name refused: " + ResultText(rc);
            return nullptr;
        }
    }
    if (config.Tls()) {
        const int rc =
            mosquitto_tls_set(client.get(), config.caFile.c_str(), nullptr,
                              config.certFile.empty() ? nullptr : config.certFile.c_str(),
                              config.keyFile.empty() ? nullptr : config.keyFile.c_str(), nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            error = "TLS files refused (" + config.caFile +
                    (config.certFile.empty() ? "" : ", " + config.certFile) +
                    "): " + ResultText(rc, errno);
            return nullptr;
        }
    }
    return client;
}

int ConnectAsync(mosquitto* client, const std::string& host, int port, int keepAlive, bool again) {
    static std::mutex turns;
    std::lock_guard lock(turns);
    return again ? mosquitto_reconnect_async(client)
                 : mosquitto_connect_async(client, host.c_str(), port, keepAlive);
}

std::string BrokerName(const MqttConfig& config) {
    return config.host + ":" + std::to_string(config.port) + (config.Tls() ? " (TLS)" : "");
}

std::string ReasonText(int reasonCode) {
    return mosquitto_reason_string(reasonCode);
}

std::string ResultText(int result, int error) {
    if (result == MOSQ_ERR_ERRNO)
        return error != 0 ? std::system_category().message(error)
                          : mosquitto_strerror(result) + std::string(" (system)");
    return mosquitto_strerror(result);
}

bool MqttNetwork::Start(mosquitto* client, const MqttConfig& config, FailureSink failed,
                        std::string& error) {
    m_client = client;
    m_host = config.host;
    m_port = config.port;
    m_keepAlive = config.keepAlive;
    m_tls = config.Tls();
    m_caFile = config.caFile;
    m_failed = std::move(failed);
    m_stop = false;
    // The library's locks, for publishing from other threads meanwhile.
    mosquitto_threaded_set(m_client, true);
    mosquitto_log_callback_set(m_client, &MqttNetwork::OnLog);
    try {
        m_thread = std::thread([this] { Run(); });
    } catch (const std::system_error& e) {
        error = std::string("cannot start the network thread: ") + e.what();
        return false;
    }
    return true;
}

void MqttNetwork::Stop() {
    if (!m_thread.joinable()) return;
    {
        std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    m_wake.notify_all();
    m_thread.join();
}

void MqttNetwork::OnConnack(int reasonCode) {
    m_answered = true;
    m_refused = reasonCode != 0;
}

// Until the time of the next attempt; false when the end came first.
bool MqttNetwork::Wait(Clock::time_point until) {
    std::unique_lock lock(m_mutex);
    return !m_wake.wait_until(lock, until, [this] { return m_stop; });
}

void MqttNetwork::Run() {
    pthread_setname_np(pthread_self(), "tarnwell-mqtt");
    t_network = this;
    auto delay = std::chrono::duration_cast<Clock::duration>(kFirstDelay);
    bool first = true;
    for (;;) {
        {
            std::lock_guard lock(m_mutex);
            if (m_stop) break;
        }
        m_refused = m_answered = false;
        m_tlsReason.clear();
        errno = 0;
        int rc = ConnectAsync(m_client, m_host, m_port, m_keepAlive, !first);
        first = false;
        int error = errno;
        while (rc == MOSQ_ERR_SUCCESS) {
            {
                std::lock_guard lock(m_mutex);
                if (m_stop) break;
            }
            // A second at most: the end is seen within it even without a DISCONNECT.
            rc = mosquitto_loop(m_client, 1000, 1);
            error = errno;
            if (m_answered && !m_refused) delay = kFirstDelay;
        }
        {
            std::lock_guard lock(m_mutex);
            if (m_stop) break;
        }
        if (!m_refused && m_failed) m_failed(FailureText(rc, error));
        if (!Wait(Clock::now() + delay)) break;
        delay = std::min<Clock::duration>(delay * 2, kLongestDelay);
    }
    t_network = nullptr;
}

// Each attempt's first error from the TLS library, with the certificate's
// own fault when the check of the broker's certificate was what failed.
void MqttNetwork::OnLog(mosquitto* client, void*, int level, const char* text) {
    MqttNetwork* self = t_network;
    if (!self || self->m_client != client || level != MOSQ_LOG_ERR || !text) return;
    if (!self->m_tlsReason.empty()) return;
    const std::string_view line(text);
    if (line.find("host name verification failed") != std::string_view::npos) {
        self->m_tlsReason =
            "host name verification failed: the broker's certificate is not for " + self->m_host;
        return;
    }
    if (!line.starts_with("OpenSSL Error")) return;
    const size_t words = line.rfind("::");
    std::string reason(words == std::string_view::npos ? line : line.substr(words + 2));
    if (auto* ssl = static_cast<SSL*>(mosquitto_ssl_get(client))) {
        const long verify = SSL_get_verify_result(ssl);
        if (verify != X509_V_OK)
            reason += std::string(": ") + X509_verify_cert_error_string(verify);
    }
    self->m_tlsReason = reason;
}

std::string MqttNetwork::FailureText(int result, int error) {
    if (!m_tlsReason.empty()) {
        std::string text = "TLS: " + m_tlsReason;
        if (m_tlsReason.find("unexpected eof") != std::string::npos ||
            m_tlsReason.find("wrong version number") != std::string::npos ||
            m_tlsReason.find("packet length too long") != std::string::npos)
            text += " (does port " + std::to_string(m_port) + " speak TLS?)";
        else if (m_tlsReason.find("certificate required") != std::string::npos)
            text += " (the broker asks for a client certificate: cert_file and key_file)";
        else if (m_tlsReason.find("issuer") != std::string::npos ||
                 m_tlsReason.find("self-signed") != std::string::npos ||
                 m_tlsReason.find("self signed") != std::string::npos)
            text += " (no CA in " + m_caFile + " signed the broker's certificate)";
        return text;
    }
    if (result == MOSQ_ERR_EAI) return "cannot find the address of " + m_host;
    if (m_tls && result == MOSQ_ERR_TLS) return "TLS: " + ResultText(result, error);
    return ResultText(result, error);
}

}  // namespace tarnwell
