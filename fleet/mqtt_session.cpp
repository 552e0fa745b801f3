#include "mqtt_session.h"

#include <mosquitto.h>

#include <mutex>

namespace tarnwell {

void MosquittoDeleter::operator()(mosquitto* client) const {
    mosquitto_destroy(client);
}

MosquittoClient CreateMqttClient(const MqttConfig& config, const std::string& clientId,
                                 bool cleanStart, void* userData, std::string& error) {
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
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
                    "): " + ResultText(rc);
            return nullptr;
        }
    }
    return client;
}

std::string BrokerName(const MqttConfig& config) {
    return config.host + ":" + std::to_string(config.port) + (config.Tls() ? " (TLS)" : "");
}

std::string ReasonText(int reasonCode) {
    return mosquitto_reason_string(reasonCode);
}

std::string ResultText(int result) {
    if (result == MOSQ_ERR_ERRNO) return mosquitto_strerror(result) + std::string(" (system)");
    return mosquitto_strerror(result);
}

}  // namespace tarnwell
