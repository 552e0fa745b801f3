#include "port_discovery.h"

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "registry.h"
#include "store_paths.h"

namespace tarnwell {
namespace {

namespace fs = std::filesystem;

constexpr const char* kDeviceMap = "Hardware\\DeviceMap\\SerialComm";
constexpr uint32_t kNameChars = 255;
constexpr uint32_t kDataBytes = 100;

// serial_core registers every possible 8250 port; those the probe found no
// UART behind report type 0 (PORT_UNKNOWN) and cannot be opened usefully.
bool IsPlaceholder(const fs::path& entry) {
    std::ifstream type(entry / "type");
    int value = -1;
    return type >> value && value == 0;
}

std::vector<std::string> KernelPorts(const std::string& root) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(root, ec)) {
        std::error_code e2;
        if (!fs::exists(entry.path() / "device", e2)) continue;  // virtual consoles, ptmx
        if (IsPlaceholder(entry.path())) continue;
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end(), NaturalLess);
    return names;
}

}  // namespace

bool NaturalLess(const std::string& a, const std::string& b) {
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (std::isdigit(static_cast<unsigned char>(a[i])) &&
            std::isdigit(static_cast<unsigned char>(b[j]))) {
            size_t ie = i, je = j;
            while (ie < a.size() && std::isdigit(static_cast<unsigned char>(a[ie]))) ++ie;
            while (je < b.size() && std::isdigit(static_cast<unsigned char>(b[je]))) ++je;
            // Compare as numbers without overflow: strip zeros, then length, then digits.
            std::string_view na(a.data() + i, ie - i), nb(b.data() + j, je - j);
            while (na.size() > 1 && na.front() == '0') na.remove_prefix(1);
            while (nb.size() > 1 && nb.front() == '0') nb.remove_prefix(1);
            if (na.size() != nb.size()) return na.size() < nb.size();
            if (na != nb) return na < nb;
            i = ie;
            j = je;
        } else {
            if (a[i] != b[j])
                return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
            ++i;
            ++j;
        }
    }
    return a.size() - i < b.size() - j;
}

std::vector<std::string> ConsolePorts(const DiscoveryRoots& roots) {
    std::ifstream active(fs::path(roots.sysClassTty) / "console" / "active");
    std::vector<std::string> names;
    for (std::string name; active >> name;) names.push_back(name);
    return names;
}

bool IsConsolePort(const std::string& portName, const std::vector<std::string>& consoles) {
    return std::any_of(consoles.begin(), consoles.end(), [&](const std::string& c) {
        return portName == c || portName == "/dev/" + c;
    });
}

DiscoveryRoots SystemDiscoveryRoots() {
    DiscoveryRoots roots;
    roots.machineStore = MachineStorePath();
    return roots;
}

uint32_t EnumerateSerialPorts(std::vector<std::string>& ports, const DiscoveryRoots& roots) {
    uint32_t count = 0;
    for (auto& name : KernelPorts(roots.sysClassTty)) {
        ports.push_back(std::move(name));
        ++count;
    }

    RegistryFile machine(roots.machineStore, kLocalMachine);
    auto key = machine.OpenKey(kDeviceMap);
    if (!key) return count;
    const uint32_t n = key->ValueCount();
    for (uint32_t i = 0; i < n; ++i) {
        char name[kNameChars + 1];
        uint8_t data[kDataBytes];
        uint32_t nameChars = kNameChars, dataBytes = kDataBytes, type = 0;
        name[0] = '\0';
        data[0] = 0;
        if (key->EnumValue(i, name, nameChars, type, data, dataBytes) != ERROR_SUCCESS) continue;
        // The data up to its first zero, or all of it when it has none.
        const auto* end = std::find(data, data + dataBytes, uint8_t{0});
        ports.emplace_back(reinterpret_cast<const char*>(data), end - data);
        ++count;
    }
    return count;
}

}  // namespace tarnwell
