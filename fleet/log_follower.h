#pragma once
// LogFollower: reads a port's log that another thread or process is writing,
// block by block, with each block's time taken from the log's time index. It
// only reads: the logger never knows it is followed.
//
// The stream: a port's bytes in the order they were logged, across every file
// the port has logged into, each byte at one stream offset. The offset counts
// on across a rotation (the live file becomes a part and starts again empty),
// across a change of the output file and across a log emptied by a start
// without append: the bytes of a file follow the last byte of the file read
// before it. So a subscriber that keeps the stream's bytes in one file writes
// each byte where its offset says. A stretch is the part of one file that the
// stream took in one go: a whole part, or a file from where the port began
// logging into it (a file switched to keeps what it held, which the stream
// had already or never had).
//
// The follower holds the file it reads and its index open. When the live name
// comes to name another file (a rotation, or a reopen after another program
// renamed the log), it reads the file it holds to its end, then the parts that
// came after it, by their names, and then the live file. A change of file
// (MoveTo) takes effect once the old file is read up to where the port left
// it. A log emptied and written again, even past the position while nobody
// read (a broker away, a publisher behind), is told by the bytes just before
// the position, which are no longer those that were read, or by its index,
// which was emptied with it: the new bytes then continue the stream.
//
// A block is the part of one index data record at the position (at most
// `maxBytes`). Bytes that no record covers yet are held back for a moment,
// since the index is written a little after the log; when the index does not
// exist, or stays behind, they go out as chunks stamped with the time they
// were read here. Bytes that were in the file when such a wait began have
// all waited by its end, so a backlog that the index does not cover goes out
// at full speed after one wait. A torn last index line is read once it is
// whole.
//
// Used by one thread.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "time_index.h"

namespace tarnwell {

// What a follower resumed at a stream offset checks, to tell that its file
// was emptied and written again since: the hash of the last `length` bytes
// before the offset in its file, and the time of the newest index record
// read by then (an emptying newer than it is one the follower never saw).
struct ByteTail {
    uint32_t length = 0;
    uint64_t hash = 0;
    UtcMicros newestRecord = 0;
};

struct LogBlock {
    uint64_t offset = 0;  // in the stream
    std::string bytes;
    UtcMicros firstTime = 0;
    UtcMicros readEnd = 0;  // when the read that took its last byte ended
    // Of its end (up to kTailBytes before it in its file).
    ByteTail tail{};
};

// Which file on the disk: a rotated part keeps it under its new name.
struct FileIdentity {
    uint64_t device = 0;
    uint64_t inode = 0;
    bool operator==(const FileIdentity&) const = default;
};
std::optional<FileIdentity> IdentityOf(const std::string& path);

// Where a stretch of the stream lies: the file, by the name it was found
// under and by its identity, the stream offset of the stretch's first byte
// and where in the file that byte is, and the live name the file was logged
// under (the name its parts are made from); empty when it is `path`.
struct StreamPlace {
    std::string path;
    std::optional<FileIdentity> identity;
    uint64_t base = 0;
    uint64_t start = 0;
    std::string live{};
    const std::string& LiveName() const { return live.empty() ? path : live; }
};

class LogFollower {
public:
    static constexpr size_t kMaxBlock = size_t{64} * 1024;
    // How long bytes wait for their index record before going out unstamped.
    static constexpr UtcMicros kIndexGrace = 2'000'000;
    static constexpr uint32_t kTailBytes = 64;

    // Follows `logPath` from stream offset `from`, which lies in its file at
    // the same offset.
    LogFollower(std::string logPath, uint64_t from);
    // Follows `logPath` from stream offset `from`, which lies in the stretch
    // `place`: in that file when it is still there (under its name, or as a
    // part of its live name) and still holds `tail` before the offset, then
    // in what came after it. When it is gone, or was emptied and written
    // again, what the live file holds continues the stream at `from`.
    LogFollower(std::string logPath, uint64_t from, const StreamPlace& place,
                std::optional<ByteTail> tail = std::nullopt);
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
    // The port logs into `logPath` from its offset `start` on (where it began
    // logging into it): the file being read is read up to where the port
    // left it, and the stream goes on there. Changes follow one another.
    void MoveTo(std::string logPath, uint64_t start = 0);
    // Bytes that no index record covers go out at once: for a reader of what
    // was logged long ago.
    void SetSettled() { m_grace = 0; }
    // The caller tells the follower whenever a name in the log's folder may
    // have come to name another file (inotify's creations and renames), so
    // it need not look at the live name each time it finds nothing new.
    void WatchNames() { m_namesWatched = true; }
    void NamesChanged() { m_namesChanged = true; }
    // Called with each stretch as it enters the stream (its file opened).
    void SetPlaceSink(std::function<void(const StreamPlace&)> sink) { m_sink = std::move(sink); }

