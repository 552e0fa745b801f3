#pragma once
// Which serial ports the machine has: the kernel's serial ports, then the
// ports registered in the machine store's device map (virtual ports). On
// Windows the device map of the real registry holds them all.
//
// A USB adapter is named by what udev publishes for it, so it is the same port
// whatever kernel name it has today: its /dev/serial/by-id link (vendor,
// product, serial number) when the adapter has a serial number, else its
// /dev/serial/by-path link (the USB socket it sits in). That link's full path is
// the port name: the channel opens it, and the store keeps the port's settings
// under it. Ports without such an identity (ttyS*, virtual ports) keep their
// names.

#include <cstdint>
#include <string>
#include <vector>

namespace tarnwell {

struct DiscoveryRoots {
    std::string sysClassTty = "/sys/class/tty";  // empty: no kernel ports
    std::string machineStore;                    // a REGEDIT4 file holding HKEY_LOCAL_MACHINE
    std::string dev = "/dev";                    // where the kernel's device nodes are
    std::string serialById = "/dev/serial/by-id";
    std::string serialByPath = "/dev/serial/by-path";
};

// The roots of this machine (the machine store as MachineStorePath says).
DiscoveryRoots SystemDiscoveryRoots();

struct DiscoveredPort {
    // What the logger opens and what the store's key is named after.
    std::string name;
    // The kernel's name of the device now ("ttyUSB0"); empty for a port of the
    // device map.
    std::string kernelName;
    // For the port list, short enough that its start says which port it is:
    // the kernel name with the adapter's product, the name a virtual port is
    // registered under, or the name itself.
    std::string displayName;
    // What else tells the adapter apart from another of its model (its serial
    // number or its USB socket), for the row's tooltip; empty for other ports.
    std::string description;
    // The full path of the device, for the row's tooltip.
    std::string devicePath;
    // The value name a port of the device map is registered under ("vport0");
    // empty for a kernel port.
    std::string registeredName;
    // The device exists now (a registered port's path may not, until the program
    // that makes it runs).
    bool present = true;
    // A USB adapter whose udev link is not there yet: udev is still working on
    // it, or does not run. Named by its kernel name meanwhile.
    bool identityPending = false;
    // What its default output file is named after when that is not its
    // name's last component: a port listed after another whose name ends
    // the same gets that component with the folders that tell the two apart
    // ("dB-ttyDup"). The first keeps the plain name, so a port's file stays
    // the same when a namesake is registered beside it. Empty otherwise.
    std::string fileStem;
};

// Every port, kernel ports in natural order, then the device map's in its
// order; on Windows, where the device map holds them all, in natural order.
std::vector<DiscoveredPort> DiscoverSerialPorts(const DiscoveryRoots& roots);

// Appends the port names to `ports` and returns how many it appended.
uint32_t EnumerateSerialPorts(std::vector<std::string>& ports,
                              const DiscoveryRoots& roots = SystemDiscoveryRoots());

// For a port named by a udev link: the name that the device now behind that
// link would be given (a different adapter in the same USB socket may have an
// identity of its own). Any other name is given back as it is; "" when the
// link leads nowhere.
std::string IdentityBehind(const std::string& portName, const DiscoveryRoots& roots);

// The device path of a port name: the name itself when it is a path, else in
// the roots' device folder.
std::string PortDevicePath(const std::string& portName, const DiscoveryRoots& roots);

// The kernel names of the system's active consoles (`console/active` under the
// tty class folder, as "tty0 ttyS0"); empty where there is no such file.
std::vector<std::string> ConsolePorts(const DiscoveryRoots& roots = SystemDiscoveryRoots());
// Whether a port name, as discovery returns it, names one of those consoles.
bool IsConsolePort(const std::string& portName, const std::vector<std::string>& consoles);

// "ttyS2" before "ttyS10": runs of digits compare as numbers.
bool NaturalLess(const std::string& a, const std::string& b);

}  // namespace tarnwell
