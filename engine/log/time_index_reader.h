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
// Threads: one thread at a time, like the FILE it reads.

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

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
    // Back to the first record, or to a place that Position() gave.
    void Rewind(uint64_t position = 0);
    // Where the record that Next() returned last began in the file.
    uint64_t Position() const { return m_recordAt; }

    // The first line names the format; known once the first line was read.
    bool HasHeader() const { return m_hasHeader; }
    // Whole lines that were no record.
    size_t SkippedLines() const { return m_skipped; }
    // A read of the file failed (not its end): the system's words.
    const std::string& ReadError() const { return m_readError; }

private:
    bool Fill();

    std::FILE* m_file = nullptr;
    std::string m_buffer;
    size_t m_at = 0;          // the next unread byte of m_buffer
    uint64_t m_bufferAt = 0;  // the file position of m_buffer[0]
    uint64_t m_recordAt = 0;
    bool m_firstLine = true;
    bool m_hasHeader = false;
    size_t m_skipped = 0;
    std::string m_readError;
};

}  // namespace tarnwell
