#pragma once
// Which serial ports the machine has: the kernel's serial ports, then the
// ports registered in the machine store's device map (virtual ports). On
// Windows the device map of the real registry holds them all.

#include <cstdint>
#include <string>
#include <vector>

namespace tarnwell {

struct DiscoveryRoots {
    std::string sysClassTty = "/sys/class/tty";  // empty: no kernel ports
    std::string machineStore;                    // a REGEDIT4 file holding HKEY_LOCAL_MACHINE
};

// The roots of this machine (the machine store as MachineStorePath says).
DiscoveryRoots SystemDiscoveryRoots();

// Appends the port names to `ports` and returns how many it appended.
uint32_t EnumerateSerialPorts(std::vector<std::string>& ports,
                              const DiscoveryRoots& roots = SystemDiscoveryRoots());

// "ttyS2" before "ttyS10": runs of digits compare as numbers.
bool NaturalLess(const std::string& a, const std::string& b);

}  // namespace tarnwell
