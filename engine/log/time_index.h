#pragma once
// The time index beside a log: when the log's bytes arrived, and what happened
// to the port, without a byte added to the log itself.
//
// The index is plain text, one record a line, only ever appended to, so that
// `grep 14:03` and `tail -f` work on it. Its first line names the format:
//
//   # tarnwell-times 1
//   2024-05-01T14:03:12.104233Z start 0 115200,8,N,1,None
//   2024-05-01T14:03:12.161020Z data 0 3456 +298113
//   2024-05-01T14:03:15.007730Z stop 3456
//
// Every record begins with a UTC time (microseconds, ISO 8601), its kind and
// the log offset it applies to. A data record then carries its byte count and,
// as microseconds after its time, when the read that took its last byte ended:
// a read waits for more bytes, so its last byte may have come well before its
// end (up to the read's time-out, on a line that goes quiet). An event
// carries free text (the line settings of a start, the reason of a failure).
// A line without its newline is one a crash cut short; readers ignore it, and
// every line they cannot read.
//
// The format grows without a new version: readers skip every line they cannot
// read, so a later kind of line costs an older reader only that line. The
// first such line is the estimated data record, a data record followed by the
// word "estimated": bytes that reached the log but no record (a crash took
// the record being coalesced), known to have come after the record's time
// and before its end, the log's last change (see RepairTimeIndex).
//
// An index tells what happened to its log, emptyings included: an `emptied`
// record at offset N says that the log was cut to N bytes there (a start
// without append: 0; another program's truncate; a log found shorter than its
// index at the next start), so the records before it describe only the bytes
// below N. Data that starts below the end of the data before it says the
// same of its offset. TimeIndexReader::FindCurrentRun applies that rule for
// every reader.
//
// TimeIndexWriter is used by one thread, the logger's worker. It never throws
// and never stops the logging: when the index cannot be written it says so
// once (Failed()) and drops what follows until the next Open. The worker's
// calls, in order: Open with the log's append choice as the log is opened,
// Event(Start) with the line settings, Data after each block reached the log
// (its offset is the log's size before the write), Flush when a read returns
// nothing, Sync beside the log's own sync, Event(Stop) and Close at the end.

#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "time_format.h"

namespace tarnwell {

// The index's name for a log: the log's own name and this suffix.
inline constexpr std::string_view kTimeIndexSuffix = ".times";
inline constexpr std::string_view kTimeIndexHeader = "# tarnwell-times 1";

std::string TimeIndexPath(const std::string& logPath);

enum class TimeRecordKind {
    Data,
    Start,  // text: the line settings
    Stop,
    Settings,        // the line settings changed while logging; text: the new ones
    PortLost,        // text: why
    Waiting,         // waiting for the port to return
    Resumed,         // the port returned and logging goes on
    WriteFailed,     // text: the file error; bytes read from now on may be lost
    WriteRecovered,  // writes work again
    Emptied,         // the log was cut to the record's offset; text: its size before
    Gap,             // bytes of a collected stream that did not come in order; text: gap_records.h
};

// The word a record line uses for a kind, and back.
std::string_view KindName(TimeRecordKind kind);
std::optional<TimeRecordKind> KindFromName(std::string_view name);

struct TimeRecord {
    TimeRecordKind kind = TimeRecordKind::Data;
    UtcMicros time = 0;     // data: the first byte's read
    UtcMicros readEnd = 0;  // data: end of the read that took its last byte; events: = time
    uint64_t offset = 0;
    uint64_t count = 0;  // data only
    std::string text;    // events only
    // Data only: bytes no record had when a crash ended the run; they came
    // between `time` and `readEnd`, when exactly is not known.
    bool estimated = false;

