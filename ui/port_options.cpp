#include "port_options.h"

#include <iterator>

namespace tarnwell {

namespace {

constexpr int kUsualSyncChoices = static_cast<int>(std::size(kSyncChoices));

int UsualSyncChoice(uint32_t ms) {
    for (int i = 0; i < kUsualSyncChoices; ++i)
        if (kSyncChoices[i].ms == ms) return i;
    return -1;
}

std::string Trimmed(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t") + 1 - first);
}

std::string Lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// "3.5 chars", "20 ms": the setting's words with room before the unit.
std::string FieldText(const FrameGap& gap) {
    if (!gap.On()) return {};
    std::string text = FrameGapText(gap);
    text.insert(text.find_first_not_of("0123456789."), " ");
    return text;
}

}  // namespace

std::vector<std::string> SyncEntries(uint32_t currentMs) {
    std::vector<std::string> entries;
    for (const SyncChoice& c : kSyncChoices) entries.emplace_back(c.text);
    if (UsualSyncChoice(currentMs) < 0) entries.push_back(SyncIntervalText(currentMs));
    return entries;
}

PortOptionsForm FormFromOptions(const PortOptions& options) {
    PortOptionsForm form;
    form.timeIndex = options.timeIndex;
    const int usual = UsualSyncChoice(options.syncMs);
    form.syncChoice = usual >= 0 ? usual : kUsualSyncChoices;
    form.rotateSize = SizeText(options.rotation.maxBytes);
    form.rotateDaily = options.rotation.daily;
    form.keepParts =
        options.rotation.keepParts ? std::to_string(options.rotation.keepParts) : std::string();
    form.keepSize = SizeText(options.rotation.keepBytes);
    form.frameGap = FieldText(options.framing);
    return form;
}

FormVerdict OptionsFromForm(const PortOptionsForm& form, const PortOptions& current) {
    FormVerdict verdict;
    PortOptions options = current;
    options.timeIndex = form.timeIndex;
    const int entries = static_cast<int>(SyncEntries(current.syncMs).size());
    if (form.syncChoice < 0 || form.syncChoice >= entries) {
        verdict.field = OptionsField::Sync;
        verdict.refusal = "Choose when new bytes go to the disk.";
        return verdict;
    }
    options.syncMs =
        form.syncChoice < kUsualSyncChoices ? kSyncChoices[form.syncChoice].ms : current.syncMs;
    const auto refuse = [&verdict](OptionsField field, PortSettingId setting,
                                   const std::string& typed) {
        verdict.field = field;
        verdict.refusal = RefusalText(Setting(setting).fieldRefused, Trimmed(typed));
        return verdict;
    };
    // In the order of the fields.
    const std::string gap = Trimmed(form.frameGap);
    const std::optional<FrameGap> framing = gap.empty() ? FrameGap{} : ParseFrameGap(gap);
    if (!framing) return refuse(OptionsField::FrameGap, PortSettingId::FrameGap, form.frameGap);
    const std::optional<uint64_t> size =
        SizeFromText(form.rotateSize, MaxBytesOf(PortSettingId::RotateSize));
    if (!size) return refuse(OptionsField::RotateSize, PortSettingId::RotateSize, form.rotateSize);
    const std::optional<uint32_t> parts =
        CountFromText(form.keepParts, Setting(PortSettingId::KeepParts).maxValue);
    if (!parts) return refuse(OptionsField::KeepParts, PortSettingId::KeepParts, form.keepParts);
    const std::optional<uint64_t> kept =
        SizeFromText(form.keepSize, MaxBytesOf(PortSettingId::KeepSize));
    if (!kept) return refuse(OptionsField::KeepSize, PortSettingId::KeepSize, form.keepSize);
    options.rotation = RotationPolicy{*size, form.rotateDaily, *parts, *kept};
    options.framing = *framing;
    verdict.options = options;
    return verdict;
}

PortOptions OptionsOf(const PortLogger& logger) {
    PortOptions options;
    options.timeIndex = logger.TimeIndexOn();
    options.syncMs = logger.SyncIntervalMs();
    options.rotation = logger.Rotation();
    options.framing = logger.Framing();
    return options;
}

void ApplyOptions(PortLogger& logger, const PortOptions& options) {
    logger.SetTimeIndexOn(options.timeIndex);
    logger.SetSyncIntervalMs(options.syncMs);
    logger.SetRotation(options.rotation);
    logger.SetFraming(options.framing);
}

std::string PortOptionsCaption(const std::string& portName) {
    return std::string(kPortOptionsCaption) + " - " + portName;
}

std::optional<uint64_t> SizeFromText(const std::string& typed, uint64_t max) {
    const std::string text = Trimmed(typed);
    if (text.empty()) return 0;
    // The field takes a space between the number and its unit.
    const size_t digits = text.find_first_not_of("0123456789");
    const std::string joined =
        digits == std::string::npos ? text : text.substr(0, digits) + Trimmed(text.substr(digits));
    const std::optional<uint64_t> bytes = ParseSize(joined, uint64_t{1} << 20);
    if (!bytes || *bytes > max) return std::nullopt;
    return bytes;
}

std::string SizeText(uint64_t bytes) {
    if (bytes == 0) return {};
    if (bytes % (uint64_t{1} << 20) == 0) return std::to_string(bytes >> 20);
    if (bytes % 1024 == 0) return std::to_string(bytes >> 10) + "k";
    return std::to_string(bytes) + "b";
}

std::optional<uint32_t> CountFromText(const std::string& typed, uint32_t max) {
    const std::string text = Lower(Trimmed(typed));
    if (text.empty() || text == "off") return 0;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<uint64_t>(c - '0');
        if (value > max) return std::nullopt;
    }
    return static_cast<uint32_t>(value);
}

}  // namespace tarnwell
