#pragma once
// The libmosquitto client both the publisher and the collector run on:
// MQTT 5, the broker, TLS and login of the configuration, and the library's
// own network thread, which reconnects by itself after a broker outage.

#include <memory>
#include <string>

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

// "host:port", with " (TLS)" when it is.
std::string BrokerName(const MqttConfig& config);

// The text of a CONNACK or other MQTT 5 reason code.
std::string ReasonText(int reasonCode);
// The text of a libmosquitto result.
std::string ResultText(int result);

}  // namespace tarnwell
