#include "port_json.h"

#include <algorithm>
#include <array>

#include "port_listing.h"
#include "port_setting_table.h"
#include "program_folders.h"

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

// Text that cannot be UTF-8 (a file name of other bytes) is shown, not refused.
constexpr auto kLenient = json::error_handler_t::replace;

}  // namespace

json PortJson(const DiscoveredPort& port, const PortLogger& logger) {
    json j = {{"port", port.name},           {"kernel", port.kernelName},
              {"display", port.displayName}, {"device", port.devicePath},
              {"present", port.present},     {"settings", SettingsJson(logger)}};
    if (!port.registeredName.empty()) j["registered"] = port.registeredName;
    return j;
}

json LiveJson(const PortLogger& logger) {
    return {{"status", logger.StatusText()},
            {"logging", logger.LoggingWanted() != 0},
            {"open", logger.IsOpen()},
            {"waiting", logger.IsWaitingForPort()},
            {"received", logger.BytesReceived()},
            {"inFile", logger.BytesInFile()},
            {"file", logger.OutputFileName()},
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
    return out.dump(2, ' ', false, kLenient) + "\n";
}

std::string StatusTable(const std::string& status) {
    const json live = json::parse(status, nullptr, false);
    if (!live.is_object() || !live.contains("ports") || !live["ports"].is_array()) return {};
    std::vector<std::array<std::string, 5>> rows = {
        {"PORT", "STATUS", "RECEIVED", "IN FILE", "FILE"}};
    for (const json& p : live["ports"]) {
        if (!p.is_object() || !p.contains("live") || !p["live"].is_object()) continue;
        const json& l = p["live"];
        rows.push_back({p.value("port", "?"), l.value("status", "?"),
                        std::to_string(l.value("received", int64_t{0})),
                        std::to_string(l.value("inFile", int64_t{0})), l.value("file", "")});
    }
    std::string out = "headless copy, process " + std::to_string(live.value("pid", 0)) + ": " +
                      std::to_string(rows.size() - 1) + " ports\n";
    return out + AlignColumns(rows);
}

}  // namespace tarnwell
