#pragma once
// A port's frame gap: the silence on the line that ends one frame of a framed
// protocol and begins the next (3.5 character times for Modbus RTU), so that
// the time index gives each frame a record of its own, stamped when its first
// byte came. Given in character times, which follow the line's rate and
// format, or in milliseconds. Off, the index coalesces blocks by its own
// pauses (time_index.h). Stored per port; the settings table
// (port_setting_table.h) gives its store name, key and words.
//
// The silence before a block runs from the end of the read before it to the
// latest moment the block's first byte can have arrived: n bytes handed on at
// once took n - 1 character times to cross the line, so a UART's FIFO or a
// driver that hands bytes on in batches does not turn each batch into a
// frame. A pseudo-terminal, which carries bytes at once whatever its rate, is
// measured the same way: its bursts count as having taken the line's time.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "line_settings.h"

namespace tarnwell {

struct FrameGap {
    enum class Unit : uint8_t { Off, Characters, Milliseconds };
    Unit unit = Unit::Off;
    // The amount in thousandths of its unit: 3500 for 3.5 character times.
    uint32_t thousandths = 0;

    bool On() const { return unit != Unit::Off; }
    bool operator==(const FrameGap&) const = default;
};

// The largest amounts taken, in thousandths. A line quiet for a read's
// time-out (300 ms) ends a record whatever the gap, so a longer one would
// promise what the index does not keep.
inline constexpr uint32_t kMaxFrameGapCharacters = 100'000;
inline constexpr uint32_t kMaxFrameGapMs = 250'000;

// "off", "3.5chars", "20ms", "1.75ms": the shortest exact words.
std::string FrameGapText(const FrameGap& gap);
// Those words, letter case and spaces around the unit aside, with "c",
// "char", "chars", "character" or "characters" for character times and "ms"
// for milliseconds; at most three decimals. Nothing for other text, a bare
// number (which unit would it be?), 0 or an amount past the largest.
std::optional<FrameGap> ParseFrameGap(std::string_view text);

// How long one character takes on the line: its start bit, data bits, parity
// bit and stop bits at the line's rate. Zero for a rate of 0.
std::chrono::nanoseconds CharacterTime(const LineSettings& line);
// The gap as a time on this line; zero when it is off.
std::chrono::nanoseconds GapDuration(const FrameGap& gap, const LineSettings& line);

// Whether a block of `count` bytes, whose first was handed on at `handedOn`,
// follows a silence of at least `gap` since the read before it ended at
// `previousEnd` (none: the first block of a run, which begins a frame).
bool BeginsFrame(std::optional<std::chrono::steady_clock::time_point> previousEnd,
                 std::chrono::steady_clock::time_point handedOn, uint32_t count,
                 std::chrono::nanoseconds character, std::chrono::nanoseconds gap);

}  // namespace tarnwell
