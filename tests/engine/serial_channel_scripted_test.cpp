// The channel's logic on a scripted device: hook order, empty waits, failures,
// and the state rules a pseudo-terminal cannot show.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "line_stamp.h"
#include "scripted_device.h"
#include "serial_channel.h"
#include "trace_capture.h"
#include "wait_until.h"

namespace tarnwell {
namespace {

using test::ScriptedDevice;
using test::WaitUntil;

class RecordingChannel : public SerialChannel {
public:
    explicit RecordingChannel(std::shared_ptr<ScriptedDevice::Shared> s)
        : SerialChannel(std::make_unique<ScriptedDevice>(s)), m_waitsForPort(false) {}
    RecordingChannel(std::shared_ptr<ScriptedDevice::Shared> s,
                     std::unique_ptr<PortPresence> presence)
        : SerialChannel(std::make_unique<ScriptedDevice>(s), std::move(presence)),
          m_waitsForPort(true) {}
    ~RecordingChannel() override { Close(); }

    std::vector<std::string> Calls() {
        std::lock_guard lock(m_mutex);
        return m_calls;
    }
    bool Called(const std::string& hook) {
        const auto calls = Calls();
        return std::find(calls.begin(), calls.end(), hook) != calls.end();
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
    // Only a channel given a presence of the test's waits for its port.
    bool OnPortVanished() override {
        if (m_waitsForPort) Add("vanished");
        return m_waitsForPort;
    }
    void OnPortWaiting() override { Add("waiting"); }
    void OnPortReturned() override { Add("returned"); }

private:
    void Add(std::string s) {
        std::lock_guard lock(m_mutex);
        m_calls.push_back(std::move(s));
    }
    std::mutex m_mutex;
    std::vector<std::string> m_calls;
    const bool m_waitsForPort;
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
        return ch.Open("COM1", LineSettings{9600, DataBits::Eight, Parity::None, StopBits(stop),
                                            FlowControl(flow)});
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

// A stop wakes a worker that waits for events at once: the stop's wait
// slices are only for a wake the worker missed. A slice that ends, if any
// does on a busy machine, finds the worker woken once already.
TEST_F(Scripted, AStopWakesAWaitingWorkerBeforeItsFirstSlice) {
    ASSERT_EQ(OpenWith(), 1);
    ASSERT_TRUE(WaitUntil([&] {
        std::lock_guard lock(dev->mutex);
        return dev->waitsStarted >= 1;
    }));
    std::vector<int> clearsAtSlice;
    ch.SetDispatcher([&] {
        std::lock_guard lock(dev->mutex);
        clearsAtSlice.push_back(dev->maskClears);
    });
    ch.Close();
    EXPECT_FALSE(ch.HasWorker());
    for (const int clears : clearsAtSlice)
        EXPECT_GE(clears, 2) << "the worker was first woken by the end of a slice";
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
    EXPECT_EQ(ch.LossReason().text, "Input/output error") << "the wait's reason stays with it";
    auto t0 = std::chrono::steady_clock::now();
    ch.Close();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(100));
    EXPECT_FALSE(ch.HasWorker());
}

// A presence whose wait cannot be made (the system refused it): no stop asked
// for it, so it is no quiet end.
class BrokenPresence final : public PortPresence {
public:
    void Remember(const std::string&) override {}
    void Arm(const std::string&) override {}
    bool WaitForReturn() override { return false; }
    void Disarm() override {}
    void Cancel() override {}
    void Reset() override {}
};

// A port that went away and whose wait for its return fails says so through
// OnFailure: the worker must not end in silence, leaving the port "waiting"
// for ever.
TEST(ScriptedPresence, AWaitForTheReturnThatFailsIsAFailure) {
    auto dev = std::make_shared<ScriptedDevice::Shared>();
    RecordingChannel ch(dev, std::make_unique<BrokenPresence>());
    ASSERT_EQ(ch.Open("COM1", LineSettings{9600, DataBits::Eight, Parity::None, StopBits::One,
                                           FlowControl::None}),
              1);
    {
        std::lock_guard lock(dev->mutex);
        dev->failNextWait = true;
        dev->cv.notify_all();
    }
    ASSERT_TRUE(WaitUntil([&] { return !ch.IsWaitingForPort() && ch.CallCount() >= 3; }));
    EXPECT_EQ(ch.Calls(), (std::vector<std::string>{"vanished", "waiting", "failure2"}));
    ch.Close();
    EXPECT_FALSE(ch.HasWorker());
}

// A presence the test drives: each return it is given ends one wait.
class ScriptedPresence final : public PortPresence {
public:
    struct Shared {
        std::mutex mutex;
        std::condition_variable cv;
        int returns = 0;  // given and not taken yet
        int waits = 0;    // waits begun
        bool cancelled = false;
        std::vector<std::string> calls;
    };
    explicit ScriptedPresence(std::shared_ptr<Shared> s) : m_s(std::move(s)) {}

