#include "port_configuration.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "log_rotation.h"
#include "port_choices.h"
#include "port_logger.h"
#include "port_settings_store.h"
#include "program_folders.h"
#include "registry.h"
#include "resource.h"
#include "store_paths.h"

namespace tarnwell {
namespace {

namespace fs = std::filesystem;

// A value as the store holds it: a number for a DWORD, else a text.
struct StoredValue {
    std::optional<uint32_t> number;
    std::string text;
};

struct SettingKey {
    std::string_view name;  // as typed
    const char* storeName;
    // Fills `out` from the typed text, or returns false.
    bool (*parse)(std::string_view typed, StoredValue& out);
    // Why a value was refused; "%1" is the value typed.
    const char* refused;
    // What it takes, for --help.
    const char* takes;
};

std::string Lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The position of `typed` among `choices`, letter case aside.
template <size_t N>
std::optional<uint32_t> ChoiceIndex(const std::array<const char*, N>& choices,
                                    std::string_view typed) {
    for (size_t i = 0; i < N; ++i)
        if (Lower(choices[i]) == Lower(typed)) return static_cast<uint32_t>(i);
    return std::nullopt;
}

bool ParseBaud(std::string_view typed, StoredValue& out) {
    // Only the list's rates, as the window takes them; the store keeps the rate.
    if (!ChoiceIndex(kBaudRateChoices, typed)) return false;
    out.number = static_cast<uint32_t>(std::stoul(std::string(typed)));
    return true;
}

bool ParseDataBits(std::string_view typed, StoredValue& out) {
    out.number = ChoiceIndex(kDataBitsChoices, typed);
    return out.number.has_value();
}

bool ParseParity(std::string_view typed, StoredValue& out) {
    // The window's words, or their first letters as in "8N1".
    out.number = ChoiceIndex(kParityChoices, typed);
    if (!out.number && typed.size() == 1)
        out.number = ChoiceIndex(std::array{"n", "o", "e", "m", "s"}, typed);
    return out.number.has_value();
}

bool ParseStopBits(std::string_view typed, StoredValue& out) {
    // The window writes one and a half as "1,5"; a point is what most people type.
    out.number = ChoiceIndex(kStopBitsChoices, typed == "1.5" ? "1,5" : typed);
    return out.number.has_value();
}

bool ParseFlowControl(std::string_view typed, StoredValue& out) {
    out.number = ChoiceIndex(kFlowControlChoices, typed);
    if (!out.number) out.number = ChoiceIndex(std::array{"none", "xonxoff", "hardware"}, typed);
    if (!out.number && (Lower(typed) == "xon/xoff")) out.number = 1;
    return out.number.has_value();
}

bool ParseSwitch(std::string_view typed, StoredValue& out) {
    if (const auto on = ChoiceIndex(std::array{"off", "on"}, typed))
        out.number = on;
    else if (const auto yes = ChoiceIndex(std::array{"no", "yes"}, typed))
        out.number = yes;
    else if (const auto one = ChoiceIndex(std::array{"0", "1"}, typed))
        out.number = one;
    else if (const auto t = ChoiceIndex(std::array{"false", "true"}, typed))
        out.number = t;
    return out.number.has_value();
}

bool ParseFile(std::string_view typed, StoredValue& out) {
    if (typed.empty()) return false;
    std::error_code ec;
    const fs::path path = fs::absolute(fs::path(std::u8string(typed.begin(), typed.end())), ec);
    if (ec) return false;
    const std::u8string text = path.lexically_normal().u8string();
    out.text.assign(text.begin(), text.end());
    return true;
}

bool ParseSync(std::string_view typed, StoredValue& out) {
    // Milliseconds, or seconds with an "s"; "off" leaves the syncs to the system.
    const std::string t = Lower(typed);
    if (t == "off") {
        out.number = kSyncOff;
        return true;
    }
    std::string digits = t;
    uint32_t scale = 1;
    if (!digits.empty() && digits.back() == 's') {
        digits.pop_back();
        scale = 1000;
        if (!digits.empty() && digits.back() == 'm') {  // "ms"
            digits.pop_back();
            scale = 1;
        }
    }
    if (digits.empty() || digits.size() > 7 ||
        digits.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const uint64_t ms = std::stoull(digits) * scale;
    // An hour at most: beyond it the promise the setting makes means nothing.
    if (ms > 3'600'000) return false;
    out.number = static_cast<uint32_t>(ms);
    return true;
}

// A size as people write it ("100M", "512k", "2G", plain bytes, "off"),
// stored in KiB, rounded up.
bool ParseSizeInKiB(std::string_view typed, StoredValue& out) {
    const std::optional<uint64_t> bytes = ParseSize(typed);
    if (!bytes) return false;
    const uint64_t kib = *bytes / 1024 + (*bytes % 1024 != 0);
    if (kib > UINT32_MAX) return false;
    out.number = static_cast<uint32_t>(kib);
    return true;
}

bool ParseCount(std::string_view typed, StoredValue& out) {
    if (Lower(typed) == "off") {
        out.number = 0;
        return true;
    }
    if (typed.empty() || typed.size() > 9) return false;
    for (char c : typed)
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    out.number = static_cast<uint32_t>(std::stoul(std::string(typed)));
    return true;
}

constexpr SettingKey kKeys[] = {
    {"baud", "baudrate", ParseBaud, res::kBaudRateInvalid,
     "100 300 600 1200 2400 4800 9600 14400 19200 38400 56000 57600 115200 128000 256000"},
    {"databits", "databits", ParseDataBits, "\"%1\" is no choice of data bits: 5, 6, 7 or 8",
     "5 6 7 8"},
    {"parity", "parity", ParseParity,
     "\"%1\" is no choice of parity: none, odd, even, mark or space", "none odd even mark space"},
    {"stopbits", "stopbits", ParseStopBits, "\"%1\" is no choice of stop bits: 1, 1.5 or 2",
     "1 1.5 2 (1.5 with 5 data bits only, 2 with 6 to 8)"},
    {"flowctrl", "flowctrl", ParseFlowControl,
     "\"%1\" is no choice of flow control: none, xonxoff or hardware", "none xonxoff hardware"},
    {"file", "file", ParseFile, "\"%1\" is no file name the port can log to",
     "the output file (relative names from the current folder)"},
    {"append", "append", ParseSwitch, "\"%1\" is neither on nor off", "on off"},
    {"logging", "logging", ParseSwitch, "\"%1\" is neither on nor off",
     "on off (whether the port logs)"},
    {"timeindex", "timeindex", ParseSwitch, "\"%1\" is neither on nor off",
     "on off (the time index beside the log)"},
    {"sync", "syncms", ParseSync,
     "\"%1\" is no sync interval: milliseconds (0 = every block), seconds as 2s, or off",
     "milliseconds, or 2s, or off (how long new bytes may wait for the disk)"},
    {"rotatesize", "rotatekb", ParseSizeInKiB,
     "\"%1\" is no size: give bytes, 512k, 100M, 2G or off",
     "a size such as 100M: the file becomes a part before it passes it; off"},
    {"rotatedaily", "rotatedaily", ParseSwitch, "\"%1\" is neither on nor off",
     "on off (a new part at local midnight)"},
    {"keepparts", "keepparts", ParseCount, "\"%1\" is no number of parts: give 30 or off",
     "the most parts kept, the oldest deleted first; off keeps all"},
    {"keepsize", "keepkb", ParseSizeInKiB, "\"%1\" is no size: give bytes, 512k, 100M, 2G or off",
     "the most bytes of parts kept, the oldest deleted first; off keeps all"},
};

const SettingKey* FindKey(std::string_view name) {
    for (const SettingKey& k : kKeys)
        if (k.name == name) return &k;
    return nullptr;
}

std::string KeyNames() {
    std::string names;
    for (const SettingKey& k : kKeys) names += (names.empty() ? "" : ", ") + std::string(k.name);
    return names;
}

std::string WithTyped(std::string_view text, std::string_view typed) {
    std::string out(text);
    if (const size_t at = out.find("%1"); at != std::string::npos)
        out = out.substr(0, at) + std::string(typed) + out.substr(at + 2);
    return out;
}

ConfigureOutcome Refused(std::string message) {
    return {2, std::move(message)};
}

struct Change {
    const SettingKey* key;
    std::string typed;
    StoredValue value;
};

}  // namespace

const DiscoveredPort* FindPort(const std::vector<DiscoveredPort>& ports, std::string_view typed) {
    if (typed.empty()) return nullptr;
    // The exact name first: a registered name may look like another's last component.
    for (const DiscoveredPort& p : ports)
        if (p.name == typed) return &p;
    for (const DiscoveredPort& p : ports)
        if (p.kernelName == typed || p.registeredName == typed ||
            fs::path(p.name).filename().string() == typed)
            return &p;
    return nullptr;
}

ConfigureOutcome ConfigurePort(std::string_view typed, const std::vector<std::string>& assignments,
                               const DiscoveryRoots& roots, const std::string& logFolder) {
    std::vector<Change> changes;
    for (const std::string& a : assignments) {
        const size_t eq = a.find('=');
        if (eq == std::string::npos || eq == 0)
            return Refused("'" + a + "' is no setting: give key=value, with a key of " +
                           KeyNames());
        const std::string_view name = std::string_view(a).substr(0, eq);
        const SettingKey* key = FindKey(name);
        if (!key)
            return Refused("unknown setting '" + std::string(name) + "': the settings are " +
                           KeyNames());
        Change c{key, a.substr(eq + 1), {}};
        if (!key->parse(c.typed, c.value))
            return Refused(std::string(name) + ": " + WithTyped(key->refused, c.typed));
        // The last of two values for one key is the one stored.
        std::erase_if(changes, [&](const Change& old) { return old.key == key; });
        changes.push_back(std::move(c));
    }

    const std::vector<DiscoveredPort> ports = DiscoverSerialPorts(roots);
    const DiscoveredPort* port = FindPort(ports, typed);
    if (!port) return Refused("unknown port '" + std::string(typed) + "': --list shows the ports");

    // Read as every mode reads it: settings still under the kernel name move to
    // the stable key first, so what is written here joins them.
    PortLogger logger(port->name);
    SetUpDiscoveredPort(logger, *port, roots, logFolder);
    int32_t dataBits = logger.Settings().dataBits, stopBits = logger.Settings().stopBits;
    bool lineChanged = false;
    for (const Change& c : changes) {
        if (c.key->name == "databits") dataBits = static_cast<int32_t>(*c.value.number);
        if (c.key->name == "stopbits") stopBits = static_cast<int32_t>(*c.value.number);
        lineChanged = lineChanged || c.key->name == "databits" || c.key->name == "stopbits";
    }
    if (lineChanged && !StopBitsFitDataBits(dataBits, stopBits)) {
        const auto shown = [](const auto& choices, int32_t i) -> std::string {
            return i >= 0 && static_cast<size_t>(i) < choices.size() ? choices[i] : "?";
        };
        return Refused("stopbits: " + shown(kStopBitsChoices, stopBits) +
                       " stop bits do not go with " + shown(kDataBitsChoices, dataBits) +
                       " data bits: 1.5 go with 5 data bits only, 2 with 6 to 8");
    }

    RegistryFile store(UserStorePath(), kCurrentUser);
    auto key = store.CreateKey(PortSettingsKey(port->name));
    long rc = key ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
    std::string done;
    for (const Change& c : changes) {
        if (rc != ERROR_SUCCESS) break;
        if (c.value.number) {
            const uint32_t n = *c.value.number;
            const uint8_t d[4] = {uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24)};
            rc = key->SetValue(c.key->storeName, REG_DWORD, d, 4);
        } else {
            rc = key->SetValue(c.key->storeName, REG_SZ, c.value.text.c_str(),
                               static_cast<uint32_t>(c.value.text.size() + 1));
        }
        done += (done.empty() ? "" : ", ") + std::string(c.key->name) + " " +
                (c.value.number ? c.typed : c.value.text);
    }
    if (rc == ERROR_SUCCESS && key) rc = key->Close();
    if (rc != ERROR_SUCCESS) {
        const std::string where = store.Path().empty() ? "the registry" : store.Path();
        return {1, "cannot write the settings of " + port->name + " to " + where};
    }
    return {0, port->name + ": " + done};
}

std::string SettingKeysHelp() {
    std::string out;
    for (const SettingKey& k : kKeys) {
        std::string line = "  " + std::string(k.name);
        line.resize(std::max<size_t>(line.size() + 1, 12), ' ');
        out += line + k.takes + "\n";
    }
    return out;
}

}  // namespace tarnwell
