#pragma once
// What the program asks of a terminal, seen at the system call: every TCSETS2
// on a device since the last Reset, as asked. It can also play a driver that
// quietly keeps some flags off (as drivers without hardware flow, software
// flow or 2 stop bits do), that rounds a rate to one it can make, or that is
// slow to answer, which a pseudo-terminal never is by itself.
//
// It wraps ioctl at link time (-Wl,--wrap=ioctl, which linking the
// tarnwell_termios_spy target adds), in the test programs that link it only.

#include <cstdint>
#include <string>
#include <vector>

namespace tarnwell::test {

class TermiosSpy {
public:
    // The c_cflag words of the TCSETS2 requests on `devicePath` (the path the
    // descriptor resolves to, /dev/pts/N for a pty), in order.
    static std::vector<uint32_t> RequestedCflags(const std::string& devicePath);
    // From now on, TCSETS2 on `devicePath` loses these c_cflag bits on its way
    // to the driver.
    static void DropCflag(const std::string& devicePath, uint32_t bits);
    // The same for c_iflag bits (the software flow flags).
    static void DropIflag(const std::string& devicePath, uint32_t bits);
    // From now on, a TCSETS2 on `devicePath` that asks for the rate `asked`
    // sets `made` instead: a driver that rounds to a rate it can make.
    static void MakeRate(const std::string& devicePath, uint32_t asked, uint32_t made);
    // From now on, TCSETS2 on `devicePath` fails with `error`, as a driver
    // that refuses every setting does.
    static void RefuseSettings(const std::string& devicePath, int error);
    // From now on, the ioctl `request` on `devicePath` waits until Release:
    // a driver that is slow to answer, which makes a stop slow.
    static void Hold(const std::string& devicePath, unsigned long request);
    static void Release();
    // How many calls are waiting in Hold now.
    static int Held();
    // Forgets every request, every dropped flag and every hold.
    static void Reset();
};

// The data bits (5 to 8) that a c_cflag word asks for.
unsigned DataBitsOf(uint32_t cflag);

}  // namespace tarnwell::test
