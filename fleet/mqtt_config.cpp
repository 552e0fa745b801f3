#include "mqtt_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string_view>

namespace tarnwell {
namespace {

std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

// Reads a file that must be private to the user running the program. The
// checks are made on the opened file, so a rename between check and read
// cannot slip another file in.
bool ReadPrivateFile(const std::string& path, std::string& text, std::string& error, bool& absent) {
    absent = false;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        absent = errno == ENOENT;
        error = path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        error = path + ": not a regular file";
        return false;
    }
    if (st.st_uid != ::geteuid()) {
        ::close(fd);
        error = path + ": refused, it belongs to another user (it must be yours, mode 0600)";
        return false;
    }
    if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        ::close(fd);
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        error =
            path + ": refused, others may read or change it (mode " + mode + "); chmod 600 " + path;
        return false;
    }
    text.clear();
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = path + ": " + std::strerror(errno);
            ::close(fd);
            return false;
        }
        if (n == 0) break;
        text.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return true;
}

bool ParseYesNo(std::string_view v, bool& out) {
    if (v == "yes" || v == "true" || v == "on" || v == "1") return out = true, true;
    if (v == "no" || v == "false" || v == "off" || v == "0") return out = false, true;
    return false;
}

bool ParseInt(std::string_view v, int low, int high, int& out) {
    int value = 0;
    const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), value);
    if (ec != std::errc() || end != v.data() + v.size() || value < low || value > high)
        return false;
    out = value;
    return true;
}

}  // namespace

std::string MqttConfigPath() {
    std::string base;
    if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x == '/')
        base = x;
    else if (const char* home = std::getenv("HOME"); home && *home)
        base = std::string(home) + "/.config";
    else
        base = ".config";
    return base + "/tarnwell-datalogger/mqtt.conf";
}

std::string SystemHostName() {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0 || !*name) return "localhost";
    return name;
}

ConfigLoad LoadMqttConfig(const std::string& path, MqttConfig& config, std::string& error) {
    std::string text;
    bool absent = false;
    if (!ReadPrivateFile(path, text, error, absent))
        return absent ? ConfigLoad::Absent : ConfigLoad::Refused;
    MqttConfig c = config;
    std::string passwordFile;
    std::istringstream lines(text);
    int number = 0;
    for (std::string raw; std::getline(lines, raw);) {
        ++number;
        const std::string_view line = Trim(raw);
        if (line.empty() || line.front() == '#') continue;
        const size_t eq = line.find('=');
        const auto bad = [&](const std::string& why) {
            error = path + ":" + std::to_string(number) + ": " + why;
            return ConfigLoad::Refused;
        };
        if (eq == std::string_view::npos) return bad("expected 'key = value'");
        const std::string key(Trim(line.substr(0, eq)));
        const std::string value(Trim(line.substr(eq + 1)));
        if (key == "enabled") {
            if (!ParseYesNo(value, c.enabled)) return bad("enabled is yes or no");
        } else if (key == "host") {
            c.host = value;
        } else if (key == "port") {
            if (!ParseInt(value, 1, 65535, c.port)) return bad("port is 1 to 65535");
        } else if (key == "prefix") {
            if (value.empty() || value.find_first_of("+#") != std::string::npos ||
                value.front() == '/' || value.back() == '/')
                return bad("prefix is a topic without wildcards or outer slashes");
            c.prefix = value;
        } else if (key == "hostname") {
            c.hostName = value;
        } else if (key == "ca_file") {
            c.caFile = value;
        } else if (key == "cert_file") {
            c.certFile = value;
        } else if (key == "key_file") {
            c.keyFile = value;
        } else if (key == "username") {
            c.userName = value;
        } else if (key == "password") {
            c.password = value;
        } else if (key == "password_file") {
            passwordFile = value;
        } else if (key == "client_id") {
            c.clientId = value;
        } else if (key == "into") {
            c.into = value;
        } else if (key == "keepalive") {
            if (!ParseInt(value, 5, 65535, c.keepAlive)) return bad("keepalive is 5 to 65535");
        } else {
            return bad("unknown key '" + key + "'");
        }
    }
    if (c.certFile.empty() != c.keyFile.empty())
        return error = path + ": cert_file and key_file go together", ConfigLoad::Refused;
    if (!c.certFile.empty() && !c.Tls())
        return error = path + ": a client certificate needs ca_file (TLS)", ConfigLoad::Refused;
    if (!passwordFile.empty()) {
        std::string secret;
        bool missing = false;
        if (!ReadPrivateFile(passwordFile, secret, error, missing)) return ConfigLoad::Refused;
        const size_t end = secret.find_first_of("\r\n");
        c.password = secret.substr(0, end);
    }
    if (!c.password.empty() && c.userName.empty())
        return error = path + ": a password needs a username", ConfigLoad::Refused;
    if (c.hostName.empty()) c.hostName = SystemHostName();
    config = std::move(c);
    return ConfigLoad::Loaded;
}

}  // namespace tarnwell
