#pragma once
// The platform's real device, counting how often the channel's worker sleeps
// waiting for input outside its reads: every wait for events and every wait
// for input that began with nothing queued ends in a wake-up. The reads' own
// naps belong to the read path and are not counted.

#include <atomic>
#include <memory>

#include "serial_device.h"

namespace tarnwell::test {

class WakeCountingDevice : public SerialDevice {
public:
    struct Counts {
        std::atomic<int> wakes{0};  // waits that slept
        std::atomic<int> reads{0};  // reads that took bytes
    };

    explicit WakeCountingDevice(std::shared_ptr<Counts> counts)
        : m_inner(CreatePlatformSerialDevice()), m_counts(std::move(counts)) {}

    bool Open(const std::string& portName) override { return m_inner->Open(portName); }
    OpenFailure LastOpenFailure() const override { return m_inner->LastOpenFailure(); }
    DeviceError LastError() const override { return m_inner->LastError(); }
    bool IsOpen() const override { return m_inner->IsOpen(); }
    void Close() override { m_inner->Close(); }
    bool GetState(DCB& dcb) override { return m_inner->GetState(dcb); }
    bool SetState(const DCB& dcb) override { return m_inner->SetState(dcb); }
    bool SetTimeouts(const COMMTIMEOUTS& t) override { return m_inner->SetTimeouts(t); }
    bool SetMask(uint32_t mask) override { return m_inner->SetMask(mask); }
    bool WaitEvent(uint32_t& events, WaitLimit until) override {
        CountSleep();
        return m_inner->WaitEvent(events, until);
    }
    void WakeWait() override { m_inner->WakeWait(); }
    bool GetModemStatus(uint32_t& status) override { return m_inner->GetModemStatus(status); }
    bool ClearError(uint32_t& errors, COMSTAT& stat) override {
        return m_inner->ClearError(errors, stat);
    }
    uint32_t InputQueued() override { return m_inner->InputQueued(); }
    bool AwaitInput(std::chrono::milliseconds quiet) override {
        CountSleep();
        return m_inner->AwaitInput(quiet);
    }
    std::optional<std::chrono::steady_clock::time_point> TakeArrival() override {
        return m_inner->TakeArrival();
    }
    bool Read(void* buffer, uint32_t count, uint32_t& done) override {
        const bool ok = m_inner->Read(buffer, count, done);
        if (ok && done > 0) ++m_counts->reads;
        return ok;
    }
    bool Write(const void* buffer, uint32_t count, uint32_t& done) override {
        return m_inner->Write(buffer, count, done);
    }
    bool Purge(uint32_t flags) override { return m_inner->Purge(flags); }

private:
    void CountSleep() {
        if (m_inner->InputQueued() == 0) ++m_counts->wakes;
    }

    std::unique_ptr<SerialDevice> m_inner;
    std::shared_ptr<Counts> m_counts;
};

}  // namespace tarnwell::test
