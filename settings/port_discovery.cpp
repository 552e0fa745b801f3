#include "port_discovery.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>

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
    if (root.empty()) return names;
    std::error_code ec;
    // Stepped with an error code: a folder whose reading fails part way gives
    // the ports it had, never an exception.
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::directory_entry& entry = *it;
        std::error_code e2;
        if (!fs::exists(entry.path() / "device", e2)) continue;  // virtual consoles, ptmx
        if (IsPlaceholder(entry.path())) continue;
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end(), NaturalLess);
    return names;
}

// A device node, or a link to one, that exists now.
bool IsDevice(const std::string& path) {
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::string FirstLine(const fs::path& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.pop_back();
    return line;
}

// The udev links of one folder by the kernel name they lead to, in name order.
// A link that leads nowhere names no port.
std::map<std::string, std::vector<std::string>> LinksByKernelName(const std::string& folder) {
    std::map<std::string, std::vector<std::string>> links;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::directory_entry& entry = *it;
        std::error_code e2;
        if (!entry.is_symlink(e2)) continue;
        const fs::path target = fs::read_symlink(entry.path(), e2);
        if (e2 || !IsDevice(entry.path().string())) continue;
        links[target.filename().string()].push_back(entry.path().string());
    }
    for (auto& [name, paths] : links) std::sort(paths.begin(), paths.end());
    return links;
}

// What sysfs says of the USB device a tty belongs to.
struct UsbInfo {
    bool usb = false;
    std::string serial, product, socket;
};

UsbInfo UsbInfoOf(const std::string& sysClassTty, const std::string& kernelName) {
    UsbInfo info;
    std::error_code ec;
    fs::path dir = fs::canonical(fs::path(sysClassTty) / kernelName / "device", ec);
    // usb-serial ports sit below their interface, ACM ports are the interface:
    // the USB device is a few levels up either way.
    for (int up = 0; !ec && up < 6 && dir.has_relative_path(); ++up, dir = dir.parent_path()) {
        if (!fs::exists(dir / "idVendor", ec)) continue;
        info.usb = true;
        info.serial = FirstLine(dir / "serial");
        info.product = FirstLine(dir / "product");
        if (info.product.empty()) info.product = FirstLine(dir / "manufacturer");
        info.socket = dir.filename().string();
        break;
    }
    return info;
}

struct Links {
    std::map<std::string, std::vector<std::string>> byId, byPath;
};

Links ReadLinks(const DiscoveryRoots& roots) {
    return {LinksByKernelName(roots.serialById), LinksByKernelName(roots.serialByPath)};
}

const std::string* FirstLink(const std::map<std::string, std::vector<std::string>>& links,
                             const std::string& kernelName) {
    const auto it = links.find(kernelName);
    return it == links.end() || it->second.empty() ? nullptr : &it->second.front();
}

DiscoveredPort KernelPort(const DiscoveryRoots& roots, const Links& links,
                          const std::string& kernelName) {
    DiscoveredPort port;
    port.kernelName = kernelName;
    port.displayName = kernelName;
    const UsbInfo usb = UsbInfoOf(roots.sysClassTty, kernelName);
    const std::string* byId = FirstLink(links.byId, kernelName);
    const std::string* byPath = FirstLink(links.byPath, kernelName);
    const std::string* identity = nullptr;
    if (usb.usb) {
        // Two adapters of one model without serial numbers share one by-id
        // name; only the socket tells them apart.
        identity = usb.serial.empty() ? (byPath ? byPath : byId) : byId;
        port.identityPending = identity == nullptr;
        // A narrow column keeps the kernel name and the start of the product;
        // the rest, which only tells two of one model apart, is on hover.
        if (!usb.product.empty()) port.displayName += " " + usb.product;
        port.description = port.displayName;
        if (!usb.serial.empty())
            port.description += ", serial number " + usb.serial;
        else if (!usb.socket.empty())
            port.description += ", in USB socket " + usb.socket;
    } else {
        identity = byId ? byId : byPath;
    }
    if (identity) {
        port.name = *identity;
    } else {
        // In the system's own /dev a kernel port keeps its plain name; under
        // another device folder (a test's tree) it is that folder's node.
        port.name = roots.dev == "/dev" ? kernelName : roots.dev + "/" + kernelName;
    }
    port.devicePath = PortDevicePath(port.name, roots);
    return port;
}

bool Within(const std::string& path, const std::string& folder) {
    return !folder.empty() && path.size() > folder.size() + 1 &&
           path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/';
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
    std::vector<std::string> names;
    if (roots.sysClassTty.empty()) return names;
    std::ifstream active(fs::path(roots.sysClassTty) / "console" / "active");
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
#ifdef _WIN32
    // Windows lists every serial port in the device map; there is no sysfs and
    // no udev.
    roots.sysClassTty.clear();
    roots.serialById.clear();
    roots.serialByPath.clear();
#endif
    roots.machineStore = MachineStorePath();
    return roots;
}

std::string PortDevicePath(const std::string& portName, const DiscoveryRoots& roots) {
#ifdef _WIN32
    (void)roots;
    return "\\\\.\\" + portName;  // what the channel opens
#else
    if (!portName.empty() && portName[0] == '/') return portName;
    return roots.dev + "/" + portName;
#endif
}

