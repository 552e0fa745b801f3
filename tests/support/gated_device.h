#pragma once
// The platform's real device with gates that hold the channel's worker at
// chosen points, so that races and slow ends that a real port shows only now
// and then happen on every run.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "serial_device.h"

namespace tarnwell::test {

class GatedDevice : public SerialDevice {
public:
    struct Gates {
        std::mutex mutex;
        std::condition_variable cv;
        // The worker's first SetMask(EV_ALL) lands just after the owner has
        // cleared the mask, and the owner's clear returns only once the worker
        // has gone on to its next wait or has ended.
        bool lateMask = false;
        // Waits report nothing: received bytes stay queued in the driver until
        // the mask is cleared.
        bool deaf = false;
        // A wait that the clearing of the mask ended returns only once
        // `release` is set.
        bool holdEnd = false;
        bool release = false;
        // A driver slower than a pseudo-terminal to hand on what it holds:
        // a read takes at most the line discipline's 4 KiB, and what waits
        // behind it counts as nothing until a wait for input, a moment after
        // the read, sees it.
        bool slowHandOff = false;
        // A rate the driver does not run: a state with it is refused, as a
        // USB adapter refuses a rate its clock cannot make.
        uint32_t refusedRate = 0;

        // What the worker did.
        bool maskCleared = false;
        bool lateMaskApplied = false;
        int waitsAfterLateMask = 0;
        bool workerEnded = false;
        bool holding = false;
        bool inWait = false;  // the worker is inside WaitEvent
        SerialDevice* inner = nullptr;

        bool Waiting() {
            std::lock_guard lock(mutex);
            return inWait;
        }

        void Release() {
            std::lock_guard lock(mutex);
            release = true;
            cv.notify_all();
        }
        // Wakes a worker that waits with the full mask, as a stop that works
        // would have done.
        void Rescue() { inner->SetMask(0); }
        // Bytes waiting in the driver.
        uint32_t Queued() {
            uint32_t errors = 0;
            COMSTAT stat;
            return inner->ClearError(errors, stat) ? stat.cbInQue : 0;
        }
    };

    explicit GatedDevice(std::shared_ptr<Gates> gates)
        : m_inner(CreatePlatformSerialDevice()), m_g(std::move(gates)) {
        m_g->inner = m_inner.get();
    }

    bool Open(const std::string& portName) override { return m_inner->Open(portName); }
    bool IsOpen() const override { return m_inner->IsOpen(); }
    DeviceError LastError() const override {
        return m_rateRefused ? DeviceError{22, "Invalid argument"} : m_inner->LastError();
    }
    void Close() override { m_inner->Close(); }
    bool GetState(DCB& dcb) override { return m_inner->GetState(dcb); }
    bool SetState(const DCB& dcb) override {
        m_rateRefused = m_g->refusedRate != 0 && dcb.BaudRate == m_g->refusedRate;
        return !m_rateRefused && m_inner->SetState(dcb);
    }
    bool SetTimeouts(const COMMTIMEOUTS& t) override { return m_inner->SetTimeouts(t); }

    bool SetMask(uint32_t mask) override {
        std::unique_lock lock(m_g->mutex);
        if (mask != 0 && m_g->lateMask && !m_g->lateMaskApplied) {
            // The worker: tell the gates when its thread ends, then wait for
            // the owner's clear and land after it.
            AtThreadExit([g = m_g] {
                std::lock_guard l(g->mutex);
                g->workerEnded = true;
                g->cv.notify_all();
            });
            m_g->cv.wait(lock, [&] { return m_g->maskCleared; });
            const bool ok = m_inner->SetMask(mask);
            m_g->lateMaskApplied = true;
            m_g->cv.notify_all();
            return ok;
        }
        const bool ok = m_inner->SetMask(mask);
        m_g->maskCleared = mask == 0;
        if (mask == 0) {
            m_g->cv.notify_all();
            if (m_g->lateMask) {
                m_g->cv.wait(lock, [&] {
                    return m_g->lateMaskApplied &&
                           (m_g->waitsAfterLateMask > 0 || m_g->workerEnded);
                });
            }
        }
        return ok;
    }

    bool WaitEvent(uint32_t& events, WaitLimit until) override {
        {
            std::unique_lock lock(m_g->mutex);
            if (m_g->lateMaskApplied) ++m_g->waitsAfterLateMask;
            m_g->inWait = true;
            m_g->cv.notify_all();
            if (m_g->deaf) {
                const auto cleared = [&] { return m_g->maskCleared; };
                if (until)
                    m_g->cv.wait_until(lock, *until, cleared);
                else
                    m_g->cv.wait(lock, cleared);
                events = 0;
                HoldEnd(lock);
                m_g->inWait = false;
                return true;
            }
        }
        const bool ok = m_inner->WaitEvent(events, until);
        std::unique_lock lock(m_g->mutex);
        if (ok && events == 0) HoldEnd(lock);
        m_g->inWait = false;
        return ok;
    }

    void WakeWait() override { m_inner->WakeWait(); }
    bool GetModemStatus(uint32_t& status) override { return m_inner->GetModemStatus(status); }
    std::optional<std::chrono::steady_clock::time_point> TakeArrival() override {
        return m_inner->TakeArrival();
    }
    bool ClearError(uint32_t& errors, COMSTAT& stat) override {
        const bool ok = m_inner->ClearError(errors, stat);
        if (ok && m_handingOff) stat.cbInQue = 0;
        return ok;
    }
    uint32_t InputQueued() override {
        if (!m_g->slowHandOff) return SerialDevice::InputQueued();
        return m_handingOff ? 0 : m_inner->InputQueued();
    }
    bool AwaitInput(std::chrono::milliseconds quiet) override {
        if (!m_g->slowHandOff) return SerialDevice::AwaitInput(quiet);
        if (m_handingOff) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            m_handingOff = false;
        }
        return m_inner->AwaitInput(quiet);
    }
    bool Read(void* buffer, uint32_t count, uint32_t& done) override {
        if (!m_g->slowHandOff) return m_inner->Read(buffer, count, done);
        const bool ok = m_inner->Read(buffer, std::min<uint32_t>(count, 4096), done);
        if (ok && done > 0) m_handingOff = true;
        return ok;
    }
    bool Write(const void* buffer, uint32_t count, uint32_t& done) override {
        return m_inner->Write(buffer, count, done);
    }
    bool Purge(uint32_t flags) override { return m_inner->Purge(flags); }

private:
    void HoldEnd(std::unique_lock<std::mutex>& lock) {
        if (!m_g->holdEnd) return;
        m_g->holding = true;
        m_g->cv.notify_all();
        m_g->cv.wait(lock, [&] { return m_g->release; });
    }
    // Runs `f` when the calling thread ends.
    static void AtThreadExit(std::function<void()> f) {
        struct OnExit {
            std::function<void()> f;
            ~OnExit() {
                if (f) f();
            }
        };
        thread_local OnExit onExit;
        onExit.f = std::move(f);
    }

    std::unique_ptr<SerialDevice> m_inner;
    bool m_rateRefused = false;
    std::shared_ptr<Gates> m_g;
    // Bytes behind the last read are not handed on yet.
    std::atomic<bool> m_handingOff{false};
};

}  // namespace tarnwell::test
