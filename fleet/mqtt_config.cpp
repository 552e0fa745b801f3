#include "mqtt_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string_view>
#include <utility>
#include <vector>

#include "log_rotation.h"
#include "system_text.h"
#include "topic_names.h"
#include "user_folders.h"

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
        error = path + ": " + ErrorText(errno);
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
            error = path + ": " + ErrorText(errno);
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

// Bytes, or with k, M or G (binary units); "off" or 0 for none.
bool ParseBytes(const std::string& v, uint64_t& out) {
    const std::optional<uint64_t> bytes = ParseSize(v);
    if (bytes) out = *bytes;
    return bytes.has_value();
}

// Milliseconds, or seconds with "s"; "off" leaves the syncs to the system.
bool ParseSync(std::string v, std::optional<uint32_t>& out) {
    if (v == "off") return out.reset(), true;
    uint32_t scale = 1;
    if (v.ends_with("ms"))
        v.resize(v.size() - 2);
    else if (v.ends_with("s"))
        v.pop_back(), scale = 1000;
    int value = 0;
    // An hour at most, as for a port.
    if (!ParseInt(v, 0, 3'600'000, value) || uint64_t(value) * scale > 3'600'000) return false;
    out = static_cast<uint32_t>(value) * scale;
    return true;
}

}  // namespace

std::string MqttConfigPath() {
    const std::string folder = UserFolder(UserFolderKind::Config);
    return folder.empty() ? folder : folder + "/mqtt.conf";
}

std::string SystemHostName() {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0 || !*name) return "localhost";
    return name;
}

namespace {

bool IsAbsolute(const std::string& path) {
    return !path.empty() && path.front() == '/';
}

// A service starts in a folder of the system's choosing: a relative name
// would point somewhere else there than where it was typed.
std::string NotAbsolute(const std::string& key) {
    return key +
           " is an absolute path (from /): a relative one depends on the folder the "
           "program starts in";
}

// Topics that begin with '$' are the broker's own ($SYS, $share); levels
// must be whole for the collector's patterns to find them.
std::optional<std::string> PrefixProblem(const std::string& value) {
    const std::string rule =
        "prefix is a topic without wildcards, '$' at its start, "
        "empty levels or outer slashes";
    if (value.empty() || value.find_first_of("+#") != std::string::npos || value.front() == '/' ||
        value.back() == '/' || value.find("//") != std::string::npos)
        return rule;
    if (value.front() == '$') return "prefix: topics beginning with '$' are the broker's own";
    for (const char ch : value)
        if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f)
            return "prefix holds a control character";
    if (value.size() > kMaxPrefixBytes)
        return "prefix is too long: " + std::to_string(value.size()) + " bytes, at most " +
               std::to_string(kMaxPrefixBytes);
    return std::nullopt;
}

std::optional<std::string> HostNameProblem(const std::string& value) {
    const size_t level = EscapeTopicLevel(value).size();
    if (level > kMaxTopicLevelBytes)
        return "hostname is too long: " + std::to_string(level) +
               " bytes as a topic level, at most " + std::to_string(kMaxTopicLevelBytes) +
               " (a collector keeps it as a folder name)";
    return std::nullopt;
}

// The collector's keys: true when `key` is one, with `why` set when its value
// is refused.
bool SetCollectorKey(MqttConfig& c, const std::string& key, const std::string& value,
                     std::optional<std::string>& why) {
    const struct {
        const char* key;
        uint32_t MqttConfig::*field;
        int low, high;
        const char* refusal;
    } kKeys[] = {
        {"resend_wait", &MqttConfig::resendWaitSeconds, 1, 3600,
         "resend_wait is 1 to 3600 seconds"},
        {"max_ports", &MqttConfig::maxPorts, 1, 1'000'000, "max_ports is 1 to 1000000"},
        {"max_ports_per_host", &MqttConfig::maxPortsPerHost, 1, 1'000'000,
         "max_ports_per_host is 1 to 1000000"},
    };
    for (const auto& k : kKeys) {
        if (key != k.key) continue;
        int number = 0;
        if (ParseInt(value, k.low, k.high, number))
            c.*k.field = static_cast<uint32_t>(number);
        else
            why = k.refusal;
        return true;
    }
    return false;
}

