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

int PortSettingsStore::Load(PortLogger& logger) const {
    const std::string& portName = logger.PortName();
    const std::string& formerName = logger.FormerName();
    RegistryFile store(UserStorePath(), kCurrentUser);
    auto key = store.OpenKey(PortSettingsKey(portName));
    if (!key && !formerName.empty() && formerName != portName) {
        // A store of an earlier version knows this adapter by the kernel name
        // it has now. The settings move to the stable key at once, by whichever
        // copy reads them first (a headless one never saves): left under the
        // kernel name, they would be handed to the next adapter that gets it.
        // Opened again whatever the move says: another copy may have moved them
        // for this same adapter a moment ago.
        store.MoveKey(PortSettingsKey(formerName), PortSettingsKey(portName));
        key = store.OpenKey(PortSettingsKey(portName));
    }
    if (!key) return 0;
    const uint32_t n = key->ValueCount();
    RotationPolicy rotation = logger.Rotation();
    PortSettings& line = logger.Settings();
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
                logger.SetLoggingWanted(number != 0);
            else if (v == "append")
                logger.SetAppend(number != 0);
            else if (v == "baudrate")
                line.bitsPerSecond = number;
            else if (v == "databits")
                line.dataBits = number;
            else if (v == "parity")
                line.parity = number;
            else if (v == "stopbits")
                line.stopBits = number;
            else if (v == "flowctrl")
                line.flowControl = number;
            else if (v == "timeindex")
                logger.SetTimeIndexOn(number != 0);
            else if (v == "syncms")
                logger.SetSyncIntervalMs(static_cast<uint32_t>(number));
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
            logger.SetOutputFileName(
                std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(end - data)));
        }
    }
    logger.SetRotation(rotation);
    return 1;
}

int PortSettingsStore::Save(const PortLogger& logger) const {
    RegistryFile store(UserStorePath(), kCurrentUser);
    auto key = store.CreateKey(PortSettingsKey(logger.PortName()));
    if (!key) return 0;
    const std::string& file = logger.OutputFileName();
    const PortSettings& line = logger.Settings();
    SetDword(*key, "logging", static_cast<uint32_t>(logger.LoggingWanted()));
    key->SetValue("file", REG_SZ, file.c_str(), static_cast<uint32_t>(file.size() + 1));
    SetDword(*key, "append", static_cast<uint32_t>(logger.Append()));
    SetDword(*key, "baudrate", static_cast<uint32_t>(line.bitsPerSecond));
    SetDword(*key, "databits", static_cast<uint32_t>(line.dataBits));
    SetDword(*key, "parity", static_cast<uint32_t>(line.parity));
    SetDword(*key, "stopbits", static_cast<uint32_t>(line.stopBits));
    SetDword(*key, "flowctrl", static_cast<uint32_t>(line.flowControl));
    // Values of their own beside the original ones, which keep their meaning;
    // a store without them means the defaults.
    SetDword(*key, "timeindex", logger.TimeIndexOn() ? 1 : 0);
    SetDword(*key, "syncms", logger.SyncIntervalMs());
    // Sizes in KiB: a DWORD of them reaches 4 TiB.
    const RotationPolicy rotation = logger.Rotation();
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
