// Win32 back end of SerialDevice: the Windows communications calls themselves,
// overlapped, on the real device control block.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <cwctype>
#include <mutex>

#include "serial_device.h"
#include "wide_text.h"

// Last: <windows.h> defines names our headers use (EV_RXCHAR, REG_SZ,
// PostMessage, ...) as macros.
// clang-format off
#include <windows.h>
// clang-format on

namespace tarnwell {
namespace {

// The packed flag word follows BaudRate; its low 15 bits are the published
// fields, which our record holds in the same positions.
constexpr size_t kFlagWordOffset = offsetof(::DCB, BaudRate) + sizeof(DWORD);
constexpr uint32_t kPublishedFlags = 0x7FFF;
static_assert(offsetof(::DCB, wReserved) == kFlagWordOffset + sizeof(DWORD));

uint32_t FlagWord(const ::DCB& d) {
    uint32_t w;
    std::memcpy(&w, reinterpret_cast<const char*>(&d) + kFlagWordOffset, sizeof w);
    return w;
}
void SetFlagWord(::DCB& d, uint32_t w) {
    std::memcpy(reinterpret_cast<char*>(&d) + kFlagWordOffset, &w, sizeof w);
}

// A handle that closes itself.
struct EventHandle {
    HANDLE h = CreateEventW(nullptr, TRUE, FALSE, nullptr);  // manual reset, clear
    ~EventHandle() {
        if (h) CloseHandle(h);
    }
    EventHandle() = default;
    EventHandle(const EventHandle&) = delete;
    EventHandle& operator=(const EventHandle&) = delete;
};

// Named after the port, so every channel in this session sees it; the text
// after "Local\" may hold any character but a backslash.
std::wstring PortLockName(const std::string& portName) {
    std::wstring name = L"Local\\Tarnwell.DataLogger.Port.";
    for (wchar_t c : Widen(portName)) name.push_back(c == L'\\' ? L'/' : towupper(c));
    return name;
}

// The reason of the calling thread's last failed call; GetLastError is per
// thread too, but later calls (a CloseHandle in the clean-up) overwrite it.
thread_local DeviceError t_lastError;

bool Fail(DWORD error) {
    t_lastError = DeviceErrorOf(static_cast<int>(error));
    return false;
}
bool Fail() {
    return Fail(GetLastError());
}

OpenFailure OpenFailureFromError(DWORD error) {
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_BAD_UNIT:
        case ERROR_DEV_NOT_EXIST:
            return OpenFailure::NoSuchDevice;
        // Windows answers "access denied" for a port that another program holds.
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
        case ERROR_BUSY:
            return OpenFailure::InUse;
        case ERROR_INVALID_NAME:
        case ERROR_INVALID_FUNCTION:
            return OpenFailure::NotASerialPort;
        default:
            return OpenFailure::None;
    }
}

class Win32SerialDevice final : public SerialDevice {
public:
    Win32SerialDevice()
        : m_wake(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
          m_abort(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
    ~Win32SerialDevice() override {
        Close();
        if (m_wake) CloseHandle(m_wake);
        if (m_abort) CloseHandle(m_abort);
    }

    bool Open(const std::string& portName) override;
    OpenFailure LastOpenFailure() const override { return m_openFailure; }
    DeviceError LastError() const override { return t_lastError; }
    bool IsOpen() const override { return m_port.load() != INVALID_HANDLE_VALUE; }
    void Close() override;
    bool GetState(DCB& dcb) override;
    bool SetState(const DCB& dcb) override;
    bool SetTimeouts(const COMMTIMEOUTS& timeouts) override;
    bool SetMask(uint32_t mask) override;
    bool WaitEvent(uint32_t& events, WaitLimit until) override;
    void WakeWait() override {
        m_waitWoken.store(true);
        SetEvent(m_wake);
    }
    bool GetModemStatus(uint32_t& status) override;
    bool ClearError(uint32_t& errors, COMSTAT& stat) override;
    uint32_t InputQueued() override {
        const HANDLE port = m_port.load();
        return port == INVALID_HANDLE_VALUE ? 0 : Queued(port);
    }
    bool AwaitInput(std::chrono::milliseconds quiet) override;
    bool Read(void* buffer, uint32_t count, uint32_t& done) override;
    bool Write(const void* buffer, uint32_t count, uint32_t& done) override;
    bool Purge(uint32_t flags) override;

private:
    // How a pending wait for events ended.
    enum class WaitEnd { Completed, Failed, Woken, Limit };
    // Completes the worker's pending WaitCommEvent. A raised wake event or the
    // passing of `limitMs` cancels it (CancelIo: the worker issued it itself);
    // it is reaped either way before its record goes out of scope.
    WaitEnd FinishWait(HANDLE port, OVERLAPPED& ov, DWORD limitMs);
    // ReadFile or WriteFile, overlapped, waited for to the end; a read is
    // cancelled once a stop has raised the abort event.
    bool Transfer(bool reading, void* buffer, uint32_t count, uint32_t& done);
    // Bytes in the driver's input queue. The line errors that the look clears
    // are kept for the next ClearError, which reports them.
    uint32_t Queued(HANDLE port);

    std::atomic<HANDLE> m_port{INVALID_HANDLE_VALUE};
    HANDLE m_portLock = nullptr;
    HANDLE m_waitEvent = nullptr;  // the wait's own completion event
    // Raised by SetMask(0): ends the worker's pending wait.
    const HANDLE m_wake;
    // Raised by a purge with PURGE_RXABORT, lowered by Open: a read pending
    // or begun after it is cancelled.
    const HANDLE m_abort;
    std::atomic<uint32_t> m_keptErrors{0};
    std::atomic<uint32_t> m_mask{0};
    // WakeWait was called: the wait under way or the next one ends as if its
    // limit had passed.
    std::atomic<bool> m_waitWoken{false};
    std::mutex m_mutex;  // the handle's lifetime against owner-thread calls
    OpenFailure m_openFailure = OpenFailure::None;  // owner thread only
};

bool Win32SerialDevice::Open(const std::string& portName) {
    std::lock_guard lock(m_mutex);
    m_openFailure = OpenFailure::None;
    if (IsOpen()) return Fail(ERROR_BUSY);
    if (!m_wake || !m_abort) return Fail(ERROR_NOT_ENOUGH_MEMORY);
    // "\\.\" opens every device name, COM10 and up included.
    const std::wstring path = L"\\\\.\\" + Widen(portName);
    HANDLE port = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OVERLAPPED, nullptr);
    if (port == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        m_openFailure = OpenFailureFromError(error);
        return Fail(error);
    }
    // Windows' drivers refuse a second open by themselves; Wine's do not, so a
    // lock named after the port keeps two channels off one device there too.
    HANDLE portLock = CreateMutexW(nullptr, FALSE, PortLockName(portName).c_str());
    const bool taken = !portLock || GetLastError() == ERROR_ALREADY_EXISTS;
    // A device that has no communications state (NUL, a console) is no port.
    ::DCB probe{};
    probe.DCBlength = sizeof probe;
    const bool serial = GetCommState(port, &probe) != 0;
    const DWORD probeError = serial ? ERROR_SUCCESS : GetLastError();
    HANDLE waitEvent = taken || !serial ? nullptr : CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!waitEvent) {
        const DWORD error = taken ? ERROR_SHARING_VIOLATION : !serial ? probeError : GetLastError();
        m_openFailure = taken     ? OpenFailure::InUse
                        : !serial ? OpenFailure::NotASerialPort
                                  : OpenFailure::None;
        if (portLock) CloseHandle(portLock);
        CloseHandle(port);
        return Fail(error);
    }
    // Until the owner sets its own, a read returns what is there.
    ::COMMTIMEOUTS immediate{MAXDWORD, 0, 0, 0, 0};
    SetCommTimeouts(port, &immediate);
    m_mask.store(0);
    m_keptErrors.store(0);
    ResetEvent(m_abort);
    m_portLock = portLock;
    m_waitEvent = waitEvent;
    m_port.store(port);
    return true;
}

void Win32SerialDevice::Close() {
    std::lock_guard lock(m_mutex);
    HANDLE port = m_port.exchange(INVALID_HANDLE_VALUE);
    if (port == INVALID_HANDLE_VALUE) return;
    CloseHandle(port);
    CloseHandle(m_waitEvent);
    CloseHandle(m_portLock);
    m_waitEvent = m_portLock = nullptr;
    m_mask.store(0);
}

bool Win32SerialDevice::GetState(DCB& dcb) {
    std::lock_guard lock(m_mutex);
    ::DCB d{};
    d.DCBlength = sizeof d;
    if (!IsOpen()) return Fail(ERROR_INVALID_HANDLE);
    if (!GetCommState(m_port.load(), &d)) return Fail();
    dcb.BaudRate = d.BaudRate;
    dcb.flags = FlagWord(d) & kPublishedFlags;
    dcb.XonLim = d.XonLim;
    dcb.XoffLim = d.XoffLim;
    dcb.ByteSize = d.ByteSize;
    dcb.Parity = d.Parity;
    dcb.StopBits = d.StopBits;
    dcb.XonChar = d.XonChar;
    dcb.XoffChar = d.XoffChar;
    dcb.ErrorChar = d.ErrorChar;
    dcb.EofChar = d.EofChar;
    dcb.EvtChar = d.EvtChar;
    return true;
}

bool Win32SerialDevice::SetState(const DCB& dcb) {
    std::lock_guard lock(m_mutex);
    // The device's own record, read again, so that what our record does not hold
    // (the reserved bits and words) keeps the device's values.
    ::DCB d{};
    d.DCBlength = sizeof d;
    if (!IsOpen()) return Fail(ERROR_INVALID_HANDLE);
    if (!GetCommState(m_port.load(), &d)) return Fail();
    d.BaudRate = dcb.BaudRate;
    SetFlagWord(d, (FlagWord(d) & ~kPublishedFlags) | (dcb.flags & kPublishedFlags));
    d.XonLim = dcb.XonLim;
    d.XoffLim = dcb.XoffLim;
    d.ByteSize = dcb.ByteSize;
    d.Parity = dcb.Parity;
    d.StopBits = dcb.StopBits;
    d.XonChar = dcb.XonChar;
    d.XoffChar = dcb.XoffChar;
    d.ErrorChar = dcb.ErrorChar;
    d.EofChar = dcb.EofChar;
    d.EvtChar = dcb.EvtChar;
    return SetCommState(m_port.load(), &d) != 0 || Fail();
}

bool Win32SerialDevice::SetTimeouts(const COMMTIMEOUTS& t) {
    std::lock_guard lock(m_mutex);
    ::COMMTIMEOUTS w{t.ReadIntervalTimeout, t.ReadTotalTimeoutMultiplier,
                     t.ReadTotalTimeoutConstant, t.WriteTotalTimeoutMultiplier,
                     t.WriteTotalTimeoutConstant};
    if (!IsOpen()) return Fail(ERROR_INVALID_HANDLE);
    return SetCommTimeouts(m_port.load(), &w) != 0 || Fail();
}

bool Win32SerialDevice::SetMask(uint32_t mask) {
    std::lock_guard lock(m_mutex);
    if (!IsOpen()) return Fail(ERROR_INVALID_HANDLE);
    // Windows completes a pending wait when the mask is cleared. A wait that
    // the worker starts just after (Close clears the mask before it lowers the
    // running flag) stays pending under Wine; the mask is published first and
    // the wake event raised after, so that wait is never begun or is cancelled.
    m_mask.store(mask);
    const bool ok = SetCommMask(m_port.load(), mask) != 0 || Fail();
    if (mask == 0) SetEvent(m_wake);
    return ok;
}

Win32SerialDevice::WaitEnd Win32SerialDevice::FinishWait(HANDLE port, OVERLAPPED& ov,
                                                         DWORD limitMs) {
    WaitEnd end = WaitEnd::Completed;
    HANDLE both[2] = {ov.hEvent, m_wake};
    switch (WaitForMultipleObjects(2, both, FALSE, limitMs)) {
        case WAIT_OBJECT_0:
            break;
        case WAIT_TIMEOUT:
            // Setting the mask again completes the pending wait.
            end = WaitEnd::Limit;
            SetCommMask(port, m_mask.load());
            CancelIo(port);
            break;
        default:
            if (m_waitWoken.exchange(false) && m_mask.load() != 0) {
                // Not a stop: the wait ends as a limit that passed ends it.
                end = WaitEnd::Limit;
                SetCommMask(port, m_mask.load());
                CancelIo(port);
                break;
            }
            // The wake comes from a cleared mask. A wait begun after the mask was
            // cleared stays pending under Wine; clearing it again now completes
            // it there as on Windows, and CancelIo ends it on any other driver.
            end = WaitEnd::Woken;
            SetCommMask(port, 0);
            CancelIo(port);
            break;
    }
    DWORD transferred = 0;
    const bool completed = GetOverlappedResult(port, &ov, &transferred, TRUE) != 0;
    if (end == WaitEnd::Completed && !completed) {
        Fail();
        return WaitEnd::Failed;
    }
    return end;
}

bool Win32SerialDevice::WaitEvent(uint32_t& events, WaitLimit until) {
    events = 0;
    const HANDLE port = m_port.load();
    if (port == INVALID_HANDLE_VALUE) return Fail(ERROR_INVALID_HANDLE);
    // A wake raised before this wait began was for an earlier one; a cleared
    // mask still ends this one at once.
    ResetEvent(m_wake);
    if (m_mask.load() == 0) return true;
    // A wake given before this wait began ends it as a limit would.
    if (m_waitWoken.exchange(false)) {
        events = Queued(port) > 0 ? EV_RXCHAR & m_mask.load() : 0;
        return true;
    }

    OVERLAPPED ov{};
    ov.hEvent = m_waitEvent;
    ResetEvent(ov.hEvent);
    DWORD mask = 0;
    if (WaitCommEvent(port, &mask, &ov)) {
        events = mask;
        return true;
    }
    if (GetLastError() != ERROR_IO_PENDING) return Fail();
    DWORD limitMs = INFINITE;
    if (until) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(*until - std::chrono::steady_clock::now());
        limitMs = static_cast<DWORD>(std::clamp<long long>(left.count(), 0, INFINITE - 1));
    }
    const WaitEnd end = FinishWait(port, ov, limitMs);
    if (end == WaitEnd::Woken || m_mask.load() == 0) return true;  // Close: no events
    if (end == WaitEnd::Limit) {
        // Bytes that arrived as the wait was cancelled would raise no event in
        // the next one, which reports only what arrives after it began.
        events = (mask | (Queued(port) > 0 ? EV_RXCHAR : 0)) & m_mask.load();
        return true;
    }
    // A wait that ends in an error, as when the device went away, is a failed
    // wait: starting the next one at once would spin.
    if (end == WaitEnd::Failed) return false;
    events = mask;
    return true;
}