// One `key = value` line into `c`; the reason when it is refused. A password
// file is only named here: it is read once every line is in.
std::optional<std::string> SetKey(MqttConfig& c, const std::string& key, const std::string& value,
                                  std::string& passwordFile) {
    if (key == "enabled") {
        if (!ParseYesNo(value, c.enabled)) return "enabled is yes or no";
    } else if (key == "window") {
        if (!ParseYesNo(value, c.window)) return "window is yes or no";
    } else if (key == "host") {
        if (value.empty()) return "host is a name or an address";
        c.host = value;
    } else if (key == "port") {
        if (!ParseInt(value, 1, 65535, c.port)) return "port is 1 to 65535";
    } else if (key == "prefix") {
        if (const auto why = PrefixProblem(value)) return *why;
        c.prefix = value;
    } else if (key == "hostname") {
        if (const auto why = HostNameProblem(value)) return *why;
        c.hostName = value;
    } else if (key == "ca_file") {
        if (!IsAbsolute(value)) return NotAbsolute(key);
        c.caFile = value;
    } else if (key == "cert_file") {
        if (!IsAbsolute(value)) return NotAbsolute(key);
        c.certFile = value;
    } else if (key == "key_file") {
        if (!IsAbsolute(value)) return NotAbsolute(key);
        c.keyFile = value;
    } else if (key == "username") {
        c.userName = value;
    } else if (key == "password") {
        c.password = value;
    } else if (key == "password_file") {
        if (!IsAbsolute(value)) return NotAbsolute(key);
        passwordFile = value;
    } else if (key == "client_id") {
        c.clientId = value;
    } else if (key == "into") {
        if (!IsAbsolute(value)) return NotAbsolute(key);
        c.into = value;
    } else if (key == "rotatesize") {
        if (!ParseBytes(value, c.collectRotation.maxBytes))
            return "rotatesize is a size: 100M, or off";
    } else if (key == "rotatedaily") {
        if (!ParseYesNo(value, c.collectRotation.daily)) return "rotatedaily is yes or no";
    } else if (key == "keepparts") {
        int parts = 0;
        if (value != "off" && !ParseInt(value, 0, 999'999'999, parts))
            return "keepparts is a number of parts, or off";
        c.collectRotation.keepParts = static_cast<uint32_t>(parts);
    } else if (key == "keepsize") {
        if (!ParseBytes(value, c.collectRotation.keepBytes))
            return "keepsize is a size: 2G, or off";
    } else if (key == "sync") {
        if (!ParseSync(value, c.collectSyncMs))
            return "sync is milliseconds (0: every message), seconds as 2s, or off";
    } else if (key == "keepalive") {
        if (!ParseInt(value, 5, 65535, c.keepAlive)) return "keepalive is 5 to 65535";
    } else if (std::optional<std::string> why; SetCollectorKey(c, key, value, why)) {
        return why;
    } else {
        return "unknown key '" + key + "'";
    }
    return std::nullopt;
}

// The key and value of a line that holds one; nothing for a blank line or a comment.
std::optional<std::pair<std::string, std::string>> SplitLine(std::string_view line, bool& bad) {
    bad = false;
    line = Trim(line);
    if (line.empty() || line.front() == '#') return std::nullopt;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) return bad = true, std::nullopt;
    return std::pair{std::string(Trim(line.substr(0, eq))), std::string(Trim(line.substr(eq + 1)))};
}

}  // namespace

