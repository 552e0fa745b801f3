#pragma once
// Where the per-user store keeps a port's settings (PortLogger's LoadSettings
// and SaveSettings are defined with it).

#include <string>

namespace tarnwell {

// The key of a port's settings below HKEY_CURRENT_USER.
std::string PortSettingsKey(const std::string& portName);

}  // namespace tarnwell
