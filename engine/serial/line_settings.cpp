#include "line_settings.h"

#include <iterator>

namespace tarnwell {
namespace {

uint8_t Low(int32_t index) {
    return static_cast<uint8_t>(index & 0xFF);
}

}  // namespace

LineSettings LineFromIndices(const PortSettings& stored) {
    return LineSettings{
        static_cast<uint32_t>(stored.bitsPerSecond), static_cast<DataBits>(Low(stored.dataBits) + 5),
        static_cast<Parity>(Low(stored.parity)), static_cast<StopBits>(Low(stored.stopBits)),
        static_cast<FlowControl>(Low(stored.flowControl))};
}

PortSettings IndicesFromLine(const LineSettings& line) {
    return PortSettings{static_cast<int32_t>(line.baudRate),
                        static_cast<int32_t>(line.dataBits) - 5, static_cast<int32_t>(line.parity),
                        static_cast<int32_t>(line.stopBits),
                        static_cast<int32_t>(line.flowControl)};
}

std::string LineSettingsText(const LineSettings& line) {
    static constexpr const char* kParity[] = {"N", "O", "E", "M", "S"};
    static constexpr const char* kStop[] = {"1", "1.5", "2"};
    static constexpr const char* kFlow[] = {"None", "XonXoff", "Hardware"};
    const auto pick = [](const auto& names, auto value) {
        const auto i = static_cast<uint8_t>(value);
        return i < std::size(names) ? std::string(names[i]) : std::to_string(i);
    };
    return std::to_string(line.baudRate) + "," +
           std::to_string(static_cast<unsigned>(line.dataBits)) + "," + pick(kParity, line.parity) +
           "," + pick(kStop, line.stopBits) + "," + pick(kFlow, line.flowControl);
}

}  // namespace tarnwell
