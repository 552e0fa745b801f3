#include "recent_bytes.h"

#include <algorithm>
#include <cstring>

namespace tarnwell {

void RecentBytes::Append(const void* data, size_t count, Clock::time_point now, UtcMicros first,
                         UtcMicros last, int64_t fileOffset) {
    if (count == 0) return;
    const auto* bytes = static_cast<const uint8_t*>(data);
    const int64_t second = SecondOf(now);
    const size_t slot = static_cast<size_t>(second % static_cast<int64_t>(m_rate.size()));
    std::lock_guard lock(m_mutex);
    if (m_rateSecond[slot] != second) {
        m_rateSecond[slot] = second;
        m_rate[slot] = 0;
    }
    m_rate[slot] += count;
    m_stamps.push_back({m_total, first, last, fileOffset});
    // Of a block larger than the ring only its end can stay.
    if (count > kCapacity) {
        bytes += count - kCapacity;
        m_total += count - kCapacity;
        count = kCapacity;
    }
    // A read stays while a byte of it is in the ring: while the next one
    // begins past the ring's start.
    const uint64_t oldest = m_total + count > kCapacity ? m_total + count - kCapacity : 0;
    while (m_stamps.size() > 1 && m_stamps[1].seq <= oldest) m_stamps.pop_front();
    if (m_ring.empty()) m_ring.resize(kCapacity);
    const size_t at = static_cast<size_t>(m_total % kCapacity);
    const size_t head = std::min(count, kCapacity - at);
    std::memcpy(m_ring.data() + at, bytes, head);
    std::memcpy(m_ring.data(), bytes + head, count - head);
    m_total += count;
}

uint64_t RecentBytes::CopySince(uint64_t since, std::vector<uint8_t>& out,
                                std::vector<Stamp>* stamps) const {
    std::lock_guard lock(m_mutex);
    const uint64_t oldest = m_total > kCapacity ? m_total - kCapacity : 0;
    const uint64_t from = std::max(since, oldest);
    if (from >= m_total) return from;
    if (stamps) {
        // The read that holds `from`, and every one after it.
        auto at = std::upper_bound(m_stamps.begin(), m_stamps.end(), from,
                                   [](uint64_t seq, const Stamp& s) { return seq < s.seq; });
        if (at != m_stamps.begin()) --at;
        stamps->insert(stamps->end(), at, m_stamps.end());
    }
    const size_t count = static_cast<size_t>(m_total - from);
    const size_t at = static_cast<size_t>(from % kCapacity);
    const size_t first = std::min(count, kCapacity - at);
    out.insert(out.end(), m_ring.begin() + static_cast<ptrdiff_t>(at),
               m_ring.begin() + static_cast<ptrdiff_t>(at + first));
    out.insert(out.end(), m_ring.begin(), m_ring.begin() + static_cast<ptrdiff_t>(count - first));
    return from;
}

uint64_t RecentBytes::Total() const {
    std::lock_guard lock(m_mutex);
    return m_total;
}

std::array<uint64_t, RecentBytes::kRateSeconds> RecentBytes::RatePerSecond(
    Clock::time_point now) const {
    std::array<uint64_t, kRateSeconds> rates{};
    const int64_t current = SecondOf(now);
    std::lock_guard lock(m_mutex);
    for (size_t i = 0; i < kRateSeconds; ++i) {
        const int64_t second = current - static_cast<int64_t>(kRateSeconds - i);
        const size_t slot = static_cast<size_t>(second % static_cast<int64_t>(m_rate.size()));
        rates[i] = m_rateSecond[slot] == second ? m_rate[slot] : 0;
    }
    return rates;
}

}  // namespace tarnwell