ConfigLoad ParseMqttConfig(const std::string& text, const std::string& source, MqttConfig& config,
                           std::string& error) {
    MqttConfig c = config;
    std::string passwordFile;
    std::istringstream lines(text);
    int number = 0;
    for (std::string raw; std::getline(lines, raw);) {
        ++number;
        const auto bad = [&](const std::string& why) {
            error = source + ":" + std::to_string(number) + ": " + why;
            return ConfigLoad::Refused;
        };
        bool malformed = false;
        const auto pair = SplitLine(raw, malformed);
        if (malformed) return bad("expected 'key = value'");
        if (!pair) continue;
        if (const auto why = SetKey(c, pair->first, pair->second, passwordFile)) return bad(*why);
    }
    if (c.certFile.empty() != c.keyFile.empty())
        return error = source + ": cert_file and key_file go together", ConfigLoad::Refused;
    if (!c.certFile.empty() && !c.Tls())
        return error = source + ": a client certificate needs ca_file (TLS)", ConfigLoad::Refused;
    if (!passwordFile.empty()) {
        std::string secret;
        bool missing = false;
        if (!ReadPrivateFile(passwordFile, secret, error, missing)) return ConfigLoad::Refused;
        const size_t end = secret.find_first_of("\r\n");
        c.password = secret.substr(0, end);
    }
    if (!c.password.empty() && c.userName.empty())
        return error = source + ": a password needs a username", ConfigLoad::Refused;
    if (c.hostName.empty()) c.hostName = SystemHostName();
    config = std::move(c);
    return ConfigLoad::Loaded;
}

ConfigLoad LoadMqttConfig(const std::string& path, MqttConfig& config, std::string& error) {
    std::string text;
    bool absent = false;
    if (!ReadPrivateFile(path, text, error, absent))
        return absent ? ConfigLoad::Absent : ConfigLoad::Refused;
    return ParseMqttConfig(text, path, config, error);
}

std::optional<std::string> CheckMqttSetting(const std::string& key, const std::string& value) {
    MqttConfig scratch;
    std::string passwordFile;
    return SetKey(scratch, key, value, passwordFile);
}

std::string EditMqttConfigText(const std::string& text,
                               const std::vector<std::pair<std::string, std::string>>& changes) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string raw; std::getline(in, raw);) lines.push_back(raw);
    for (const auto& [key, value] : changes) {
        // The first line of the key takes the value; later ones would
        // override it when read, so they go.
        bool placed = false;
        for (auto it = lines.begin(); it != lines.end();) {
            bool malformed = false;
            const auto pair = SplitLine(*it, malformed);
            if (!pair || pair->first != key) {
                ++it;
                continue;
            }
            if (!placed && !value.empty()) {
                *it = key + " = " + value;
                placed = true;
                ++it;
            } else {
                it = lines.erase(it);
            }
        }
        if (!placed && !value.empty()) lines.push_back(key + " = " + value);
    }
    std::string out;
    for (const std::string& line : lines) out += line + "\n";
    return out;
}

namespace {

// One line from `fd`, without its line end. On a terminal the typing is not
// shown, as a password prompt does it.
bool ReadSecretLine(int fd, std::string& secret) {
    termios saved{};
    const bool terminal = ::isatty(fd) && ::tcgetattr(fd, &saved) == 0;
    if (terminal) {
        termios quiet = saved;
        quiet.c_lflag &= ~tcflag_t(ECHO);
        quiet.c_lflag |= ECHONL;
        ::tcsetattr(fd, TCSAFLUSH, &quiet);
        std::fputs("Broker password: ", stderr);
        std::fflush(stderr);
    }
    secret.clear();
    bool ended = false;
    for (char c; !ended;) {
        const ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (c == '\n')
            ended = true;
        else
            secret += c;
    }
    if (terminal) ::tcsetattr(fd, TCSAFLUSH, &saved);
    if (!secret.empty() && secret.back() == '\r') secret.pop_back();
    return !secret.empty();
}

// Written beside `path`, synced, then renamed over it: a reader sees the old
// file or the new one, and the new one is private from its first byte.
bool ReplacePrivateFile(const std::string& path, const std::string& text, std::string& error) {
    namespace fs = std::filesystem;
    if (path.empty()) {
        // No config folder: never a file beside whatever the current folder is.
        error = "no file to write: the config folder is unknown";
        return false;
    }
    const fs::path folder = fs::path(path).parent_path();
    std::error_code ec;
    if (!folder.empty() && !fs::exists(folder, ec)) {
        fs::create_directories(folder, ec);
        fs::permissions(folder, fs::perms::owner_all, ec);
    }
    std::string temp = path + ".XXXXXX";
    const int fd = ::mkstemp(temp.data());  // mode 0600
    if (fd < 0) {
        error = "cannot write " + path + ": " + ErrorText(errno);
        return false;
    }
    const char* p = text.data();
    size_t left = text.size();
    bool ok = ::fchmod(fd, 0600) == 0;
    while (ok && left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
            ok = false;
        else
            p += n, left -= size_t(n);
    }
    ok = ok && ::fsync(fd) == 0;
    const int saved = errno;
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
        error = "cannot write " + path + ": " + ErrorText(ok ? errno : saved);
        ::unlink(temp.c_str());
        return false;
    }
    if (const int dir =
            ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

}  // namespace

namespace {

// What the TLS library will be handed: a file the user can read, holding what
// the key says. The library would only say so at the first connection.
std::optional<std::string> TlsFileProblem(const std::string& key, const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return "cannot read it: " + ErrorText(errno);
    struct stat st {};
    std::string text;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        char buffer[4096];
        for (ssize_t n; text.size() < (1u << 20) && (n = ::read(fd, buffer, sizeof buffer)) != 0;) {
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) break;
            text.append(buffer, static_cast<size_t>(n));
        }
    }
    ::close(fd);
    if (!S_ISREG(st.st_mode)) return std::string("not a regular file");
    if (key == "key_file") {
        const size_t begin = text.find("-----BEGIN ");
        if (begin == std::string::npos || text.find("PRIVATE KEY-----", begin) == std::string::npos)
            return std::string("holds no private key in PEM form (-----BEGIN PRIVATE KEY-----)");
    } else if (text.find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
        return std::string("holds no certificate in PEM form (-----BEGIN CERTIFICATE-----)");
    }
    return std::nullopt;
}

}  // namespace

