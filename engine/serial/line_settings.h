#pragma once
// The line settings of one port, as one value with named fields, and the
// words each of its choices has wherever one is shown or typed.
//
// Three records hold them, each with its own role:
// - PortSettings: the stored indices (a list position each), as the user chose
//   them; kept by the PortLogger and by the store. What a start uses.
// - LineSettings: the neutral value that the logger hands to the channel and
//   that the channel keeps as the settings in force. It is the authoritative
//   copy while a port is open or waits for its device to come back.
// - DCB: the device's own record, derived from a LineSettings when a port is
//   opened or changed, never read back into one.
// The numbers of the other two are translated here and in serial_channel.cpp
// only. The defaults are LineSettings' own; PortSettings' are derived from them.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tarnwell {

// Each value's number is the one the device record uses: a value outside the
// names (a store edited by hand) passes through unchanged, and the device
// answers for it.
enum class DataBits : uint8_t { Five = 5, Six = 6, Seven = 7, Eight = 8 };
enum class Parity : uint8_t { None = 0, Odd = 1, Even = 2, Mark = 3, Space = 4 };
enum class StopBits : uint8_t { One = 0, OneAndHalf = 1, Two = 2 };
enum class FlowControl : uint8_t { None = 0, XonXoff = 1, Hardware = 2 };

struct LineSettings {
    uint32_t baudRate = 9600;
    DataBits dataBits = DataBits::Eight;
    Parity parity = Parity::None;
    StopBits stopBits = StopBits::One;
    FlowControl flowControl = FlowControl::Hardware;

    bool operator==(const LineSettings&) const = default;
};

// The line settings of one port as stored. Each index is a combo-box position
// and the stored value; only the low byte of an index reaches the line. The
// rate is the one field that is no index: the number itself, in or out of the
// window's list.
struct PortSettings {
    int32_t bitsPerSecond = static_cast<int32_t>(LineSettings{}.baudRate);
    int32_t dataBits = static_cast<int32_t>(LineSettings{}.dataBits) - 5;  // 0..3 for 5..8
    int32_t parity = static_cast<int32_t>(LineSettings{}.parity);
    int32_t stopBits = static_cast<int32_t>(LineSettings{}.stopBits);
    int32_t flowControl = static_cast<int32_t>(LineSettings{}.flowControl);
};

// The store's boundary.
LineSettings LineFromIndices(const PortSettings& stored);
PortSettings IndicesFromLine(const LineSettings& line);

// One entry of a line setting's list, at the position that is its stored
// index, in the words of each place that shows it.
struct ChoiceWords {
    const char* listed;    // the window's list
    const char* typed;     // what --set takes and --list --json shows
    const char* recorded;  // in LineSettingsText, so in the time index's records
};
inline constexpr ChoiceWords kDataBitsChoices[] = {
    {"5", "5", "5"}, {"6", "6", "6"}, {"7", "7", "7"}, {"8", "8", "8"}};
inline constexpr ChoiceWords kParityChoices[] = {{"None", "none", "N"},
                                                 {"Odd", "odd", "O"},
                                                 {"Even", "even", "E"},
                                                 {"Mark", "mark", "M"},
                                                 {"Space", "space", "S"}};
inline constexpr ChoiceWords kStopBitsChoices[] = {
    {"1", "1", "1"}, {"1,5", "1.5", "1.5"}, {"2", "2", "2"}};
inline constexpr ChoiceWords kFlowControlChoices[] = {{"None", "none", "None"},
                                                      {"Xon\\Xoff", "xonxoff", "XonXoff"},
                                                      {"Hardware", "hardware", "Hardware"}};
// The rates of the window's list, which --set takes too. A rate the list lacks
// (a store edited by hand) is still stored and used.
// The rates of the window's list. The field and --set take any other rate
// too: the device's driver says whether it runs it.
inline constexpr const char* kBaudRateChoices[] = {
    "100",    "300",    "600",    "1200",   "2400",    "4800",    "9600",
    "14400",  "19200",  "38400",  "56000",  "57600",   "115200",  "128000",
    "230400", "256000", "460800", "921600", "1000000", "2000000", "3000000"};

// The choice at a stored index; null for one the list lacks.
constexpr const ChoiceWords* ChoiceAt(std::span<const ChoiceWords> list, int32_t index) {
    return index >= 0 && static_cast<size_t>(index) < list.size()
               ? &list[static_cast<size_t>(index)]
               : nullptr;
}
// The position of `rate` in kBaudRateChoices; -1 when the list lacks it.
int BaudRateChoice(int32_t rate);
// A rate as typed: decimal digits, at most what a stored rate holds (the
// store keeps it as a signed 32-bit number); nothing for anything else.
std::optional<uint32_t> BaudRateFromText(std::string_view text);

// Whether a port can run with these stored indices of data bits and stop bits:
// 1.5 stop bits go with 5 data bits only and 2 with 6 to 8, as Windows accepts
// them; the channel's open fails on any other pair.
constexpr bool StopBitsFitDataBits(int32_t dataBitsIndex, int32_t stopBitsIndex) {
    if (stopBitsIndex == 1) return dataBitsIndex == 0;
    if (stopBitsIndex == 2) return dataBitsIndex >= 1;
    return true;
}

// "115200,8,N,1,None": the line settings as the time index's records give them.
std::string LineSettingsText(const LineSettings& line);

}  // namespace tarnwell
