#pragma once
// The read time-outs of the communications interface as one deadline, for a
// back end whose system has no such time-outs of its own: what the record
// asks of one read, when that read must end, and how long it may still wait.
//
// A read of `count` bytes ends when they all arrived, or when the total
// time-out (multiplier times count, plus the constant) has passed, or when the
// interval time-out passed between two bytes. The documented special cases:
// an interval of MAXDWORD with no total returns what is queued at once; an
// interval and a multiplier of MAXDWORD with a finite constant return as soon
// as anything arrived, or at the constant.

#include <chrono>
#include <cstdint>

#include "comm_types.h"

namespace tarnwell {

class ReadTimeout {
public:
    using Clock = std::chrono::steady_clock;

    // One read of `count` bytes whose total time-out counts from `from`: its
    // start, or earlier for bytes that already waited in the kernel for it.
    ReadTimeout(const COMMTIMEOUTS& t, uint32_t count, Clock::time_point from);

    // Returns what is queued, without waiting.
    bool Immediate() const { return m_immediate; }
    // Returns as soon as one byte arrived.
    bool ReturnOnAny() const { return m_returnOnAny; }
    // Neither of those and no interval time-out, which needs to see each byte
    // arrive: the read may sleep through arrivals.
    bool MayNap() const { return !m_immediate && !m_returnOnAny && !m_hasInterval; }
    bool HasDeadline() const { return m_hasTotal; }
    Clock::time_point Deadline() const { return m_deadline; }

    // Milliseconds a wait for the next byte may take at `now`, rounded up, as
    // poll() takes them: -1 for no limit, 0 once the read must end. With an
    // interval time-out the gap after `lastByte` counts once a byte arrived.
    int RemainingMs(Clock::time_point now, bool anyByte, Clock::time_point lastByte) const;
    // The end of a sleep that wants to last until `wanted`, not past the deadline.
    Clock::time_point Limit(Clock::time_point wanted) const;

private:
    bool m_immediate;
    bool m_returnOnAny;
    bool m_hasInterval;
    bool m_hasTotal;
    std::chrono::milliseconds m_interval;
    Clock::time_point m_deadline;
};

// Milliseconds from `now` to `until` for poll(), rounded up; 0 once passed.
int PollMillis(ReadTimeout::Clock::time_point now, ReadTimeout::Clock::time_point until);

}  // namespace tarnwell
