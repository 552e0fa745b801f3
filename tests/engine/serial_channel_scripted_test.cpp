// The channel's logic on a scripted device: hook order, empty waits, failures,
// and the state rules a pseudo-terminal cannot show.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "scripted_device.h"
#include "serial_channel.h"
#include "wait_until.h"

namespace tarnwell {
namespace {

using test::ScriptedDevice;
using test::WaitUntil;

class RecordingChannel : public SerialChannel {
public:
    explicit RecordingChannel(std::shared_ptr<ScriptedDevice::Shared> s)
        : SerialChannel(std::make_unique<ScriptedDevice>(s)) {}
    ~RecordingChannel() override { Close(); }

    std::vector<std::string> Calls() {
        std::lock_guard lock(m_mutex);
        return m_calls;
    }
    size_t CallCount() {
        std::lock_guard lock(m_mutex);
        return m_calls.size();
    }

protected:
    void OnBreak() override { Add("break"); }
    void OnCts(int on) override { Add("cts" + std::to_string(on)); }
    void OnDsr(int on) override { Add("dsr" + std::to_string(on)); }
    void OnLineError(uint32_t e) override { Add("err" + std::to_string(e)); }
    void OnRing(int on) override { Add("ring" + std::to_string(on)); }
    void OnRlsd(int on) override { Add("rlsd" + std::to_string(on)); }
    void OnReceive(uint32_t q) override { Add("rx" + std::to_string(q)); }
    void OnEventChar() override { Add("flag"); }
    void OnTxEmpty() override { Add("txempty"); }
    void OnFailure(int code) override { Add("failure" + std::to_string(code)); }

private:
    void Add(std::string s) {
        std::lock_guard lock(m_mutex);
        m_calls.push_back(std::move(s));
    }
    std::mutex m_mutex;
    std::vector<std::string> m_calls;
};

struct Scripted : ::testing::Test {
    std::shared_ptr<ScriptedDevice::Shared> dev = std::make_shared<ScriptedDevice::Shared>();
    RecordingChannel ch{dev};

