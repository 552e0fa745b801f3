#include "port_setting_table.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <filesystem>
#include <iterator>

#include "log_rotation.h"
#include "port_logger.h"
#include "resource.h"

namespace tarnwell {
namespace {

namespace fs = std::filesystem;

using Kind = ShownValue::Kind;

std::string Lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool SameWord(std::string_view a, std::string_view b) {
    return Lower(a) == Lower(b);
}

StoredValue Number(uint32_t n) {
    return StoredValue{n, {}};
}

uint32_t NumberOf(const StoredValue& v) {
    return v.number.value_or(0);
}

ShownValue Shown(uint64_t n) {
    return ShownValue{Kind::Number, n, {}};
}

ShownValue Switch(bool on) {
    return ShownValue{Kind::Switch, on ? 1u : 0u, {}};
}

ShownValue Word(std::string word) {
    return ShownValue{Kind::Word, 0, std::move(word)};
}

// Parsers: the typed value as stored, or nothing.

std::optional<StoredValue> ParseBaud(const PortSetting& setting, std::string_view typed) {
    // Any rate in bits per second: whether the device runs it is its driver's
    // to say when the port opens or takes the change.
    const std::optional<uint32_t> rate = BaudRateFromText(typed);
    if (!rate || *rate < setting.minValue || *rate > setting.maxValue) return std::nullopt;
    return Number(*rate);
}

// An entry's words, letter case aside: the window's, --set's own or the short
// one of "8N1".
template <const auto& Choices>
std::optional<StoredValue> ParseChoice(const PortSetting&, std::string_view typed) {
    for (size_t i = 0; i < std::size(Choices); ++i) {
        const ChoiceWords& c = Choices[i];
        if (SameWord(typed, c.listed) || SameWord(typed, c.typed) || SameWord(typed, c.recorded))
            return Number(static_cast<uint32_t>(i));
    }
    return std::nullopt;
}

std::optional<StoredValue> ParseFlowControl(const PortSetting& setting, std::string_view typed) {
    if (SameWord(typed, "xon/xoff")) return Number(static_cast<uint32_t>(FlowControl::XonXoff));
    return ParseChoice<kFlowControlChoices>(setting, typed);
}

std::optional<StoredValue> ParseSwitch(const PortSetting&, std::string_view typed) {
    static constexpr const char* kWords[][2] = {
        {"off", "on"}, {"no", "yes"}, {"0", "1"}, {"false", "true"}};
    for (const auto& words : kWords)
        for (uint32_t on = 0; on < 2; ++on)
            if (SameWord(typed, words[on])) return Number(on);
    return std::nullopt;
}

// The longest names the system opens: a longer one would be stored and then
// fail at every start.
#ifdef _WIN32
constexpr size_t kMaxPathUnits = 259;  // MAX_PATH less its zero, in UTF-16 units
constexpr size_t kMaxComponentUnits = 255;
size_t Units(std::string_view utf8) {
    size_t units = 0;
    for (unsigned char c : utf8) units += (c & 0xC0) != 0x80 ? ((c & 0xF8) == 0xF0 ? 2 : 1) : 0;
    return units;
}
constexpr const char* kUnitsName = "characters";
#else
constexpr size_t kMaxPathUnits = PATH_MAX - 1;
constexpr size_t kMaxComponentUnits = NAME_MAX;
size_t Units(std::string_view utf8) {
    return utf8.size();
}
constexpr const char* kUnitsName = "bytes";
#endif

std::string FileNameRefusal(std::string_view typed) {
    std::error_code ec;
    const fs::path path = fs::absolute(fs::path(std::u8string(typed.begin(), typed.end())), ec);
    if (ec) return {};
    const std::u8string whole = path.lexically_normal().u8string();
    const size_t length =
        Units(std::string_view(reinterpret_cast<const char*>(whole.data()), whole.size()));
    for (const fs::path& part : path) {
        const std::u8string p = part.u8string();
        const size_t n = Units(std::string_view(reinterpret_cast<const char*>(p.data()), p.size()));
        if (n > kMaxComponentUnits)
            return "a part of the name is " + std::to_string(n) + " " + kUnitsName +
                   " long; the system takes at most " + std::to_string(kMaxComponentUnits) +
                   " in one";
    }
    if (length > kMaxPathUnits)
        return "the name is " + std::to_string(length) + " " + kUnitsName +
               " long as a full path; the system opens files of at most " +
               std::to_string(kMaxPathUnits);
    return {};
}

std::optional<StoredValue> ParseFile(const PortSetting&, std::string_view typed) {
    if (typed.empty() || !FileNameRefusal(typed).empty()) return std::nullopt;
    std::error_code ec;
    const fs::path path = fs::absolute(fs::path(std::u8string(typed.begin(), typed.end())), ec);
    if (ec) return std::nullopt;
    const std::u8string text = path.lexically_normal().u8string();
    return StoredValue{std::nullopt, std::string(text.begin(), text.end())};
}

std::optional<StoredValue> ParseSync(const PortSetting& setting, std::string_view typed) {
    // Milliseconds, or seconds with an "s"; "off" leaves the syncs to the system.
    const std::string t = Lower(typed);
    if (t == "off") return Number(kSyncOff);
    std::string digits = t;
    uint32_t scale = 1;
    if (!digits.empty() && digits.back() == 's') {
        digits.pop_back();
        scale = 1000;
        if (!digits.empty() && digits.back() == 'm') {  // "ms"
            digits.pop_back();
            scale = 1;
        }
    }
    if (digits.empty() || digits.size() > 7 ||
        digits.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    const uint64_t ms = std::stoull(digits) * scale;
    if (ms > setting.maxValue) return std::nullopt;
    return Number(static_cast<uint32_t>(ms));
}

// A size as people write it ("100M", "512k", "2G", plain bytes, "off").
std::optional<StoredValue> ParseSizeKiB(const PortSetting& setting, std::string_view typed) {
    const std::optional<uint64_t> bytes = ParseSize(typed);
    if (!bytes) return std::nullopt;
    const uint64_t kib = *bytes / 1024 + (*bytes % 1024 != 0);
    if (kib > setting.maxValue) return std::nullopt;
    return Number(static_cast<uint32_t>(kib));
}

std::optional<StoredValue> ParseFraming(const PortSetting&, std::string_view typed) {
    const std::optional<FrameGap> gap = ParseFrameGap(typed);
    if (!gap) return std::nullopt;
    return StoredValue{std::nullopt, FrameGapText(*gap)};
}

std::optional<StoredValue> ParseCount(const PortSetting& setting, std::string_view typed) {
    if (SameWord(typed, "off")) return Number(0);
    if (typed.empty()) return std::nullopt;
    uint64_t n = 0;
    for (char c : typed) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
        n = n * 10 + static_cast<uint64_t>(c - '0');
        if (n > setting.maxValue) return std::nullopt;
    }
    return Number(static_cast<uint32_t>(n));
}

// The line settings' indices, as the logger keeps them.

template <int32_t PortSettings::*Field>
StoredValue ReadLine(const PortLogger& logger) {
    return Number(static_cast<uint32_t>(logger.Settings().*Field));
}

template <int32_t PortSettings::*Field>
void WriteLine(PortLogger& logger, const StoredValue& value) {
    logger.Settings().*Field = static_cast<int32_t>(NumberOf(value));
}

template <int32_t PortSettings::*Field, const auto& Choices>
ShownValue ShowChoice(const PortLogger& logger) {
    const ChoiceWords* choice = ChoiceAt(Choices, logger.Settings().*Field);
    return choice ? Word(choice->typed) : ShownValue{};
}

// The rotation's sizes: bytes in the logger and the JSON, KiB in the store.

template <uint64_t RotationPolicy::*Field>
StoredValue ReadKiB(const PortLogger& logger) {
    return Number(StoredKiB(logger.Rotation().*Field));
}

template <uint64_t RotationPolicy::*Field>
void WriteKiB(PortLogger& logger, const StoredValue& value) {
    RotationPolicy rotation = logger.Rotation();
    rotation.*Field = uint64_t{NumberOf(value)} * 1024;
    logger.SetRotation(rotation);
}

template <uint64_t RotationPolicy::*Field>
ShownValue ShowBytes(const PortLogger& logger) {
    return Shown(logger.Rotation().*Field);
}

constexpr PortSettings kLine{};
constexpr RotationPolicy kRotation{};
// An hour at most: beyond it the promise the interval makes means nothing.
constexpr uint32_t kMaxSyncMs = 3'600'000;
// Nine digits, as many as anyone types for a count of files.
constexpr uint32_t kMaxParts = 999'999'999;
constexpr uint32_t LastIndex(std::span<const ChoiceWords> choices) {
    return static_cast<uint32_t>(choices.size() - 1);
}

constexpr const char* kSwitchRefused = "\"%1\" is neither on nor off";
constexpr const char* kSizeRefused = "\"%1\" is no size: give bytes, 512k, 100M, 2G or off";
// The dialog's fields count in megabytes.
constexpr const char* kFieldSizeRefused =
    "\"%1\" is no size: give megabytes (100), or 512k or 2G; leave it empty for no limit.";

constexpr PortSetting kTable[] = {
    {
        .id = PortSettingId::Logging,
        .key = "logging",
        .storeName = "logging",
        .storedAsText = false,
        .defaultValue = 0,
        .maxValue = 1,
        .read =
            [](const PortLogger& l) { return Number(static_cast<uint32_t>(l.LoggingWanted())); },
        .write = [](PortLogger& l, const StoredValue& v) { l.SetLoggingWanted(NumberOf(v) != 0); },
        .parse = ParseSwitch,
        .show = [](const PortLogger& l) { return Switch(l.LoggingWanted() != 0); },
        .refused = kSwitchRefused,
        .takes = "on off (whether the port logs)",
    },
    {
        .id = PortSettingId::File,
        .key = "file",
        .storeName = "file",
        .storedAsText = true,
        .defaultValue = 0,
        .maxValue = 0,
        .read =
            [](const PortLogger& l) {
                return StoredValue{std::nullopt, l.OutputFileName()};
            },
        .write = [](PortLogger& l, const StoredValue& v) { l.SetOutputFileName(v.text); },
        .parse = ParseFile,
        // The file a start opens: a name kept relative to the log folder would
        // be taken from the current folder when fed back.
        .show = [](const PortLogger& l) { return Word(l.OutputFilePath()); },
        .refused = "\"%1\" is no file name the port can log to",
        .takes = "the output file (relative names from the current folder)",
        .refusal = FileNameRefusal,
    },
    {
        .id = PortSettingId::Append,
        .key = "append",
        .storeName = "append",
        .storedAsText = false,
        .defaultValue = 0,
        .maxValue = 1,
        .read = [](const PortLogger& l) { return Number(static_cast<uint32_t>(l.Append())); },
        .write = [](PortLogger& l, const StoredValue& v) { l.SetAppend(NumberOf(v) != 0); },
        .parse = ParseSwitch,
        .show = [](const PortLogger& l) { return Switch(l.Append() != 0); },
        .refused = kSwitchRefused,
        .takes = "on off",
    },
    {
        .id = PortSettingId::Baud,
        .key = "baud",
        .storeName = "baudrate",
        .storedAsText = false,
        .defaultValue = static_cast<uint32_t>(kLine.bitsPerSecond),
        .maxValue = INT32_MAX,
        .read = ReadLine<&PortSettings::bitsPerSecond>,
        .write = WriteLine<&PortSettings::bitsPerSecond>,
        .parse = ParseBaud,
        .show =
            [](const PortLogger& l) {
                return Shown(static_cast<uint32_t>(l.Settings().bitsPerSecond));
            },
        .refused = res::kBaudRateInvalid,
        .takes = "any rate the device runs, in bits per second: 9600 115200 230400 460800 "
                 "921600 1000000 3000000 ...",
        .minValue = 1,
    },
    {
        .id = PortSettingId::DataBits,
        .key = "databits",
        .storeName = "databits",
        .storedAsText = false,
        .defaultValue = static_cast<uint32_t>(kLine.dataBits),
        .maxValue = LastIndex(kDataBitsChoices),
        .read = ReadLine<&PortSettings::dataBits>,
        .write = WriteLine<&PortSettings::dataBits>,
        .parse = ParseChoice<kDataBitsChoices>,
        // A number, as the bits are counted.
        .show =
            [](const PortLogger& l) {
                const int32_t index = l.Settings().dataBits;
                return ChoiceAt(kDataBitsChoices, index) ? Shown(static_cast<uint64_t>(index) + 5)
                                                         : ShownValue{};
            },
        .refused = "\"%1\" is no choice of data bits: 5, 6, 7 or 8",
        .takes = "5 6 7 8",
    },
    {
        .id = PortSettingId::Parity,
        .key = "parity",
        .storeName = "parity",
        .storedAsText = false,
        .defaultValue = static_cast<uint32_t>(kLine.parity),
        .maxValue = LastIndex(kParityChoices),
        .read = ReadLine<&PortSettings::parity>,
        .write = WriteLine<&PortSettings::parity>,
        .parse = ParseChoice<kParityChoices>,
        .show = ShowChoice<&PortSettings::parity, kParityChoices>,
        .refused = "\"%1\" is no choice of parity: none, odd, even, mark or space",
        .takes = "none odd even mark space",
    },
    {
        .id = PortSettingId::StopBits,
        .key = "stopbits",
        .storeName = "stopbits",
        .storedAsText = false,
        .defaultValue = static_cast<uint32_t>(kLine.stopBits),
        .maxValue = LastIndex(kStopBitsChoices),
        .read = ReadLine<&PortSettings::stopBits>,
        .write = WriteLine<&PortSettings::stopBits>,
        .parse = ParseChoice<kStopBitsChoices>,
        .show = ShowChoice<&PortSettings::stopBits, kStopBitsChoices>,
        .refused = "\"%1\" is no choice of stop bits: 1, 1.5 or 2",
        .takes = "1 1.5 2 (1.5 with 5 data bits only, 2 with 6 to 8)",
    },
    {
        .id = PortSettingId::FlowControl,
        .key = "flowctrl",
        .storeName = "flowctrl",
        .storedAsText = false,
        .defaultValue = static_cast<uint32_t>(kLine.flowControl),
        .maxValue = LastIndex(kFlowControlChoices),
        .read = ReadLine<&PortSettings::flowControl>,
        .write = WriteLine<&PortSettings::flowControl>,
        .parse = ParseFlowControl,
        .show = ShowChoice<&PortSettings::flowControl, kFlowControlChoices>,
        .refused = "\"%1\" is no choice of flow control: none, xonxoff or hardware",
        .takes = "none xonxoff hardware",
    },
    // The values from here on came after the first eight, whose meaning they
    // leave alone; a store without them means their defaults.
    {
        .id = PortSettingId::TimeIndex,
        .key = "timeindex",
        .storeName = "timeindex",
        .storedAsText = false,
        .defaultValue = 1,
        .maxValue = 1,
        .read = [](const PortLogger& l) { return Number(l.TimeIndexOn() ? 1 : 0); },
        .write = [](PortLogger& l, const StoredValue& v) { l.SetTimeIndexOn(NumberOf(v) != 0); },
        .parse = ParseSwitch,
        .show = [](const PortLogger& l) { return Switch(l.TimeIndexOn()); },
        .refused = kSwitchRefused,
        .takes = "on off (the time index beside the log)",
        .label = "Keep a &time index beside the log",
    },
    {
        .id = PortSettingId::Sync,
        .key = "sync",
        .storeName = "syncms",
        .storedAsText = false,
        .defaultValue = kDefaultSyncMs,
        .maxValue = kMaxSyncMs,
        .read = [](const PortLogger& l) { return Number(l.SyncIntervalMs()); },
        .write = [](PortLogger& l, const StoredValue& v) { l.SetSyncIntervalMs(NumberOf(v)); },
        .parse = ParseSync,
        .show =
            [](const PortLogger& l) {
                const uint32_t ms = l.SyncIntervalMs();
                return ms == kSyncOff ? Word("off") : Shown(ms);
            },
        .refused = "\"%1\" is no sync interval: milliseconds (0 = every block), seconds as 2s, "
                   "or off",
        .takes = "milliseconds, or 2s, or off (how long new bytes may wait for the disk)",
        .label = "&Put new bytes on the disk",
    },
    // Sizes in KiB: a DWORD of them reaches 4 TiB.
    {
        .id = PortSettingId::RotateSize,
        .key = "rotatesize",
        .storeName = "rotatekb",
        .storedAsText = false,
        .defaultValue = StoredKiB(kRotation.maxBytes),
        .maxValue = UINT32_MAX,
        .read = ReadKiB<&RotationPolicy::maxBytes>,
        .write = WriteKiB<&RotationPolicy::maxBytes>,
        .parse = ParseSizeKiB,
        .show = ShowBytes<&RotationPolicy::maxBytes>,
        .refused = kSizeRefused,
        .takes = "a size such as 100M: the file becomes a part before it passes it; 0 or off: "
                 "never",
        .label = "New part at a &size of (MB)",
        .fieldRefused = kFieldSizeRefused,
    },
    {
        .id = PortSettingId::RotateDaily,
        .key = "rotatedaily",
        .storeName = "rotatedaily",
        .storedAsText = false,
        .defaultValue = kRotation.daily ? 1u : 0u,
        .maxValue = 1,
        .read = [](const PortLogger& l) { return Number(l.Rotation().daily ? 1 : 0); },
        .write =
            [](PortLogger& l, const StoredValue& v) {
                RotationPolicy rotation = l.Rotation();
                rotation.daily = NumberOf(v) != 0;
                l.SetRotation(rotation);
            },
        .parse = ParseSwitch,
        .show = [](const PortLogger& l) { return Switch(l.Rotation().daily); },
        .refused = kSwitchRefused,
        .takes = "on off (a new part at local midnight)",
        .label = "New part at local &midnight",
    },
    {
        .id = PortSettingId::KeepParts,
        .key = "keepparts",
        .storeName = "keepparts",
        .storedAsText = false,
        .defaultValue = kRotation.keepParts,
        .maxValue = kMaxParts,
        .read = [](const PortLogger& l) { return Number(l.Rotation().keepParts); },
        .write =
            [](PortLogger& l, const StoredValue& v) {
                RotationPolicy rotation = l.Rotation();
                rotation.keepParts = NumberOf(v);
                l.SetRotation(rotation);
            },
        .parse = ParseCount,
        .show = [](const PortLogger& l) { return Shown(l.Rotation().keepParts); },
        .refused = "\"%1\" is no number of parts: give 30 or off",
        .takes = "the most parts kept, the oldest deleted first; 0 or off keeps all",
        .label = "&Keep at most (parts)",
        .fieldRefused = "\"%1\" is no number of parts: give 30, or leave it empty to keep all.",
    },
    {
        .id = PortSettingId::KeepSize,
        .key = "keepsize",
        .storeName = "keepkb",
        .storedAsText = false,
        .defaultValue = StoredKiB(kRotation.keepBytes),
        .maxValue = UINT32_MAX,
        .read = ReadKiB<&RotationPolicy::keepBytes>,
        .write = WriteKiB<&RotationPolicy::keepBytes>,
        .parse = ParseSizeKiB,
        .show = ShowBytes<&RotationPolicy::keepBytes>,
        .refused = kSizeRefused,
        .takes = "the most bytes of parts kept, the oldest deleted first; 0 or off keeps all",
        .label = "Keep parts up to a t&otal of (MB)",
        .fieldRefused = kFieldSizeRefused,
    },
    // In words, as --set takes them: a unit goes with the amount. A text
    // that is none of them (a store edited by hand) is off.
    {
        .id = PortSettingId::FrameGap,
        .key = "framegap",
        .storeName = "framegap",
        .storedAsText = true,
        .defaultValue = 0,
        .maxValue = 0,
        .read =
            [](const PortLogger& l) {
                return StoredValue{std::nullopt, FrameGapText(l.Framing())};
            },
        .write =
            [](PortLogger& l, const StoredValue& v) {
                l.SetFraming(ParseFrameGap(v.text).value_or(FrameGap{}));
            },
        .parse = ParseFraming,
        .show = [](const PortLogger& l) { return Word(FrameGapText(l.Framing())); },
        .refused = "\"%1\" is no frame gap: give character times as 3.5chars, milliseconds as "
                   "20ms, or off",
        .takes = "a silence that begins a new record of the time index, one per frame: "
                 "character times as 3.5chars (Modbus RTU), milliseconds as 20ms, or off",
        .label = "New record after a &gap of",
        .fieldRefused = "\"%1\" is no gap: give character times (3.5 chars) or milliseconds "
                        "(20 ms), or leave it empty for none.",
    },
};

// Setting() finds an entry by its place.
constexpr bool InIdOrder() {
    for (size_t i = 0; i < std::size(kTable); ++i)
        if (static_cast<size_t>(kTable[i].id) != i) return false;
    return true;
}
static_assert(InIdOrder(), "the entries follow PortSettingId");

}  // namespace

std::span<const PortSetting> PortSettingTable() {
    return kTable;
}

const PortSetting& Setting(PortSettingId id) {
    return kTable[static_cast<size_t>(id)];
}

const PortSetting* FindSetting(std::string_view key) {
    for (const PortSetting& s : kTable)
        if (key == s.key) return &s;
    return nullptr;
}

const PortSetting* FindStoredSetting(std::string_view storeName) {
    for (const PortSetting& s : kTable)
        if (storeName == s.storeName) return &s;
    return nullptr;
}

std::string SettingKeys() {
    std::string keys;
    for (const PortSetting& s : kTable) keys += (keys.empty() ? "" : ", ") + std::string(s.key);
    return keys;
}

bool StoredInRange(const PortSetting& setting, const StoredValue& value) {
    if (setting.storedAsText || !value.number) return true;
    const uint32_t n = *value.number;
    if (setting.id == PortSettingId::Sync && n == kSyncOff) return true;
    return n >= setting.minValue && n <= setting.maxValue;
}

std::string RefusalText(std::string_view text, std::string_view typed) {
    std::string out(text);
    if (const size_t at = out.find("%1"); at != std::string::npos) out.replace(at, 2, typed);
    return out;
}

std::string TypedText(const ShownValue& value) {
    switch (value.kind) {
        case Kind::Number:
            return std::to_string(value.number);
        case Kind::Switch:
            return value.number ? "on" : "off";
        case Kind::Word:
            return value.word;
        case Kind::None:
            break;
    }
    return {};
}

std::string DefaultText(const PortSetting& setting) {
    PortLogger scratch("");
    setting.write(scratch, setting.storedAsText ? StoredValue{} : Number(setting.defaultValue));
    return TypedText(setting.show(scratch));
}

}  // namespace tarnwell
