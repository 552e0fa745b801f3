#pragma once
// The port options: the per-port settings beside the line settings (the time
// index, how soon new bytes go to the disk, the frame gap, rotation), as both
// windows' options dialog shows them. Written once, without any toolkit: the
// fields as a user types them and the values the logger holds. Each field's
// label, refusal, default and range are its setting's in the settings table
// (port_setting_table.h). A dialog fills its controls from a form, reads them
// back into one and asks OptionsFromForm whether it may close.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "port_logger.h"
#include "port_setting_table.h"

namespace tarnwell {

// What the logger holds for a port, in the logger's own units; the defaults
// are the settings table's.
struct PortOptions {
    bool timeIndex = Setting(PortSettingId::TimeIndex).defaultValue != 0;
    uint32_t syncMs = Setting(PortSettingId::Sync).defaultValue;
    RotationPolicy rotation;
    FrameGap framing;

    bool operator==(const PortOptions&) const = default;
};

// The dialog's fields as the user sees them.
struct PortOptionsForm {
    bool timeIndex = true;
    int syncChoice = 0;  // position in SyncEntries()
    // Sizes as SizeText writes them, counts in decimal; empty is no limit.
    std::string rotateSize;
    bool rotateDaily = false;
    std::string keepParts;
    std::string keepSize;
    // As FrameGapText writes it, with a space before the unit; empty is off.
    std::string frameGap;
};

// The entries of the sync list, in order. An interval that is none of the
// usual choices (a store edited by hand, the command line) gets an entry of
// its own at the end, so opening the dialog and pressing OK keeps it.
std::vector<std::string> SyncEntries(uint32_t currentMs);

PortOptionsForm FormFromOptions(const PortOptions& options);

// The fields' ids for a refusal: which one to mark and give the focus.
enum class OptionsField { None, Sync, RotateSize, KeepParts, KeepSize, FrameGap };

struct FormVerdict {
    std::optional<PortOptions> options;  // nothing when refused
    OptionsField field = OptionsField::None;
    std::string refusal;
};
// The options the form stands for; `current` decodes the entry that keeps an
// unusual interval.
FormVerdict OptionsFromForm(const PortOptionsForm& form, const PortOptions& current);

PortOptions OptionsOf(const PortLogger& logger);
// As the line settings do: an open port takes a new interval and rotation at
// once; the index setting is kept for the next start (a run keeps or lacks its
// index whole, so the index never has a hole the reader cannot see).
void ApplyOptions(PortLogger& logger, const PortOptions& options);

// Sizes as the dialog's fields show them, in the command line's binary units:
// a plain number is megabytes (MiB), and "512k", "100M", "2G" and "1000b"
// say their own unit. Empty, "0" and "off" are 0, which the logger reads as
// no limit. Nothing for a text that is no size or above `max`.
std::optional<uint64_t> SizeFromText(const std::string& text, uint64_t max);
// The largest size a size setting's range lets the store hold, in bytes.
inline uint64_t MaxBytesOf(PortSettingId setting) {
    return uint64_t{Setting(setting).maxValue} * 1024;
}
// The shortest exact text: whole megabytes plain, else "…k", else "…b".
std::string SizeText(uint64_t bytes);
// A count as typed: empty, "0" or "off" is 0; nothing above `max` or for no number.
std::optional<uint32_t> CountFromText(const std::string& text, uint32_t max);

// The dialog's words, shared by both windows.
// '&' marks the key that Alt takes to a control (and a menu entry's key).
inline constexpr const char* kPortOptionsCommand = "&Port options...";
inline constexpr const char* kPortOptionsKey = "F3";
inline constexpr const char* kPortOptionsCaption = "Port options";
inline constexpr const char* kIndexGroupText = "Time index";
inline constexpr const char* kRotationGroupText = "Rotation";
inline constexpr const char* kRotationHintText =
    "Empty: no limit. Sizes in MB, or as 512k or 2G. The oldest parts go first.";
inline constexpr const char* kFrameHintText =
    "3.5 chars for Modbus RTU, or milliseconds (20 ms); empty: none.";
inline constexpr const char* kIndexNoteText =
    "A change of the time index applies from the next start; the others apply at once.";
// A field's label, from its setting.
inline const char* LabelOf(PortSettingId setting) {
    return Setting(setting).label;
}
// A refusal's text, here and in the main window's baud field (0xRRGGBB).
inline constexpr uint32_t kRefusalColour = 0x900000;
// The caption's text for a port: "Port options - COM5".
std::string PortOptionsCaption(const std::string& portName);

}  // namespace tarnwell
