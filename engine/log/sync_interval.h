#pragma once
// A log's sync interval: how long its new bytes may stay in the system's cache
// before they must be on the disk. Stored per port in milliseconds; the
// settings table (port_setting_table.h) gives its store name, key and range.

#include <cstdint>
#include <string>

namespace tarnwell {

// This interval leaves the syncs to the system entirely.
inline constexpr uint32_t kSyncOff = 0xFFFFFFFF;
inline constexpr uint32_t kDefaultSyncMs = 1000;
// The choices a window offers, with their words.
struct SyncChoice {
    uint32_t ms;
    const char* text;
};
inline constexpr SyncChoice kSyncChoices[] = {
    {0, "At every block"},
    {1000, "Within a second"},
    {5000, "Within five seconds"},
    {kSyncOff, "Left to the system"},
};
// The words for a stored interval: a choice's, or the milliseconds.
inline std::string SyncIntervalText(uint32_t ms) {
    for (const SyncChoice& c : kSyncChoices)
        if (c.ms == ms) return c.text;
    return "Within " + std::to_string(ms) + " ms";
}

}  // namespace tarnwell
