#include "line_settings.h"

#include <climits>
#include <iterator>

namespace tarnwell {
namespace {

uint8_t Low(int32_t index) {
    return static_cast<uint8_t>(index & 0xFF);
}

// A value's recorded word, or its number when the list has none for it.
template <typename Value>
std::string Recorded(std::span<const ChoiceWords> list, Value value) {
    const auto i = static_cast<uint8_t>(value);
    const ChoiceWords* choice = ChoiceAt(list, i);
    return choice ? std::string(choice->recorded) : std::to_string(i);
}

}  // namespace

LineSettings LineFromIndices(const PortSettings& stored) {
    return LineSettings{static_cast<uint32_t>(stored.bitsPerSecond),
                        static_cast<DataBits>(Low(stored.dataBits) + 5),
                        static_cast<Parity>(Low(stored.parity)),
                        static_cast<StopBits>(Low(stored.stopBits)),
                        static_cast<FlowControl>(Low(stored.flowControl))};
}

PortSettings IndicesFromLine(const LineSettings& line) {
    return PortSettings{static_cast<int32_t>(line.baudRate),
                        static_cast<int32_t>(line.dataBits) - 5, static_cast<int32_t>(line.parity),
                        static_cast<int32_t>(line.stopBits),
                        static_cast<int32_t>(line.flowControl)};
}

int BaudRateChoice(int32_t rate) {
    const std::string text = std::to_string(rate);
    for (size_t i = 0; i < std::size(kBaudRateChoices); ++i)
        if (text == kBaudRateChoices[i]) return static_cast<int>(i);
    return -1;
}

std::optional<uint32_t> BaudRateFromText(std::string_view text) {
    if (text.empty() || text.size() > 10) return std::nullopt;
    uint64_t rate = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        rate = rate * 10 + static_cast<uint64_t>(c - '0');
    }
    if (rate > static_cast<uint64_t>(INT32_MAX)) return std::nullopt;
    return static_cast<uint32_t>(rate);
}

std::string LineSettingsText(const LineSettings& line) {
    return std::to_string(line.baudRate) + "," +
           std::to_string(static_cast<unsigned>(line.dataBits)) + "," +
           Recorded(kParityChoices, line.parity) + "," + Recorded(kStopBitsChoices, line.stopBits) +
           "," + Recorded(kFlowControlChoices, line.flowControl);
}

}  // namespace tarnwell