    void Remember(const std::string& port) override { Note("remember " + port); }
    void Arm(const std::string& port) override { Note("arm " + port); }
    bool WaitForReturn() override {
        std::unique_lock lock(m_s->mutex);
        ++m_s->waits;
        m_s->calls.push_back("wait");
        m_s->cv.notify_all();
        m_s->cv.wait(lock, [&] { return m_s->cancelled || m_s->returns > 0; });
        if (m_s->cancelled) return false;
        --m_s->returns;
        return true;
    }
    void Disarm() override { Note("disarm"); }
    void Cancel() override {
        std::lock_guard lock(m_s->mutex);
        m_s->cancelled = true;
        m_s->cv.notify_all();
    }
    void Reset() override {
        std::lock_guard lock(m_s->mutex);
        m_s->cancelled = false;
    }

private:
    void Note(std::string call) {
        std::lock_guard lock(m_s->mutex);
        m_s->calls.push_back(std::move(call));
    }
    std::shared_ptr<Shared> m_s;
};

// A port that went away and is made again, on a scripted device and presence:
// the steps of the reconnect that a replugged pseudo-terminal passes too fast
// to see.
struct Reconnect : ::testing::Test {
    std::shared_ptr<ScriptedDevice::Shared> dev = std::make_shared<ScriptedDevice::Shared>();
    std::shared_ptr<ScriptedPresence::Shared> presence =
        std::make_shared<ScriptedPresence::Shared>();
    RecordingChannel ch{dev, std::make_unique<ScriptedPresence>(presence)};

