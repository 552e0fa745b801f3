#pragma once
// How a logged byte is shown as text, the same in the live view and in the
// shell's tools: printable ASCII as itself, other control characters by their
// ASCII names in angle brackets (<NUL>, <ESC>, <HT>, <DEL>), bytes 0x80..0xFF
// as two hex digits in angle brackets (<E9>). Line ends are the reader's to
// handle: they end lines and are not shown.

#include <cstdint>
#include <string>

namespace tarnwell {

inline void AppendVisible(std::string& out, uint8_t b) {
    static constexpr const char* kControlNames[32] = {
        "NUL", "SOH", "STX", "ETX", "EOT", "ENQ", "ACK", "BEL", "BS",  "HT",  "LF",
        "VT",  "FF",  "CR",  "SO",  "SI",  "DLE", "DC1", "DC2", "DC3", "DC4", "NAK",
        "SYN", "ETB", "CAN", "EM",  "SUB", "ESC", "FS",  "GS",  "RS",  "US"};
    static constexpr char kHex[] = "0123456789ABCDEF";
    if (b >= 0x20 && b < 0x7F) {
        out += static_cast<char>(b);
    } else if (b < 0x20) {
        out += '<';
        out += kControlNames[b];
        out += '>';
    } else if (b == 0x7F) {
        out += "<DEL>";
    } else {
        out += '<';
        out += kHex[b >> 4];
        out += kHex[b & 15];
        out += '>';
    }
}

}  // namespace tarnwell
