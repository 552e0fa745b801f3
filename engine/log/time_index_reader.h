#pragma once
// TimeIndexReader: the records of a time index one at a time, as the file
// holds them, so that a reader of a month's index holds one record, not the
// month. A line that is not whole yet (the writer is in the middle of it, or
// a crash cut it short) is not a record: Next() ends before it, and once the
// writer has finished the line a later Next() returns it, so a reader can
// follow an index that is being written.
//
// Only a regular file is an index: a folder or a named pipe of that name is
// refused when opened, with words that say so, so that no reader crashes on
// a folder or waits for ever on a pipe.
//
// Which records describe the log as it is now is decided here for every
// reader (time_index.h says the rule): FindCurrentRun reads the index once,
// goes back to where the records of the log's current bytes begin (after its
// last emptying to nothing) and from then on Next() cuts each data record to
// the bytes that later emptyings left of it, and skips one they left nothing
// of. Records written after that pass need no cut: the writer records an
// emptying before the data that follows it, and a reader that sees the log
// shrink under it (one that follows) calls FindCurrentRun again.
//
// Threads: one thread at a time, like the FILE it reads.

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "time_index.h"

namespace tarnwell {

class TimeIndexReader {
public:
    TimeIndexReader() = default;
    ~TimeIndexReader();
    TimeIndexReader(const TimeIndexReader&) = delete;
    TimeIndexReader& operator=(const TimeIndexReader&) = delete;

    // Empty on success, else why not ("no time index beside ...",
    // "... is a folder, not a time index").
    std::string Open(const std::string& indexPath);
    bool IsOpen() const { return m_file != nullptr; }
    void Close();

    // The next record, or nothing at the end of what the file holds now.
    std::optional<TimeRecord> Next();
    // Back to the first record, all that was read forgotten (the file may
    // have been written anew), or to a place that Position() gave.
    void Rewind(uint64_t position = 0);
    // Where the record that Next() returned last began in the file.
    uint64_t Position() const { return m_recordAt; }
    // Just past the last whole line read: the end of the file's whole lines
    // once Next() has returned nothing.
    uint64_t ReadThrough() const { return m_bufferAt + m_at; }

    // See the header: reads to the end of the file as it is now and goes
    // back to the first record of the log's current bytes; its position.
    // `seen` is shown every record of the file on the way, with its position
    // (a reader that needs what came before the run: the line settings).
    uint64_t FindCurrentRun(
        const std::function<void(const TimeRecord&, uint64_t position)>& seen = nullptr);
    // Records before the run that FindCurrentRun found: of bytes the log no
    // longer holds.
    uint64_t RecordsBeforeRun() const { return m_recordsBeforeRun; }

    // The first line names the format; known once the first line was read.
    bool HasHeader() const { return m_hasHeader; }
    // Whole lines that were no record.
    size_t SkippedLines() const { return m_skipped; }
    // Once Next() has returned nothing: the file ends in a line not whole yet.
    bool EndsInPartialLine() const { return m_buffer.size() > m_at; }
    // A read of the file failed (not its end): the system's words.
    const std::string& ReadError() const { return m_readError; }

private:
    bool Fill();
    std::optional<TimeRecord> NextLine();
    void Reposition(uint64_t position);

    // Records before `position` describe only the bytes below `keep`: the
    // emptyings after them, fewest bytes first, in the file's order.
    struct Cut {
        uint64_t position, keep;
    };
    std::vector<Cut> m_cuts;
    size_t m_nextCut = 0;
    uint64_t m_recordsBeforeRun = 0;

    std::FILE* m_file = nullptr;
    std::string m_buffer;
    size_t m_at = 0;          // the next unread byte of m_buffer
    uint64_t m_bufferAt = 0;  // the file position of m_buffer[0]
    uint64_t m_recordAt = 0;
    bool m_firstLine = true;
    bool m_hasHeader = false;
    size_t m_skipped = 0;
    uint64_t m_countedThrough = 0;  // the lines before were counted in m_skipped
    std::string m_readError;
};

}  // namespace tarnwell
