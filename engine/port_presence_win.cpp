// PortPresence on Windows: a port is listed in the device map
// (HKLM\Hardware\DeviceMap\SerialComm) while its device exists; its driver
// removes the value when an adapter is unplugged and adds it again when it
// comes back. The worker blocks on the key's change notification and on an
// event that Cancel raises, with no time-out.
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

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

    void Remember(const std::string& portName) override {
        HKEY map = OpenDeviceMap();
        m_listedAtRemember = Listed(map, Widen(portName));
        if (map) RegCloseKey(map);
    }

    void Arm(const std::string& portName) override {
        Disarm();
        m_port = Widen(portName);
        m_map = OpenDeviceMap();
        Watch();
        // Gone from the map already since it was opened: its return is the
        // next listing.
        m_sawGone = !m_listedAtRemember || !Listed(m_map, m_port);
    }

    bool WaitForReturn() override {
        if (!m_map || !m_cancel || !m_changed) return WaitForCancel();
        for (;;) {
            HANDLE both[2] = {m_cancel, m_changed};
            if (WaitForMultipleObjects(2, both, FALSE, INFINITE) != WAIT_OBJECT_0 + 1) return false;
            Watch();
            const bool listed = Listed(m_map, m_port);
            if (!listed) {
                m_sawGone = true;
            } else if (m_sawGone) {
                // Listed anew: tried once; a port that cannot be opened yet
                // is tried again at the next change.
                return true;
            }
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
    bool m_listedAtRemember = false;
    bool m_sawGone = false;
};

}  // namespace

std::unique_ptr<PortPresence> CreatePlatformPortPresence() {
    return std::make_unique<Win32PortPresence>();
}

}  // namespace tarnwell
