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

// Loggers built only to read their stored settings; nothing is ever started.
class NoOwner : public PortOwner {
public:
    void PostMessage(uint32_t, uintptr_t, intptr_t) override {}
    void DispatchMessages() override {}
};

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

std::string DescribeDevice(const std::string& portName) {
    const std::string path =
        !portName.empty() && portName[0] == '/' ? portName : "/dev/" + portName;
    std::error_code ec;
    const auto status = fs::symlink_status(path, ec);
    if (ec || !fs::exists(status)) return path + " (absent)";
    if (fs::is_symlink(status)) {
        const fs::path target = fs::read_symlink(path, ec);
        if (!fs::exists(path, ec)) return path + " -> " + target.string() + " (absent)";
        return path + " -> " + target.string();
    }
    return path;
}

std::string ListPorts(const DiscoveryRoots& roots, const std::string& logFolder) {
    std::vector<std::string> names;
    EnumerateSerialPorts(names, roots);
    if (names.empty()) return "No serial ports found.\n";

    NoOwner owner;
    std::vector<std::array<std::string, 5>> rows = {
        {"PORT", "DEVICE", "SETTINGS", "LOGGING", "FILE"}};
    for (size_t i = 0; i < names.size(); ++i) {
        PortLogger logger(names[i], false, owner, static_cast<int32_t>(i));
        SetUpDiscoveredPort(logger, logFolder);
        rows.push_back({names[i], DescribeDevice(names[i]), DescribeSettings(logger.Settings()),
                        logger.Logging() ? "on" : "off",
                        logger.OutputFileName() + (logger.Append() ? " (append)" : "")});
    }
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
