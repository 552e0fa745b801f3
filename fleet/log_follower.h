#pragma once
// LogFollower: reads a log that another thread or process is writing, block
// by block from a position, with each block's time taken from the log's time
// index. It only reads: the logger never knows it is followed.
//
// A block is the part of one index data record at the position (at most
// `maxBytes`). Bytes that no record covers yet are held back for a moment,
// since the index is written a little after the log; when the index does not
// exist, or stays behind, they go out as chunks stamped with the time they
// were read here. A torn last index line is read once it is whole.
//
// Used by one thread. A later log (a rotated part) is taken up with MoveTo.

#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "time_index.h"

namespace tarnwell {

struct LogBlock {
    uint64_t offset = 0;
    std::string bytes;
    UtcMicros firstTime = 0;
    UtcMicros lastTime = 0;
};

class LogFollower {
public:
    static constexpr size_t kMaxBlock = 64 * 1024;
    // How long bytes wait for their index record before going out unstamped.
    static constexpr UtcMicros kIndexGrace = 2'000'000;

    LogFollower(std::string logPath, uint64_t from);
    ~LogFollower();
    LogFollower(const LogFollower&) = delete;
    LogFollower& operator=(const LogFollower&) = delete;

    // The next block at Position(), which then moves past it; nullopt when
    // there is nothing to send yet. `now` is for tests.
    std::optional<LogBlock> Next(size_t maxBytes = kMaxBlock,
                                 std::optional<UtcMicros> now = std::nullopt);
    // Go back (or on) to `offset`: blocks that were not delivered are read again.
    void Rewind(uint64_t offset);
    // Follow another log from `from`: its rotated successor, usually from 0.
    void MoveTo(std::string logPath, uint64_t from = 0);

    uint64_t Position() const { return m_position; }
    const std::string& Path() const { return m_path; }
    // True once the log was found shorter than the position (it was emptied);
    // the follower then starts again from its beginning.
    bool TakeEmptied();

private:
    void ReadIndex();
    void CloseFiles();

    std::string m_path;
    uint64_t m_position = 0;
    int m_fd = -1;
    uint64_t m_indexRead = 0;  // bytes of the index taken in
    std::string m_indexTail;   // a line not yet whole
    bool m_indexSeen = false;
    std::deque<TimeRecord> m_records;  // data records ending after the position
    std::optional<UtcMicros> m_unstampedSince;
    bool m_emptied = false;
};

}  // namespace tarnwell