    void Script(std::initializer_list<uint32_t> waits) {
        std::lock_guard lock(dev->mutex);
        dev->waits.insert(dev->waits.end(), waits);
        dev->cv.notify_all();
    }
    int OpenWith(uint8_t stop = ONESTOPBIT, uint8_t flow = 0) {
        return ch.Open("COM1", 9600, 8, stop, NOPARITY, flow);
    }
    DCB State() {
        std::lock_guard lock(dev->mutex);
        return dev->state;
    }
};

TEST_F(Scripted, HooksRunInTheirFixedOrder) {
    {
        std::lock_guard lock(dev->mutex);
        dev->modemStatus = MS_CTS_ON | MS_RLSD_ON;
        dev->lineErrors = CE_FRAME;
        dev->queued = 7;
    }
    ASSERT_EQ(OpenWith(), 1);
    Script({EV_ERR | EV_RXCHAR, EV_CTS | EV_BREAK, EV_ALL});
    ASSERT_TRUE(WaitUntil([&] { return ch.CallCount() == 13; }));
    const std::vector<std::string> want = {"err8",  "rx7",   // error before data
                                           "break", "cts1",  // break before CTS
                                           "break", "cts1", "dsr0", "err0",   "ring0",
                                           "rlsd1", "rx7",  "flag", "txempty"};
    EXPECT_EQ(ch.Calls(), want);
}

TEST_F(Scripted, EmptyWaitRunsNoHookAndWaitsAgain) {
    ASSERT_EQ(OpenWith(), 1);
    Script({0, 0, EV_RXCHAR});
    ASSERT_TRUE(WaitUntil([&] { return ch.CallCount() == 1; }));
    EXPECT_EQ(ch.Calls(), std::vector<std::string>{"rx0"});
    // The worker went on to a fourth wait after the three scripted ones.
    EXPECT_TRUE(WaitUntil([&] {
        std::lock_guard lock(dev->mutex);
        return dev->waitsStarted >= 4;
    }));
}

TEST_F(Scripted, RefusedMaskReportsCodeOneAndCloseReturnsAtOnce) {
    dev->refuseMask = true;
    ASSERT_EQ(OpenWith(), 1);
    ASSERT_TRUE(WaitUntil([&] { return ch.CallCount() == 1; }));
    EXPECT_EQ(ch.Calls(), std::vector<std::string>{"failure1"});
    EXPECT_TRUE(ch.IsOpen()) << "the port stays held until Close";
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(ch.Close(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(100));
    EXPECT_FALSE(ch.IsOpen());
    EXPECT_FALSE(ch.HasWorker());
}

TEST_F(Scripted, FailedWaitReportsCodeTwo) {
    ASSERT_EQ(OpenWith(), 1);
    Script({EV_RXCHAR});
    {
        std::lock_guard lock(dev->mutex);
        dev->failNextWait = true;
        dev->cv.notify_all();
    }
    ASSERT_TRUE(WaitUntil([&] { return ch.CallCount() == 2; }));
    EXPECT_EQ(ch.Calls(), (std::vector<std::string>{"rx0", "failure2"}));
    auto t0 = std::chrono::steady_clock::now();
    ch.Close();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(100));
    EXPECT_FALSE(ch.HasWorker());
}

TEST_F(Scripted, FlowControlTableSetsTheSixFieldsOnly) {
    const uint32_t others = DCB::fBinary | DCB::fParity | DCB::fDsrSensitivity |
                            DCB::fTXContinueOnXoff | DCB::fErrorChar | DCB::fNull |
                            DCB::fAbortOnError;
    struct Case {
        uint8_t index;
        uint32_t handshake;
    };
    for (Case c : {Case{0, 0x1010}, Case{1, 0x1310}, Case{2, 0x202C}}) {
        SCOPED_TRACE(int(c.index));
        {
            std::lock_guard lock(dev->mutex);
            dev->state.flags = others | DCB::kHandshakeMask;  // everything on
            dev->state.XonChar = 'q';
        }
        ASSERT_EQ(OpenWith(ONESTOPBIT, c.index), 1);
        EXPECT_EQ(State().flags, others | c.handshake);
        EXPECT_EQ(State().XonChar, 'q');
        // The setter uses the same table.
        {
            std::lock_guard lock(dev->mutex);
            dev->state.flags = others;
        }
        EXPECT_EQ(ch.SetFlowControl(c.index), 1);
        EXPECT_EQ(State().flags, others | c.handshake);
        ch.Close();
    }
}

TEST_F(Scripted, OutOfRangeCodesInOpenLeaveTheDevicesValues) {
    {
        std::lock_guard lock(dev->mutex);
        dev->state.flags = DCB::fBinary | 0x202C;
        dev->state.StopBits = TWOSTOPBITS;
    }
    ASSERT_EQ(OpenWith(3, 3), 1);
    EXPECT_EQ(State().flags, DCB::fBinary | 0x202Cu) << "flow index 3 leaves the handshake";
    EXPECT_EQ(State().StopBits, TWOSTOPBITS) << "stop-bits code 3 leaves the stop bits";

    // The setters hand their value over unchanged; the device answers.
    EXPECT_EQ(ch.SetStopBits(3), 1);
    EXPECT_EQ(State().StopBits, 3);
    dev->refuseState = true;
    EXPECT_EQ(ch.SetStopBits(1), 0);
    EXPECT_EQ(State().StopBits, 3) << "a refused change keeps the previous settings";
    dev->refuseState = false;
    const size_t applied = dev->applied.size();
    EXPECT_EQ(ch.SetFlowControl(7), 1) << "an index outside the table writes the state back";
    EXPECT_EQ(dev->applied.size(), applied + 1);
    EXPECT_EQ(State().flags, DCB::fBinary | 0x202Cu);
}

TEST_F(Scripted, EvenParityLeavesParityCheckingOff) {
    ASSERT_EQ(ch.Open("COM1", 9600, 7, ONESTOPBIT, EVENPARITY, 0), 1);
    EXPECT_EQ(State().Parity, EVENPARITY);
    EXPECT_EQ(State().ByteSize, 7);
    EXPECT_FALSE(State().Has(DCB::fParity));
}

// A driver that takes a state but keeps other settings than asked (no 5 or 6
// data bits, no mark or space parity, no 2 stop bits, no hardware flow): the
// open fails, and so does a change, which leaves the port as it was.
TEST(ScriptedDriver, SettingsTheDriverDoesNotHoldFailTheChange) {
    const auto onlyLongBytes = [](DCB& d) {
        if (d.ByteSize < 7) d.ByteSize = 8;
    };
    const auto noMarkOrSpace = [](DCB& d) {
        if (d.Parity >= MARKPARITY) d.Parity = NOPARITY;
    };
    const auto oneStopBit = [](DCB& d) { d.StopBits = ONESTOPBIT; };
    const auto noHardwareFlow = [](DCB& d) {
        d.flags &= ~(DCB::fOutxCtsFlow | (3u << DCB::kRtsShift));
        d.flags |= RTS_CONTROL_ENABLE << DCB::kRtsShift;
    };
    struct Case {
        const char* what;
        std::function<void(DCB&)> driver;
        uint8_t bytes, stop, parity, flow;
        std::function<int(SerialChannel&)> change;
    };
    const Case cases[] = {
        {"5 data bits", onlyLongBytes, 5, ONESTOPBIT, NOPARITY, 0,
         [](SerialChannel& c) { return c.SetByteSize(5); }},
        {"6 data bits", onlyLongBytes, 6, ONESTOPBIT, NOPARITY, 0,
         [](SerialChannel& c) { return c.SetByteSize(6); }},
        {"mark parity", noMarkOrSpace, 8, ONESTOPBIT, MARKPARITY, 0,
         [](SerialChannel& c) { return c.SetParity(MARKPARITY); }},
        {"space parity", noMarkOrSpace, 7, ONESTOPBIT, SPACEPARITY, 0,
         [](SerialChannel& c) { return c.SetParity(SPACEPARITY); }},
        {"two stop bits", oneStopBit, 8, TWOSTOPBITS, NOPARITY, 0,
         [](SerialChannel& c) { return c.SetStopBits(TWOSTOPBITS); }},
        {"hardware flow", noHardwareFlow, 8, ONESTOPBIT, NOPARITY, 2,
         [](SerialChannel& c) { return c.SetFlowControl(2); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto dev = std::make_shared<ScriptedDevice::Shared>();
        dev->driver = c.driver;
        RecordingChannel ch(dev);
        EXPECT_EQ(ch.Open("COM1", 9600, c.bytes, c.stop, c.parity, c.flow), 0);
        EXPECT_FALSE(ch.IsOpen());
        EXPECT_FALSE(ch.HasWorker());

        ASSERT_EQ(ch.Open("COM1", 9600, 8, ONESTOPBIT, NOPARITY, 0), 1);
        DCB before;
        {
            std::lock_guard lock(dev->mutex);
            before = dev->state;
        }
        EXPECT_EQ(c.change(ch), 0);
        std::lock_guard lock(dev->mutex);
        EXPECT_EQ(dev->state.ByteSize, before.ByteSize);
        EXPECT_EQ(dev->state.Parity, before.Parity);
        EXPECT_EQ(dev->state.StopBits, before.StopBits);
        EXPECT_EQ(dev->state.flags, before.flags);
        EXPECT_EQ(dev->applied.back().ByteSize, before.ByteSize) << "the old state was put back";
    }
}

TEST_F(Scripted, RefusedStateFailsOpenAndClosesDevice) {
    dev->refuseState = true;
    EXPECT_EQ(OpenWith(), 0);
    EXPECT_FALSE(ch.IsOpen());
    EXPECT_FALSE(ch.HasWorker());
}

// While Close waits, the owner's dispatcher runs; a Close that the dispatcher
// raises for the same channel must neither wait again nor release twice.
class BlockingChannel : public RecordingChannel {
public:
    using RecordingChannel::RecordingChannel;
    std::atomic<bool> release{false};
    std::atomic<bool> inHook{false};

protected:
    void OnReceive(uint32_t) override {
        inHook = true;
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
};

TEST(ScriptedClose, DispatchesWhileWaitingAndIgnoresReentrantClose) {
    auto dev = std::make_shared<ScriptedDevice::Shared>();
    BlockingChannel ch(dev);
    ASSERT_EQ(ch.Open("COM1", 9600, 8, 0, 0, 0), 1);
    {
        std::lock_guard lock(dev->mutex);
        dev->waits.push_back(EV_RXCHAR);
        dev->cv.notify_all();
    }
    ASSERT_TRUE(WaitUntil([&] { return ch.inHook.load(); }));
    int dispatched = 0, nested = 0;
    ch.SetDispatcher([&] {
        ++dispatched;
        EXPECT_TRUE(ch.IsClosing());
        if (nested++ == 0) {
            EXPECT_EQ(ch.Close(), 0);  // a second stop from a handler
        }
        if (dispatched >= 3) ch.release = true;
    });
    ch.Close();
    EXPECT_GE(dispatched, 3);
    EXPECT_FALSE(ch.IsClosing());
    EXPECT_FALSE(ch.HasWorker());
    EXPECT_FALSE(ch.IsOpen());
}

}  // namespace
}  // namespace tarnwell
