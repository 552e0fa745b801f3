#pragma once
// PortSettingsStore: a port's settings in the per-user store, one key per port.
// The logger holds the values; the store reads them into it and writes them
// out, so the engine knows nothing of the store.

#include <string>

namespace tarnwell {

class PortLogger;

// The key of a port's settings below HKEY_CURRENT_USER.
std::string PortSettingsKey(const std::string& portName);

class PortSettingsStore {
public:
    // The user's store, found when it is used.
    PortSettingsStore() = default;

    // 1 when the port had stored settings (taken into the logger), 0 when not
    // (the logger keeps its defaults). The settings stored under the logger's
    // former name are taken over when its own name has none, and moved in the
    // store to that name at once.
    int Load(PortLogger& logger) const;
    // 1 when written.
    int Save(const PortLogger& logger) const;
};

}  // namespace tarnwell
