#include "topic_names.h"

namespace tarnwell {
namespace {

bool NeedsEscape(unsigned char c, bool first) {
    return c == '%' || c == '/' || c == '+' || c == '#' || c < 0x20 || c == 0x7f ||
           (first && c == '.');
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

}  // namespace

std::string EscapeTopicLevel(std::string_view name) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(name.size());
    for (size_t i = 0; i < name.size(); ++i) {
        const auto c = static_cast<unsigned char>(name[i]);
        if (NeedsEscape(c, i == 0)) {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string UnescapeTopicLevel(std::string_view level) {
    std::string out;
    for (size_t i = 0; i < level.size(); ++i) {
        if (level[i] == '%' && i + 2 < level.size() && HexValue(level[i + 1]) >= 0 &&
            HexValue(level[i + 2]) >= 0) {
            out += static_cast<char>(HexValue(level[i + 1]) * 16 + HexValue(level[i + 2]));
            i += 2;
        } else {
            out += level[i];
        }
    }
    return out;
}

bool IsSafeLevel(std::string_view level) {
    if (level.empty() || level.front() == '.') return false;
    for (const char ch : level) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '/' || c == '+' || c == '#' || c < 0x20 || c == 0x7f) return false;
    }
    return true;
}

std::string HostStatusTopic(const std::string& prefix, const std::string& host) {
    return prefix + "/" + EscapeTopicLevel(host) + "/status";
}

std::string PortTopic(const std::string& prefix, const std::string& host, const std::string& port,
                      std::string_view leaf) {
    return prefix + "/" + EscapeTopicLevel(host) + "/" + EscapeTopicLevel(port) + "/" +
           std::string(leaf);
}

std::optional<PortTopicLevels> ParsePortTopic(std::string_view topic, std::string_view prefix,
                                              std::string_view leaf) {
    if (topic.size() <= prefix.size() + 1 || !topic.starts_with(prefix) ||
        topic[prefix.size()] != '/')
        return std::nullopt;
    std::string_view rest = topic.substr(prefix.size() + 1);
    const size_t a = rest.find('/');
    if (a == std::string_view::npos) return std::nullopt;
    const size_t b = rest.find('/', a + 1);
    if (b == std::string_view::npos || rest.substr(b + 1) != leaf) return std::nullopt;
    PortTopicLevels levels{std::string(rest.substr(0, a)),
                           std::string(rest.substr(a + 1, b - a - 1))};
    if (levels.host.empty() || levels.port.empty()) return std::nullopt;
    return levels;
}

}  // namespace tarnwell
