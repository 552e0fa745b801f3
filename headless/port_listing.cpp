#include "port_listing.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <memory>
#include <vector>

#include "port_logger.h"
#include "program_folders.h"

namespace tarnwell {
namespace {

namespace fs = std::filesystem;

template <size_t N>
std::string Pick(const std::array<const char*, N>& choices, int32_t index) {
    if (index >= 0 && static_cast<size_t>(index) < N) return choices[static_cast<size_t>(index)];
    return "?";
}

}  // namespace

std::string DescribeSettings(const PortSettings& s) {
    static constexpr std::array<const char*, 4> kDataBits{"5", "6", "7", "8"};
    static constexpr std::array<const char*, 5> kParity{"N", "O", "E", "M", "S"};
    static constexpr std::array<const char*, 3> kStopBits{"1", "1.5", "2"};
    static constexpr std::array<const char*, 3> kFlow{"None", "Xon\\Xoff", "Hardware"};
    return std::to_string(static_cast<uint32_t>(s.baudRate)) + " " + Pick(kDataBits, s.dataBits) +
           Pick(kParity, s.parity) + Pick(kStopBits, s.stopBits) + " " + Pick(kFlow, s.flowControl);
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
        rows.push_back({ports[i].name, DescribeDevice(ports[i]),
                        DescribeSettings(logger.Settings()), logger.LoggingWanted() ? "on" : "off",
                        logger.OutputFileName() + (logger.Append() ? " (append)" : "")});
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