    void SetUp() override {
        ASSERT_EQ(ch.Open("COM1", LineSettings{9600, DataBits::Eight, Parity::None, StopBits::One,
                                               FlowControl::None}),
                  1);
    }
    template <typename F>
    void Device(F f) {
        std::lock_guard lock(dev->mutex);
        f(*dev);
        dev->cv.notify_all();
    }
    void Lose() {
        Device([](ScriptedDevice::Shared& d) { d.failNextWait = true; });
    }
    bool PresenceWaits(int n) {
        return WaitUntil([&] {
            std::lock_guard lock(presence->mutex);
            return presence->waits == n;
        });
    }
    void GiveReturn() {
        std::lock_guard lock(presence->mutex);
        ++presence->returns;
        presence->cv.notify_all();
    }
    std::vector<std::string> PresenceCalls() {
        std::lock_guard lock(presence->mutex);
        return presence->calls;
    }
};

// The port comes back as the owner left it: its line settings, the owner's
// read time-outs (not the immediate ones a device opens with), every event,
// and its path noted again, so that the next loss tells a path made again from
// the one just opened.
TEST_F(Reconnect, AReturnedPortIsOpenedAsTheOwnerLeftIt) {
    const COMMTIMEOUTS owners{0, 0, 300, 0, 300};
    ASSERT_EQ(ch.SetTimeouts(owners), 1);
    ASSERT_EQ(ch.SetStopBits(StopBits::Two), 1);
    Lose();
    ASSERT_TRUE(PresenceWaits(1));
    EXPECT_TRUE(ch.IsWaitingForPort());
    EXPECT_EQ(ch.SetBaudRate(19200), 1) << "a change while away is kept for the return";
    GiveReturn();
    ASSERT_TRUE(WaitUntil([&] { return ch.Called("returned"); }));
    EXPECT_FALSE(ch.IsWaitingForPort());
    EXPECT_EQ(ch.Calls(), (std::vector<std::string>{"vanished", "waiting", "returned"}));
    {
        std::lock_guard lock(dev->mutex);
        EXPECT_EQ(dev->opens, 2);
        EXPECT_EQ(dev->timeouts.ReadIntervalTimeout, owners.ReadIntervalTimeout);
        EXPECT_EQ(dev->timeouts.ReadTotalTimeoutConstant, owners.ReadTotalTimeoutConstant);
        EXPECT_EQ(dev->timeouts.WriteTotalTimeoutConstant, owners.WriteTotalTimeoutConstant);
        EXPECT_EQ(dev->state.StopBits, TWOSTOPBITS);
        EXPECT_EQ(dev->state.BaudRate, 19200u);
        EXPECT_EQ(dev->mask, EV_ALL);
    }
    EXPECT_EQ(PresenceCalls(), (std::vector<std::string>{"remember COM1", "arm COM1", "wait",
                                                         "remember COM1", "disarm"}));
    Device([](ScriptedDevice::Shared& d) { d.waits.push_back(EV_RXCHAR); });
    EXPECT_TRUE(WaitUntil([&] { return ch.Called("rx0"); })) << "events flow again";
}

// A node that cannot be opened yet (udev has not given it its mode) is tried
// again at the next change to it, and the port stays waiting meanwhile.
TEST_F(Reconnect, APortNotOpenableYetIsTriedAgainAtTheNextChange) {
    Device([](ScriptedDevice::Shared& d) { d.refuseOpens = 1; });
    Lose();
    ASSERT_TRUE(PresenceWaits(1));
    GiveReturn();
    ASSERT_TRUE(PresenceWaits(2)) << "the wait did not go on after a refused open";
    EXPECT_TRUE(ch.IsWaitingForPort());
    EXPECT_FALSE(ch.Called("returned"));
    GiveReturn();
    EXPECT_TRUE(WaitUntil([&] { return ch.Called("returned"); }));
}

// A stop that arrives while the returned port is being opened: the open
// completes, but the port is not resumed, and the stop ends the worker.
TEST_F(Reconnect, AStopDuringTheReopenDoesNotResume) {
    Device([](ScriptedDevice::Shared& d) { d.holdOpen = true; });
    Lose();
    ASSERT_TRUE(PresenceWaits(1));
    GiveReturn();
    ASSERT_TRUE(WaitUntil([&] {
        std::lock_guard lock(dev->mutex);
        return dev->opening;
    }));
    std::atomic<bool> closed{false};
    std::thread stopper([&] {
        ch.Close();
        closed = true;
    });
    // The stop is under way (it cancels the presence after raising its flag);
    // now the open completes.
    ASSERT_TRUE(WaitUntil([&] {
        std::lock_guard lock(presence->mutex);
        return presence->cancelled;
    }));
    Device([](ScriptedDevice::Shared& d) { d.holdOpen = false; });
    EXPECT_TRUE(WaitUntil([&] { return closed.load(); }));
    stopper.join();
    EXPECT_FALSE(ch.Called("returned"));
    EXPECT_FALSE(ch.IsOpen());
    EXPECT_FALSE(ch.HasWorker());
    EXPECT_FALSE(ch.IsWaitingForPort());
}

// A device whose wait fails when a stop clears the mask: that is the stop,
// not a lost port, so no wait for its return begins.
TEST_F(Reconnect, AStopsFailedWaitIsNoLoss) {
    Device([](ScriptedDevice::Shared& d) { d.failOnStop = true; });
    ASSERT_TRUE(WaitUntil([&] {
        std::lock_guard lock(dev->mutex);
        return dev->waitsStarted >= 1;
    }));
    ch.Close();
    EXPECT_EQ(ch.Calls(), std::vector<std::string>{});
    EXPECT_EQ(PresenceCalls(), std::vector<std::string>{"remember COM1"});
}

// A device that cannot say what it holds cannot be read on: the reading ends
// as it does for a failed wait, with the system's reason, instead of a hook
// reading a queue nobody could measure.
TEST(ScriptedReasons, AQueueThatCannotBeMeasuredIsALossWithTheSystemsReason) {
    for (const uint32_t event : {EV_RXCHAR, EV_ERR}) {
        SCOPED_TRACE(event);
        auto dev = std::make_shared<ScriptedDevice::Shared>();
        RecordingChannel ch(dev);
        ASSERT_EQ(ch.Open("COM3", LineSettings{}), 1);
        {
            std::lock_guard lock(dev->mutex);
            dev->refuseClear = true;
            dev->reason = DeviceError{19, "No such device"};
            dev->waits.push_back(event);
            dev->cv.notify_all();
        }
        ASSERT_TRUE(WaitUntil([&] { return ch.CallCount() >= 1; }));
        EXPECT_EQ(ch.Calls(), std::vector<std::string>{"failure2"});
        EXPECT_EQ(ch.LossReason().code, 19);
        EXPECT_EQ(ch.LossReason().text, "No such device");
    }
}

// Each refusal on the owner's side keeps the system's words for the status
// line, and a driver that keeps other settings than asked says so too.
TEST(ScriptedReasons, EachRefusalKeepsItsReason) {
    using Shared = ScriptedDevice::Shared;
    const LineSettings line{9600, DataBits::Eight, Parity::None, StopBits::One, FlowControl::None};
    // Refuses what the case names, then makes the call that meets the refusal.
    struct Case {
        const char* what;
        std::function<int(SerialChannel&, Shared&)> run;
        const char* reason;
        OpenFailure failure;
    };
    const auto refuse = [](Shared& d, auto f) {
        std::lock_guard lock(d.mutex);
        f(d);
    };
    const Case cases[] = {
        {"open",
         [&](SerialChannel& ch, Shared& d) {
             refuse(d, [](Shared& s) { s.refuseOpens = 1; });
             return ch.Open("COM3", line);
         },
         "Device or resource busy", OpenFailure::None},
        {"state",
         [&](SerialChannel& ch, Shared& d) {
             refuse(d, [](Shared& s) { s.refuseState = true; });
             return ch.Open("COM3", line);
         },
         "Device or resource busy", OpenFailure::SettingsRefused},
        {"not held",
         [&](SerialChannel& ch, Shared& d) {
             refuse(d, [](Shared& s) { s.driver = [](DCB& held) { held.Parity = 0; }; });
             LineSettings even = line;
             even.parity = Parity::Even;
             return ch.Open("COM3", even);
         },
         "the driver keeps other settings than asked", OpenFailure::SettingsRefused},
        {"time-outs",
         [&](SerialChannel& ch, Shared& d) {
             if (ch.Open("COM3", line) != 1) return -1;
             refuse(d, [](Shared& s) { s.refuseTimeouts = true; });
             return ch.SetTimeouts(COMMTIMEOUTS{0, 0, 300, 0, 300});
         },
         "Device or resource busy", OpenFailure::None},
        {"line change",
         [&](SerialChannel& ch, Shared& d) {
             if (ch.Open("COM3", line) != 1) return -1;
             refuse(d, [](Shared& s) { s.refuseState = true; });
             return ch.SetBaudRate(19200);
         },
         "Device or resource busy", OpenFailure::None},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto dev = std::make_shared<Shared>();
        dev->reason = DeviceError{16, "Device or resource busy"};
        RecordingChannel ch(dev);
        EXPECT_EQ(c.run(ch, *dev), 0);
        EXPECT_EQ(ch.LastError().text, c.reason);
        EXPECT_EQ(ch.LastOpenFailure(), c.failure);
    }
}

// The trace: each event a user may have to report is one line with the time,
// the port and the system's reason; switched off, nothing is written.
TEST(ScriptedTrace, EachEventOfAPortIsALineWithItsReasonAndNothingWhenOff) {
    const LineSettings line{9600, DataBits::Eight, Parity::None, StopBits::One, FlowControl::None};
    for (const bool on : {false, true}) {
        SCOPED_TRACE(on);
        test::TraceCapture trace(on);
        auto dev = std::make_shared<ScriptedDevice::Shared>();
        auto presence = std::make_shared<ScriptedPresence::Shared>();
        RecordingChannel ch(dev, std::make_unique<ScriptedPresence>(presence));
        const auto device = [&](auto f) {
            std::lock_guard lock(dev->mutex);
            f(*dev);
            dev->cv.notify_all();
        };
        // Held by another program, then refused its settings, then open.
        device([](ScriptedDevice::Shared& d) {
            d.refuseOpens = 1;
            d.reason = DeviceError{16, "Device or resource busy"};
        });
        EXPECT_EQ(ch.Open("COM7", line), 0);
        device([](ScriptedDevice::Shared& d) {
            d.refuseState = true;
            d.reason = DeviceError{22, "Invalid argument"};
        });
        EXPECT_EQ(ch.Open("COM7", line), 0);
        device([](ScriptedDevice::Shared& d) {
            d.refuseState = false;
            d.reason = DeviceError{5, "Input/output error"};
        });
        ASSERT_EQ(ch.Open("COM7", line), 1);
        // Pulled and put back.
        device([](ScriptedDevice::Shared& d) { d.failNextWait = true; });
        ASSERT_TRUE(WaitUntil([&] {
            std::lock_guard lock(presence->mutex);
            return presence->waits == 1;
        }));
        {
            std::lock_guard lock(presence->mutex);
            ++presence->returns;
            presence->cv.notify_all();
        }
        ASSERT_TRUE(WaitUntil([&] { return ch.Called("returned"); }));
        ch.Close();

        const auto lines = trace.Lines();
        if (!on) {
            EXPECT_EQ(lines, std::vector<std::string>{});
            continue;
        }
        const std::regex form(test::kStampPattern + " tarnwell-datalogger COM7: .+\n");
        for (const std::string& l : lines) EXPECT_TRUE(std::regex_match(l, form)) << l;
        EXPECT_NE(trace.Find({"COM7: open failed: Device or resource busy"}), "");
        EXPECT_NE(trace.Find({"COM7: settings refused: 9600,8,N,1,None: Invalid argument"}), "");
        EXPECT_NE(trace.Find({"COM7: opened: 9600,8,N,1,None"}), "");
        EXPECT_NE(trace.Find({"COM7: port lost: wait failed: Input/output error"}), "");
        EXPECT_NE(trace.Find({"COM7: waiting for the port"}), "");
        EXPECT_NE(trace.Find({"COM7: port returned: 9600,8,N,1,None"}), "");
    }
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
        EXPECT_EQ(ch.SetFlowControl(FlowControl(c.index)), 1);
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
    EXPECT_EQ(ch.SetStopBits(StopBits(3)), 1);
    EXPECT_EQ(State().StopBits, 3);
    dev->refuseState = true;
    EXPECT_EQ(ch.SetStopBits(StopBits::OneAndHalf), 0);
    EXPECT_EQ(State().StopBits, 3) << "a refused change keeps the previous settings";
    dev->refuseState = false;
    const size_t applied = dev->applied.size();
    EXPECT_EQ(ch.SetFlowControl(FlowControl(7)), 1)
        << "an index outside the table writes the state back";
    EXPECT_EQ(dev->applied.size(), applied + 1);
    EXPECT_EQ(State().flags, DCB::fBinary | 0x202Cu);
}

TEST_F(Scripted, EvenParityLeavesParityCheckingOff) {
    ASSERT_EQ(ch.Open("COM1", LineSettings{9600, DataBits::Seven, Parity::Even, StopBits::One,
                                           FlowControl::None}),
              1);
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
         [](SerialChannel& c) { return c.SetByteSize(DataBits::Five); }},
        {"6 data bits", onlyLongBytes, 6, ONESTOPBIT, NOPARITY, 0,
         [](SerialChannel& c) { return c.SetByteSize(DataBits::Six); }},
        {"mark parity", noMarkOrSpace, 8, ONESTOPBIT, MARKPARITY, 0,
         [](SerialChannel& c) { return c.SetParity(Parity::Mark); }},
        {"space parity", noMarkOrSpace, 7, ONESTOPBIT, SPACEPARITY, 0,
         [](SerialChannel& c) { return c.SetParity(Parity::Space); }},
        {"two stop bits", oneStopBit, 8, TWOSTOPBITS, NOPARITY, 0,
         [](SerialChannel& c) { return c.SetStopBits(StopBits::Two); }},
        {"hardware flow", noHardwareFlow, 8, ONESTOPBIT, NOPARITY, 2,
         [](SerialChannel& c) { return c.SetFlowControl(FlowControl::Hardware); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto dev = std::make_shared<ScriptedDevice::Shared>();
        dev->driver = c.driver;
        RecordingChannel ch(dev);
        EXPECT_EQ(ch.Open("COM1", LineSettings{9600, DataBits(c.bytes), Parity(c.parity),
                                               StopBits(c.stop), FlowControl(c.flow)}),
                  0);
        EXPECT_FALSE(ch.IsOpen());
        EXPECT_FALSE(ch.HasWorker());

        ASSERT_EQ(ch.Open("COM1", LineSettings{9600, DataBits::Eight, Parity::None, StopBits::One,
                                               FlowControl::None}),
                  1);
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
    ASSERT_EQ(ch.Open("COM1", LineSettings{9600, DataBits::Eight, Parity::None, StopBits::One,
                                           FlowControl::None}),
              1);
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
