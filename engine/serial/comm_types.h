#pragma once
// The serial-communication records and constants the channel logic is written
// against. Their values are the Windows ones, so the hooks, the packed flag word
// and the stored indices mean the same on every back end.

#include <cstdint>

#include "line_settings.h"

namespace tarnwell {

// Event-mask bits of a completed wait.
inline constexpr uint32_t EV_RXCHAR = 0x001;
inline constexpr uint32_t EV_RXFLAG = 0x002;
inline constexpr uint32_t EV_TXEMPTY = 0x004;
inline constexpr uint32_t EV_CTS = 0x008;
inline constexpr uint32_t EV_DSR = 0x010;
inline constexpr uint32_t EV_RLSD = 0x020;
inline constexpr uint32_t EV_BREAK = 0x040;
inline constexpr uint32_t EV_ERR = 0x080;
inline constexpr uint32_t EV_RING = 0x100;
inline constexpr uint32_t EV_ALL = 0x1FF;

// Modem-status bits.
inline constexpr uint32_t MS_CTS_ON = 0x10;
inline constexpr uint32_t MS_DSR_ON = 0x20;
inline constexpr uint32_t MS_RING_ON = 0x40;
inline constexpr uint32_t MS_RLSD_ON = 0x80;

// Line-error bits returned by ClearError.
inline constexpr uint32_t CE_RXOVER = 0x0001;
inline constexpr uint32_t CE_OVERRUN = 0x0002;
inline constexpr uint32_t CE_RXPARITY = 0x0004;
inline constexpr uint32_t CE_FRAME = 0x0008;
inline constexpr uint32_t CE_BREAK = 0x0010;

// Purge flags.
inline constexpr uint32_t PURGE_TXABORT = 0x0001;
inline constexpr uint32_t PURGE_RXABORT = 0x0002;
inline constexpr uint32_t PURGE_TXCLEAR = 0x0004;
inline constexpr uint32_t PURGE_RXCLEAR = 0x0008;

// Parity and stop-bit codes: equal to the PortSettings indices and to the
// numbers of the Parity and StopBits enums.
inline constexpr uint8_t NOPARITY = 0;
inline constexpr uint8_t ODDPARITY = 1;
inline constexpr uint8_t EVENPARITY = 2;
inline constexpr uint8_t MARKPARITY = 3;
inline constexpr uint8_t SPACEPARITY = 4;
inline constexpr uint8_t ONESTOPBIT = 0;
inline constexpr uint8_t ONE5STOPBITS = 1;
inline constexpr uint8_t TWOSTOPBITS = 2;

inline constexpr uint32_t DTR_CONTROL_DISABLE = 0;
inline constexpr uint32_t DTR_CONTROL_ENABLE = 1;
inline constexpr uint32_t DTR_CONTROL_HANDSHAKE = 2;
inline constexpr uint32_t RTS_CONTROL_DISABLE = 0;
inline constexpr uint32_t RTS_CONTROL_ENABLE = 1;
inline constexpr uint32_t RTS_CONTROL_HANDSHAKE = 2;
inline constexpr uint32_t RTS_CONTROL_TOGGLE = 3;

inline constexpr uint32_t MAXDWORD = 0xFFFFFFFFu;

// Device control block: the fields the system touches, with the packed flag
// word in its published bit layout so that the flow-control values can be
// compared with the documented ones.
struct DCB {
    // Bit positions inside `flags`.
    static constexpr uint32_t fBinary = 1u << 0;
    static constexpr uint32_t fParity = 1u << 1;
    static constexpr uint32_t fOutxCtsFlow = 1u << 2;
    static constexpr uint32_t fOutxDsrFlow = 1u << 3;
    static constexpr unsigned kDtrShift = 4;  // two bits
    static constexpr uint32_t fDsrSensitivity = 1u << 6;
    static constexpr uint32_t fTXContinueOnXoff = 1u << 7;
    static constexpr uint32_t fOutX = 1u << 8;
    static constexpr uint32_t fInX = 1u << 9;
    static constexpr uint32_t fErrorChar = 1u << 10;
    static constexpr uint32_t fNull = 1u << 11;
    static constexpr unsigned kRtsShift = 12;  // two bits
    static constexpr uint32_t fAbortOnError = 1u << 14;
    // The six handshake fields a flow-control index sets.
    static constexpr uint32_t kHandshakeMask =
        fOutxCtsFlow | fOutxDsrFlow | (3u << kDtrShift) | (3u << kRtsShift) | fOutX | fInX;

    uint32_t BaudRate = 0;
    uint32_t flags = fBinary;
    uint16_t XonLim = 2048;
    uint16_t XoffLim = 512;
    uint8_t ByteSize = 8;
    uint8_t Parity = NOPARITY;
    uint8_t StopBits = ONESTOPBIT;
    char XonChar = 0x11;
    char XoffChar = 0x13;
    char ErrorChar = 0;
    char EofChar = 0;
    char EvtChar = 0;

    uint32_t DtrControl() const { return (flags >> kDtrShift) & 3u; }
    uint32_t RtsControl() const { return (flags >> kRtsShift) & 3u; }
    bool Has(uint32_t bit) const { return (flags & bit) != 0; }
};

struct COMMTIMEOUTS {
    uint32_t ReadIntervalTimeout = 0;
    uint32_t ReadTotalTimeoutMultiplier = 0;
    uint32_t ReadTotalTimeoutConstant = 0;
    uint32_t WriteTotalTimeoutMultiplier = 0;
    uint32_t WriteTotalTimeoutConstant = 0;
};

struct COMSTAT {
    uint32_t cbInQue = 0;
    uint32_t cbOutQue = 0;
};

// Sets the six handshake fields of `dcb` for a flow control; a value outside
// the three names leaves them. Returns whether it was one of the three.
bool ApplyFlowControl(DCB& dcb, FlowControl flow);

}  // namespace tarnwell
