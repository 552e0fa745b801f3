#include "port_json.h"

#include <algorithm>
#include <array>

#include "port_configuration.h"
#include "port_listing.h"
#include "port_roster.h"
#include "port_setting_table.h"
#include "program_folders.h"
#include "shown_text.h"
#include "time_format.h"

namespace tarnwell {
namespace {

using json = nlohmann::ordered_json;

json Json(const ShownValue& value) {
    switch (value.kind) {
        case ShownValue::Kind::Number:
            return value.number;
        case ShownValue::Kind::Switch:
            return value.number != 0;
        case ShownValue::Kind::Word:
            return value.word;
        case ShownValue::Kind::None:
            break;
    }
    return nullptr;
}

// Every setting under its --set key, in words --set takes back.
json SettingsJson(const PortLogger& logger) {
    json j = json::object();
    for (const PortSetting& s : PortSettingTable()) j[s.key] = Json(s.show(logger));
    return j;
}

void EscapeStrings(json& j) {
    if (j.is_string()) {
        j = Utf8Escaped(j.get_ref<const std::string&>());
    } else if (j.is_array()) {
        for (json& item : j) EscapeStrings(item);
    } else if (j.is_object()) {
        json out = json::object();
        for (auto& [key, value] : j.items()) {
            EscapeStrings(value);
            out[Utf8Escaped(key)] = std::move(value);
        }
        j = std::move(out);
    }
}

// Microseconds since 1970 as the JSON shows a moment; null for never.
json Moment(int64_t utc) {
    return utc == 0 ? json(nullptr) : json(FormatUtc(utc));
}

// What the status text says after its first words: the system's reason, as
// the window's status line shows it.
json Reason(const PortLogger& logger) {
    const std::string status = logger.StatusText();
    const std::string full = StatusWithReason(status, logger);
    if (full != status) return full.substr(status.size() + 2);
    if (const size_t colon = status.find(": "); colon != std::string::npos)
        return status.substr(colon + 2);
    return nullptr;
}

}  // namespace

std::string JsonText(json doc, int indent) {
    EscapeStrings(doc);
    return doc.dump(indent) + "\n";
}

json PortJson(const DiscoveredPort& port, const PortLogger& logger) {
    json j = {{"port", port.name},           {"kernel", port.kernelName},
              {"display", port.displayName}, {"device", port.devicePath},
              {"present", port.present},     {"settings", SettingsJson(logger)}};
    if (!port.registeredName.empty()) j["registered"] = port.registeredName;
    return j;
}

json LiveJson(const PortLogger& logger) {
    const int64_t since = logger.LoggingSince();
    return {{"status", logger.StatusText()},
            // The code of the report that set the status, as the journal's STATUS_CODE.
            {"code", static_cast<int64_t>(logger.StatusCode())},
            {"reason", Reason(logger)},
            {"logging", logger.LoggingWanted() != 0},
            {"open", logger.IsOpen()},
            {"waiting", logger.Awaiting()},
            {"received", logger.BytesReceived()},
            {"inFile", logger.BytesInFile()},
            {"file", logger.OutputFileName()},
            {"lastByte", Moment(logger.LastByteTime())},
            {"loggingSince", Moment(since)},
            {"loggedSeconds",
             since == 0 ? json(nullptr) : json(std::max<int64_t>(0, UtcNow() - since) / 1000000)},
            {"settings", SettingsJson(logger)}};
}

std::string ListPortsJson(const DiscoveryRoots& roots, const std::string& logFolder,
                          const std::string& status) {
    const json live = json::parse(status, nullptr, false);
    const bool running = live.is_object() && live.contains("ports") && live["ports"].is_array();
    json ports = json::array();
    const std::vector<DiscoveredPort> found = DiscoverSerialPorts(roots);
    for (size_t i = 0; i < found.size(); ++i) {
        PortLogger logger(found[i].name);
        SetUpDiscoveredPort(logger, found[i], roots, logFolder);
        json j = PortJson(found[i], logger);
        j["live"] = nullptr;
        if (running)
            for (const json& p : live["ports"])
                if (p.value("port", "") == found[i].name && p.contains("live"))
                    j["live"] = p["live"];
        ports.push_back(std::move(j));
    }
    json out = {{"ports", std::move(ports)},
                {"headless", running ? json{{"running", true}, {"pid", live.value("pid", 0)}}
                                     : json{{"running", false}}}};
    return JsonText(std::move(out), 2);
}

std::string StatusTable(const std::string& status) {
    const json live = json::parse(status, nullptr, false);
    if (!live.is_object() || !live.contains("ports") || !live["ports"].is_array()) return {};
    std::vector<std::array<std::string, 5>> rows = {
        {"PORT", "STATUS", "RECEIVED", "IN FILE", "FILE"}};
    for (const json& p : live["ports"]) {
        if (!p.is_object() || !p.contains("live") || !p["live"].is_object()) continue;
        const json& l = p["live"];
        std::string status = l.value("status", "?");
        if (const auto reason = l.find("reason"); reason != l.end() && reason->is_string() &&
                                                  !status.ends_with(reason->get<std::string>()))
            status += ": " + reason->get<std::string>();
        rows.push_back({EscapedText(p.value("port", "?")), EscapedText(status),
                        std::to_string(l.value("received", int64_t{0})),
                        std::to_string(l.value("inFile", int64_t{0})),
                        EscapedText(l.value("file", ""))});
    }
    std::string out = "headless copy, process " + std::to_string(live.value("pid", 0)) + ": " +
                      std::to_string(rows.size() - 1) + " ports\n";
    return out + AlignColumns(rows);
}

}  // namespace tarnwell

namespace tarnwell {

std::string StatusOfPort(const std::string& status, std::string_view typed, std::string& why) {
    json live = json::parse(status, nullptr, false);
    if (!live.is_object() || !live.contains("ports") || !live["ports"].is_array()) {
        why = "the headless copy's answer is no status";
        return {};
    }
    // The names the answer gives, matched as --set matches the machine's ports.
    std::vector<DiscoveredPort> ports;
    for (const json& p : live["ports"]) {
        DiscoveredPort port;
        if (p.is_object()) {
            port.name = p.value("port", "");
            port.kernelName = p.value("kernel", "");
            port.registeredName = p.value("registered", "");
        }
        ports.push_back(std::move(port));
    }
    std::vector<const DiscoveredPort*> fits;
    const DiscoveredPort* port = FindPort(ports, typed, &fits);
    if (!port) {
        why = NoSuchPortText(typed, fits);
        return {};
    }
    json one = json::array();
    one.push_back(live["ports"][static_cast<size_t>(port - ports.data())]);
    live["ports"] = std::move(one);
    return JsonText(std::move(live), -1);
}

}  // namespace tarnwell