bool Win32SerialDevice::GetModemStatus(uint32_t& status) {
    status = 0;
    DWORD lines = 0;
    const HANDLE port = m_port.load();
    if (port == INVALID_HANDLE_VALUE || !GetCommModemStatus(port, &lines)) return false;
    status = lines;
    return true;
}

bool Win32SerialDevice::ClearError(uint32_t& errors, COMSTAT& stat) {
    errors = 0;
    stat = COMSTAT{};
    DWORD e = 0;
    ::COMSTAT s{};
    const HANDLE port = m_port.load();
    if (port == INVALID_HANDLE_VALUE) return Fail(ERROR_INVALID_HANDLE);
    if (!ClearCommError(port, &e, &s)) return Fail();
    errors = e | m_keptErrors.exchange(0);
    stat.cbInQue = s.cbInQue;
    stat.cbOutQue = s.cbOutQue;
    return true;
}

bool Win32SerialDevice::Transfer(bool reading, void* buffer, uint32_t count, uint32_t& done) {
    done = 0;
    const HANDLE port = m_port.load();
    if (port == INVALID_HANDLE_VALUE) return Fail(ERROR_INVALID_HANDLE);
    EventHandle event;
    if (!event.h) return Fail();
    OVERLAPPED ov{};
    ov.hEvent = event.h;
    DWORD n = 0;
    const BOOL now =
        reading ? ReadFile(port, buffer, count, &n, &ov) : WriteFile(port, buffer, count, &n, &ov);
    if (now) {
        done = n;
        return true;
    }
    if (GetLastError() != ERROR_IO_PENDING) return Fail();
    if (reading) {
        // The time-outs normally end a read; a stop ends it whatever the
        // driver does with them. A cancelled read reports the bytes it had
        // stored, and those are kept.
        HANDLE both[2] = {ov.hEvent, m_abort};
        if (WaitForMultipleObjects(2, both, FALSE, INFINITE) != WAIT_OBJECT_0)
            CancelIoEx(port, &ov);
    }
    const bool completed = GetOverlappedResult(port, &ov, &n, TRUE) != 0;
    // A read that ended early still hands over what it had taken; a write that
    // failed is a failure.
    if (!completed && !reading) return Fail();
    done = n;
    return true;
}

