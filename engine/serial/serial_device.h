#pragma once
// One serial device as the channel sees it: the operations of the Windows
// communications interface (SetCommState, WaitCommEvent, ReadFile, PurgeComm,
// ...), each blocking where an overlapped call would be waited on with
// GetOverlappedResult. A platform file implements it; no platform type
// appears here.
//
// Threads: WaitEvent, TakeArrival and Read run on the channel's worker, and so do the
// SetTimeouts and ClearError of its last reads; everything else may run on the
// owner thread while the worker is blocked. SetMask(0) and Purge
// with an abort flag complete a pending WaitEvent or Read at once. Release may
// be called from the worker itself (a device that vanished) and is then the
// last thing it does with the device.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "comm_types.h"
#include "open_failure.h"

namespace tarnwell {

// Why a device call failed, in the system's words: errno and strerror on Linux,
// GetLastError and FormatMessage on Windows. Empty when the system named none
// (a driver that quietly kept other settings than asked).
struct DeviceError {
    int code = 0;
    std::string text;
    bool Known() const { return !text.empty(); }
};

// The system's words for one of its error numbers.
DeviceError DeviceErrorOf(int code);

class SerialDevice {
public:
    virtual ~SerialDevice() = default;

    // Opens the named port exclusively. False if it is absent or in use.
    virtual bool Open(const std::string& portName) = 0;
    // Why the last Open failed, where the system said.
    virtual OpenFailure LastOpenFailure() const { return OpenFailure::None; }
    virtual bool IsOpen() const = 0;
    virtual void Close() = 0;
    // Why the last call of the calling thread that returned false failed. Kept
    // per thread, as errno and GetLastError are: the owner and the worker each
    // ask about their own calls.
    virtual DeviceError LastError() const { return {}; }

    virtual bool GetState(DCB& dcb) = 0;
    virtual bool SetState(const DCB& dcb) = 0;
    virtual bool SetTimeouts(const COMMTIMEOUTS& timeouts) = 0;
    virtual bool SetMask(uint32_t mask) = 0;

    // Blocks until one of the masked events occurs, the mask is cleared or
    // `until` has passed (in the last two cases true with `events` 0). False
    // when the wait cannot be made, as when the device is gone.
    using WaitLimit = std::optional<std::chrono::steady_clock::time_point>;
    virtual bool WaitEvent(uint32_t& events, WaitLimit until) = 0;
    // Callable from any thread: the worker's wait for events that is under
    // way, or the next one, ends at once (true with `events` 0 or what is
    // queued), so the worker runs again without an event. A read under way
    // is not cut short.
    virtual void WakeWait() {}
    virtual bool GetModemStatus(uint32_t& status) = 0;
    virtual bool ClearError(uint32_t& errors, COMSTAT& stat) = 0;
    // Bytes waiting to be read, clearing nothing; 0 when the back end cannot
    // tell.
    virtual uint32_t InputQueued() { return 0; }
    // True once a byte is ready to read, waiting up to `quiet` for one when none
    // is: a driver may count only part of what it holds and hand on the rest a
    // moment later. False at once where the back end cannot wait for input.
    virtual bool AwaitInput(std::chrono::milliseconds /*quiet*/) { return false; }
    // When the bytes the last WaitEvent reported began to arrive, where that
    // was before the wait ended: a back end that slept through their arrival
    // on a busy line says when the line went on. Nothing where the wait ended
    // at the first byte. Asked once after each wait.
    virtual std::optional<std::chrono::steady_clock::time_point> TakeArrival() {
        return std::nullopt;
    }

    // Read returns when `count` bytes arrived or the read time-outs expired; a
    // false result means the read could not be made at all.
    virtual bool Read(void* buffer, uint32_t count, uint32_t& done) = 0;
    virtual bool Write(const void* buffer, uint32_t count, uint32_t& done) = 0;
    virtual bool Purge(uint32_t flags) = 0;
};

// The device of this platform.
std::unique_ptr<SerialDevice> CreatePlatformSerialDevice();

}  // namespace tarnwell
