#pragma once
// The topics a port is published under:
//
//   <prefix>/<host>/status          retained: the copy is online or not (its last will)
//   <prefix>/<host>/<port>/data     the port's bytes, one message per logged block
//   <prefix>/<host>/<port>/status   retained JSON: the port's status and counters
//   <prefix>/<host>/<port>/resend   a collector asks for a range of the stream again
//   <prefix>/<host>/<port>/gone     the publisher's answer for what no longer exists
//
// A host or port name becomes one topic level: '%', '/', '+', '#', control
// bytes and a leading '.' are written as %XX (upper-case hex), everything
// else as it is. So "/tmp/ttyV0" is "%2Ftmp%2FttyV0". The collector uses a
// level as a file name, so the escaped form is also safe there.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwell {

// The longest level a host name may become: a collector keeps a level as a
// folder or file name, with suffixes of its own, and file systems take 255
// bytes.
inline constexpr size_t kMaxTopicLevelBytes = 200;
// A broker takes topics up to 65 535 bytes; the prefix leaves room for the rest.
inline constexpr size_t kMaxPrefixBytes = 1024;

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