// On the worker only, between its waits, so the wait's own event is free. A
// cleared mask (a stop) ends it as it ends the worker's wait.
bool Win32SerialDevice::AwaitInput(std::chrono::milliseconds quiet) {
    const HANDLE port = m_port.load();
    if (port == INVALID_HANDLE_VALUE) return false;
    const ULONGLONG end = GetTickCount64() + static_cast<ULONGLONG>(quiet.count());
    for (;;) {
        if (Queued(port) > 0) return true;
        const ULONGLONG now = GetTickCount64();
        const uint32_t mask = m_mask.load();
        if (now >= end || !(mask & EV_RXCHAR)) return false;
        OVERLAPPED ov{};
        ov.hEvent = m_waitEvent;
        ResetEvent(ov.hEvent);
        DWORD events = 0, transferred = 0;
        // Windows reports EV_RXCHAR for bytes that arrived since the last wait,
        // read or not: a wait that returns with nothing queued is made again.
        if (WaitCommEvent(port, &events, &ov)) continue;
        if (GetLastError() != ERROR_IO_PENDING) return false;
        if (WaitForSingleObject(ov.hEvent, static_cast<DWORD>(end - now)) != WAIT_OBJECT_0) {
            // Setting the mask again completes the pending wait.
            SetCommMask(port, mask);
            CancelIo(port);
            GetOverlappedResult(port, &ov, &transferred, TRUE);
            return Queued(port) > 0;
        }
        if (!GetOverlappedResult(port, &ov, &transferred, FALSE)) return false;
    }
}

