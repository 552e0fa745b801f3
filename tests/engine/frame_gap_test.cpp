// The frame gap: its words both ways, the character time of a line, and which
// block begins a frame.
#include "frame_gap.h"

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

using namespace std::chrono;
using Unit = FrameGap::Unit;

TEST(FrameGapWords, TypedFormsReadAsTheirGapAndPrintInTheShortestWords) {
    const struct {
        const char* typed;
        FrameGap gap;
        const char* text;
    } cases[] = {
        {"off", {}, "off"},
        {" OFF ", {}, "off"},
        {"3.5chars", {Unit::Characters, 3500}, "3.5chars"},
        {"3.5 Chars", {Unit::Characters, 3500}, "3.5chars"},
        {"3.5c", {Unit::Characters, 3500}, "3.5chars"},
        {"1.5 characters", {Unit::Characters, 1500}, "1.5chars"},
        {"1 char", {Unit::Characters, 1000}, "1char"},
        {"20ms", {Unit::Milliseconds, 20000}, "20ms"},
        {"1.750 MS", {Unit::Milliseconds, 1750}, "1.75ms"},
        {"0.001ms", {Unit::Milliseconds, 1}, "0.001ms"},
        {"250ms", {Unit::Milliseconds, kMaxFrameGapMs}, "250ms"},
        {"100chars", {Unit::Characters, kMaxFrameGapCharacters}, "100chars"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        const std::optional<FrameGap> gap = ParseFrameGap(c.typed);
        ASSERT_TRUE(gap.has_value());
        EXPECT_EQ(*gap, c.gap);
        EXPECT_EQ(FrameGapText(*gap), c.text);
        EXPECT_EQ(ParseFrameGap(FrameGapText(*gap)), gap) << "the words read back";
    }
    // No unit, no amount, too fine, too long, or no gap at all.
    for (const char* typed :
         {"", "3.5", "20", "ms", "3.5s", "3.5 bytes", "-1ms", "0ms", "0chars", "1.0001ms",
          "250.001ms", "100.5chars", "1e3ms", "3..5c", "3.ms", ".5ms", "3,5chars", "on"})
        EXPECT_FALSE(ParseFrameGap(typed).has_value()) << typed;
}

TEST(FrameGapTimes, ACharacterTakesItsBitsAtTheLineRate) {
    const auto line = [](uint32_t baud, DataBits bits, Parity parity, StopBits stop) {
        return LineSettings{baud, bits, parity, stop, FlowControl::None};
    };
    // 10 bits: 1.0416 ms at 9600 baud; Modbus RTU's 11 (even parity): 1.1458 ms.
    EXPECT_EQ(CharacterTime(line(9600, DataBits::Eight, Parity::None, StopBits::One)),
              nanoseconds(1'041'666));
    EXPECT_EQ(CharacterTime(line(9600, DataBits::Eight, Parity::Even, StopBits::One)),
              nanoseconds(1'145'833));
    EXPECT_EQ(CharacterTime(line(115200, DataBits::Seven, Parity::None, StopBits::Two)),
              nanoseconds(86'805));
    EXPECT_EQ(CharacterTime(line(1000, DataBits::Five, Parity::None, StopBits::OneAndHalf)),
              nanoseconds(7'500'000));
    EXPECT_EQ(CharacterTime(line(0, DataBits::Eight, Parity::None, StopBits::One)), nanoseconds(0));

    const LineSettings modbus = line(19200, DataBits::Eight, Parity::Even, StopBits::One);
    EXPECT_EQ(GapDuration(FrameGap{Unit::Characters, 3500}, modbus), nanoseconds(2'005'206));
    EXPECT_EQ(GapDuration(FrameGap{Unit::Milliseconds, 1750}, modbus), microseconds(1750));
    EXPECT_EQ(GapDuration(FrameGap{}, modbus), nanoseconds(0));
    EXPECT_GT(GapDuration(FrameGap{Unit::Characters, 3500},
                          line(0, DataBits::Eight, Parity::None, StopBits::One)),
              nanoseconds(0))
        << "on, whatever the rate";
}

// A block begins a frame after a silence of the gap since the read before it
// ended; the bytes handed on with its first took the line's time to come.
TEST(FrameGapTimes, ABlockBeginsAFrameAfterASilenceOfTheGap) {
    const auto t0 = steady_clock::time_point(seconds(1000));
    const auto character = microseconds(1000);
    const auto gap = microseconds(3500);
    const struct {
        const char* name;
        std::optional<steady_clock::time_point> previousEnd;
        steady_clock::time_point handedOn;
        uint32_t count;
        bool begins;
    } cases[] = {
        {"the first block of a run", std::nullopt, t0, 8, true},
        {"one byte right after the gap", t0, t0 + gap, 1, true},
        {"one byte just inside it", t0, t0 + gap - microseconds(1), 1, false},
        {"one byte a character later", t0, t0 + character, 1, false},
        // Eight bytes handed on 10 ms later began to come 3 ms after the read.
        {"a batch after a silence", t0, t0 + milliseconds(10), 8, false},
        {"a batch after a longer one", t0, t0 + milliseconds(11), 8, true},
        {"a FIFO's batch that followed on", t0, t0 + milliseconds(8), 8, false},
        {"a batch handed on at once", t0, t0 + microseconds(10), 100, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(BeginsFrame(c.previousEnd, c.handedOn, c.count, character, gap), c.begins)
            << c.name;
}

}  // namespace
}  // namespace tarnwell
