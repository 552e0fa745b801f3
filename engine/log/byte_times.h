#pragma once
// When each byte of a log arrived, from its time index, the same for every
// reader (the shell's --lines and the live view's scrollback).
//
// A byte's time: its record's first byte's read, plus the line's character
// time for each byte before it in the record (from the line settings of the
// run's start or of its last change), never past the end of the record's
// read. A log without line settings in its index (a collected one) gives each
// byte its record's time. A byte that no record covers (the index was off, or
// a crash cut it short) has no time.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "time_index.h"
#include "time_index_reader.h"

namespace tarnwell {

// The microseconds a character takes on the line of a start or settings
// record's text ("115200,8,N,1,None"); nothing for text that is no settings.
std::optional<double> CharacterMicros(std::string_view settings);

// The time of the byte `into` bytes after the first of a read (or record)
// whose first byte came at `first` and whose read ended at `end`.
inline UtcMicros TimeWithin(UtcMicros first, UtcMicros end, uint64_t into, double micros) {
    const UtcMicros t = first + static_cast<UtcMicros>(static_cast<double>(into) * micros);
    return std::min(t, std::max(end, first));
}

// What an index says of the time of the log's bytes, asked for in the order
// of their offsets.
class ByteTimes {
public:
    enum class Answer { Known, Never, NotYet };

    // Empty on success, else the reader's words ("no time index beside ...").
    std::string Open(const std::string& logPath);
    bool IsOpen() const { return m_reader.IsOpen(); }
    void Close() { m_reader.Close(); }

    // Reads the index from the start again: the log was emptied.
    void Reread();

    // The time of the byte at `offset`; offsets are asked for in their order,
    // or after a Seek.
    Answer TimeOf(uint64_t offset, UtcMicros& time);

    // Reading from somewhere else than the start: back to the place the
    // opening pass marked nearest before `offset`, so a reader paging
    // backwards through a long index reads a few records, not the index.
    void Seek(uint64_t offset);

    // The data records that cover bytes of [from, to), in offset order, each
    // with the character time in force there.
    struct Stretch {
        uint64_t offset = 0, count = 0;
        UtcMicros first = 0, end = 0;
        double micros = 0;
    };
    std::vector<Stretch> Stretches(uint64_t from, uint64_t to);

private:
    void Take(const TimeRecord& r);
    void FindCurrentRun();

    // Every kMarkEvery-th data record of the current run: where it is in the
    // index, the log offset it begins at, and the character time there.
    static constexpr size_t kMarkEvery = 256;
    struct Mark {
        uint64_t position, offset;
        double micros;
    };
    std::vector<Mark> m_marks;
    uint64_t m_runStart = 0;
    double m_runMicros = 0;
    TimeIndexReader m_reader;
    std::optional<TimeRecord> m_current;
    double m_micros = 0;
};

}  // namespace tarnwell