uint32_t Win32SerialDevice::Queued(HANDLE port) {
    DWORD errors = 0;
    ::COMSTAT stat{};
    if (!ClearCommError(port, &errors, &stat)) return 0;
    if (errors) m_keptErrors.fetch_or(errors);
    return stat.cbInQue;
}

// Never asks for more than the driver holds: Wine's serial read (and some
// drivers') starts its total time-out again at every byte that arrives, so a
// read for a whole block waits for a trickle to fill it. With nothing queued
// yet, one byte is asked for and the time-outs end the wait; what is queued
// behind it is taken at once, up to `count`, so a flood still fills blocks.
bool Win32SerialDevice::Read(void* buffer, uint32_t count, uint32_t& done) {
    done = 0;
    const HANDLE port = m_port.load();
    if (port == INVALID_HANDLE_VALUE) return Fail(ERROR_INVALID_HANDLE);
    auto* at = static_cast<char*>(buffer);
    while (done < count) {
        const uint32_t queued = Queued(port);
        if (queued == 0 && done > 0) break;
        const uint32_t ask = queued == 0 ? 1 : std::min(count - done, queued);
        uint32_t n = 0;
        if (!Transfer(true, at + done, ask, n)) return done > 0;
        done += n;
        if (n < ask) break;  // the time-outs or a stop ended it
    }
    return true;
}

