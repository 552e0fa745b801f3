#pragma once
// The broker a copy publishes to or collects from: a per-user file of
// `key = value` lines, `#` comments. It may hold a password, so it is read
// only when nobody but its owner, the user running the program, can read or
// change it (mode 0600 or stricter); a password file named in it likewise.
// A password is never taken from the command line, where `ps` shows it.

#include <string>

namespace tarnwell {

struct MqttConfig {
    bool enabled = false;  // `enabled = yes`: the headless copy publishes
    std::string host = "localhost";
    int port = 1883;
    std::string prefix = "tarnwell";
    std::string hostName;  // this machine's name in the topics; empty: the system's
    std::string caFile;    // TLS is on when a CA is given
    std::string certFile;  // client certificate and key, for brokers that ask for one
    std::string keyFile;
    std::string userName;
    std::string password;  // from `password` or the file named by `password_file`
    std::string clientId;  // the collector's fixed session name; empty: from the host name
    std::string into;      // the collector's folder when --into is not given
    int keepAlive = 30;    // seconds

    bool Tls() const { return !caFile.empty(); }
};

// ${XDG_CONFIG_HOME:-$HOME/.config}/tarnwell-datalogger/mqtt.conf
std::string MqttConfigPath();

enum class ConfigLoad { Absent, Loaded, Refused };

// Reads `path` into `config`. Absent: no such file (config unchanged).
// Refused: the file is not private to its owner, or a line is wrong; `error`
// says which and why, in one line.
ConfigLoad LoadMqttConfig(const std::string& path, MqttConfig& config, std::string& error);

// The system's host name, or "localhost".
std::string SystemHostName();

}  // namespace tarnwell
