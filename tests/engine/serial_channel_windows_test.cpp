// The channel on the Win32 back end, under Wine, on COM ports that are
// pseudo-terminals of the test's own (the runner holds their masters).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "collecting_channel.h"
#include "host_pty.h"
#include "line_cases.h"
#include "port_logger.h"
#include "serial_channel.h"
#include "wait_until.h"

namespace tarnwell {
namespace {

using test::CollectingChannel;
using test::ExpectLineHolds;
using test::HostPty;
using test::kLineCases;
using test::LineCase;
using test::RandomBytes;
using test::WaitUntil;

int OpenDefault(SerialChannel& ch, const HostPty& pty) {
    return ch.Open(pty.Name(), LineSettings{9600, DataBits::Eight, Parity::None, StopBits::One,
                                            FlowControl::None});
}

TEST(SerialChannelWindows, StreamArrivesByteExact) {
    HostPty pty;
    ASSERT_GE(pty.Name().size(), 5u) << "the first port has a two-digit number";
    CollectingChannel ch;
    ASSERT_EQ(OpenDefault(ch, pty), 1) << pty.Name();
    ch.SetTimeouts(kLoggerTimeouts);
    std::string all;
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
    all += "\r\n\xff\xff\x00\x11\x13 " + RandomBytes(300000, 11);
    ASSERT_TRUE(pty.Send(all));
    ASSERT_TRUE(WaitUntil([&] { return ch.Size() >= all.size(); }, std::chrono::seconds(60)));
    EXPECT_TRUE(ch.Received() == all) << "received bytes differ from those sent";
    EXPECT_EQ(ch.Close(), 0);
    EXPECT_FALSE(ch.IsOpen());
    EXPECT_FALSE(ch.HasWorker());
}

// What Open applies, read back through the master: the rate (Wine sets rates
// without a B constant through the driver's custom divisor), CSTOPB, PARODD,
// CMSPAR and the flow flags.
TEST(SerialChannelWindows, OpenAppliesSettings) {
    // The shared cases, and the common rates with B constants.
    std::vector<LineCase> cases(std::begin(kLineCases), std::end(kLineCases));
    cases.push_back({115200, 8, ONESTOPBIT, NOPARITY, 0, false, false, false, false, false});
    cases.push_back({9600, 8, ONESTOPBIT, EVENPARITY, 0, false, false, false, false, false});
    cases.push_back({57600, 7, TWOSTOPBITS, ODDPARITY, 1, true, true, false, false, true});
    for (const LineCase& c : cases) {
        SCOPED_TRACE(c.baud);
        HostPty pty;
        CollectingChannel ch;
        ASSERT_EQ(ch.Open(pty.Name(), LineSettings{c.baud, DataBits(c.bytes), Parity(c.parity),
                                                   StopBits(c.stop), FlowControl(c.flow)}),
                  1);
        const auto s = pty.State();
        ASSERT_TRUE(s.valid);
        ExpectLineHolds(s, c);
    }
}

TEST(SerialChannelWindows, MissingOrNonSerialPortsFailTheOpen) {
    const std::pair<const char*, OpenFailure> cases[] = {
        {"COM99", OpenFailure::NoSuchDevice},
        {"NUL", OpenFailure::NotASerialPort},
        {"tarnwell-no-such-port", OpenFailure::NoSuchDevice},
    };
    for (const auto& [name, why] : cases) {
        CollectingChannel ch;
        EXPECT_EQ(ch.Open(name, LineSettings{9600, DataBits::Eight, Parity::None, StopBits::One,
                                             FlowControl::None}),
                  0)
            << name;
        EXPECT_EQ(ch.LastOpenFailure(), why) << name;
        EXPECT_FALSE(ch.IsOpen());
        EXPECT_FALSE(ch.HasWorker());
    }
    CollectingChannel unnamed;
    EXPECT_EQ(unnamed.Open("", LineSettings{9600, DataBits::Eight, Parity::None, StopBits::One,
                                            FlowControl::None}),
              0);
    HostPty pty;
    struct Refused {
        uint8_t bytes, stop, parity;
    };
    for (const Refused& c : {Refused{9, ONESTOPBIT, NOPARITY}, Refused{4, ONESTOPBIT, NOPARITY},
                             Refused{8, ONESTOPBIT, 5}, Refused{8, ONE5STOPBITS, NOPARITY}}) {
        CollectingChannel ch;
        EXPECT_EQ(ch.Open(pty.Name(), LineSettings{9600, DataBits(c.bytes), Parity(c.parity),
                                                   StopBits(c.stop), FlowControl::None}),
                  0)
            << int(c.bytes) << " " << int(c.stop) << " " << int(c.parity);
        EXPECT_FALSE(ch.IsOpen());
    }
    CollectingChannel ch;
    EXPECT_EQ(OpenDefault(ch, pty), 1) << "a refused open leaves the port free";
}

TEST(SerialChannelWindows, CloseDuringAStreamReturnsPromptly) {
    HostPty pty;
    CollectingChannel ch;
    ASSERT_EQ(OpenDefault(ch, pty), 1);
    ch.SetTimeouts(kLoggerTimeouts);
    ASSERT_TRUE(pty.Stream(true));
    ASSERT_TRUE(WaitUntil([&] { return ch.Size() > 20000; }));
    const auto t0 = std::chrono::steady_clock::now();
    ch.Close();
    const auto took = std::chrono::steady_clock::now() - t0;
    pty.Stream(false);
    EXPECT_LT(took, std::chrono::seconds(2));
    EXPECT_FALSE(ch.HasWorker());
    EXPECT_FALSE(ch.IsOpen());
    // What arrived is a whole prefix of the stream: nothing torn or doubled.
    const std::string got = ch.Received();
    for (size_t i = 0; i < got.size(); ++i)
        ASSERT_EQ(static_cast<unsigned char>(got[i]), i % 256) << "at " << i;
}

// Reads a whole block on every data event, as the port logger does.
class BlockChannel : public SerialChannel {
public:
    ~BlockChannel() override { Close(); }
    size_t Size() {
        std::lock_guard lock(m_mutex);
        return m_data.size();
    }
    std::string Received() {
        std::lock_guard lock(m_mutex);
        return m_data;
    }

protected:
    void OnReceive(uint32_t) override {
        std::vector<char> block(kBlockSize);
        const uint32_t n = Read(block.data(), kBlockSize);
        std::lock_guard lock(m_mutex);
        m_data.append(block.data(), n);
    }

private:
    std::mutex m_mutex;
    std::string m_data;
};

// Whether `got` is the start of the runner's stream (byte i is i % 256).
::testing::AssertionResult IsStreamPrefix(const std::string& got) {
    for (size_t i = 0; i < got.size(); ++i)
        if (static_cast<unsigned char>(got[i]) != i % 256)
            return ::testing::AssertionFailure() << "byte " << i << " of " << got.size();
    return ::testing::AssertionSuccess();
}

// Closes the channel; true when that took less than `limit`. A stop that
// waits longer is let go by `release` (which gives its read what it waits
// for), so the test goes on.
bool ClosesWithin(SerialChannel& ch, std::chrono::milliseconds limit,
                  const std::function<void()>& release) {
    std::atomic<bool> closed{false};
    std::thread stopper([&] {
        ch.Close();
        closed = true;
    });
    const bool prompt = WaitUntil([&] { return closed.load(); }, limit);
    if (!prompt) release();
    stopper.join();
    return prompt;
}

// A slow steady trickle reaches the reader at once, however large the block
// it asks for, and a stop in the middle of it is prompt: with the logger's
// time-outs, and with no total time-out at all, as Wine's serial read behaves
// while bytes keep arriving (it starts the time-out again at every byte).
TEST(SerialChannelWindows, TrickleArrivesAtOnceAndStopsPromptly) {
    struct Trickle {
        uint32_t baud, bytes, everyMs;
        COMMTIMEOUTS timeouts;
    };
    constexpr COMMTIMEOUTS kNoTotal{0, 0, 0, 0, 0};
    const Trickle cases[] = {
        {115200, 576, 50, kLoggerTimeouts},
        {9600, 48, 50, kLoggerTimeouts},
        {115200, 576, 50, kNoTotal},
        {9600, 48, 50, kNoTotal},
    };
    for (const Trickle& t : cases) {
        SCOPED_TRACE(std::to_string(t.baud) +
                     (t.timeouts.ReadTotalTimeoutConstant ? "" : ", no total"));
        HostPty pty;
        BlockChannel ch;
        ASSERT_EQ(ch.Open(pty.Name(), LineSettings{t.baud, DataBits::Eight, Parity::None,
                                                   StopBits::One, FlowControl::None}),
                  1);
        ch.SetTimeouts(t.timeouts);
        ASSERT_TRUE(pty.Trickle(t.bytes, t.everyMs));
        // A read that waited for a whole block would need twice this deadline
        // for its first bytes at this rate.
        const uint32_t perSecond = t.bytes * 1000 / t.everyMs;
        const auto deadline = std::chrono::milliseconds(kBlockSize * 1000ull / perSecond / 2);
        constexpr size_t kSome = 2304;
        EXPECT_TRUE(WaitUntil([&] { return ch.Size() >= kSome; }, deadline))
            << ch.Size() << " bytes after " << deadline.count() << " ms";
        // A read still waiting after the stop is given a block to end it.
        const bool prompt = ClosesWithin(ch, std::chrono::seconds(1), [&] {
            pty.Stream(false);
            pty.Send(std::string(2 * kBlockSize, 'x'));
        });
        pty.Stream(false);
        EXPECT_TRUE(prompt) << "the stop waited for the trickle";
        EXPECT_FALSE(ch.HasWorker());
        if (prompt) {
            EXPECT_TRUE(IsStreamPrefix(ch.Received()));
        }
    }
}

// Reads once what has arrived, then once more for what has not: with no
// read time-outs that second read is left pending by the driver.
class PendingReadChannel : public CollectingChannel {
public:
    using CollectingChannel::CollectingChannel;
    std::atomic<bool> waiting{false};

protected:
    void OnReceive(uint32_t queued) override {
        CollectingChannel::OnReceive(queued);
        waiting = true;
        CollectingChannel::OnReceive(0);
    }
};

TEST(SerialChannelWindows, StopEndsAReadThatTheTimeOutsNeverEnd) {
    HostPty pty;
    PendingReadChannel ch;
    ASSERT_EQ(OpenDefault(ch, pty), 1);
    ch.SetTimeouts(COMMTIMEOUTS{0, 0, 0, 0, 0});
    ASSERT_TRUE(pty.Send("before the stop"));
    EXPECT_TRUE(WaitUntil([&] { return ch.waiting.load(); }, std::chrono::seconds(5)))
        << "the first read waited for more than had arrived";
    const bool prompt =
        ClosesWithin(ch, std::chrono::seconds(1), [&] { pty.Send(std::string(8192, '-')); });
    EXPECT_TRUE(prompt) << "the stop waited for the pending read";
    EXPECT_FALSE(ch.HasWorker());
    EXPECT_EQ(ch.Received().substr(0, 15), "before the stop");
    if (prompt) {
        EXPECT_EQ(ch.Received(), "before the stop");
    }
}

// Bytes that were queued in the driver when the stop began still reach the
// reader: a stop keeps what had arrived.
TEST(SerialChannelWindows, StopKeepsWhatWasQueued) {
    class GatedChannel : public CollectingChannel {
    public:
        std::atomic<bool> entered{false}, open{false};

    protected:
        void OnReceive(uint32_t queued) override {
            entered = true;
            WaitUntil([&] { return open.load(); }, std::chrono::seconds(60));
            CollectingChannel::OnReceive(queued);
        }
    };
    HostPty pty;
    GatedChannel ch;
    ASSERT_EQ(OpenDefault(ch, pty), 1);
    ch.SetTimeouts(kLoggerTimeouts);
    // The gate opens from the stop's own wait, once the stop has purged and
    // woken the worker.
    ch.SetDispatcher([&] { ch.open = true; });
    const std::string sent = "first;" + RandomBytes(3000, 5);
    ASSERT_TRUE(pty.Send(sent.substr(0, 6)));
    ASSERT_TRUE(WaitUntil([&] { return ch.entered.load(); }));
    ASSERT_TRUE(pty.Send(sent.substr(6)));
    ch.Close();
    EXPECT_TRUE(ch.Received() == sent) << ch.Received().size() << " of " << sent.size();
}

TEST(SerialChannelWindows, VanishedPortEndsTheWorkerThroughOnFailure) {
    HostPty pty;
    CollectingChannel ch;
    ASSERT_EQ(OpenDefault(ch, pty), 1);
    ch.SetTimeouts(kLoggerTimeouts);
    pty.Send("last words");
    ASSERT_TRUE(WaitUntil([&] { return ch.Received() == "last words"; }));
    ASSERT_TRUE(pty.CloseMaster());
    ASSERT_TRUE(WaitUntil([&] { return ch.failures.load() == 1; }));
    EXPECT_EQ(ch.lastFailure.load(), kFailureWaitFailed);
    // The worker has ended by itself: Close finds its stop event set.
    const auto t0 = std::chrono::steady_clock::now();
    ch.Close();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
    EXPECT_FALSE(ch.HasWorker());
    EXPECT_FALSE(ch.IsOpen());
    EXPECT_EQ(ch.failures.load(), 1) << "reported once, no busy loop";
}

}  // namespace
}  // namespace tarnwell
