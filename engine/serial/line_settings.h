#pragma once
// The line settings of one port, as one value with named fields.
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
// only.

#include <cstdint>
#include <string>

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
    int32_t bitsPerSecond = 9600;
    int32_t dataBits = 3;     // 0..3 for 5..8 data bits
    int32_t parity = 0;       // none, odd, even, mark, space
    int32_t stopBits = 0;     // one, one and a half, two
    int32_t flowControl = 2;  // "None", "Xon\Xoff", "Hardware"
};

// The store's boundary.
LineSettings LineFromIndices(const PortSettings& stored);
PortSettings IndicesFromLine(const LineSettings& line);

// "115200,8,N,1,None": the line settings as the time index's records give them.
std::string LineSettingsText(const LineSettings& line);

}  // namespace tarnwell