    uint64_t End() const { return offset + count; }
    bool operator==(const TimeRecord&) const = default;
};

// One record as its line, newline included, and back (nullopt for a line that
// is not a record: the header, a comment, garbage).
std::string FormatRecord(const TimeRecord& record);
std::optional<TimeRecord> ParseRecord(std::string_view line);

struct TimeIndex {
    bool hasHeader = false;  // the first line names this format
    std::vector<TimeRecord> records;
    size_t skippedLines = 0;  // lines that could not be read, a torn last one among them
};

// Reads what the index holds now (it may be being written).
TimeIndex ParseTimeIndex(std::string_view text);
// An index that is not there or cannot be read reads as empty; `error` says why.
TimeIndex ReadTimeIndex(const std::string& indexPath, std::string* error = nullptr);

// Before an index is continued, after a crash, a power cut or another
// program's truncate: its torn last line goes (a fragment of a record could
// read as a wrong one), and the index is made to say what the log holds now,
// by adding to it, never by dropping a whole record. A log shorter than its
// current records say gets an `emptied` record at its size (readers cut the
// records before it there); a log longer than they say (a crash took the
// record being coalesced, or the index was off for a while) gets an estimated
// data record for the bytes at its end, from the last time the index knew to
// the log's last change. Returns false when the index could not be repaired
// (it is left as it was); a missing index is no fault, and a file that is no
// index is left alone (TimeIndexWriter::Open sets it aside).
bool RepairTimeIndex(const std::string& logPath, std::string* error = nullptr);

// What a file named as an index holds: an index (a header first, or a header
// that a crash cut short), nothing at all, or something else.
enum class IndexFileState { Missing, Empty, Index, NotAnIndex, NotAFile };
IndexFileState LookAtIndexFile(const std::string& indexPath);

// How a block joins the data record being coalesced, which it must follow in
// the log to join at all.
enum class BlockJoin : uint8_t {
    // After a pause of at most kMaxPause, while the record spans at most
    // kMaxRecordSpan.
    ByPause,
    // A block of the same frame, whatever the pause, while the record spans
    // at most kMaxFrameSpan.
    SameFrame,
    // The first block of a frame: a record of its own.
    NewFrame,
};

// One read's bytes within a block written at once: how many, when the first
// was read and when the read that took the last ended, and how they join.
struct BlockTimes {
    uint64_t count = 0;
    UtcMicros firstTime = 0;
    UtcMicros readEnd = 0;
    BlockJoin join = BlockJoin::ByPause;
};

class TimeIndexWriter {
public:
    // Coalesced data records span at most this much time, so the index keeps
    // at least one record per this much data at any rate.
    static constexpr UtcMicros kMaxRecordSpan = 100'000;
    // A pause longer than this between two reads starts a new record: a burst
    // after a quiet line is stamped as its own.
    static constexpr UtcMicros kMaxPause = 20'000;
    // A frame's record: a line that never pauses for its gap still gets a
    // record a second.
    static constexpr UtcMicros kMaxFrameSpan = 1'000'000;

    TimeIndexWriter() = default;
    ~TimeIndexWriter();
    TimeIndexWriter(const TimeIndexWriter&) = delete;
    TimeIndexWriter& operator=(const TimeIndexWriter&) = delete;

    // Opens the index of `logPath`. With `append` the index is repaired
    // against the log and continued; without, it is emptied as the log is.
    // A file of that name that is no index is never emptied: it is renamed
    // to "<index>.bad-N" (the first N free) and a new index begins, and
    // TakeNote says so. A folder or a pipe of that name is left alone and the
    // index fails. False when it cannot be opened (Failed() is then true).
    bool Open(const std::string& logPath, bool append);
    // What the last Open did that its user should hear of once (an index set
    // aside, an empty index beside a log with bytes); empty when nothing.
    std::string TakeNote() { return std::exchange(m_note, {}); }

    // `count` bytes written at `offset` of the log: the first of them read at
    // `firstTime`, and the read that took the last ended at `readEnd`.
    void Data(uint64_t offset, uint64_t count, UtcMicros firstTime, UtcMicros readEnd,
              BlockJoin join = BlockJoin::ByPause);
    // The reads of one block written at `offset`, in order: the records they
    // complete reach the file in one write.
    void Data(uint64_t offset, std::span<const BlockTimes> reads);
    // An event at `offset` of the log, stamped now unless a time is given.
    void Event(uint64_t offset, TimeRecordKind kind, std::string_view text = {},
               std::optional<UtcMicros> time = std::nullopt);

    // Writes the record being coalesced to the file: when the line goes quiet,
    // so `tail -f` shows the last burst.
    void Flush();
    // Flush, then ask the system to put the index on the disk (fdatasync,
    // FlushFileBuffers). The caller paces it: at most about once a second.
    void Sync();
    void Close();
    // A sync done elsewhere (on a duplicate of NativeHandle) failed: as Sync's
    // own failure, said once, and the index is written no further.
    void SyncFailed(const std::string& reason);

    bool IsOpen() const { return m_file != nullptr; }
    // The descriptor or the HANDLE's value of the open index; -1 when closed.
    intptr_t NativeHandle() const;
    // Lines handed to the system since the writer was made: a change says
    // that the record being coalesced, if there was one, went with them.
    uint64_t LinesWritten() const { return m_linesWritten; }
    // A data record is being coalesced and has not reached the file yet.
    bool HasPending() const { return m_pending.has_value(); }
    // True once a write, sync or open failed; stays true until the next Open.
    bool Failed() const { return m_failed; }
    const std::string& FailureText() const { return m_failureText; }

private:
    // Joins the read to the record being coalesced, or makes it the new one;
    // the line of the record it ends goes to `done`.
    void Coalesce(uint64_t offset, const BlockTimes& read, std::string& done);
    // Whole lines, newlines included.
    void WriteLine(const std::string& line);
    void Fail(const std::string& what);

    std::FILE* m_file = nullptr;
    std::string m_path;
    std::optional<TimeRecord> m_pending;  // the data record being coalesced
    bool m_failed = false;
    std::string m_failureText;
    std::string m_note;
    uint64_t m_linesWritten = 0;
};

}  // namespace tarnwell
