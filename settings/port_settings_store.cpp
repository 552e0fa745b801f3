#include "port_settings_store.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "port_logger.h"
#include "registry.h"
#include "store_paths.h"

namespace tarnwell {
namespace {

constexpr const char* kSettingsKey = "Software\\Orvane\\Daxwell";
constexpr uint32_t kNameChars = 255;
// Enough for every value but a long file name, which gets what it needs: a
// value cut short or skipped would leave the port logging into another file.
constexpr uint32_t kDataBytes = 1024;
// A value larger than this is no setting of ours.
constexpr uint32_t kMaxDataBytes = 1 << 20;

uint32_t Dword(const uint8_t* d) {
    return d[0] | (d[1] << 8) | (d[2] << 16) | (uint32_t(d[3]) << 24);
}

long SetStored(RegistryKey& key, const PortSetting& setting, const StoredValue& value) {
    if (setting.storedAsText)
        return key.SetValue(setting.storeName, REG_SZ, value.text.c_str(),
                            static_cast<uint32_t>(value.text.size() + 1));
    const uint32_t n = value.number.value_or(0);
    const uint8_t d[4] = {uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24)};
    return key.SetValue(setting.storeName, REG_DWORD, d, 4);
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
    std::vector<uint8_t> buffer(kDataBytes);
    for (uint32_t i = 0; i < n; ++i) {
        char name[kNameChars + 1];
        uint32_t nameChars = kNameChars, dataBytes = static_cast<uint32_t>(buffer.size()), type = 0;
        long rc = key->EnumValue(i, name, nameChars, type, buffer.data(), dataBytes);
        if (rc == ERROR_MORE_DATA && dataBytes > buffer.size() && dataBytes <= kMaxDataBytes) {
            buffer.resize(dataBytes);
            nameChars = kNameChars;
            rc = key->EnumValue(i, name, nameChars, type, buffer.data(), dataBytes);
        }
        if (rc != ERROR_SUCCESS) continue;
        const uint8_t* data = buffer.data();
        const PortSetting* setting = FindStoredSetting(std::string_view(name, nameChars));
        if (!setting) continue;
        if (setting->storedAsText && type == REG_SZ) {
            const auto* end = std::find(data, data + dataBytes, uint8_t{0});
            setting->write(
                logger, StoredValue{std::nullopt, std::string(reinterpret_cast<const char*>(data),
                                                              static_cast<size_t>(end - data))});
        } else if (!setting->storedAsText && type == REG_DWORD && dataBytes >= 4) {
            setting->write(logger, StoredValue{Dword(data), {}});
        }
    }
    return 1;
}

int PortSettingsStore::Save(const PortLogger& logger) const {
    std::vector<PortSettingId> all;
    for (const PortSetting& s : PortSettingTable()) all.push_back(s.id);
    return Save(logger, all);
}

int PortSettingsStore::SaveChanged(const PortLogger& logger,
                                   std::span<const PortSettingId> settings) const {
    if (!RegistryFile(UserStorePath(), kCurrentUser).OpenKey(PortSettingsKey(logger.PortName())))
        return Save(logger);
    return Save(logger, settings);
}

int PortSettingsStore::Save(const PortLogger& logger,
                            std::span<const PortSettingId> settings) const {
    RegistryFile store(UserStorePath(), kCurrentUser);
    auto key = store.CreateKey(PortSettingsKey(logger.PortName()));
    if (!key) return 0;
    for (const PortSettingId id : settings) {
        const PortSetting& s = Setting(id);
        if (SetStored(*key, s, s.read(logger)) != ERROR_SUCCESS) return 0;
    }
    return key->Close() == ERROR_SUCCESS ? 1 : 0;
}

}  // namespace tarnwell
