#include "gap_records.h"

#include <algorithm>
#include <charconv>

namespace tarnwell {
namespace {

bool ParseCount(std::string_view text, uint64_t& value) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return !text.empty() && ec == std::errc() && end == text.data() + text.size();
}

constexpr std::string_view kWords[] = {"missing", "filled", "lost", "before"};

}  // namespace

void ByteRanges::Add(ByteRange range) {
    if (range.Empty()) return;
    // The first that ends at or after the new one's start can join it.
    auto it = std::lower_bound(m_ranges.begin(), m_ranges.end(), range.from,
                               [](const ByteRange& r, uint64_t at) { return r.to < at; });
    auto last = it;
    while (last != m_ranges.end() && last->from <= range.to) {
        range.from = std::min(range.from, last->from);
        range.to = std::max(range.to, last->to);
        ++last;
    }
    it = m_ranges.erase(it, last);
    m_ranges.insert(it, range);
}

void ByteRanges::Remove(ByteRange range) {
    if (range.Empty()) return;
    std::vector<ByteRange> kept;
    kept.reserve(m_ranges.size() + 1);
    for (const ByteRange& r : m_ranges) {
        if (r.to <= range.from || r.from >= range.to) {
            kept.push_back(r);
            continue;
        }
        if (r.from < range.from) kept.push_back({r.from, range.from});
        if (r.to > range.to) kept.push_back({range.to, r.to});
    }
    m_ranges.swap(kept);
}

void ByteRanges::Remove(const ByteRanges& ranges) {
    for (const ByteRange& r : ranges.Ranges()) Remove(r);
}

ByteRanges ByteRanges::Within(ByteRange range) const {
    ByteRanges out;
    for (const ByteRange& r : m_ranges) {
        if (r.from >= range.to) break;
        const ByteRange part{std::max(r.from, range.from), std::min(r.to, range.to)};
        if (!part.Empty()) out.m_ranges.push_back(part);
    }
    return out;
}

uint64_t ByteRanges::Bytes() const {
    uint64_t bytes = 0;
    for (const ByteRange& r : m_ranges) bytes += r.Size();
    return bytes;
}

std::string GapText(const GapNote& note) {
    std::string text =
        std::string(kWords[static_cast<size_t>(note.state)]) + " " + std::to_string(note.count);
    if (note.state == GapNote::State::Filled) text += " +" + std::to_string(note.span);
    return text;
}

std::optional<GapNote> ParseGapText(std::string_view text) {
    const size_t space = text.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    const auto word = std::find(std::begin(kWords), std::end(kWords), text.substr(0, space));
    if (word == std::end(kWords)) return std::nullopt;
    GapNote note;
    note.state = static_cast<GapNote::State>(word - std::begin(kWords));
    std::string_view rest = text.substr(space + 1);
    if (note.state == GapNote::State::Filled) {
        const size_t plus = rest.find(" +");
        uint64_t span = 0;
        if (plus == std::string_view::npos || !ParseCount(rest.substr(plus + 2), span))
            return std::nullopt;
        note.span = static_cast<int64_t>(span);
        rest = rest.substr(0, plus);
    }
    if (!ParseCount(rest, note.count)) return std::nullopt;
    return note;
}

LogGaps GapsOf(const std::vector<TimeRecord>& records) {
    LogGaps gaps;
    for (const TimeRecord& r : records) {
        if (r.kind != TimeRecordKind::Gap) continue;
        const auto note = ParseGapText(r.text);
        if (!note) continue;
        const ByteRange range{r.offset, r.offset + note->count};
        switch (note->state) {
            case GapNote::State::Missing:
                gaps.missing.Add(range);
                break;
            case GapNote::State::Filled:
                gaps.missing.Remove(range);
                gaps.lost.Remove(range);
                break;
            case GapNote::State::Lost:
                // Only what was missing can be lost: bytes in place stay.
                for (const ByteRange& part : gaps.missing.Within(range)) {
                    gaps.missing.Remove(part);
                    gaps.lost.Add(part);
                }
                break;
            case GapNote::State::Before:
                gaps.streamBegins = note->count;
                break;
        }
    }
    return gaps;
}

std::string DescribeGaps(const LogGaps& gaps) {
    std::string out;
    if (gaps.streamBegins && *gaps.streamBegins > 0)
        out += "the log begins at byte " + std::to_string(*gaps.streamBegins) +
               " of its stream: the bytes before were sent before it was collected\n";
    // In the log's order, whichever kind.
    std::vector<std::pair<ByteRange, bool>> all;
    for (const ByteRange& r : gaps.missing.Ranges()) all.emplace_back(r, false);
    for (const ByteRange& r : gaps.lost.Ranges()) all.emplace_back(r, true);
    std::sort(all.begin(), all.end(),
              [](const auto& a, const auto& b) { return a.first.from < b.first.from; });
    for (const auto& [r, lost] : all)
        out += "bytes " + std::to_string(r.from) + " to " + std::to_string(r.to) + " of the log " +
               (lost ? "are lost: the sender no longer had them (zeros)\n"
                     : "have not arrived (zeros until they do)\n");
    return out;
}

}  // namespace tarnwell
