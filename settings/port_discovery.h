#pragma once
// Which serial ports the machine has: the kernel's serial ports, then the
// ports registered in the machine store's device map (virtual ports).

#include <cstdint>
#include <string>
#include <vector>

namespace tarnwell {

struct DiscoveryRoots {
    std::string sysClassTty = "/sys/class/tty";
    std::string machineStore;  // a REGEDIT4 file holding HKEY_LOCAL_MACHINE
};

// The roots of this machine (the machine store as MachineStorePath says).
DiscoveryRoots SystemDiscoveryRoots();

// Appends the port names to `ports` and returns how many it appended.
uint32_t EnumerateSerialPorts(std::vector<std::string>& ports,
                              const DiscoveryRoots& roots = SystemDiscoveryRoots());

// The kernel names of the system's active consoles (`console/active` under the
// tty class folder, as "tty0 ttyS0"); empty where there is no such file.
std::vector<std::string> ConsolePorts(const DiscoveryRoots& roots = SystemDiscoveryRoots());
// Whether a port name, as discovery returns it, names one of those consoles.
bool IsConsolePort(const std::string& portName, const std::vector<std::string>& consoles);

// "ttyS2" before "ttyS10": runs of digits compare as numbers.
bool NaturalLess(const std::string& a, const std::string& b);

}  // namespace tarnwell