namespace {

std::vector<std::string> NameParts(const std::string& name) {
    std::vector<std::string> parts;
    for (const fs::path& part : fs::path(name))
        if (const std::string p = part.string(); !p.empty() && p != "/" && p != "\\")
            parts.push_back(p);
    return parts;
}

// The stems of registered ports whose names end in the same component as an
// earlier registered port's: as many folders above it as tell it from every
// earlier namesake. Kernel ports share one folder, so never a last component;
// and registered ports are listed whether their devices are there or not, so
// a stem does not come and go with a device.
void GiveNamesakesStems(std::vector<DiscoveredPort>& ports) {
    for (size_t i = 1; i < ports.size(); ++i) {
        const std::vector<std::string> mine = NameParts(ports[i].name);
        if (mine.empty() || ports[i].registeredName.empty()) continue;
        std::vector<std::vector<std::string>> earlier;
        for (size_t j = 0; j < i; ++j) {
            if (ports[j].registeredName.empty()) continue;
            std::vector<std::string> theirs = NameParts(ports[j].name);
            if (!theirs.empty() && theirs.back() == mine.back())
                earlier.push_back(std::move(theirs));
        }
        if (earlier.empty()) continue;
        // The shortest tail of this name that no earlier namesake ends in.
        size_t take = 2;
        for (; take < mine.size(); ++take) {
            const auto endsSo = [&](const std::vector<std::string>& other) {
                return other.size() >= take &&
                       std::equal(mine.end() - static_cast<std::ptrdiff_t>(take), mine.end(),
                                  other.end() - static_cast<std::ptrdiff_t>(take));
            };
            if (std::none_of(earlier.begin(), earlier.end(), endsSo)) break;
        }
        std::string stem;
        for (size_t k = mine.size() - std::min(take, mine.size()); k < mine.size(); ++k)
            stem += (stem.empty() ? "" : "-") + mine[k];
        ports[i].fileStem = stem;
    }
}

// Every port, before the namesakes get their stems.
std::vector<DiscoveredPort> DiscoverPorts(const DiscoveryRoots& roots) {
    std::vector<DiscoveredPort> ports;
    const Links links = ReadLinks(roots);
    for (const auto& kernelName : KernelPorts(roots.sysClassTty))
        ports.push_back(KernelPort(roots, links, kernelName));
    const size_t kernelCount = ports.size();

    RegistryFile machine(roots.machineStore, kLocalMachine);
    auto key = machine.OpenKey(kDeviceMap);
    if (!key) return ports;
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
        DiscoveredPort port;
        port.name.assign(reinterpret_cast<const char*>(data), end - data);
        // A udev name registered by hand (the way to a stable name before the
        // program had its own) is the kernel port found above: listed once.
        if (std::any_of(ports.begin(), ports.begin() + static_cast<std::ptrdiff_t>(kernelCount),
                        [&](const DiscoveredPort& k) { return k.name == port.name; }))
            continue;
        port.devicePath = PortDevicePath(port.name, roots);
        port.registeredName.assign(name, nameChars);
#ifdef _WIN32
        // The value names are the system's device names, as \Device\Serial0;
        // the data is the COM name that users know.
        port.displayName = port.name;
        // Windows' device map lists only the ports whose devices are there.
        port.present = !port.name.empty();
#else
        // The name a user registered the port under is the one that user knows;
        // the path it stands for is on hover.
        port.displayName = nameChars > 0 ? std::string(name, nameChars) : port.name;
        port.present = !port.name.empty() && IsDevice(port.devicePath);
#endif
        ports.push_back(std::move(port));
    }
#ifdef _WIN32
    // The registry lists them in no order a person reads (COM1, COM11, COM10):
    // COM2 comes before COM10, as the kernel's ports do.
    std::stable_sort(ports.begin() + static_cast<std::ptrdiff_t>(kernelCount), ports.end(),
                     [](const DiscoveredPort& a, const DiscoveredPort& b) {
                         return NaturalLess(a.name, b.name);
                     });
#endif
    return ports;
}

}  // namespace

std::vector<DiscoveredPort> DiscoverSerialPorts(const DiscoveryRoots& roots) {
    std::vector<DiscoveredPort> ports = DiscoverPorts(roots);
    GiveNamesakesStems(ports);
    return ports;
}

uint32_t EnumerateSerialPorts(std::vector<std::string>& ports, const DiscoveryRoots& roots) {
    uint32_t count = 0;
    for (auto& port : DiscoverSerialPorts(roots)) {
        ports.push_back(std::move(port.name));
        ++count;
    }
    return count;
}

std::string IdentityBehind(const std::string& portName, const DiscoveryRoots& roots) {
    if (!Within(portName, roots.serialById) && !Within(portName, roots.serialByPath))
        return portName;
    std::error_code ec;
    const fs::path target = fs::read_symlink(portName, ec);
    if (ec || !IsDevice(portName)) return "";
    return KernelPort(roots, ReadLinks(roots), target.filename().string()).name;
}

}  // namespace tarnwell
