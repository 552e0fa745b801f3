#include "read_pace.h"

#include <algorithm>

namespace tarnwell {

double LineBytesPerSecond(const DCB& dcb) {
    const unsigned halfBits = 2 * (1 + dcb.ByteSize + (dcb.Parity != NOPARITY ? 1 : 0)) +
                              (dcb.StopBits == ONESTOPBIT     ? 2
                               : dcb.StopBits == ONE5STOPBITS ? 3
                                                              : 4);
    return 2.0 * dcb.BaudRate / halfBits;
}

std::optional<ReadTimeout::Clock::time_point> NapEnd(ReadTimeout::Clock::time_point now,
                                                     double lineRate, uint32_t wanted,
                                                     const ReadTimeout& timeout) {
    if (lineRate <= 0) return std::nullopt;
    const double bytes = std::min(wanted, kNapBytes);
    const auto lineTime = std::chrono::duration_cast<ReadTimeout::Clock::duration>(
        std::chrono::duration<double>(bytes / lineRate));
    const auto end = timeout.Limit(now + lineTime);
    if (end - now < kShortestNap) return std::nullopt;
    return end;
}

bool LineBusyThroughout(double lineRate, uint32_t done, ReadTimeout::Clock::duration took) {
    // Shorter reads say little about the line: a block that filled, a burst.
    constexpr auto kLongEnough = std::chrono::milliseconds(50);
    if (lineRate <= 0 || took < kLongEnough) return false;
    return done >= 0.9 * lineRate * std::chrono::duration<double>(took).count();
}

ReadTimeout::Clock::time_point ArrivalOf(uint32_t queued, double lineRate,
                                         ReadTimeout::Clock::time_point since,
                                         ReadTimeout::Clock::time_point now) {
    if (lineRate <= 0) return since;
    const auto lineTime = std::chrono::duration_cast<ReadTimeout::Clock::duration>(
        std::chrono::duration<double>(queued / lineRate));
    return std::max(since, now - lineTime);
}

void ReadPace::EndRead(bool aborted, double lineRate, uint32_t done,
                       ReadTimeout::Clock::duration took) {
    if (!m_wasOutpaced || aborted) return;
    const double seconds = std::chrono::duration<double>(took).count();
    if (lineRate <= 0 || seconds >= 0.8 * done / lineRate) m_outpaced = false;
}

}  // namespace tarnwell
