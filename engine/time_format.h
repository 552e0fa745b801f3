#pragma once
// Every printed form of a moment, in one place: the time index's UTC stamps
// and the local stamps of the lines people read (status lines, the trace,
// --lines). Any thread may call them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwell {

// Microseconds since 1970-01-01T00:00:00Z.
using UtcMicros = int64_t;
UtcMicros UtcNow();

// "2024-05-01T14:03:12.104233Z".
std::string FormatUtc(UtcMicros t);
std::optional<UtcMicros> ParseUtc(std::string_view text);
// Local time to the millisecond with the zone's offset from UTC, the stamp of
// the lines people read (status lines and the trace):
// "2027-01-04T19:11:55.915-05:00". The offset makes it one moment wherever it
// is read. Any thread may call it: the zone is the one the process had when
// it first asked (a later change of TZ is not seen, and nothing re-reads it).
// Milliseconds for people reading status lines; microseconds, as the index
// keeps them, for the lines of a log.
enum class LocalPrecision { Millis, Micros };
std::string FormatLocal(UtcMicros t, LocalPrecision precision = LocalPrecision::Millis);

}  // namespace tarnwell
