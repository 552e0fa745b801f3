#pragma once
// The broker a copy publishes to or collects from: a per-user file of
// `key = value` lines, `#` comments. It may hold a password, so it is read
// only when nobody but its owner, the user running the program, can read or
// change it (mode 0600 or stricter); a password file named in it likewise.
// A password is never taken from the command line, where `ps` shows it.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "log_rotation.h"

namespace tarnwell {

struct MqttConfig {
    bool enabled = false;  // `enabled = yes`: the headless copy publishes
    bool window = false;   // `window = yes`: the window publishes too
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
    // The collector's logs: `rotatesize`, `rotatedaily`, `keepparts`,
    // `keepsize` as a port's, and `sync`: how long new bytes may wait for the
    // disk (milliseconds, 0 for every message; nothing: left to the system).
    RotationPolicy collectRotation;
    std::optional<uint32_t> collectSyncMs;
    // The collector's resends and bounds: `resend_wait`, the seconds before a
    // range asked for and not come is asked again (doubled each time, up to
    // ten minutes); `max_ports` and `max_ports_per_host`, the ports it takes
    // in all and from one bench (messages for more are left out, and said).
    uint32_t resendWaitSeconds = 30;
    uint32_t maxPorts = 4096;
    uint32_t maxPortsPerHost = 256;
    // --collect --history: a port never seen is asked for all its bench holds.
    bool collectHistory = false;

    bool Tls() const { return !caFile.empty(); }
};

// mqtt.conf in the user's config folder (user_folders.h); empty when that
// folder is unknown.
std::string MqttConfigPath();

enum class ConfigLoad { Absent, Loaded, Refused };

// Reads `path` into `config`. Absent: no such file (config unchanged).
// Refused: the file is not private to its owner, or a line is wrong; `error`
// says which and why, in one line.
ConfigLoad LoadMqttConfig(const std::string& path, MqttConfig& config, std::string& error);

// The same for `text` read from elsewhere; `source` names it in the errors.
ConfigLoad ParseMqttConfig(const std::string& text, const std::string& source, MqttConfig& config,
                           std::string& error);

// Why `key = value` would be refused by the reader, or nothing when it is taken.
std::optional<std::string> CheckMqttSetting(const std::string& key, const std::string& value);

// `text` with each key set to its value, in the line that held it or a new
// one at the end; an empty value removes the key. Comments stay.
std::string EditMqttConfigText(const std::string& text,
                               const std::vector<std::pair<std::string, std::string>>& changes);

// --mqtt KEY=VALUE...: changes `path` as the reader will read it, replacing
// the file whole with mode 0600. `password=-` reads the password from
// `secretFd` (without echo on a terminal). The exit status (0, 1 when the file
// cannot be written, 2 for a refused setting) and one line to show; the line
// never holds a password.
struct MqttConfigureOutcome {
    int exitStatus = 0;
    std::string message;
};
MqttConfigureOutcome ConfigureMqtt(const std::string& path,
                                   const std::vector<std::string>& assignments, int secretFd = 0);

// The system's host name, or "localhost".
std::string SystemHostName();

}  // namespace tarnwell
