// PortPresence on Windows: a port is listed in the device map
// (HKLM\Hardware\DeviceMap\SerialComm) while its device exists; its driver
// writes the value when the device starts (an adapter plugged in again) and
// most drivers remove it at an unplug. The worker blocks on the key's change
// notification and on an event that Cancel raises, with no time-out.
//
// A return is a change to the map that leaves the port listed. It need not
// follow a change that took the port out: a driver that keeps its value
// writes it again when the device comes back, which is a change all the same.
// The key's last-write time, noted before the port is opened, tells a map
// that changed before the worker began to wait: the adapter that was back
// before the loss was noticed.
#include <optional>
#include <string>

#include "port_presence.h"
#include "wide_text.h"

// Last: <windows.h> defines names our headers use (EV_RXCHAR, REG_SZ,
// PostMessage, ...) as macros.
// clang-format off
#include <windows.h>
// clang-format on

namespace tarnwell {
namespace {

constexpr const wchar_t* kDeviceMap = L"Hardware\\DeviceMap\\SerialComm";

// Whether the device map lists `port` as one of its ports (the value data).
bool Listed(HKEY map, const std::wstring& port) {
    if (!map) return false;
    for (DWORD i = 0;; ++i) {
        wchar_t name[256];
        wchar_t data[256];
        DWORD nameLength = 256, size = sizeof data, type = 0;
        const LONG rc = RegEnumValueW(map, i, name, &nameLength, nullptr, &type,
                                      reinterpret_cast<BYTE*>(data), &size);
        if (rc == ERROR_NO_MORE_ITEMS) return false;
        if (rc != ERROR_SUCCESS || type != REG_SZ) continue;
        const std::wstring value(data, wcsnlen(data, size / sizeof(wchar_t)));
        if (_wcsicmp(value.c_str(), port.c_str()) == 0) return true;
    }
}

// The time of the map's last change, or none when it cannot be read.
std::optional<FILETIME> LastWrite(HKEY map) {
    FILETIME written{};
    if (!map || RegQueryInfoKeyW(map, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                 nullptr, nullptr, nullptr, &written) != ERROR_SUCCESS)
        return std::nullopt;
    return written;
}

HKEY OpenDeviceMap() {
    HKEY map = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kDeviceMap, 0, KEY_QUERY_VALUE | KEY_NOTIFY, &map) !=
        ERROR_SUCCESS)
        return nullptr;
    return map;
}

class Win32PortPresence final : public PortPresence {
public:
    Win32PortPresence()
        : m_cancel(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
          m_changed(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}
    ~Win32PortPresence() override {
        Disarm();
        if (m_cancel) CloseHandle(m_cancel);
        if (m_changed) CloseHandle(m_changed);
    }

    void Remember(const std::string& /*portName*/) override {
        HKEY map = OpenDeviceMap();
        m_writtenAtRemember = LastWrite(map);
        if (map) RegCloseKey(map);
    }

    void Arm(const std::string& portName) override {
        Disarm();
        m_port = Widen(portName);
        m_map = OpenDeviceMap();
        // A key's notification is also raised when its handle is closed: what
        // the last wait left behind is no change.
        if (m_changed) ResetEvent(m_changed);
        Watch();
        // The map changed since the port was opened and lists it: the device
        // went and came back before the worker noticed, or its driver wrote
        // the value again without taking it out first.
        const auto written = LastWrite(m_map);
        m_returned = m_writtenAtRemember && written &&
                     CompareFileTime(&*m_writtenAtRemember, &*written) != 0 &&
                     Listed(m_map, m_port);
    }

    bool WaitForReturn() override {
        if (!m_map || !m_cancel || !m_changed) return WaitForCancel();
        if (WaitForSingleObject(m_cancel, 0) == WAIT_OBJECT_0) return false;
        if (m_returned) {
            m_returned = false;
            return true;
        }
        for (;;) {
            HANDLE both[2] = {m_cancel, m_changed};
            if (WaitForMultipleObjects(2, both, FALSE, INFINITE) != WAIT_OBJECT_0 + 1) return false;
            Watch();
            // Tried once; a port that cannot be opened yet is tried again at
            // the next change.
            if (Listed(m_map, m_port)) return true;
        }
    }

    void Disarm() override {
        if (m_map) RegCloseKey(m_map);
        m_map = nullptr;
    }

    void Cancel() override {
        if (m_cancel) SetEvent(m_cancel);
    }

    void Reset() override {
        if (m_cancel) ResetEvent(m_cancel);
    }

private:
    // The notification fires once per registration: register again before
    // looking, so that no change after the look is missed.
    void Watch() {
        if (m_map && m_changed)
            RegNotifyChangeKeyValue(
                m_map, FALSE, REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_LAST_SET, m_changed, TRUE);
    }
    bool WaitForCancel() {
        if (m_cancel) WaitForSingleObject(m_cancel, INFINITE);
        return false;
    }

    const HANDLE m_cancel;   // manual reset: every later wait ends too, until Reset
    const HANDLE m_changed;  // auto reset: one change notification
    HKEY m_map = nullptr;    // worker only while armed
    std::wstring m_port;
    std::optional<FILETIME> m_writtenAtRemember;  // the map's last change before the open
    bool m_returned = false;  // listed anew before the wait began; not yet tried
};

}  // namespace

std::unique_ptr<PortPresence> CreatePlatformPortPresence() {
    return std::make_unique<Win32PortPresence>();
}

}  // namespace tarnwell
