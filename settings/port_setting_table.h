#pragma once
// The table of a port's settings: each per-port setting once, with
// - its key, which --set takes and --list --json and --status --json show
//   under "settings": one name for both, so a listing can be fed back;
// - the name and type of its value in the store, which never change (users'
//   stores hold them);
// - its default and its range;
// - its words: how its value is shown, how a typed value is read, why a value
//   is refused, what --help says it takes and, for the options dialog's
//   settings, the dialog's label and refusal.
// The store's Load and Save, --set, the JSON forms, --help and both options
// dialogs read it. A new per-port setting is a new entry and nothing else.
//
// On the way between the store, the logger and the command line a value is
// as the store holds it. Stored values reach the logger without a range check:
// a store edited by hand passes through as written, and the one who opens the
// port answers for it (the line's own checks, the window's defaults).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tarnwell {

class PortLogger;

// The entries in the table's order, which is also --help's, the JSON's and the
// order in which a new key's values are stored (the first eight as every
// earlier version stored them).
enum class PortSettingId : uint8_t {
    Logging,
    File,
    Append,
    Baud,
    DataBits,
    Parity,
    StopBits,
    FlowControl,
    TimeIndex,
    Sync,
    RotateSize,
    RotateDaily,
    KeepParts,
    KeepSize,
    FrameGap,
};

// A value as the store holds it: a number for a DWORD, else a text.
struct StoredValue {
    std::optional<uint32_t> number;
    std::string text;

    bool operator==(const StoredValue&) const = default;
};

// A value as the JSON forms show it, which is also how --set takes it back:
// a number in decimal, a switch as true or false, a word as it is.
struct ShownValue {
    enum class Kind : uint8_t {
        None,  // null: the store holds an index that no choice has
        Number,
        Switch,
        Word,
    };
    Kind kind = Kind::None;
    uint64_t number = 0;  // a Number; a Switch's 1 or 0
    std::string word;

    bool operator==(const ShownValue&) const = default;
};

struct PortSetting {
    PortSettingId id;
    const char* key;
    const char* storeName;
    bool storedAsText;  // REG_SZ; a DWORD otherwise
    // As stored; a text's default is empty.
    uint32_t defaultValue;
    // The largest stored number that --set and the dialog take: a switch's 1,
    // the last index of a list, a size's KiB, an interval's milliseconds (with
    // kSyncOff besides).
    uint32_t maxValue;
    // The logger's value as stored, and a stored value into the logger.
    StoredValue (*read)(const PortLogger& logger);
    void (*write)(PortLogger& logger, const StoredValue& value);
    // --set: the stored value of a typed one, or nothing for a value refused.
    std::optional<StoredValue> (*parse)(const PortSetting& setting, std::string_view typed);
    ShownValue (*show)(const PortLogger& logger);
    // Why a typed value is refused; "%1" is the value as typed.
    const char* refused;
    // What the key takes, for --help.
    const char* takes;
    // In the options dialog: the field's label ('&' marks the key Alt takes to
    // it) and why its text is refused ("%1" as above). Null for a setting the
    // dialog does not show.
    const char* label = nullptr;
    const char* fieldRefused = nullptr;
    // The smallest stored number taken (a rate of 0 bits per second is none).
    uint32_t minValue = 0;
    // Why a typed value is refused when it says more than `refused` can (a
    // file name longer than the system opens); empty when that one fits.
    std::string (*refusal)(std::string_view typed) = nullptr;
};

std::span<const PortSetting> PortSettingTable();
const PortSetting& Setting(PortSettingId id);
// The entry of --set's `key`; null when no entry has it.
const PortSetting* FindSetting(std::string_view key);
// The entry stored as `storeName`; null when none is.
const PortSetting* FindStoredSetting(std::string_view storeName);
// "baud, databits, ...": every key, for the messages that name them all.
std::string SettingKeys();

// Whether a stored value is one --set would store: a store edited by hand
// may hold one out of range (a rate of 0, 99 data bits).
bool StoredInRange(const PortSetting& setting, const StoredValue& value);

// `text` with "%1" replaced by the value typed.
std::string RefusalText(std::string_view text, std::string_view typed);
// A shown value as one would type it after "key=": "115200", "on", "1.5".
std::string TypedText(const ShownValue& value);
// The setting's default in those words; empty when it has none of its own (the
// file, which is named after the port in the log folder).
std::string DefaultText(const PortSetting& setting);

// A size as the store holds it: KiB, rounded up, at most what a DWORD holds.
constexpr uint32_t StoredKiB(uint64_t bytes) {
    const uint64_t kib = bytes / 1024 + (bytes % 1024 != 0);
    return kib < UINT32_MAX ? static_cast<uint32_t>(kib) : UINT32_MAX;
}

}  // namespace tarnwell
