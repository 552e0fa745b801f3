#include "frame_gap.h"

#include <algorithm>
#include <cctype>

namespace tarnwell {
namespace {

constexpr std::string_view kCharacterWords[] = {"c", "char", "chars", "character", "characters"};

std::string Lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string_view Trimmed(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

// "3.5" as 3500; at most three decimals, no sign, no exponent.
std::optional<uint64_t> Thousandths(std::string_view number) {
    const size_t point = number.find('.');
    const std::string_view whole = number.substr(0, point);
    const std::string_view fraction =
        point == std::string_view::npos ? std::string_view() : number.substr(point + 1);
    if (whole.empty() || whole.size() > 9 || fraction.size() > 3 ||
        (point != std::string_view::npos && fraction.empty()))
        return std::nullopt;
    uint64_t value = 0;
    for (char c : whole) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    for (size_t i = 0; i < 3; ++i) {
        const char c = i < fraction.size() ? fraction[i] : '0';
        if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    return value;
}

}  // namespace

std::string FrameGapText(const FrameGap& gap) {
    if (!gap.On()) return "off";
    std::string text = std::to_string(gap.thousandths / 1000);
    if (const uint32_t fraction = gap.thousandths % 1000) {
        std::string digits = std::to_string(1000 + fraction).substr(1);
        while (digits.back() == '0') digits.pop_back();
        text += "." + digits;
    }
    if (gap.unit == FrameGap::Unit::Milliseconds) return text + "ms";
    return text + (gap.thousandths == 1000 ? "char" : "chars");
}

std::optional<FrameGap> ParseFrameGap(std::string_view typed) {
    const std::string text = Lower(Trimmed(typed));
    if (text == "off") return FrameGap{};
    const size_t unitAt = text.find_first_not_of("0123456789.");
    if (unitAt == std::string::npos) return std::nullopt;
    const std::string_view unit = Trimmed(std::string_view(text).substr(unitAt));
    const std::optional<uint64_t> amount =
        Thousandths(Trimmed(std::string_view(text).substr(0, unitAt)));
    if (!amount || *amount == 0) return std::nullopt;
    FrameGap gap;
    uint32_t most = 0;
    if (unit == "ms") {
        gap.unit = FrameGap::Unit::Milliseconds;
        most = kMaxFrameGapMs;
    } else if (std::find(std::begin(kCharacterWords), std::end(kCharacterWords), unit) !=
               std::end(kCharacterWords)) {
        gap.unit = FrameGap::Unit::Characters;
        most = kMaxFrameGapCharacters;
    } else {
        return std::nullopt;
    }
    if (*amount > most) return std::nullopt;
    gap.thousandths = static_cast<uint32_t>(*amount);
    return gap;
}

std::chrono::nanoseconds CharacterTime(const LineSettings& line) {
    if (line.baudRate == 0) return {};
    // In half bits, for the 1.5 stop bits of five data bits.
    const unsigned halfBits =
        2 * (1 + static_cast<unsigned>(line.dataBits) + (line.parity != Parity::None ? 1 : 0)) +
        (line.stopBits == StopBits::One          ? 2
         : line.stopBits == StopBits::OneAndHalf ? 3
                                                 : 4);
    return std::chrono::nanoseconds(uint64_t{halfBits} * 500'000'000u / line.baudRate);
}

std::chrono::nanoseconds GapDuration(const FrameGap& gap, const LineSettings& line) {
    switch (gap.unit) {
        case FrameGap::Unit::Off:
            break;
        case FrameGap::Unit::Milliseconds:
            return std::chrono::microseconds(gap.thousandths);
        case FrameGap::Unit::Characters:
            // A line without a rate has no character time: the gap still ends
            // frames, at the least silence there is.
            return std::max(CharacterTime(line) * gap.thousandths / 1000,
                            std::chrono::nanoseconds(1));
    }
    return {};
}

bool BeginsFrame(std::optional<std::chrono::steady_clock::time_point> previousEnd,
                 std::chrono::steady_clock::time_point handedOn, uint32_t count,
                 std::chrono::nanoseconds character, std::chrono::nanoseconds gap) {
    if (!previousEnd) return true;
    // The bytes handed on with the first took this long to come after it.
    const auto crossing = character * (count > 0 ? count - 1 : 0);
    const auto firstArrival = std::max(*previousEnd, handedOn - crossing);
    return firstArrival - *previousEnd >= gap;
}

}  // namespace tarnwell
