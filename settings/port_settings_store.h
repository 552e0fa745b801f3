#pragma once
// PortSettingsStore: a port's settings in the per-user store, one key per port,
// one value per entry of the settings table (port_setting_table.h), under the
// entry's store name and type. The logger holds the values; the store reads
// them into it and writes them out, so the engine knows nothing of the store.

#include <span>
#include <string>

#include "port_setting_table.h"

namespace tarnwell {

class PortLogger;

// The key of a port's settings below HKEY_CURRENT_USER.
std::string PortSettingsKey(const std::string& portName);

class PortSettingsStore {
public:
    // The user's store, found when it is used.
    PortSettingsStore() = default;

    // 1 when the port had stored settings (taken into the logger), 0 when not
    // (the logger keeps its defaults). A value that is missing, of another
    // type or of a name no entry has changes nothing. The settings stored
    // under the logger's former name are taken over when its own name has
    // none, and moved in the store to that name at once.
    int Load(PortLogger& logger) const;
    // Every setting of the table; 1 when written.
    int Save(const PortLogger& logger) const;
    // Only `settings`: every other value of the port's key stays as stored.
    int Save(const PortLogger& logger, std::span<const PortSettingId> settings) const;
    // The window's save of what the user just changed: only `settings`, or
    // every setting when the store has no key for the port yet, so that its
    // key is whole, in the table's order, from its first save on.
    int SaveChanged(const PortLogger& logger, std::span<const PortSettingId> settings) const;
};

}  // namespace tarnwell
