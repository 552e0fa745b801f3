#pragma once
// The gap records of a collected log's time index (kind `gap`): where a
// collector wrote a stream's bytes that did not come in order, so a reader
// can tell the stream's bytes from the zeros that stand for bytes still to
// come or lost. The record's offset is the log's, as every record's; its
// text is one of
//
//   missing <count>         [offset, offset + count) did not arrive: the log
//                           holds zeros there (a hole, which takes no disk),
//                           and a data record over them, stamped between the
//                           bytes around them, when the sender read them
//   filled <count> +<span>  bytes of a hole that arrived since and are in
//                           place now; the record's time is when the sender
//                           read the first, the span as a data record's
//   lost <count>            the sender no longer holds them: zeros for good
//   before <offset>         the log begins at this offset of the stream (a
//                           collector that first saw the stream there)
//
// so `cat` of a log's parts in order gives every byte at its place, and a
// reader that knows nothing of gaps reads the log as the bytes it holds.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "time_index.h"

namespace tarnwell {

// [from, to).
struct ByteRange {
    uint64_t from = 0, to = 0;
    uint64_t Size() const { return to > from ? to - from : 0; }
    bool Empty() const { return to <= from; }
    bool operator==(const ByteRange&) const = default;
};

// Disjoint ranges in order, the neighbours joined.
class ByteRanges {
public:
    void Add(ByteRange range);
    void Remove(ByteRange range);
    void Remove(const ByteRanges& ranges);
    // The parts inside `range`.
    ByteRanges Within(ByteRange range) const;
    bool Intersects(ByteRange range) const { return !Within(range).Empty(); }

    bool Empty() const { return m_ranges.empty(); }
    size_t Count() const { return m_ranges.size(); }
    uint64_t Bytes() const;
    const std::vector<ByteRange>& Ranges() const { return m_ranges; }
    // A range-for over a temporary keeps it alive only through these.
    std::vector<ByteRange>::const_iterator begin() const { return m_ranges.begin(); }
    std::vector<ByteRange>::const_iterator end() const { return m_ranges.end(); }
    bool operator==(const ByteRanges&) const = default;

private:
    std::vector<ByteRange> m_ranges;
};

struct GapNote {
    enum class State { Missing, Filled, Lost, Before };
    State state = State::Missing;
    uint64_t count = 0;  // Before: the stream offset
    int64_t span = 0;    // Filled: microseconds from the first byte's read to the last read's end
};
std::string GapText(const GapNote& note);
std::optional<GapNote> ParseGapText(std::string_view text);

// What the gap records of an index say, in the log's offsets.
struct LogGaps {
    ByteRanges missing;  // zeros that wait for their bytes
    ByteRanges lost;     // zeros for good
    std::optional<uint64_t> streamBegins;
};
LogGaps GapsOf(const std::vector<TimeRecord>& records);

// One line for each range, for people: "bytes 100 to 200 did not arrive
// (zeros in the log)"; empty when there is nothing to say.
std::string DescribeGaps(const LogGaps& gaps);

}  // namespace tarnwell
