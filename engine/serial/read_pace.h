#pragma once
// How a read paces itself where the kernel hands on every few bytes as they
// arrive (POSIX terminals), so that a port at its line rate is read about
// once per time-out, as the Windows driver buffers a read in the kernel:
//
// After a partial read the rest of the block cannot arrive faster than the
// line carries it, so the read sleeps ("naps") that long instead of waking for
// every few bytes. A nap lets at most kNapBytes arrive at the line rate, less
// than the kernel's receive buffer, so a UART cannot overrun it. A device
// faster than its line rate (a pseudo-terminal, a USB adapter that ignores the
// rate) fills the buffer during the nap: its writer blocks or the kernel
// throttles it, so nothing is lost, and the reads that follow wait for its
// data instead of napping, until a read shows the device back at its line rate.
//
// A read that found the line busy to its end leaves the next wait to nap too:
// the next byte follows at once, so waking for it would only start the next
// read's nap. One wake-up a block, then, on a line that never pauses.

#include <chrono>
#include <cstdint>
#include <optional>

#include "comm_types.h"
#include "read_timeout.h"

namespace tarnwell {

// The line discipline's read buffer (N_TTY_BUF_SIZE): a port's input waits
// here for the reader. Behind it the tty layer's flip buffers hold at least
// 64 KiB more before a UART's bytes are dropped; a pseudo-terminal's writer
// blocks and a USB adapter is throttled once they are full.
inline constexpr uint32_t kKernelReceiveBuffer = 4096;
// A nap lets at most this much arrive at the line rate: short of the level at
// which the line discipline throttles the device (128 bytes of room), so a
// buffer found that full after a nap shows a device faster than its line.
inline constexpr uint32_t kNapBytes = kKernelReceiveBuffer - 256;
inline constexpr uint32_t kFullMark = kKernelReceiveBuffer - 128;
// A nap shorter than this saves no wake-up; wait for the data instead.
inline constexpr auto kShortestNap = std::chrono::milliseconds(2);

// Bytes a second that the line can carry: a start bit, the data bits, the
// parity bit and the stop bits per character.
double LineBytesPerSecond(const DCB& dcb);

// When a read that still wants `wanted` bytes at `now` wakes again, on a line
// of `lineRate` bytes a second: the time the line takes for them, for at most
// kNapBytes, and never past the read's deadline. Nothing when it should not
// nap (no rate, or a nap too short to save a wake-up).
std::optional<ReadTimeout::Clock::time_point> NapEnd(ReadTimeout::Clock::time_point now,
                                                     double lineRate, uint32_t wanted,
                                                     const ReadTimeout& timeout);

// Whether a read that took `took` for `done` bytes found the line busy to its
// end: it carried about as much as the line does in that time. Its next byte
// then follows within a character, so a wait for it learns nothing that a
// nap would not.
bool LineBusyThroughout(double lineRate, uint32_t done, ReadTimeout::Clock::duration took);

// When `queued` bytes, found at `now` after a nap that began `since` on a
// busy line, began to arrive: as late as the line could have carried them,
// never before the nap.
ReadTimeout::Clock::time_point ArrivalOf(uint32_t queued, double lineRate,
                                         ReadTimeout::Clock::time_point since,
                                         ReadTimeout::Clock::time_point now);

// Whether the device delivers faster than its line, carried from one read to
// the next.
class ReadPace {
public:
    bool Outpaced() const { return m_outpaced; }
    void Reset() { m_outpaced = m_wasOutpaced = false; }

    void BeginRead() { m_wasOutpaced = m_outpaced; }
    // One read() took `n` bytes: a buffer that was full already shows the
    // device outpacing its line (or this reader late), and waiting by the line
    // rate would only hold it up.
    void AfterRead(uint32_t n) {
        if (n >= kFullMark) m_outpaced = true;
    }
    // A nap ended with `queued` bytes waiting: true when the buffer filled
    // during it, so what the device sent meanwhile waits behind it.
    bool AfterNap(uint32_t queued) {
        if (queued < kFullMark) return false;
        m_outpaced = true;
        return true;
    }
    // A read that began outpaced and was not aborted took `took` for `done`
    // bytes. Back at the line rate when it took the line's time for them. A
    // read that merely ended at its time-out says nothing: a faster device
    // still sent more than its line carries in that time, and a nap would hold
    // that back.
    void EndRead(bool aborted, double lineRate, uint32_t done, ReadTimeout::Clock::duration took);

private:
    bool m_outpaced = false;
    bool m_wasOutpaced = false;
};

}  // namespace tarnwell
