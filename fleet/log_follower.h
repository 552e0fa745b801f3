#pragma once
// LogFollower: reads a port's log that another thread or process is writing,
// block by block, with each block's time taken from the log's time index. It
// only reads: the logger never knows it is followed.
//
// The stream: a port's bytes in the order they were logged, across every file
// the port has logged into, each byte at one stream offset. The offset counts
// on across a rotation (the live file becomes a part and starts again empty),
// across a change of the output file and across a log emptied by a start
// without append: the stream offset of a byte is the bytes of the earlier
// files plus its offset in its own file. So a subscriber that keeps the
// stream's bytes in one file writes each byte where its offset says.
//
// The follower holds the file it reads open. When the live name comes to
// name another file (a rotation, or a reopen after another program renamed
// the log), it reads the file it holds to its end, then the parts that came
// after it, by their names, and then the live file.
//
// A block is the part of one index data record at the position (at most
// `maxBytes`). Bytes that no record covers yet are held back for a moment,
// since the index is written a little after the log; when the index does not
// exist, or stays behind, they go out as chunks stamped with the time they
// were read here. A torn last index line is read once it is whole.
//
// Used by one thread.

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "time_index.h"

namespace tarnwell {

struct LogBlock {
    uint64_t offset = 0;  // in the stream
    std::string bytes;
    UtcMicros firstTime = 0;
    UtcMicros readEnd = 0;  // when the read that took its last byte ended
};

// Which file on the disk: a rotated part keeps it under its new name.
struct FileIdentity {
    uint64_t device = 0;
    uint64_t inode = 0;
    bool operator==(const FileIdentity&) const = default;
};
std::optional<FileIdentity> IdentityOf(const std::string& path);

// Where a stream offset lies: the file, by the name it was found under and by
// its identity, and the stream offset of its first byte.
struct StreamPlace {
    std::string path;
    std::optional<FileIdentity> identity;
    uint64_t base = 0;
};

class LogFollower {
public:
    static constexpr size_t kMaxBlock = size_t{64} * 1024;
    // How long bytes wait for their index record before going out unstamped.
    static constexpr UtcMicros kIndexGrace = 2'000'000;

    // Follows `logPath` from stream offset `from`, which lies in its file.
    LogFollower(std::string logPath, uint64_t from);
    // Follows `logPath` from stream offset `from`, which lies in the file of
    // `place`: that file when it is still there (under its name, or as a part
    // of its name), then what came after it. When it is gone, the live file
    // starts at `from`.
    LogFollower(std::string logPath, uint64_t from, const StreamPlace& place);
    ~LogFollower();
    LogFollower(const LogFollower&) = delete;
    LogFollower& operator=(const LogFollower&) = delete;

    // The next block at Position(), which then moves past it; nullopt when
    // there is nothing to send yet. `now` is for tests.
    std::optional<LogBlock> Next(size_t maxBytes = kMaxBlock,
                                 std::optional<UtcMicros> now = std::nullopt);
    // Go back (or on) to stream offset `offset` in the file being read:
    // blocks that were not delivered are read again.
    void Rewind(uint64_t offset);
    // The port logs into `logPath` from now on: the file being read is read
    // to its end first, and the stream goes on in the new one.
    void MoveTo(std::string logPath);

    // The stream offset of the next byte.
    uint64_t Position() const { return m_base + m_position; }
    // The live name followed.
    const std::string& Path() const { return m_path; }
    // The file that holds stream offset `offset`, of those read lately.
    StreamPlace PlaceOf(uint64_t offset) const;
    // Forgets the files wholly before stream offset `offset`.
    void ForgetBefore(uint64_t offset);
    // Whether everything logged so far has been read.
    bool CaughtUp();
    // True once the log was found shorter than the position (it was emptied);
    // its new bytes then go on in the stream.
    bool TakeEmptied();

private:
    bool OpenCurrent();
    bool AtEndOfFile(uint64_t size);
    void QueueLaterParts();
    void Advance(std::string path);
    void ReadIndex();
    void ResetIndex();
    void CloseFiles();

    std::string m_path;                      // the live name
    std::string m_current;                   // the file being read, by the name it was found under
    std::optional<FileIdentity> m_identity;  // of m_current, once open
    std::deque<std::string> m_after;         // whole files to read before the live one
    std::vector<StreamPlace> m_places;       // the files read lately, oldest first
    uint64_t m_base = 0;                     // the stream offset of m_current's first byte
    uint64_t m_position = 0;                 // in m_current
    int m_fd = -1;
    int m_indexFd = -1;
    uint64_t m_indexRead = 0;  // bytes of the index taken in
    std::string m_indexTail;   // a line not yet whole
    bool m_indexSeen = false;
    std::deque<TimeRecord> m_records;  // data records ending after the position
    std::optional<UtcMicros> m_unstampedSince;
    bool m_emptied = false;
};

}  // namespace tarnwell