MqttConfigureOutcome ConfigureMqtt(const std::string& path,
                                   const std::vector<std::string>& assignments, int secretFd) {
    const auto refused = [](std::string text) { return MqttConfigureOutcome{2, std::move(text)}; };
    std::vector<std::pair<std::string, std::string>> changes;
    for (const std::string& word : assignments) {
        const size_t eq = word.find('=');
        if (eq == std::string::npos || eq == 0) return refused("'" + word + "' is not key=value");
        std::string key(Trim(std::string_view(word).substr(0, eq)));
        std::string value(Trim(std::string_view(word).substr(eq + 1)));
        if (key == "password" && value == "-") {
            if (!ReadSecretLine(secretFd, value))
                return refused("password=-: no password on standard input");
        } else if (key == "password" && !value.empty()) {
            // Never repeated: it is already in the shell's history.
            return refused(
                "password=...: a password on the command line is shown to every user by ps; "
                "give password=- and type it or pipe it in, or password_file=PATH");
        } else if (value.find_first_of("\r\n") != std::string::npos) {
            return refused(key + ": a value is one line");
        } else if (!value.empty()) {
            if (const auto why = CheckMqttSetting(key, value)) return refused(word + ": " + *why);
        } else if (const auto why = CheckMqttSetting(key, "yes");
                   why && why->starts_with("unknown key")) {
            return refused(word + ": " + *why);
        }
        changes.emplace_back(std::move(key), std::move(value));
    }
    if (changes.empty()) return refused("--mqtt needs settings as key=value");
    std::string text, error;
    bool absent = false;
    if (!ReadPrivateFile(path, text, error, absent)) {
        if (!absent) return refused(error);
        text.clear();
    }
    const std::string edited = EditMqttConfigText(text, changes);
    MqttConfig check;
    if (ParseMqttConfig(edited, path, check, error) != ConfigLoad::Loaded) return refused(error);
    for (const auto& [key, value] : changes)
        if (!value.empty() && (key == "ca_file" || key == "cert_file" || key == "key_file"))
            if (const auto why = TlsFileProblem(key, value))
                return refused(key + "=" + value + ": " + *why);
    if (!ReplacePrivateFile(path, edited, error)) return {1, error};
    std::string keys;
    for (const auto& [key, value] : changes) keys += (keys.empty() ? "" : ", ") + key;
    return {0, path + ": " + keys + " stored"};
}

}  // namespace tarnwell
