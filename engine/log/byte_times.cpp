#include "byte_times.h"

#include <algorithm>
#include <array>
#include <cstdlib>

namespace tarnwell {

std::optional<double> CharacterMicros(std::string_view settings) {
    // "115200,8,N,1,None"
    std::array<std::string_view, 5> field;
    for (size_t i = 0; i < field.size(); ++i) {
        const size_t comma = settings.find(',');
        field[i] = settings.substr(0, comma);
        if (comma == std::string_view::npos) {
            if (i + 1 != field.size()) return std::nullopt;
            settings = {};
        } else {
            settings.remove_prefix(comma + 1);
        }
    }
    const auto number = [](std::string_view s) -> std::optional<double> {
        if (s.empty() || s.size() > 12 || s.find_first_not_of("0123456789.") != s.npos)
            return std::nullopt;
        return std::strtod(std::string(s).c_str(), nullptr);
    };
    const auto baud = number(field[0]), data = number(field[1]), stop = number(field[3]);
    if (!baud || !data || !stop || *baud <= 0) return std::nullopt;
    const double parity = field[2] == "N" ? 0 : 1;
    return (1 + *data + parity + *stop) * 1e6 / *baud;
}

std::string ByteTimes::Open(const std::string& logPath) {
    m_current.reset();
    m_micros = 0;
    m_marks.clear();
    std::string why = m_reader.Open(TimeIndexPath(logPath));
    if (!why.empty()) return why;
    FindCurrentRun();
    return {};
}

void ByteTimes::Reread() {
    if (!m_reader.IsOpen()) return;
    m_current.reset();
    m_micros = 0;
    m_marks.clear();
    m_reader.Rewind();
    FindCurrentRun();
}

ByteTimes::Answer ByteTimes::TimeOf(uint64_t offset, UtcMicros& time) {
    if (!m_reader.IsOpen()) return Answer::Never;
    for (;;) {
        if (m_current && offset < m_current->End()) {
            if (offset < m_current->offset) return Answer::Never;
            time = TimeWithin(m_current->time, m_current->readEnd, offset - m_current->offset,
                              m_micros);
            return Answer::Known;
        }
        auto r = m_reader.Next();
        if (!r) return Answer::NotYet;
        Take(*r);
    }
}

void ByteTimes::Seek(uint64_t offset) {
    if (!m_reader.IsOpen()) return;
    if (m_current && m_current->offset <= offset && offset < m_current->End()) return;
    if (m_marks.empty()) {
        m_current.reset();
        m_micros = m_runMicros;
        m_reader.Rewind(m_runStart);
        return;
    }
    // The last mark at or before the offset; before the first, the first.
    auto after = std::upper_bound(m_marks.begin(), m_marks.end(), offset,
                                  [](uint64_t value, const Mark& m) { return value < m.offset; });
    const Mark& mark = after == m_marks.begin() ? *after : *(after - 1);
    m_current.reset();
    m_micros = mark.micros;
    m_reader.Rewind(mark.position);
}

std::vector<ByteTimes::Stretch> ByteTimes::Stretches(uint64_t from, uint64_t to) {
    std::vector<Stretch> out;
    if (!m_reader.IsOpen() || from >= to) return out;
    Seek(from);
    const auto keep = [&](const TimeRecord& r) {
        if (r.End() > from && r.offset < to)
            out.push_back({r.offset, r.count, r.time, r.readEnd, m_micros});
    };
    if (m_current) keep(*m_current);
    while (auto r = m_reader.Next()) {
        Take(*r);
        if (r->kind != TimeRecordKind::Data || r->count == 0) continue;
        if (r->offset >= to) break;
        keep(*r);
    }
    return out;
}

void ByteTimes::Take(const TimeRecord& r) {
    if (r.kind == TimeRecordKind::Start || r.kind == TimeRecordKind::Settings) {
        if (const auto micros = CharacterMicros(r.text)) m_micros = *micros;
    } else if (r.kind == TimeRecordKind::Data && r.count > 0) {
        m_current = r;
    }
}

// Only the records of the log's bytes as they are now (after its last
// emptying), with the line settings in force where they begin; on the way the
// marks a later Seek starts from.
void ByteTimes::FindCurrentRun() {
    struct Seen {
        uint64_t at;
        bool data;
        uint64_t offset;
        double micros;
    };
    std::vector<std::pair<uint64_t, double>> changes;  // where the settings changed
    std::vector<Seen> marks;
    size_t data = 0;
    double micros = 0;
    const uint64_t start = m_reader.FindCurrentRun([&](const TimeRecord& r, uint64_t at) {
        if (r.kind == TimeRecordKind::Start || r.kind == TimeRecordKind::Settings) {
            if (const auto m = CharacterMicros(r.text)) {
                changes.emplace_back(at, *m);
                micros = *m;
            }
        } else if (r.kind == TimeRecordKind::Data && r.count > 0 && data++ % kMarkEvery == 0) {
            marks.push_back({at, true, r.offset, micros});
        }
    });
    m_micros = 0;
    for (const auto& [at, m] : changes)
        if (at < start) m_micros = m;
    m_runStart = start;
    m_runMicros = m_micros;
    // Marks of the current run only, in offset order (a record that later
    // emptyings cut starts where it started).
    for (const Seen& s : marks)
        if (s.at >= start && (m_marks.empty() || s.offset >= m_marks.back().offset))
            m_marks.push_back({s.at, s.offset, s.micros});
}

}  // namespace tarnwell