    // The stream offset of the next byte.
    uint64_t Position() const { return m_base + m_position - m_start; }
    // The live name followed: the newest one.
    const std::string& Path() const { return m_moves.empty() ? m_path : m_moves.back().path; }
    // The stretch that holds stream offset `offset`, of those read lately.
    StreamPlace PlaceOf(uint64_t offset) const;
    // Forgets the stretches wholly before stream offset `offset`.
    void ForgetBefore(uint64_t offset);
    // Whether everything logged so far has been read.
    bool CaughtUp();
    // Whether bytes wait for their index record (Next will give them later),
    // and until when at most: then they go unstamped.
    bool HoldsBack() const { return m_unstampedSince.has_value(); }
    std::optional<UtcMicros> HeldUntil() const;
    // The last block ended where the live file ended when Next looked: the
    // next call finds nothing unless the log was written since.
    bool AtSeenEnd() const { return m_atSeenEnd; }
    // True once the log was found emptied (shorter than the position, or
    // written again); its new bytes then go on in the stream.
    bool TakeEmptied();

private:
    struct Move {
        std::string path;
        uint64_t start = 0;
        // Where the port left the file before: its identity and size then.
        std::optional<FileIdentity> previous;
        uint64_t previousEnd = 0;
    };

    bool OpenCurrent();
    // The end of what the file being read holds for this stretch.
    uint64_t StretchEnd(uint64_t size) const;
    bool AtEndOfFile(uint64_t size);
    bool LiveNameMoved();
    void QueueLaterParts();
    void Advance(std::string path, uint64_t start = 0);
    void ApplyMove();
    void Emptied();
    // False when the index shows the log was emptied under the position.
    bool ReadIndex();
    void OpenIndex();
    void ResetIndex();
    void CloseFiles();
    void Enter();

    std::string m_path;                      // the live name
    std::string m_current;                   // the file being read, by the name it was found under
    std::optional<FileIdentity> m_identity;  // of m_current, once open
    std::deque<std::string> m_after;         // whole files to read before the live one
    std::deque<Move> m_moves;                // changes of file not yet reached
    std::vector<StreamPlace> m_places;       // the stretches read lately, oldest first
    bool m_entered = false;                  // m_places.back() went to the sink
    uint64_t m_base = 0;                     // the stream offset of the stretch's first byte
    uint64_t m_start = 0;                    // in m_current
    uint64_t m_position = 0;                 // in m_current
    std::string m_tail;  // the bytes of m_current just before m_position, once read
    std::optional<ByteTail> m_resumeTail;  // to check at the first read after a resume
    int m_fd = -1;
    int m_indexFd = -1;
    std::chrono::steady_clock::time_point m_indexTried{};
    bool m_indexTriedOnce = false;
    uint64_t m_indexRead = 0;     // bytes of the index taken in
    std::string m_indexTail;      // a line not yet whole
    std::string m_indexSeenTail;  // the index's last bytes taken in
    bool m_indexSeen = false;
    bool m_indexRewritten = false;     // read again from its start: an emptied log shows in it
    UtcMicros m_newestIndexTime = 0;   // of the records read
    UtcMicros m_rewrittenAfter = 0;    // the newest before the index was written again
    std::deque<TimeRecord> m_records;  // data records ending after the position
    UtcMicros m_grace = kIndexGrace;
    std::optional<UtcMicros> m_unstampedSince;
    uint64_t m_waitUpTo = 0;      // the file's size when that wait began
    uint64_t m_releasedUpTo = 0;  // bytes before this have waited their grace
    bool m_namesWatched = false;
    bool m_namesChanged = true;
    std::chrono::steady_clock::time_point m_namesLooked{};
    bool m_emptied = false;
    bool m_atSeenEnd = false;
    std::function<void(const StreamPlace&)> m_sink;
};

}  // namespace tarnwell
