// The registry API on the real Windows registry. Names and text data are UTF-16
// there and UTF-8 here; the callers' buffer limits apply to the UTF-8 form, so
// the store and the discovery keep their limits whatever the platform.

#include <cstring>
#include <vector>

#include "registry.h"
#include "serial_device.h"
#include "wide_text.h"

// Last: <windows.h> defines names our headers use (EV_RXCHAR, REG_SZ,
// PostMessage, ...) as macros.
// clang-format off
#include <windows.h>
// clang-format on

namespace tarnwell {
namespace {

thread_local std::string t_lastError;

// `rc` as it is, with the system's words for it kept for LastStoreError.
LONG Noted(LONG rc, const char* what) {
    if (rc != ERROR_SUCCESS) t_lastError = std::string(what) + ": " + DeviceErrorOf(rc).text;
    return rc;
}

bool IsText(DWORD type) {
    return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
}

class Win32RegistryKey final : public RegistryKey {
public:
    explicit Win32RegistryKey(HKEY key) : m_key(key) {}
    ~Win32RegistryKey() override { Win32RegistryKey::Close(); }

    uint32_t ValueCount() const override {
        DWORD values = 0;
        if (RegQueryInfoKeyW(m_key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values,
                             nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            return 0;
        return values;
    }

    long EnumValue(uint32_t index, char* name, uint32_t& nameChars, uint32_t& type, uint8_t* data,
                   uint32_t& dataBytes) const override {
        if (!m_key) return ERROR_INVALID_HANDLE;
        // Value names have at most 16383 characters.
        std::vector<wchar_t> wideName(16384);
        DWORD nameLength = static_cast<DWORD>(wideName.size());
        DWORD valueType = 0, size = 0;
        LONG rc = RegEnumValueW(m_key, index, wideName.data(), &nameLength, nullptr, &valueType,
                                nullptr, &size);
        if (rc != ERROR_SUCCESS) return rc;
        std::vector<BYTE> raw(size + sizeof(wchar_t));
        nameLength = static_cast<DWORD>(wideName.size());
        DWORD rawSize = size;
        rc = RegEnumValueW(m_key, index, wideName.data(), &nameLength, nullptr, &valueType,
                           raw.data(), &rawSize);
        if (rc != ERROR_SUCCESS) return rc;  // changed in between: skipped like a removed value

        const std::string utf8Name = Narrow({wideName.data(), nameLength});
        std::string text;
        const uint8_t* bytes = raw.data();
        size_t byteCount = rawSize;
        if (IsText(valueType)) {
            // UTF-16 code units, zeros included, into UTF-8: a string stored
            // without its terminating zero stays without one.
            text =
                Narrow({reinterpret_cast<const wchar_t*>(raw.data()), rawSize / sizeof(wchar_t)});
            bytes = reinterpret_cast<const uint8_t*>(text.data());
            byteCount = text.size();
        }
        if (name == nullptr || utf8Name.size() + 1 > nameChars || byteCount > dataBytes) {
            dataBytes = static_cast<uint32_t>(byteCount);
            return ERROR_MORE_DATA;
        }
        std::memcpy(name, utf8Name.c_str(), utf8Name.size() + 1);
        nameChars = static_cast<uint32_t>(utf8Name.size());
        type = valueType;
        if (data && byteCount) std::memcpy(data, bytes, byteCount);
        dataBytes = static_cast<uint32_t>(byteCount);
        return ERROR_SUCCESS;
    }

    long SetValue(const std::string& name, uint32_t type, const void* data,
                  uint32_t size) override {
        if (!m_key) return ERROR_INVALID_HANDLE;
        if (size > 0 && data == nullptr) return ERROR_INVALID_PARAMETER;
        const std::wstring wideName = Widen(name);
        if (IsText(type)) {
            const std::wstring text = Widen({static_cast<const char*>(data), size});
            return Noted(RegSetValueExW(m_key, wideName.c_str(), 0, type,
                                        reinterpret_cast<const BYTE*>(text.data()),
                                        static_cast<DWORD>(text.size() * sizeof(wchar_t))),
                         "cannot set a value in the registry");
        }
        return Noted(
            RegSetValueExW(m_key, wideName.c_str(), 0, type, static_cast<const BYTE*>(data), size),
            "cannot set a value in the registry");
    }

    long Close() override {
        if (!m_key) return ERROR_SUCCESS;
        const LONG rc = RegCloseKey(m_key);
        m_key = nullptr;
        return rc;
    }

private:
    HKEY m_key;
};

HKEY Root(const std::string& root) {
    if (root == "HKEY_LOCAL_MACHINE") return HKEY_LOCAL_MACHINE;
    if (root == "HKEY_CURRENT_USER") return HKEY_CURRENT_USER;
    return nullptr;
}

// The machine's keys are read only: an ordinary user may not open them for
// writing, and nothing here writes them.
REGSAM OpenAccess(const std::string& root) {
    return root == "HKEY_LOCAL_MACHINE" ? KEY_READ : KEY_ALL_ACCESS;
}

}  // namespace

std::string LastStoreError() {
    return t_lastError;
}

std::unique_ptr<RegistryKey> RegistryFile::OpenKey(std::string_view subKey) const {
    const HKEY root = Root(m_root);
    HKEY key = nullptr;
    if (!root ||
        RegOpenKeyExW(root, Widen(subKey).c_str(), 0, OpenAccess(m_root), &key) != ERROR_SUCCESS)
        return nullptr;
    return std::make_unique<Win32RegistryKey>(key);
}

std::unique_ptr<RegistryKey> RegistryFile::CreateKey(std::string_view subKey) const {
    const HKEY root = Root(m_root);
    HKEY key = nullptr;
    if (!root || subKey.empty() ||
        Noted(RegCreateKeyExW(root, Widen(subKey).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                              KEY_ALL_ACCESS, nullptr, &key, nullptr),
              "cannot create the key in the registry") != ERROR_SUCCESS)
        return nullptr;
    return std::make_unique<Win32RegistryKey>(key);
}

long RegistryFile::DeleteKey(std::string_view subKey) const {
    const HKEY root = Root(m_root);
    if (!root || subKey.empty()) return ERROR_INVALID_PARAMETER;
    return RegDeleteKeyW(root, Widen(subKey).c_str());
}

long RegistryFile::MoveKey(std::string_view from, std::string_view to) const {
    const HKEY root = Root(m_root);
    if (!root || from.empty() || to.empty()) return ERROR_INVALID_PARAMETER;
    const std::wstring source = Widen(from), target = Widen(to);
    HKEY old = nullptr;
    LONG rc = RegOpenKeyExW(root, source.c_str(), 0, KEY_READ, &old);
    if (rc != ERROR_SUCCESS) return rc;
    HKEY moved = nullptr;
    DWORD disposition = 0;
    rc = RegCreateKeyExW(root, target.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                         nullptr, &moved, &disposition);
    if (rc == ERROR_SUCCESS && disposition == REG_OPENED_EXISTING_KEY) {
        RegCloseKey(moved);
        RegCloseKey(old);
        return ERROR_ALREADY_EXISTS;
    }
    if (rc == ERROR_SUCCESS) {
        rc = RegCopyTreeW(old, nullptr, moved);
        RegCloseKey(moved);
    }
    RegCloseKey(old);
    // The registry has no move: the delete decides. A program that removed the
    // old key first took it; this copy is undone.
    if (rc == ERROR_SUCCESS) rc = RegDeleteKeyW(root, source.c_str());
    if (rc != ERROR_SUCCESS && disposition == REG_CREATED_NEW_KEY)
        RegDeleteKeyW(root, target.c_str());
    return rc;
}

}  // namespace tarnwell
