#include "port_configuration.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <span>

#include "port_logger.h"
#include "port_setting_table.h"
#include "port_settings_store.h"
#include "program_folders.h"
#include "registry.h"
#include "shown_text.h"
#include "store_paths.h"

namespace tarnwell {
namespace {

namespace fs = std::filesystem;

// 'text', escaped. Appended rather than added to a literal: GCC 12 at -O3
// takes "'" + text for an overlapping copy (-Wrestrict).
std::string Quoted(std::string_view text) {
    std::string out(1, '\'');
    out.append(EscapedText(text)).push_back('\'');
    return out;
}

ConfigureOutcome Refused(std::string message) {
    return {2, std::move(message)};
}

struct Change {
    const PortSetting* setting;
    std::string typed;
    StoredValue value;
};

// A line the channel could not open with, or nothing.
std::optional<std::string> LineRefusal(const PortSettings& line) {
    if (StopBitsFitDataBits(line.dataBits, line.stopBits)) return std::nullopt;
    const auto shown = [](std::span<const ChoiceWords> choices, int32_t i) -> std::string {
        const ChoiceWords* choice = ChoiceAt(choices, i);
        return choice ? choice->typed : "?";
    };
    return "stopbits: " + shown(kStopBitsChoices, line.stopBits) + " stop bits do not go with " +
           shown(kDataBitsChoices, line.dataBits) +
           " data bits: 1.5 go with 5 data bits only, 2 with 6 to 8";
}

}  // namespace

const DiscoveredPort* FindPort(const std::vector<DiscoveredPort>& ports, std::string_view typed,
                               std::vector<const DiscoveredPort*>* fits) {
    if (fits) fits->clear();
    if (typed.empty()) return nullptr;
    // The exact name first: a registered name may look like another's last component.
    for (const DiscoveredPort& p : ports)
        if (p.name == typed) return &p;
    std::vector<const DiscoveredPort*> found;
    for (const DiscoveredPort& p : ports)
        if (p.kernelName == typed || p.registeredName == typed ||
            fs::path(p.name).filename().string() == typed)
            found.push_back(&p);
    // Two ports for one short name: changing either would be a guess.
    if (found.size() == 1) return found.front();
    if (fits) *fits = std::move(found);
    return nullptr;
}

std::string NoSuchPortText(std::string_view typed, const std::vector<const DiscoveredPort*>& fits) {
    const std::string shown = Quoted(typed);
    if (fits.size() < 2) return "unknown port " + shown + ": --list shows the ports";
    std::string names;
    for (size_t i = 0; i < fits.size(); ++i)
        names += (i == 0 ? "" : i + 1 == fits.size() ? " and " : ", ") + EscapedText(fits[i]->name);
    return shown + " fits " + std::to_string(fits.size()) + " ports: " + names +
           "; give the whole name";
}

std::string PortLogPath(std::string_view typed, const DiscoveryRoots& roots,
                        const std::string& logFolder) {
    const std::vector<DiscoveredPort> ports = DiscoverSerialPorts(roots);
    const DiscoveredPort* port = FindPort(ports, typed);
    if (!port) return {};
    PortLogger logger(port->name);
    SetUpDiscoveredPort(logger, *port, roots, logFolder);
    return logger.OutputFilePath();
}

ConfigureOutcome ConfigurePort(std::string_view typed, const std::vector<std::string>& assignments,
                               const DiscoveryRoots& roots, const std::string& logFolder) {
    std::vector<Change> changes;
    for (const std::string& a : assignments) {
        // What was typed comes back escaped: a value may hold a line break or
        // a terminal's escape sequence.
        const size_t eq = a.find('=');
        if (eq == std::string::npos || eq == 0)
            return Refused(Quoted(a) + " is no setting: give key=value, with a key of " +
                           SettingKeys());
        const std::string_view name = std::string_view(a).substr(0, eq);
        const PortSetting* setting = FindSetting(name);
        if (!setting)
            return Refused("unknown setting " + Quoted(name) + ": the settings are " +
                           SettingKeys());
        const std::string value = a.substr(eq + 1);
        const std::optional<StoredValue> stored = setting->parse(*setting, value);
        if (!stored) {
            const std::string why = setting->refusal ? setting->refusal(value) : std::string();
            return Refused(std::string(name) + ": " +
                           (why.empty() ? RefusalText(setting->refused, EscapedText(value)) : why));
        }
        // The last of two values for one key is the one stored.
        std::erase_if(changes, [&](const Change& old) { return old.setting == setting; });
        changes.push_back({setting, value, *stored});
    }

    const std::vector<DiscoveredPort> ports = DiscoverSerialPorts(roots);
    std::vector<const DiscoveredPort*> fits;
    const DiscoveredPort* port = FindPort(ports, typed, &fits);
    if (!port) return Refused(NoSuchPortText(typed, fits));

    // Read as every mode reads it: settings still under the kernel name move to
    // the stable key first, so what is written here joins them.
    PortLogger logger(port->name);
    SetUpDiscoveredPort(logger, *port, roots, logFolder);
    std::vector<PortSettingId> changed;
    bool lineChanged = false;
    std::string done;
    for (const Change& c : changes) {
        c.setting->write(logger, c.value);
        changed.push_back(c.setting->id);
        lineChanged = lineChanged || c.setting->id == PortSettingId::DataBits ||
                      c.setting->id == PortSettingId::StopBits;
        done += (done.empty() ? "" : ", ") + std::string(c.setting->key) + " " +
                (c.value.number ? c.typed : c.value.text);
    }
    if (lineChanged)
        if (const auto refusal = LineRefusal(logger.Settings())) return Refused(*refusal);

    if (!PortSettingsStore().Save(logger, changed)) {
        const std::string where = UserStorePath().empty() ? "the registry" : UserStorePath();
        const std::string why = LastStoreError();
        return {1, "cannot write the settings of " + EscapedText(port->name) + " to " +
                       EscapedText(where) + (why.empty() ? "" : ": " + EscapedText(why))};
    }
    return {0, EscapedText(port->name) + ": " + EscapedText(done)};
}

// One line a key, its words wrapped below the first at the options' indent.
std::string SettingKeysHelp() {
    constexpr size_t kIndent = 14, kWidth = 78;
    std::string out;
    for (const PortSetting& s : PortSettingTable()) {
        std::string words = s.takes;
        if (const std::string fallback = DefaultText(s); !fallback.empty())
            words += "; default " + fallback;
        std::string line = "  " + std::string(s.key);
        line.resize(std::max<size_t>(line.size() + 1, kIndent), ' ');
        size_t at = 0;
        while (at < words.size()) {
            size_t end = words.size();
            if (line.size() + (end - at) > kWidth) {
                end = words.rfind(' ', at + (kWidth - line.size()));
                if (end == std::string::npos || end <= at) end = words.find(' ', at);
                if (end == std::string::npos) end = words.size();
            }
            out += line + words.substr(at, end - at) + "\n";
            line = std::string(kIndent, ' ');
            at = end + (end < words.size());
        }
    }
    return out;
}

}  // namespace tarnwell
