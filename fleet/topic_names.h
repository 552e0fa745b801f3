#pragma once
// The topics a port is published under:
//
//   <prefix>/<host>/status          retained: the copy is online or not (its last will)
//   <prefix>/<host>/<port>/data     the port's bytes, one message per logged block
//   <prefix>/<host>/<port>/status   retained JSON: the port's status and counters
//
// A host or port name becomes one topic level: '%', '/', '+', '#', control
// bytes and a leading '.' are written as %XX (upper-case hex), everything
// else as it is. So "/tmp/ttyV0" is "%2Ftmp%2FttyV0". The collector uses a
// level as a file name, so the escaped form is also safe there.

#include <optional>
#include <string>
#include <string_view>

namespace tarnwell {

std::string EscapeTopicLevel(std::string_view name);
std::string UnescapeTopicLevel(std::string_view level);

// A level a collector may use as a file or folder name: not empty, no '/',
// no leading '.', no wildcard, no control byte.
bool IsSafeLevel(std::string_view level);

std::string HostStatusTopic(const std::string& prefix, const std::string& host);
std::string PortTopic(const std::string& prefix, const std::string& host, const std::string& port,
                      std::string_view leaf);

struct PortTopicLevels {
    std::string host;  // escaped, as in the topic
    std::string port;
};
// The host and port levels of `<prefix>/<host>/<port>/<leaf>`.
std::optional<PortTopicLevels> ParsePortTopic(std::string_view topic, std::string_view prefix,
                                              std::string_view leaf);

}  // namespace tarnwell