bool Win32SerialDevice::Write(const void* buffer, uint32_t count, uint32_t& done) {
    // WriteFile only reads the buffer.
    return Transfer(false, const_cast<void*>(buffer), count, done);
}

bool Win32SerialDevice::Purge(uint32_t flags) {
    std::lock_guard lock(m_mutex);
    if (!IsOpen()) return Fail(ERROR_INVALID_HANDLE);
    // Windows' PURGE_RXABORT only ends pending reads, but Wine's empties the
    // input queue as well, and the bytes that a stop still hands to the logger
    // would be lost. The read is cancelled on its own instead.
    if (flags & PURGE_RXABORT) SetEvent(m_abort);
    return PurgeComm(m_port.load(), flags & ~PURGE_RXABORT) != 0 || Fail();
}

}  // namespace

DeviceError DeviceErrorOf(int code) {
    wchar_t* text = nullptr;
    const DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::wstring words = n ? std::wstring(text, n) : std::wstring();
    if (text) LocalFree(text);
    // The system's sentence ends in a full stop and a line break; a status
    // line shows it after a colon.
    while (!words.empty() && (iswspace(words.back()) || words.back() == L'.')) words.pop_back();
    if (words.empty()) words = L"error " + std::to_wstring(code);
    return DeviceError{code, Narrow(words)};
}

std::unique_ptr<SerialDevice> CreatePlatformSerialDevice() {
    return std::make_unique<Win32SerialDevice>();
}

}  // namespace tarnwell
