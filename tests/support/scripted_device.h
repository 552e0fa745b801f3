#pragma once
// A device that plays a script of completed waits, for the events a
// pseudo-terminal cannot produce (line errors, breaks, modem-line changes) and
// for failures of the device itself.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "serial_device.h"

namespace tarnwell::test {

class ScriptedDevice : public SerialDevice {
public:
    struct Shared {
        std::mutex mutex;
        std::condition_variable cv;
        std::deque<uint32_t> waits;  // event masks of the waits to complete, in order
        bool failNextWait = false;   // the wait after the script fails (once)
        // A wait that the clearing of the mask ends fails, as a device that a
        // stop tears down may make it.
        bool failOnStop = false;
        int refuseOpens = 0;    // so many opens fail, as a node not openable yet
        bool holdOpen = false;  // an open waits until this is lowered
        bool opening = false;   // an open is waiting in holdOpen
        int opens = 0;          // opens that succeeded
        COMMTIMEOUTS timeouts;  // in force; an open starts with immediate ones
        bool refuseMask = false;
        bool holdMask = false;  // setting a mask other than none waits until this is lowered
        bool refuseState = false;
        bool refuseTimeouts = false;
        // Setting time-outs waits (up to a second) for a worker to ask for its
        // events first, to show whether one can read before they are in force.
        bool timeoutsAfterMask = false;
        COMMTIMEOUTS timeoutsAtMask{};  // in force when events were first asked for
        bool refuseClear = false;       // ClearError fails, as on a terminal that hung up
        // What the system says about every call that fails.
        DeviceError reason{5, "Input/output error"};
        uint32_t mask = 0;
        int maskClears = 0;  // SetMask(0) calls on an open device
        uint32_t modemStatus = 0;
        uint32_t lineErrors = 0;
        uint32_t queued = 0;
        int waitsStarted = 0;
        DCB state;  // what the device holds
        // What the driver makes of a state it is given; it may quietly keep
        // other settings than asked.
        std::function<void(DCB&)> driver;
        std::vector<DCB> applied;
        bool open = false;
    };

    explicit ScriptedDevice(std::shared_ptr<Shared> shared) : m_s(std::move(shared)) {}

    bool Open(const std::string&) override {
        std::unique_lock lock(m_s->mutex);
        m_s->opening = true;
        m_s->cv.notify_all();
        m_s->cv.wait(lock, [&] { return !m_s->holdOpen; });
        m_s->opening = false;
        if (m_s->refuseOpens > 0) {
            --m_s->refuseOpens;
            return Fail();
        }
        ++m_s->opens;
        m_s->timeouts = COMMTIMEOUTS{MAXDWORD, 0, 0, 0, 0};
        return m_s->open = true;
    }
    bool IsOpen() const override {
        std::lock_guard lock(m_s->mutex);
        return m_s->open;
    }
    void Close() override {
        std::lock_guard lock(m_s->mutex);
        m_s->open = false;
        m_s->cv.notify_all();
    }
    bool GetState(DCB& dcb) override {
        return Locked([&] {
            dcb = m_s->state;
            return m_s->open;
        });
    }
    bool SetState(const DCB& dcb) override {
        return Locked([&] {
            if (!m_s->open || m_s->refuseState) return Fail();
            m_s->state = dcb;
            if (m_s->driver) m_s->driver(m_s->state);
            m_s->applied.push_back(dcb);
            return true;
        });
    }
    bool SetTimeouts(const COMMTIMEOUTS& t) override {
        std::unique_lock lock(m_s->mutex);
        if (m_s->timeoutsAfterMask)
            m_s->cv.wait_for(lock, std::chrono::seconds(1), [&] { return m_s->mask != 0; });
        if (!m_s->open || m_s->refuseTimeouts) return Fail();
        m_s->timeouts = t;
        return true;
    }
    bool SetMask(uint32_t mask) override {
        std::unique_lock lock(m_s->mutex);
        if (mask != 0) m_s->cv.wait(lock, [&] { return !m_s->holdMask; });
        if (!m_s->open || (mask != 0 && m_s->refuseMask)) return Fail();
        if (mask != 0 && m_s->mask == 0) m_s->timeoutsAtMask = m_s->timeouts;
        if (mask == 0) ++m_s->maskClears;
        m_s->mask = mask;
        m_s->cv.notify_all();
        return true;
    }
    bool WaitEvent(uint32_t& events, WaitLimit until) override {
        std::unique_lock lock(m_s->mutex);
        ++m_s->waitsStarted;
        m_s->cv.notify_all();
        const auto ready = [&] {
            return m_s->mask == 0 || !m_s->waits.empty() || m_s->failNextWait;
        };
        events = 0;
        if (until && !m_s->cv.wait_until(lock, *until, ready)) return true;
        m_s->cv.wait(lock, ready);
        if (m_s->mask == 0) return !m_s->failOnStop;
        if (m_s->waits.empty()) {
            m_s->failNextWait = false;
            return Fail();
        }
        events = m_s->waits.front();
        m_s->waits.pop_front();
        m_s->cv.notify_all();
        return true;
    }
    bool GetModemStatus(uint32_t& status) override {
        return Locked([&] {
            status = m_s->modemStatus;
            return true;
        });
    }
    bool ClearError(uint32_t& errors, COMSTAT& stat) override {
        return Locked([&] {
            if (m_s->refuseClear) return Fail();
            errors = m_s->lineErrors;
            m_s->lineErrors = 0;
            stat.cbInQue = m_s->queued;
            return true;
        });
    }
    bool Read(void*, uint32_t, uint32_t& done) override {
        done = 0;
        return true;
    }
    bool Write(const void*, uint32_t count, uint32_t& done) override {
        done = count;
        return true;
    }
    bool Purge(uint32_t) override { return IsOpen(); }
    DeviceError LastError() const override { return t_lastError(); }

private:
    // Per thread, as the platform devices keep it.
    static DeviceError& t_lastError() {
        thread_local DeviceError e;
        return e;
    }
    // Called with the shared lock held.
    bool Fail() {
        t_lastError() = m_s->reason;
        return false;
    }
    template <typename F>
    bool Locked(F f) {
        std::lock_guard lock(m_s->mutex);
        return f();
    }
    std::shared_ptr<Shared> m_s;
};

}  // namespace tarnwell::test
