// LoadSettings and SaveSettings of PortLogger: one key per port in the
// per-user store.
#include "port_settings_store.h"

#include <algorithm>
#include <cstring>

#include "port_logger.h"
#include "registry.h"
#include "store_paths.h"

namespace tarnwell {
namespace {

constexpr const char* kSettingsKey = "Software\\Orvane\\Daxwell";
constexpr uint32_t kNameChars = 255;
constexpr uint32_t kDataBytes = 1024;

uint32_t Dword(const uint8_t* d) {
    return d[0] | (d[1] << 8) | (d[2] << 16) | (uint32_t(d[3]) << 24);
}

void SetDword(RegistryKey& key, const char* name, uint32_t value) {
    const uint8_t d[4] = {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16),
                          uint8_t(value >> 24)};
    key.SetValue(name, REG_DWORD, d, 4);
}

}  // namespace

std::string PortSettingsKey(const std::string& portName) {
    return std::string(kSettingsKey) + "\\" + portName;
}

int PortLogger::LoadSettings() {
    RegistryFile store(UserStorePath(), kCurrentUser);
    auto key = store.OpenKey(PortSettingsKey(m_portName));
    if (!key && !m_formerName.empty() && m_formerName != m_portName) {
        // A store of an earlier version knows this adapter by the kernel name
        // it has now. The settings move to the stable key at once, by whichever
        // copy reads them first (a headless one never saves): left under the
        // kernel name, they would be handed to the next adapter that gets it.
        // Opened again whatever the move says: another copy may have moved them
        // for this same adapter a moment ago.
        store.MoveKey(PortSettingsKey(m_formerName), PortSettingsKey(m_portName));
        key = store.OpenKey(PortSettingsKey(m_portName));
    }
    if (!key) return 0;
    const uint32_t n = key->ValueCount();
    RotationPolicy rotation = Rotation();
    for (uint32_t i = 0; i < n; ++i) {
        char name[kNameChars + 1];
        uint8_t data[kDataBytes];
        std::memset(data, 0, sizeof data);
        uint32_t nameChars = kNameChars, dataBytes = kDataBytes, type = 0;
        if (key->EnumValue(i, name, nameChars, type, data, dataBytes) != ERROR_SUCCESS) continue;
        const std::string_view v(name, nameChars);
        if (type == REG_DWORD && dataBytes >= 4) {
            // Stored as the logger holds them: no range check on the way in.
            const auto number = static_cast<int32_t>(Dword(data));
            if (v == "logging")
                m_logging = number != 0;
            else if (v == "append")
                m_append = number != 0;
            else if (v == "baudrate")
                m_settings.baudRate = number;
            else if (v == "databits")
                m_settings.dataBits = number;
            else if (v == "parity")
                m_settings.parity = number;
            else if (v == "stopbits")
                m_settings.stopBits = number;
            else if (v == "flowctrl")
                m_settings.flowControl = number;
            else if (v == "timeindex")
                m_timeIndexOn = number != 0;
            else if (v == "syncms")
                m_syncMs = static_cast<uint32_t>(number);
            else if (v == "rotatekb")
                rotation.maxBytes = uint64_t{static_cast<uint32_t>(number)} * 1024;
            else if (v == "rotatedaily")
                rotation.daily = number != 0;
            else if (v == "keepparts")
                rotation.keepParts = static_cast<uint32_t>(number);
            else if (v == "keepkb")
                rotation.keepBytes = uint64_t{static_cast<uint32_t>(number)} * 1024;
        } else if (type == REG_SZ && v == "file") {
            const auto* end = std::find(data, data + dataBytes, uint8_t{0});
            m_outputFileName.assign(reinterpret_cast<const char*>(data), end - data);
        }
    }
    SetRotation(rotation);
    return 1;
}

int PortLogger::SaveSettings() const {
    RegistryFile store(UserStorePath(), kCurrentUser);
    auto key = store.CreateKey(PortSettingsKey(m_portName));
    if (!key) return 0;
    SetDword(*key, "logging", static_cast<uint32_t>(m_logging));
    key->SetValue("file", REG_SZ, m_outputFileName.c_str(),
                  static_cast<uint32_t>(m_outputFileName.size() + 1));
    SetDword(*key, "append", static_cast<uint32_t>(m_append));
    SetDword(*key, "baudrate", static_cast<uint32_t>(m_settings.baudRate));
    SetDword(*key, "databits", static_cast<uint32_t>(m_settings.dataBits));
    SetDword(*key, "parity", static_cast<uint32_t>(m_settings.parity));
    SetDword(*key, "stopbits", static_cast<uint32_t>(m_settings.stopBits));
    SetDword(*key, "flowctrl", static_cast<uint32_t>(m_settings.flowControl));
    // Values of their own beside the original ones, which keep their meaning;
    // a store without them means the defaults.
    SetDword(*key, "timeindex", m_timeIndexOn ? 1 : 0);
    SetDword(*key, "syncms", m_syncMs);
    // Sizes in KiB: a DWORD of them reaches 4 TiB.
    const RotationPolicy rotation = Rotation();
    const auto kib = [](uint64_t bytes) {
        return static_cast<uint32_t>(std::min<uint64_t>((bytes + 1023) / 1024, UINT32_MAX));
    };
    SetDword(*key, "rotatekb", kib(rotation.maxBytes));
    SetDword(*key, "rotatedaily", rotation.daily ? 1 : 0);
    SetDword(*key, "keepparts", rotation.keepParts);
    SetDword(*key, "keepkb", kib(rotation.keepBytes));
    key->Close();
    return 1;
}

}  // namespace tarnwell
