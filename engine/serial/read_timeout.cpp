#include "read_timeout.h"

#include <algorithm>

namespace tarnwell {

ReadTimeout::ReadTimeout(const COMMTIMEOUTS& t, uint32_t count, Clock::time_point from)
    : m_immediate(t.ReadIntervalTimeout == MAXDWORD && t.ReadTotalTimeoutMultiplier == 0 &&
                  t.ReadTotalTimeoutConstant == 0),
      m_returnOnAny(t.ReadIntervalTimeout == MAXDWORD && t.ReadTotalTimeoutMultiplier == MAXDWORD &&
                    t.ReadTotalTimeoutConstant != 0 && t.ReadTotalTimeoutConstant != MAXDWORD),
      m_hasInterval(!m_returnOnAny && !m_immediate && t.ReadIntervalTimeout != 0),
      m_hasTotal(false),
      m_interval(t.ReadIntervalTimeout) {
    const uint64_t total =
        m_returnOnAny ? t.ReadTotalTimeoutConstant
                      : uint64_t(t.ReadTotalTimeoutMultiplier) * count + t.ReadTotalTimeoutConstant;
    m_hasTotal = total != 0;
    m_deadline = from + std::chrono::milliseconds(total);
}

int PollMillis(ReadTimeout::Clock::time_point now, ReadTimeout::Clock::time_point until) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
    return left < 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

int ReadTimeout::RemainingMs(Clock::time_point now, bool anyByte,
                             Clock::time_point lastByte) const {
    int wait = m_hasTotal ? PollMillis(now, m_deadline) : -1;
    if (m_hasInterval && anyByte) {
        const int gap = PollMillis(now, lastByte + m_interval);
        wait = wait < 0 ? gap : std::min(wait, gap);
    }
    return wait;
}

ReadTimeout::Clock::time_point ReadTimeout::Limit(Clock::time_point wanted) const {
    return m_hasTotal ? std::min(wanted, m_deadline) : wanted;
}

}  // namespace tarnwell
