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
    verdict.options = options;
    return verdict;
}

PortOptions OptionsOf(const PortLogger& logger) {
    PortOptions options;
    options.timeIndex = logger.TimeIndexOn();
    options.syncMs = logger.SyncIntervalMs();
    return options;
}

void ApplyOptions(PortLogger& logger, const PortOptions& options) {
    logger.SetTimeIndexOn(options.timeIndex);
    logger.SetSyncIntervalMs(options.syncMs);
}

std::string PortOptionsCaption(const std::string& portName) {
    return std::string(kPortOptionsCaption) + " - " + portName;
}

std::optional<uint64_t> BytesFromMegabytes(const std::string& typed) {
    const std::string text = Trimmed(typed);
    if (text.empty()) return 0;
    uint64_t whole = 0;
    uint64_t fraction = 0;
    int decimals = 0;
    bool point = false;
    bool digits = false;
    for (char c : text) {
        if (c == '.' || c == ',') {  // a decimal comma is what half the world types
            if (point) return std::nullopt;
            point = true;
            continue;
        }
        if (c < '0' || c > '9') return std::nullopt;
        digits = true;
        if (!point) {
            whole = whole * 10 + static_cast<uint64_t>(c - '0');
            if (whole > kMaxMegabytes) return std::nullopt;
        } else {
            if (++decimals > 6) return std::nullopt;
            fraction = fraction * 10 + static_cast<uint64_t>(c - '0');
        }
    }
    if (!digits) return std::nullopt;
    for (int i = decimals; i < 6; ++i) fraction *= 10;
    const uint64_t bytes = whole * kBytesPerMegabyte + fraction;
    if (bytes > kMaxMegabytes * kBytesPerMegabyte) return std::nullopt;
    return bytes;
}

std::string MegabytesText(uint64_t bytes) {
    if (bytes == 0) return {};
    std::string text = std::to_string(bytes / kBytesPerMegabyte);
    uint64_t rest = bytes % kBytesPerMegabyte;
    if (rest == 0) return text;
    std::string decimals = std::to_string(rest);
    decimals.insert(0, 6 - decimals.size(), '0');
    decimals.erase(decimals.find_last_not_of('0') + 1);
    return text + "." + decimals;
}

std::optional<uint32_t> CountFromText(const std::string& typed, uint32_t max) {
    const std::string text = Trimmed(typed);
    if (text.empty()) return 0;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<uint64_t>(c - '0');
        if (value > max) return std::nullopt;
    }
    return static_cast<uint32_t>(value);
}

}  // namespace tarnwell
