#pragma once
// A window's row of a port: the observer that turns a logger's reports into
// the private messages of the window (or the runner) that owns it.

#include <atomic>
#include <chrono>
#include <cstdint>

#include "port_observer.h"

namespace tarnwell {

// Private messages to the owner. Their numbers are fixed. WM_PORT_STATUS
// carries the row's index and the report's code (port_observer.h).
inline constexpr uint32_t WM_PORT_DATA = 6611;
inline constexpr uint32_t WM_PORT_STATUS = 6612;

// While a flood goes on, the window is told of new counts at most this often.
inline constexpr std::chrono::milliseconds kFloodRefresh{40};

class PortOwner {
public:
    virtual ~PortOwner() = default;
    // Queues a message for the owner thread; callable from any thread, delivered
    // in the order posted, never handled synchronously.
    virtual void PostMessage(uint32_t message, uintptr_t wParam, intptr_t lParam) = 0;
    // Handles what is queued for the owner thread. Called on the owner thread
    // while a stop waits for a worker.
    virtual void DispatchMessages() = 0;
};

// The owner of rows made only to read or write stored settings: nothing is posted.
class NoOwner : public PortOwner {
public:
    void PostMessage(uint32_t, uintptr_t, intptr_t) override {}
    void DispatchMessages() override {}
};

// Row `listIndex` of `owner`: every report as WM_PORT_STATUS; the counts as
// WM_PORT_DATA while the row is shown, one at a time. The shown and posted
// flags are atomic: the owner thread sets them, the worker reads them.
class PostingObserver : public PortObserver {
public:
    PostingObserver(PortOwner& owner, int32_t listIndex, bool shown)
        : m_owner(owner), m_listIndex(listIndex), m_shown(shown) {}

    int32_t ListIndex() const { return m_listIndex; }
    bool IsShown() const { return m_shown.load(); }
    // A change of the shown port starts the posting afresh: the window reads
    // the counters itself when it shows a port.
    void SetShown(bool shown) {
        m_dataPosted.store(false);
        m_shown.store(shown);
    }
    // The window has handled the last WM_PORT_DATA: the next block may post
    // another. Called before the window reads the counters, so a block counted
    // after that read always posts again and the last counts always arrive.
    void AcknowledgeData() { m_dataPosted.store(false); }

    void OnPortStatus(intptr_t code) override;
    void OnPortData(bool flood) override;
    void WhileStopping() override { m_owner.DispatchMessages(); }

private:
    PortOwner& m_owner;
    const int32_t m_listIndex;
    std::atomic<bool> m_shown;
    // A WM_PORT_DATA is posted and not yet handled: at most one is ever queued,
    // so the window draws as fast as it can and never falls behind.
    std::atomic<bool> m_dataPosted{false};
    std::chrono::steady_clock::time_point m_lastDataPost;  // the worker's
};

}  // namespace tarnwell
