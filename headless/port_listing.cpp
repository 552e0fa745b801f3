#include "port_listing.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

#include "port_logger.h"
#include "program_folders.h"
#include "shown_text.h"

namespace tarnwell {
namespace {

namespace fs = std::filesystem;

// A stored index in the words `word` picks from its choice; "?" for one the
// list lacks.
std::string Pick(std::span<const ChoiceWords> choices, int32_t index,
                 const char* ChoiceWords::*word) {
    const ChoiceWords* choice = ChoiceAt(choices, index);
    return choice ? choice->*word : "?";
}

}  // namespace

// "9600 8N1 Hardware": the window's word for the flow control, the short form
// of the others.
std::string DescribeSettings(const PortSettings& s) {
    return std::to_string(static_cast<uint32_t>(s.bitsPerSecond)) + " " +
           Pick(kDataBitsChoices, s.dataBits, &ChoiceWords::recorded) +
           Pick(kParityChoices, s.parity, &ChoiceWords::recorded) +
           Pick(kStopBitsChoices, s.stopBits, &ChoiceWords::recorded) + " " +
           Pick(kFlowControlChoices, s.flowControl, &ChoiceWords::listed);
}

std::string DescribeDevice(const DiscoveredPort& port) {
    const std::string& path = port.devicePath.empty() ? port.name : port.devicePath;
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(path, ec))) {
        const std::string target = fs::read_symlink(path, ec).string();
        return path + " -> " + target + (fs::exists(path, ec) ? "" : " (absent)");
    }
    return path + (port.present && fs::exists(path, ec) ? "" : " (absent)");
}

std::string ListPorts(const DiscoveryRoots& roots, const std::string& logFolder) {
    const std::vector<DiscoveredPort> ports = DiscoverSerialPorts(roots);
    if (ports.empty()) return "No serial ports found.\n";

    std::vector<std::array<std::string, 5>> rows = {
        {"PORT", "DEVICE", "SETTINGS", "LOGGING", "FILE"}};
    for (size_t i = 0; i < ports.size(); ++i) {
        PortLogger logger(ports[i].name);
        SetUpDiscoveredPort(logger, ports[i], roots, logFolder);
        // Names from the system and the store, shown to a terminal: escaped.
        rows.push_back(
            {EscapedText(ports[i].name), EscapedText(DescribeDevice(ports[i])),
             DescribeSettings(logger.Settings()), logger.LoggingWanted() ? "on" : "off",
             EscapedText(logger.OutputFileName()) + (logger.Append() ? " (append)" : "")});
    }
    return AlignColumns(rows);
}

std::string AlignColumns(const std::vector<std::array<std::string, 5>>& rows) {
    std::array<size_t, 5> width{};
    for (const auto& row : rows)
        for (size_t c = 0; c < row.size(); ++c) width[c] = std::max(width[c], row[c].size());
    std::string out;
    for (const auto& row : rows) {
        std::string line;
        for (size_t c = 0; c < row.size(); ++c) {
            line += row[c];
            if (c + 1 < row.size()) line += std::string(width[c] - row[c].size() + 2, ' ');
        }
        out += line + "\n";
    }
    return out;
}

}  // namespace tarnwell
