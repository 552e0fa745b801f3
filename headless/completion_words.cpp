#include "completion_words.h"

#include <algorithm>
#include <vector>

#include "command_line.h"
#include "log_tools.h"
#include "port_setting_table.h"
#include "program_name.h"

namespace tarnwell {
namespace {

void AddOnce(std::vector<std::string>& words, std::string word) {
    if (!word.empty() && std::find(words.begin(), words.end(), word) == words.end())
        words.push_back(std::move(word));
}

// The words of `text` split at blanks and at the punctuation prose puts
// around them ("off (whether ...", "2s, or", "100M: the").
std::vector<std::string> Tokens(std::string_view text, std::string_view separators) {
    std::vector<std::string> tokens;
    size_t at = 0;
    while (at < text.size()) {
        const size_t start = text.find_first_not_of(separators, at);
        if (start == std::string_view::npos) break;
        size_t end = text.find_first_of(separators, start);
        if (end == std::string_view::npos) end = text.size();
        tokens.emplace_back(text.substr(start, end - start));
        at = end;
    }
    return tokens;
}

std::string Ports(const DiscoveryRoots& roots) {
    std::vector<std::string> names;
    for (const DiscoveredPort& p : DiscoverSerialPorts(roots)) {
        AddOnce(names, p.name);
        AddOnce(names, p.kernelName);
        AddOnce(names, p.registeredName);
    }
    std::string out;
    for (const std::string& n : names) out += n + "\n";
    return out;
}

// A key's values are the words its help offers that its own parser takes:
// the lists of choices, "on off", "2s", "100M", "0" and the default. A key
// stored as text takes anything, a path; it is offered without values.
std::string Settings() {
    std::string out;
    for (const PortSetting& s : PortSettingTable()) {
        out += s.key;
        if (!s.storedAsText) {
            std::vector<std::string> values;
            for (std::string& word : Tokens(s.takes, " ,;:()"))
                if (s.parse(s, word)) AddOnce(values, std::move(word));
            if (const std::string fallback = DefaultText(s); s.parse(s, fallback))
                AddOnce(values, fallback);
            for (const std::string& v : values) out += " " + v;
        }
        out += "\n";
    }
    return out;
}

bool IsOption(std::string_view word) {
    const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (word.size() == 2) return word[0] == '-' && letter(word[1]);
    if (word.size() < 3 || !word.starts_with("--") || !letter(word[2])) return false;
    return std::all_of(word.begin() + 2, word.end(), [&](char c) { return letter(c) || c == '-'; });
}

std::string Options() {
    std::vector<std::string> options;
    for (std::string& word : Tokens(UsageText(kProgramName), " \n[]|,()"))
        if (IsOption(word)) AddOnce(options, std::move(word));
    std::string out;
    for (const std::string& o : options) out += o + "\n";
    return out;
}

std::string Lines(const std::vector<std::string_view>& words) {
    std::string out;
    for (std::string_view w : words) out += std::string(w) + "\n";
    return out;
}

}  // namespace

std::optional<std::string> CompletionWords(std::string_view kind, const DiscoveryRoots& roots) {
    if (kind == "ports") return Ports(roots);
    if (kind == "settings") return Settings();
    if (kind == "options") return Options();
    if (kind == "clock") return Lines(LineClockWords());
    if (kind == "format") return Lines(LineFormatWords());
    return std::nullopt;
}

}  // namespace tarnwell
