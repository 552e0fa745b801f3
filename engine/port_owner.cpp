#include "port_owner.h"

namespace tarnwell {

void PostingObserver::OnPortStatus(intptr_t code) {
    m_owner.PostMessage(WM_PORT_STATUS, static_cast<uintptr_t>(m_listIndex), code);
}

void PostingObserver::OnPortData(bool flood) {
    // The bytes received go on while the file fails, and the window shows them.
    if (!m_shown.load()) return;
    // In a flood (a full block, and more already waiting) the window wakes for
    // counts a person can follow, not for every block. A block that nothing
    // waits behind always posts, so the last counts always arrive: the flood's
    // next block is at most one read away.
    const auto now = std::chrono::steady_clock::now();
    if (flood && now - m_lastDataPost < kFloodRefresh) return;
    if (!m_dataPosted.exchange(true)) {
        m_lastDataPost = now;
        m_owner.PostMessage(WM_PORT_DATA, 0, 0);
    }
}

}  // namespace tarnwell
