// A flood on the Win32 back end, under Wine: the window is woken for counts a
// person can follow, not once for every block the logger writes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>

#include "host_pty.h"
#include "observed_logger.h"
#include "port_logger.h"
#include "serial_device.h"
#include "temp_dir.h"
#include "wait_until.h"

namespace tarnwell {
namespace {

using namespace test;
using namespace std::chrono_literals;

// The platform's device as it is, counting the reads the logger makes.
class CountingDevice : public SerialDevice {
public:
    CountingDevice() : m_inner(CreatePlatformSerialDevice()) {}

    bool Open(const std::string& portName) override { return m_inner->Open(portName); }
    OpenFailure LastOpenFailure() const override { return m_inner->LastOpenFailure(); }
    bool IsOpen() const override { return m_inner->IsOpen(); }
    void Close() override { m_inner->Close(); }
    bool GetState(DCB& dcb) override { return m_inner->GetState(dcb); }
    bool SetState(const DCB& dcb) override { return m_inner->SetState(dcb); }
    bool SetTimeouts(const COMMTIMEOUTS& t) override { return m_inner->SetTimeouts(t); }
    bool SetMask(uint32_t mask) override { return m_inner->SetMask(mask); }
    bool WaitEvent(uint32_t& events, WaitLimit until) override {
        return m_inner->WaitEvent(events, until);
    }
    bool GetModemStatus(uint32_t& status) override { return m_inner->GetModemStatus(status); }
    bool ClearError(uint32_t& errors, COMSTAT& stat) override {
        return m_inner->ClearError(errors, stat);
    }
    uint32_t InputQueued() override { return m_inner->InputQueued(); }
    bool AwaitInput(std::chrono::milliseconds quiet) override { return m_inner->AwaitInput(quiet); }
    bool Read(void* buffer, uint32_t count, uint32_t& done) override {
        const bool ok = m_inner->Read(buffer, count, done);
        if (ok && done > 0) ++reads;
        if (ok && done > 0 && done < count) ++shortReads;
        return ok;
    }
    bool Write(const void* buffer, uint32_t count, uint32_t& done) override {
        return m_inner->Write(buffer, count, done);
    }
    bool Purge(uint32_t flags) override { return m_inner->Purge(flags); }

    std::atomic<int> reads{0}, shortReads{0};

private:
    std::unique_ptr<SerialDevice> m_inner;
};

// A window that handles each WM_PORT_DATA the moment it is posted: nothing but
// the flood limit keeps a block from posting the next one.
struct EagerWindow : PortOwner {
    ObservedLogger* logger = nullptr;
    std::atomic<int> dataPosts{0};
    void PostMessage(uint32_t message, uintptr_t, intptr_t) override {
        if (message != WM_PORT_DATA) return;
        ++dataPosts;
        logger->AcknowledgeData();
    }
    void DispatchMessages() override {}
};

// In a flood a block posts only once the refresh interval has passed since the
// last post; a block that ends short (the reader outran the stream) may
// post at once. So however fast the window handles them, the posts are bounded
// by the flood's length in refresh intervals plus the short blocks, well under
// one per block. The tenth of the blocks allows for full blocks that the
// stream had not refilled behind yet.
TEST(WindowsFlood, PostsABoundedNumberOfDataMessages) {
    TempDir dir;
    HostPty pty;
    EagerWindow window;
    auto device = std::make_unique<CountingDevice>();
    CountingDevice& counted = *device;
    ObservedLogger logger(pty.Name(), true, window, 0, std::move(device));
    window.logger = &logger;
    logger.SetOutputFileName(dir.File("flood.bin"));
    ASSERT_EQ(logger.StartWithSettings(), 1);

    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(pty.Stream(true));
    constexpr int64_t kFlood = 32 << 20;
    EXPECT_TRUE(WaitUntil([&] { return logger.BytesReceived() >= kFlood; }, 240s));
    pty.Stream(false);
    logger.Stop();
    const auto span = std::chrono::steady_clock::now() - start;

    const int reads = counted.reads.load();
    const int posts = window.dataPosts.load();
    ASSERT_GE(reads, kFlood / (64 << 10)) << "the flood was read";
    const int intervals = static_cast<int>(span / kFloodRefresh);
    EXPECT_LE(posts, 1 + intervals + counted.shortReads.load() + reads / 10)
        << posts << " WM_PORT_DATA for " << reads << " blocks (" << counted.shortReads.load()
        << " short) in " << intervals << " refresh intervals";
    EXPECT_GT(posts, 0);
}

}  // namespace
}  // namespace tarnwell
