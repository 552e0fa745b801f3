#pragma once
// The choices a port's line settings have, in the window's list order (a
// position is the index the store keeps), and the rule that ties stop bits to
// data bits. The window fills its lists from here and the command line checks
// typed values against the same entries, so both accept exactly the same.

#include <array>
#include <cstdint>

namespace tarnwell {

inline constexpr std::array<const char*, 15> kBaudRateChoices{
    "100",   "300",   "600",   "1200",  "2400",   "4800",   "9600",  "14400",
    "19200", "38400", "56000", "57600", "115200", "128000", "256000"};
inline constexpr std::array<const char*, 4> kDataBitsChoices{"5", "6", "7", "8"};
inline constexpr std::array<const char*, 5> kParityChoices{"None", "Odd", "Even", "Mark", "Space"};
inline constexpr std::array<const char*, 3> kStopBitsChoices{"1", "1,5", "2"};
inline constexpr std::array<const char*, 3> kFlowControlChoices{"None", "Xon\\Xoff", "Hardware"};

// Where each list starts for a port without stored settings.
inline constexpr int kDefaultBaudChoice = 6;  // 9600
inline constexpr int kDefaultDataBitsChoice = 3;
inline constexpr int kDefaultParityChoice = 0;
inline constexpr int kDefaultStopBitsChoice = 0;
inline constexpr int kDefaultFlowControlChoice = 2;

// Whether a port can run with these stored indices of data bits and stop bits:
// 1.5 stop bits go with 5 data bits only and 2 with 6 to 8, as Windows accepts
// them; the channel's open fails on any other pair.
constexpr bool StopBitsFitDataBits(int32_t dataBitsIndex, int32_t stopBitsIndex) {
    if (stopBitsIndex == 1) return dataBitsIndex == 0;
    if (stopBitsIndex == 2) return dataBitsIndex >= 1;
    return true;
}

}  // namespace tarnwell
