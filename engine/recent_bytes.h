#pragma once
// RecentBytes: the newest bytes a port received and its receive rate, kept for
// a live view of the port.
//
// Threads: one writer, the channel's worker, calls Append once per block it
// read (one copy, one clock reading it already has), with the times of the
// read that the time index is given and where the block went in the log.
// Any other thread, the window's, takes copies: the bytes that arrived since
// a sequence number it remembers, the reads' stamps beside them, and the rate
// of the last minute. A mutex guards both; the writer
// holds it for one memcpy of a block, the reader for one copy of at most the
// ring's size. The ring's memory is taken at the first block, so a port that
// never receives costs nothing.

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "time_format.h"

namespace tarnwell {

class RecentBytes {
public:
    using Clock = std::chrono::steady_clock;
    // The bytes kept: the newest 64 KiB.
    static constexpr size_t kCapacity = 65536;
    // One rate sample a second, for the last minute.
    static constexpr size_t kRateSeconds = 60;

    // One read: when its first byte came and when the read ended (UTC, as
    // the time index has them; 0: not known), and the log offset its first
    // byte went to (-1: it reached no log).
    struct Stamp {
        uint64_t seq = 0;  // the sequence number of the read's first byte
        UtcMicros first = 0, last = 0;
        int64_t fileOffset = -1;
        bool operator==(const Stamp&) const = default;
    };

    void Append(const void* data, size_t count, Clock::time_point now, UtcMicros first = 0,
                UtcMicros last = 0, int64_t fileOffset = -1);

    // Appends to `out` the kept bytes from sequence number `since` on (every
    // byte ever appended has the next number, from 0) and returns the number of
    // the first byte copied: larger than `since` when older bytes have left the
    // ring meanwhile. `since` beyond the end copies nothing.
    // With `stamps`, the stamps of the reads the copied bytes came in are
    // appended to it, oldest first (the first may begin before the copy).
    uint64_t CopySince(uint64_t since, std::vector<uint8_t>& out,
                       std::vector<Stamp>* stamps = nullptr) const;
    // Sequence number the next byte will have: all bytes appended so far.
    uint64_t Total() const;

    // Bytes received in each of the last kRateSeconds whole seconds before
    // `now`, oldest first; the second under way is not counted yet.
    std::array<uint64_t, kRateSeconds> RatePerSecond(Clock::time_point now) const;

private:
    static int64_t SecondOf(Clock::time_point t) {
        return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
    }

    mutable std::mutex m_mutex;
    std::vector<uint8_t> m_ring;  // kCapacity once the first block arrived
    uint64_t m_total = 0;
    // The reads whose bytes the ring still holds, one entry a read.
    std::deque<Stamp> m_stamps;
    // Bytes per second, indexed by second modulo the size and tagged with the
    // second they hold, so a stale slot reads as a quiet second.
    std::array<uint64_t, kRateSeconds + 1> m_rate{};
    std::array<int64_t, kRateSeconds + 1> m_rateSecond{};
};

}  // namespace tarnwell
