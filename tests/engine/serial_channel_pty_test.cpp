// The channel on real pseudo-terminals.
#include <asm/termbits.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "collecting_channel.h"
#include "folder_watch.h"
#include "gated_device.h"
#include "line_cases.h"
#include "observed_logger.h"
#include "port_checks.h"
#include "port_logger.h"
#include "pty_pair.h"
#include "queue_owner.h"
#include "read_pace.h"
#include "serial_channel.h"
#include "temp_dir.h"
#include "termios_spy.h"
#include "wait_until.h"

namespace tarnwell {
namespace {

using namespace test;
using namespace std::chrono_literals;

int OpenDefault(SerialChannel& ch, const PtyPair& pty) {
    return ch.Open(pty.SlavePath(), LineSettings{9600, DataBits::Eight, Parity::None, StopBits::One,
                                                 FlowControl::None});
}

// Gives the line the settings a terminal starts with: canonical input with
// echo, signals and CR/LF translation, output post-processing.
void Cook(const PtyPair& pty) {
    termios2 tio{};
    ASSERT_EQ(::ioctl(pty.Master(), TCGETS2, &tio), 0);
    tio.c_iflag = ICRNL | IXON | IMAXBEL | BRKINT;
    tio.c_oflag = OPOST | ONLCR;
    tio.c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | IEXTEN | ECHOCTL | ECHOKE;
    ASSERT_EQ(::ioctl(pty.Master(), TCSETS2, &tio), 0);
}

// Every byte value arrives as it was sent, also on a line that the program
// found translating, echoing and collecting lines: it makes the port raw
// itself. What it writes goes out untranslated, with no echo before it.
TEST(SerialChannelPty, DataReachesOnReceiveExactly) {
    for (const bool cooked : {false, true}) {
        SCOPED_TRACE(cooked ? "cooked line" : "raw line");
        PtyPair pty;
        if (cooked) Cook(pty);
        CollectingChannel ch;
        ASSERT_EQ(OpenDefault(ch, pty), 1);
        ch.SetTimeouts(kLoggerTimeouts);
        std::string all;
        for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
        all += "\r\n\xff\xff\x00\x11\x13\x7f\x15 tail without a line end";
        ASSERT_TRUE(pty.Send(all));
        ASSERT_TRUE(WaitUntil([&] { return ch.Received().size() >= all.size(); }));
        EXPECT_EQ(ch.Received(), all);

        EXPECT_EQ(ch.Write("a\nb", 3), 3u);
        std::string back;
        ASSERT_TRUE(WaitUntil([&] {
            char buf[4096];
            const ssize_t n = ::read(pty.Master(), buf, sizeof buf);
            if (n > 0) back.append(buf, static_cast<size_t>(n));
            return back.ends_with("b");
        }));
        EXPECT_EQ(back, "a\nb") << "no echo of the input, no CR added";
        EXPECT_EQ(ch.Close(), 0);
        EXPECT_FALSE(ch.IsOpen());
        EXPECT_FALSE(ch.HasWorker());
    }
}

TEST(SerialChannelPty, OpenOnOpenChannelKeepsWorkerAndSettings) {
    PtyPair pty, other;
    CollectingChannel ch;
    ASSERT_EQ(ch.Open(pty.SlavePath(), LineSettings{14400, DataBits::Eight, Parity::None,
                                                    StopBits::One, FlowControl::None}),
              1);
    EXPECT_EQ(ch.Open(other.SlavePath(), LineSettings{19200, DataBits::Eight, Parity::Odd,
                                                      StopBits::Two, FlowControl::Hardware}),
              0);
    EXPECT_EQ(pty.State().baud, 14400u);
    EXPECT_FALSE(pty.State().cstopb);
    ch.SetTimeouts(kLoggerTimeouts);
    pty.Send("still here");
    EXPECT_TRUE(WaitUntil([&] { return ch.Received() == "still here"; }));
}

// TIOCEXCL belongs to the terminal and outlives the descriptor; left set, it
// keeps every ordinary user out of a pty whose creator lives on.
TEST(SerialChannelPty, ExclusiveFlagGoesWithEveryClose) {
    PtyPair pty;
    const std::string& port = pty.SlavePath();
    {
        CollectingChannel ch;
        ASSERT_EQ(OpenDefault(ch, pty), 1);
        EXPECT_TRUE(HeldExclusively(port)) << "held exclusively while open";
        CollectingChannel second;
        EXPECT_EQ(OpenDefault(second, pty), 0);
        EXPECT_TRUE(HeldExclusively(port)) << "a refused second open keeps the holder's flag";
        ch.Close();
        EXPECT_FALSE(HeldExclusively(port)) << "after Close";
        EXPECT_EQ(ch.Open(port, LineSettings{9600, DataBits::Eight, Parity::None,
                                             StopBits::OneAndHalf, FlowControl::None}),
                  0);
        EXPECT_FALSE(HeldExclusively(port)) << "after an open whose settings were refused";
        ASSERT_EQ(OpenDefault(ch, pty), 1);
    }
    EXPECT_FALSE(HeldExclusively(port)) << "after destroying an open channel";
}

// The flag is cleared by whoever set it: an open whose settings the driver
// refused clears it too, and a flag another program had set stays.
TEST(SerialChannelPty, ExclusiveFlagIsClearedByWhoeverSetItOnly) {
    {
        SCOPED_TRACE("the driver refused the raw mode");
        PtyPair pty;
        TermiosSpy::RefuseSettings(pty.SlavePath(), EIO);
        CollectingChannel ch;
        EXPECT_EQ(OpenDefault(ch, pty), 0);
        TermiosSpy::Reset();
        EXPECT_FALSE(ch.IsOpen());
        EXPECT_FALSE(HeldExclusively(pty.SlavePath()));
    }
    {
        SCOPED_TRACE("set by another program");
        PtyPair pty;
        const int other =
            ::open(pty.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(other, 0);
        ASSERT_EQ(::ioctl(other, TIOCEXCL), 0);
        CollectingChannel ch;
        // Only root gets past the flag; anyone else is refused at the open.
        const bool opened = OpenDefault(ch, pty) == 1;
        ch.Close();
        EXPECT_TRUE(HeldExclusively(pty.SlavePath()))
            << (opened ? "cleared by our close" : "cleared by a refused open");
        ::ioctl(other, TIOCNXCL);
        ::close(other);
    }
}

// The worker's first SetMask(EV_ALL) lands after Close has cleared the mask:
// the worker must still end, and Close return. The running flag is down
// before that clear, so the worker ends without another wait: a worker that
// waits again with the full mask is freed only by the next 100 ms slice.
TEST(SerialChannelPty, StopRightAfterStartNeverWaitsForever) {
    PtyPair pty;
    auto gates = std::make_shared<GatedDevice::Gates>();
    gates->lateMask = true;
    CollectingChannel ch(std::make_unique<GatedDevice>(gates));
    ASSERT_EQ(OpenDefault(ch, pty), 1);
    std::atomic<bool> closed{false};
    std::thread stopper([&] {
        ch.Close();
        closed = true;
    });
    const bool inTime = WaitUntil([&] { return closed.load(); }, 10s);
    if (!inTime) gates->Rescue();
    stopper.join();
    EXPECT_TRUE(inTime) << "Close waited for a worker asleep with the full mask";
    EXPECT_EQ(gates->waitsAfterLateMask, 0)
        << "the worker waited again after the stop had cleared the mask";
    EXPECT_FALSE(ch.HasWorker());
    EXPECT_FALSE(ch.IsOpen());
}

// A read that waits for more bytes ends when the port closes, long before its
// time-out, and what it had read still reaches the hook.
TEST(SerialChannelPty, CloseEndsAReadInProgress) {
    PtyPair pty;
    CollectingChannel ch;
    ASSERT_EQ(OpenDefault(ch, pty), 1);
    ch.SetTimeouts(COMMTIMEOUTS{0, 0, 60000, 0, 0});
    pty.Send("x");
    ASSERT_TRUE(WaitUntil([&] { return ch.receiving.load(); }));
    const auto t0 = std::chrono::steady_clock::now();
    ch.Close();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s) << "Close waited for the read time-out";
    EXPECT_EQ(ch.Received(), "x");
}

// What Open applies, read back through the master. A pseudo-terminal keeps the
// rate, CSTOPB, PARODD, CMSPAR and the flow flags but forces CS8 and clears
// PARENB, so those are what is checked.
TEST(SerialChannelPty, OpenAppliesSettings) {
    for (const LineCase& c : kLineCases) {
        SCOPED_TRACE(c.baud);
        PtyPair pty;
        CollectingChannel ch;
        ASSERT_EQ(ch.Open(pty.SlavePath(), LineSettings{c.baud, DataBits(c.bytes), Parity(c.parity),
                                                        StopBits(c.stop), FlowControl(c.flow)}),
                  1);
        // The data bits and parity enable were asked of the line, though a
        // pty cannot keep them.
        const auto asked = TermiosSpy::RequestedCflags(pty.SlavePath());
        ASSERT_FALSE(asked.empty());
        EXPECT_EQ(DataBitsOf(asked.back()), c.bytes);
        EXPECT_EQ((asked.back() & PARENB) != 0, c.parity != NOPARITY);
        ExpectLineHolds(pty.State(), c);
    }
}

// The data bits a setter asks of the line, which a pty cannot keep (the
// rest of the setters are checked on both platforms).
TEST(SerialChannelPty, ByteSizeSetterAsksTheLineForItsBits) {
    PtyPair pty;
    CollectingChannel ch;
    ASSERT_EQ(ch.Open(pty.SlavePath(), LineSettings{9600, DataBits::Eight, Parity::None,
                                                    StopBits::One, FlowControl::None}),
              1);
    for (const uint8_t bits : {6, 5, 7, 8}) {
        EXPECT_EQ(ch.SetByteSize(DataBits(bits)), 1);
        EXPECT_EQ(DataBitsOf(TermiosSpy::RequestedCflags(pty.SlavePath()).back()), bits);
    }
    EXPECT_EQ(ch.SetByteSize(DataBits(9)), 0);
    EXPECT_EQ(DataBitsOf(TermiosSpy::RequestedCflags(pty.SlavePath()).back()), 8u);
}

TEST(SerialChannelPty, RefusedCombinationsFailTheOpen) {
    struct Case {
        uint8_t bytes, stop, parity;
    };
    const Case cases[] = {
        {8, ONE5STOPBITS, NOPARITY}, {5, TWOSTOPBITS, NOPARITY}, {4, ONESTOPBIT, NOPARITY},
        {9, ONESTOPBIT, NOPARITY},   {8, ONESTOPBIT, 5},
    };
    PtyPair pty;
    for (const Case& c : cases) {
        CollectingChannel ch;
        EXPECT_EQ(ch.Open(pty.SlavePath(), LineSettings{9600, DataBits(c.bytes), Parity(c.parity),
                                                        StopBits(c.stop), FlowControl::None}),
                  0)
            << int(c.bytes) << " " << int(c.stop) << " " << int(c.parity);
        EXPECT_FALSE(ch.IsOpen());
        EXPECT_FALSE(ch.HasWorker());
    }
    CollectingChannel ch;
    EXPECT_EQ(OpenDefault(ch, pty), 1) << "a refused open leaves the port free";
}

// A driver that takes a state and quietly keeps a flag off: the open, or the
// change, fails and the port keeps what it had.
TEST(SerialChannelPty, AFlagTheDriverDropsFailsTheChange) {
    struct Case {
        const char* what;
        uint32_t cflag, iflag;  // dropped
        uint8_t stop, flow;
        int (*change)(SerialChannel&);
    };
    const auto software = [](SerialChannel& ch) { return ch.SetFlowControl(FlowControl::XonXoff); };
    const Case cases[] = {
        {"hardware flow", CRTSCTS, 0, ONESTOPBIT, 2,
         [](SerialChannel& ch) { return ch.SetFlowControl(FlowControl::Hardware); }},
        {"two stop bits", CSTOPB, 0, TWOSTOPBITS, 0,
         [](SerialChannel& ch) { return ch.SetStopBits(StopBits::Two); }},
        {"software flow out", 0, IXON, ONESTOPBIT, 1, software},
        {"software flow in", 0, IXOFF, ONESTOPBIT, 1, software},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PtyPair pty;
        TermiosSpy::DropCflag(pty.SlavePath(), c.cflag);
        TermiosSpy::DropIflag(pty.SlavePath(), c.iflag);
        CollectingChannel ch;
        EXPECT_EQ(ch.Open(pty.SlavePath(), LineSettings{9600, DataBits::Eight, Parity::None,
                                                        StopBits(c.stop), FlowControl(c.flow)}),
                  0);
        EXPECT_FALSE(ch.IsOpen());
        EXPECT_FALSE(HeldExclusively(pty.SlavePath()));
        ASSERT_EQ(ch.Open(pty.SlavePath(), LineSettings{14400, DataBits::Seven, Parity::Odd,
                                                        StopBits::One, FlowControl::None}),
                  1);
        EXPECT_EQ(c.change(ch), 0);
        const LineState s = pty.State();
        EXPECT_FALSE(s.crtscts || s.cstopb || s.ixon || s.ixoff) << "the port keeps what it had";
        EXPECT_EQ(s.baud, 14400u);
        EXPECT_TRUE(s.parodd);
        EXPECT_EQ(ch.SetBaudRate(19200), 1) << "changes the driver takes still work";
    }
    TermiosSpy::Reset();
}

// A driver rounds a rate it cannot make to one it can. Near the rate asked
// for, as drivers' own rounding is, that is the rate; far off, the open or
// the change fails and the port keeps the rate it had.
TEST(SerialChannelPty, ARateTheDriverMakesFarOffFailsTheChange) {
    struct Case {
        uint32_t asked, made;
        bool taken;
    };
    const Case cases[] = {
        {256000, 250000, true},  {56000, 57600, true},  // within 3 %
        {250000, 230400, false}, {100, 110, false},    {128000, 115200, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.asked << " made " << c.made);
        PtyPair pty;
        TermiosSpy::MakeRate(pty.SlavePath(), c.asked, c.made);
        const auto line = [](uint32_t baud) {
            return LineSettings{baud, DataBits::Eight, Parity::None, StopBits::One,
                                FlowControl::None};
        };
        CollectingChannel ch;
        EXPECT_EQ(ch.Open(pty.SlavePath(), line(c.asked)), c.taken ? 1 : 0);
        if (!c.taken) {
            EXPECT_EQ(ch.LastError().text, "the driver did not take the baud rate");
            EXPECT_FALSE(HeldExclusively(pty.SlavePath()));
        }
        ch.Close();
        ASSERT_EQ(ch.Open(pty.SlavePath(), line(9600)), 1);
        EXPECT_EQ(ch.SetBaudRate(c.asked), c.taken ? 1 : 0);
        EXPECT_EQ(pty.State().baud, c.taken ? c.made : 9600u);
    }
    TermiosSpy::Reset();
}

TEST(SerialChannelPty, MissingDeviceFailsTheOpen) {
    CollectingChannel ch;
    EXPECT_EQ(
        ch.Open("/dev/tarnwell-no-such-port", LineSettings{9600, DataBits::Eight, Parity::None,
                                                           StopBits::One, FlowControl::None}),
        0);
    EXPECT_EQ(ch.Open("/dev/null", LineSettings{9600, DataBits::Eight, Parity::None, StopBits::One,
                                                FlowControl::None}),
              0)
        << "not a terminal";
    EXPECT_FALSE(ch.IsOpen());
}

TEST(SerialChannelPty, CloseDuringDataStreamReturnsPromptly) {
    PtyPair pty;
    CollectingChannel ch;
    ASSERT_EQ(OpenDefault(ch, pty), 1);
    ch.SetTimeouts(kLoggerTimeouts);
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        const std::string block(512, 'x');
        while (!stop) {
            if (::write(pty.Master(), block.data(), block.size()) < 0) {
                pollfd fd{pty.Master(), POLLOUT, 0};
                ::poll(&fd, 1, 50);
            }
        }
    });
    ASSERT_TRUE(WaitUntil([&] { return ch.Received().size() > 10000; }));
    auto t0 = std::chrono::steady_clock::now();
    ch.Close();
    auto took = std::chrono::steady_clock::now() - t0;
    stop = true;
    writer.join();
    EXPECT_LT(took, std::chrono::seconds(2));
    EXPECT_FALSE(ch.HasWorker());
}

// Bytes that were queued before a stop, more than one read takes, all reach
// the hook: the worker had not been woken for them.
TEST(SerialChannelPty, StopHandsOnEverythingQueuedNotOneRead) {
    PtyPair pty;
    auto gates = std::make_shared<GatedDevice::Gates>();
    gates->deaf = true;
    CollectingChannel ch(std::make_unique<GatedDevice>(gates));
    ASSERT_EQ(OpenDefault(ch, pty), 1);
    ch.SetTimeouts(kLoggerTimeouts);
    // As much as the kernel takes with nobody reading: the line discipline's
    // 4 KiB and the tty layer's buffers behind them, several of the channel's
    // reads.
    const std::string data = RandomBytes(256 * 1024, 3);
    size_t accepted = 0;
    for (;;) {
        const ssize_t n = ::write(pty.Master(), data.data() + accepted, data.size() - accepted);
        if (n > 0) {
            accepted += static_cast<size_t>(n);
        } else if (n < 0 && errno != EINTR) {
            break;  // EAGAIN: full
        }
    }
    ASSERT_GT(accepted, 2 * 4096u);
    ASSERT_TRUE(WaitUntil([&] { return gates->Queued() >= 4095; }));
    ch.Close();
    EXPECT_EQ(ch.Received().size(), accepted);
    EXPECT_TRUE(ch.Received() == data.substr(0, accepted));
}

// A signal whose handler does not restart calls (another library's, or a
// timer's) interrupts the worker's wait: the wait is made again, and the port
// is not taken for lost.
TEST(SerialChannelPty, ASignalDuringTheWaitIsNoLoss) {
    static std::atomic<int> caught{0};
    struct sigaction sa {};
    sa.sa_handler = [](int) { ++caught; };
    sigemptyset(&sa.sa_mask);
    struct sigaction old {};
    ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);
    PtyPair pty;
    CollectingChannel ch;
    ASSERT_EQ(OpenDefault(ch, pty), 1);
    ch.SetTimeouts(kLoggerTimeouts);
    // The worker started with the signal open; blocked here, it can only land
    // there, in the wait the worker makes while the line is quiet.
    sigset_t usr1, before;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &usr1, &before), 0);
    caught = 0;
    for (int i = 0; i < 50; ++i) {
        ::kill(::getpid(), SIGUSR1);
        std::this_thread::sleep_for(1ms);
    }
    const bool landed = WaitUntil([&] { return caught.load() > 0; });
    pty.Send("after the signals");
    EXPECT_TRUE(WaitUntil([&] { return ch.Received() == "after the signals"; }));
    EXPECT_EQ(ch.failures.load(), 0) << "an interrupted wait was taken for a failure";
    ch.Close();
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    ::sigaction(SIGUSR1, &old, nullptr);
    EXPECT_TRUE(landed) << "no signal reached the worker";
}

TEST(SerialChannelPty, VanishedDeviceEndsWorkerThroughOnFailure) {
    PtyPair pty;
    CollectingChannel ch;
    ASSERT_EQ(OpenDefault(ch, pty), 1);
    ch.SetTimeouts(kLoggerTimeouts);
    pty.Send("last words");
    ASSERT_TRUE(WaitUntil([&] { return ch.Received() == "last words"; }));
    pty.CloseMaster();
    ASSERT_TRUE(WaitUntil([&] { return ch.failures.load() == 1; }));
    EXPECT_EQ(ch.lastFailure.load(), kFailureWaitFailed);
    auto t0 = std::chrono::steady_clock::now();
    ch.Close();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
    EXPECT_FALSE(ch.HasWorker());
    EXPECT_FALSE(ch.IsOpen());
    EXPECT_EQ(ch.failures.load(), 1) << "reported once, no busy loop";
}

// Records each read's length and how long it took, and can hold a read open
// for a long time-out.
class TimedChannel : public SerialChannel {
public:
    using SerialChannel::SerialChannel;
    ~TimedChannel() override { Close(); }
    struct Block {
        std::string data;
        std::chrono::steady_clock::duration took;
        std::chrono::steady_clock::time_point end;
        long workerSwitches;  // the worker's voluntary context switches by then
    };
    std::vector<Block> Blocks() {
        std::lock_guard lock(m_mutex);
        return m_blocks;
    }
    std::string Received() {
        std::string all;
        for (auto& b : Blocks()) all += b.data;
        return all;
    }
    std::atomic<bool> reading{false};
    uint32_t Queued() const { return InputQueued(); }
    // From now on OnReceive waits after its read until ReleaseReceive.
    void HoldNextReceive() {
        std::lock_guard lock(m_mutex);
        m_hold = true;
    }
    // From now on OnReceive waits before its read until ReleaseReceive.
    void HoldNextRead() {
        std::lock_guard lock(m_mutex);
        m_holdRead = true;
    }
    void ReleaseReceive() {
        std::lock_guard lock(m_mutex);
        m_hold = m_holdRead = false;
        m_held.notify_all();
    }
    std::atomic<bool> waitingToRead{false};

protected:
    void OnReceive(uint32_t) override {
        {
            std::unique_lock lock(m_mutex);
            waitingToRead = m_holdRead;
            m_held.wait_for(lock, std::chrono::seconds(20), [this] { return !m_holdRead; });
            waitingToRead = false;
        }
        std::vector<char> buf(65536);
        reading = true;
        const auto t0 = std::chrono::steady_clock::now();
        const uint32_t n = Read(buf.data(), static_cast<uint32_t>(buf.size()));
        const auto took = std::chrono::steady_clock::now() - t0;
        reading = false;
        rusage ru{};
        getrusage(RUSAGE_THREAD, &ru);
        std::unique_lock lock(m_mutex);
        m_blocks.push_back({std::string(buf.data(), n), took, t0 + took, ru.ru_nvcsw});
        m_held.wait_for(lock, std::chrono::seconds(20), [this] { return !m_hold; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_held;
    bool m_hold = false;
    bool m_holdRead = false;
    std::vector<Block> m_blocks;
};

// A read that does not fill its buffer sleeps through what arrives, and still
// ends at its time-out with everything that arrived by then, also on a slow
// line, where the line's time for the rest of the block is seconds.
TEST(SerialChannelPty, PartialReadEndsAtItsTimeOutWithWhatArrived) {
    for (const uint32_t baud : {115200u, 9600u}) {
        SCOPED_TRACE(baud);
        PtyPair pty;
        TimedChannel ch;
        ASSERT_EQ(ch.Open(pty.SlavePath(), LineSettings{baud, DataBits::Eight, Parity::None,
                                                        StopBits::One, FlowControl::None}),
                  1);
        ch.SetTimeouts(kLoggerTimeouts);
        pty.Send("first");
        ASSERT_TRUE(WaitUntil([&] { return ch.reading.load(); }));
        pty.Send(" second");
        ASSERT_TRUE(WaitUntil([&] { return ch.Received() == "first second"; }));
        const auto blocks = ch.Blocks();
        EXPECT_GE(blocks.front().took, std::chrono::milliseconds(250))
            << "the read waited for its time-out instead of returning the first bytes";
        EXPECT_LT(blocks.front().took, std::chrono::seconds(5)) << "the read ended at its time-out";
        // The rest of a block takes 4 s at 9600 baud: a nap past the time-out.
        EXPECT_LT(blocks.front().took, std::chrono::seconds(2))
            << "the read slept past its time-out";
    }
}

double CpuSeconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec +
           ru.ru_stime.tv_usec / 1e6;
}

// A new, faster line rate ends a read's nap early so that it naps by the new
// rate; the nap takes the wake-up with it, or the read would find it raised
// again and again and spin until its deadline.
TEST(SerialChannelPty, ANapEndedEarlyTakesItsWakeUp) {
    PtyPair pty;
    TimedChannel ch;
    ASSERT_EQ(ch.Open(pty.SlavePath(), LineSettings{300, DataBits::Eight, Parity::None,
                                                    StopBits::One, FlowControl::None}),
              1);
    ch.SetTimeouts(COMMTIMEOUTS{0, 0, 2000, 0, 300});
    pty.Send("x");
    ASSERT_TRUE(WaitUntil([&] { return ch.reading.load(); }));
    const double cpu0 = CpuSeconds();
    ASSERT_EQ(ch.SetBaudRate(600), 1);
    ASSERT_TRUE(WaitUntil([&] { return !ch.Blocks().empty(); }));
    EXPECT_LT(CpuSeconds() - cpu0, 0.5) << "the read spun until its deadline";
    EXPECT_EQ(ch.Received(), "x");
}

// Close aborts a read that sleeps through a long time-out at a slow line rate
// at once, and the bytes that arrived while it slept still reach the hook.
TEST(SerialChannelPty, CloseDuringALongWaitReturnsAtOnce) {
    PtyPair pty;
    TimedChannel ch;
    ASSERT_EQ(ch.Open(pty.SlavePath(), LineSettings{300, DataBits::Eight, Parity::None,
                                                    StopBits::One, FlowControl::None}),
              1);
    ch.SetTimeouts(COMMTIMEOUTS{0, 0, 60000, 0, 300});
    pty.Send("slow");
    ASSERT_TRUE(WaitUntil([&] { return ch.reading.load(); }));
    pty.Send(" line");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let the bytes reach the kernel
    const auto t0 = std::chrono::steady_clock::now();
    ch.Close();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    EXPECT_FALSE(ch.HasWorker());
    EXPECT_EQ(ch.Received(), "slow line");
}

// A pseudo-terminal delivers far faster than any line rate: a burst many times
// the kernel's buffer, at the highest rate and at a claimed slow rate (as a USB
// adapter that ignores the rate does), arrives whole and in order.
TEST(SerialChannelPty, BurstLargerThanTheKernelBufferLosesNothing) {
    for (uint32_t baud : {4000000u, 300u}) {
        SCOPED_TRACE(baud);
        PtyPair pty;
        TimedChannel ch;
        ASSERT_EQ(ch.Open(pty.SlavePath(), LineSettings{baud, DataBits::Eight, Parity::None,
                                                        StopBits::One, FlowControl::None}),
                  1);
        ch.SetTimeouts(kLoggerTimeouts);
        std::string burst(1 << 20, '\0');
        for (size_t i = 0; i < burst.size(); ++i) burst[i] = static_cast<char>((i * 7919) >> 3);
        ASSERT_TRUE(pty.Send(burst));
        ASSERT_TRUE(WaitUntil([&] { return ch.Received().size() >= burst.size(); }));
        EXPECT_TRUE(ch.Received() == burst) << "bytes lost or out of order";
    }
}

// A stop keeps every byte the kernel had accepted when it was asked for, also
// when more than the line discipline's 4 KiB wait behind the read: the rest sit
// in the tty layer and reach the reader only as it makes room, which a
// pseudo-terminal does at once and a slower driver a moment later. A stop made
// again from the owner's events while the first one waits changes nothing.
TEST(SerialChannelPty, StopKeepsEverythingQueuedBehindTheRead) {
    for (const bool slowHandOff : {false, true}) {
        for (const bool nested : {false, true}) {
            for (int run = 0; run < (slowHandOff ? 2 : 6); ++run) {
                SCOPED_TRACE(testing::Message()
                             << (slowHandOff ? "slow driver, " : "")
                             << (nested ? "nested stop" : "stop") << ", run " << run);
                PtyPair pty;
                auto gates = std::make_shared<GatedDevice::Gates>();
                gates->slowHandOff = slowHandOff;
                TimedChannel ch(std::make_unique<GatedDevice>(gates));
                ASSERT_EQ(ch.Open(pty.SlavePath(), LineSettings{9600, DataBits::Eight, Parity::None,
                                                                StopBits::One, FlowControl::None}),
                          1);
                ch.SetTimeouts(kLoggerTimeouts);
                int nestedStops = 0;
                if (nested)
                    ch.SetDispatcher([&] {
                        ++nestedStops;
                        EXPECT_EQ(ch.Close(), 0);
                        EXPECT_TRUE(ch.IsClosing()) << "the inner stop left the outer one alone";
                        ch.ReleaseReceive();
                    });
                const std::string first = "<";
                const std::string rest = RandomBytes(15360, 100 + run);
                ASSERT_TRUE(pty.Send(first));
                // The first byte starts a read that naps for the rest of its block.
                ASSERT_TRUE(WaitUntil([&] { return ch.reading.load(); }));
                ASSERT_TRUE(pty.Send(rest));
                // The read under way ends after the stop began and holds the
                // stop past its first slice, so the owner's events run in it.
                if (nested) ch.HoldNextReceive();
                ch.Close();
                EXPECT_FALSE(ch.HasWorker());
                EXPECT_TRUE(ch.Received() == first + rest)
                    << "kept " << ch.Received().size() << " of " << first.size() + rest.size();
                EXPECT_EQ(nestedStops >= 1, nested);
            }
        }
    }
}

// The record's "as soon as any byte arrived" (interval and multiplier
// MAXDWORD, a finite constant): a read ends with the first bytes, not at the
// constant, and not once its buffer is full.
TEST(SerialChannelPty, AReadThatReturnsOnAnyByteEndsWithTheFirstBytes) {
    PtyPair pty;
    TimedChannel ch;
    ASSERT_EQ(ch.Open(pty.SlavePath(), LineSettings{9600, DataBits::Eight, Parity::None,
                                                    StopBits::One, FlowControl::None}),
              1);
    ASSERT_EQ(ch.SetTimeouts(COMMTIMEOUTS{MAXDWORD, MAXDWORD, 5000, 0, 0}), 1);
    ASSERT_TRUE(pty.Send("first"));
    ASSERT_TRUE(WaitUntil([&] { return ch.Received() == "first"; }));
    EXPECT_LT(ch.Blocks().front().took, 2s) << "the read waited for its constant";
    ASSERT_TRUE(pty.Send(" second"));
    EXPECT_TRUE(WaitUntil([&] { return ch.Received() == "first second"; }));
}

// A write that the line never takes (nobody reads the other end) ends at
// its write time-out with what went out, as the record says.
TEST(SerialChannelPty, AWriteThatNeverDrainsEndsAtItsTimeOut) {
    PtyPair pty;
    CollectingChannel ch;
    ASSERT_EQ(OpenDefault(ch, pty), 1);
    ASSERT_EQ(ch.SetTimeouts(COMMTIMEOUTS{0, 0, 300, 0, 500}), 1);
    const std::string data(4 << 20, 'w');
    std::atomic<bool> done{false};
    std::atomic<uint32_t> written{0};
    const auto t0 = std::chrono::steady_clock::now();
    std::thread writer([&] {
        written = ch.Write(data.data(), static_cast<uint32_t>(data.size()));
        done = true;
    });
    const bool ended = WaitUntil([&] { return done.load(); }, 10s);
    const auto took = std::chrono::steady_clock::now() - t0;
    // A write that never ends is let go by reading what it sends.
    char sink[65536];
    while (!done.load()) {
        pollfd p{pty.Master(), POLLIN, 0};
        if (::poll(&p, 1, 100) > 0) [[maybe_unused]]
            ssize_t n = ::read(pty.Master(), sink, sizeof sink);
    }
    writer.join();
    EXPECT_TRUE(ended) << "the write waited for ever";
    EXPECT_GE(took, 450ms) << "the write ended before its time-out";
    EXPECT_GT(written.load(), 0u);
    EXPECT_LT(written.load(), data.size());
}

// A read that begins after the stop's wake (the worker was still in its hook
// when the stop came) is woken by the next one: the stop never waits for the
// read's own time-out.
TEST(SerialChannelPty, AReadBegunAfterTheStopsWakeIsWokenByTheNext) {
    PtyPair pty;
    TimedChannel ch;
    ASSERT_EQ(ch.Open(pty.SlavePath(), LineSettings{9600, DataBits::Eight, Parity::None,
                                                    StopBits::One, FlowControl::None}),
              1);
    ASSERT_EQ(ch.SetTimeouts(COMMTIMEOUTS{0, 0, 20000, 0, 0}), 1);
    ch.HoldNextRead();
    ASSERT_TRUE(pty.Send("x"));
    ASSERT_TRUE(WaitUntil([&] { return ch.waitingToRead.load(); }));
    // Let go from the owner's events, which the stop runs after it has woken
    // the worker: the read begins with every wake so far behind it.
    ch.SetDispatcher([&] { ch.ReleaseReceive(); });
    const auto t0 = std::chrono::steady_clock::now();
    ch.Close();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s) << "the stop waited for the read";
    EXPECT_FALSE(ch.HasWorker());
    EXPECT_EQ(ch.Received(), "x");
}

// Feeds the pty at `bytesPerSecond` in 10 ms steps for `seconds`, on its own
// thread.
class PacedFeeder {
public:
    PacedFeeder(PtyPair& pty, double bytesPerSecond, double seconds)
        : m_rate(bytesPerSecond), m_thread([&pty, bytesPerSecond, seconds, this] {
              const auto t0 = m_start;
              double sent = 0;
              for (int step = 1; step <= seconds * 100; ++step) {
                  std::this_thread::sleep_until(t0 + step * 10ms);
                  const size_t due = static_cast<size_t>(bytesPerSecond * step / 100.0 - sent);
                  if (!pty.Send(std::string(due, 'f'))) return;
                  sent += due;
              }
              m_done = true;
          }) {}
    ~PacedFeeder() { m_thread.join(); }
    bool Done() const { return m_done.load(); }
    // When the byte at `offset` was handed to the kernel, at the latest.
    std::chrono::steady_clock::time_point SentBy(size_t offset) const {
        const auto step = static_cast<long>(std::floor(offset * 100.0 / m_rate)) + 1;
        return m_start + step * 10ms;
    }

private:
    const double m_rate;
    const std::chrono::steady_clock::time_point m_start = std::chrono::steady_clock::now();
    std::atomic<bool> m_done{false};
    std::thread m_thread;
};

// The longest a byte waited between its write and the end of the read that
// returned it.
std::chrono::milliseconds LongestWait(const std::vector<TimedChannel::Block>& blocks,
                                      const PacedFeeder& feed) {
    std::chrono::milliseconds longest{0};
    size_t offset = 0;
    for (const auto& b : blocks) {
        if (b.data.empty()) continue;
        longest = std::max(longest, std::chrono::duration_cast<std::chrono::milliseconds>(
                                        b.end - feed.SentBy(offset)));
        offset += b.data.size();
    }
    return longest;
}

// No byte waits in the kernel and in reads together much longer than the read
// time-out, at the line rate and from a device faster than its line (a USB
// device at a nominal rate: 10 times a 115200 line, 20 times a 9600 one). At
// its line rate a port is read about once per time-out, not at every arrival;
// a faster device is read as it delivers, not held back by a nap every other
// read, so each read takes in what one time-out brings.
TEST(SerialChannelPty, NoByteWaitsLongerThanTheTimeOutAtAnyDeviceSpeed) {
    const struct {
        uint32_t baud;
        double bytesPerSecond;
    } cases[] = {{9600, 960.0}, {115200, 115200.0}, {9600, 19200.0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.bytesPerSecond << " bytes/s on a " << c.baud << "-baud line");
        const bool lineRate = c.bytesPerSecond * 10 <= c.baud;
        PtyPair pty;
        TimedChannel ch;
        ASSERT_EQ(ch.Open(pty.SlavePath(), LineSettings{c.baud, DataBits::Eight, Parity::None,
                                                        StopBits::One, FlowControl::None}),
                  1);
        ch.SetTimeouts(kLoggerTimeouts);
        PacedFeeder feed(pty, c.bytesPerSecond, 3.0);
        ASSERT_TRUE(WaitUntil([&] { return feed.Done(); }));
        const size_t sent = static_cast<size_t>(c.bytesPerSecond * 3);
        ASSERT_TRUE(WaitUntil([&] { return ch.Received().size() == sent; }));
        const auto blocks = ch.Blocks();

        // The time-out and the feed's 10 ms steps, with room for a busy machine.
        EXPECT_LT(LongestWait(blocks, feed), 300ms + 60ms);
        if (lineRate) {
            EXPECT_LE(blocks.size(), 20u) << "woke for arrivals instead of once per time-out";
        } else {
            ASSERT_GE(blocks.size(), 4u);
            int held = 0;
            for (size_t i = 1; i + 1 < blocks.size(); ++i)
                if (blocks[i].data.size() < c.bytesPerSecond * 0.3 / 3) ++held;
            EXPECT_EQ(held, 0) << "reads held back by a nap, of " << blocks.size();
        }
    }
}

// A flood at a claimed line rate: the read that finds the kernel's buffer full
// reads on as the device delivers, without a nap first; once the device is
// back at its line rate, the reads nap again instead of waking at every
// arrival.
TEST(SerialChannelPty, AFloodIsReadAsItComesAndTheLineRateReturnsAfterIt) {
    PtyPair pty;
    TimedChannel ch;
    ASSERT_EQ(ch.Open(pty.SlavePath(), LineSettings{9600, DataBits::Eight, Parity::None,
                                                    StopBits::One, FlowControl::None}),
              1);
    ch.SetTimeouts(kLoggerTimeouts);
    ch.HoldNextReceive();
    ASSERT_TRUE(pty.Send("<"));
    ASSERT_TRUE(WaitUntil([&] { return ch.Blocks().size() == 1; }));
    // While the worker is held, the kernel's buffer fills behind it.
    const std::string flood = RandomBytes(96 * 1024, 7);
    std::thread writer([&] { pty.Send(flood); });
    ASSERT_TRUE(WaitUntil([&] { return ch.Queued() >= kFullMark; }));
    ch.ReleaseReceive();
    ASSERT_TRUE(WaitUntil([&] { return ch.Received().size() == 1 + flood.size(); }));
    writer.join();
    const auto flooded = ch.Blocks();
    ASSERT_GE(flooded.size(), 2u);
    EXPECT_EQ(flooded[1].data.size(), 65536u);
    // A nap would have lasted the whole time-out of 300 ms.
    EXPECT_LT(flooded[1].took, 200ms) << "the read napped with the kernel's buffer full";

    const auto trickleStart = std::chrono::steady_clock::now();
    {
        PacedFeeder feed(pty, 960.0, 2.0);
        ASSERT_TRUE(WaitUntil([&] { return feed.Done(); }));
    }
    ASSERT_TRUE(WaitUntil([&] { return ch.Received().size() == 1 + flood.size() + 1920; }));
    const auto blocks = ch.Blocks();
    // From the second read of the trickle on: the first one shows the line rate.
    std::vector<TimedChannel::Block> trickle;
    for (const auto& b : blocks)
        if (b.end > trickleStart + 700ms) trickle.push_back(b);
    ASSERT_GE(trickle.size(), 3u);
    const double seconds =
        std::chrono::duration<double>(trickle.back().end - trickle.front().end).count();
    const double perSecond =
        (trickle.back().workerSwitches - trickle.front().workerSwitches) / std::max(seconds, 0.1);
    // Napping, a read wakes a few times per time-out; waking at each of the
    // feed's 10 ms steps is 100 a second.
    EXPECT_LT(perSecond, 40.0) << "the reads still woke at every arrival";
}

// A port that went away while logging waits for itself in the engine: a start
// or a resume asked for it meanwhile (the roster saw its node come back first)
// is refused and leaves the wait alone, and the return resumes it once.
TEST(PortReturn, AStartWhileTheEngineWaitsIsRefusedAndTheReturnResumesOnce) {
    TempDir dir;
    const std::string link = dir.File("ttyV0");
    auto device = std::make_unique<PtyPair>();
    std::filesystem::create_symlink(device->SlavePath(), link);
    QueueOwner owner;
    ObservedLogger logger(link, true, owner, 0);
    const std::string file = dir.File("log.bin");
    logger.SetOutputFileName(file);
    ASSERT_EQ(logger.StartWithSettings(), 1);
    ASSERT_TRUE(device->Send("before;"));
    ASSERT_TRUE(WaitUntil([&] { return logger.BytesInFile() == 7; }));
    device->CloseMaster();
    std::filesystem::remove(link);
    ASSERT_TRUE(WaitUntil([&] { return logger.StatusText() == kStatusWaiting; }));

    EXPECT_EQ(logger.ResumeWithSettings(), 0);
    EXPECT_EQ(logger.StartWithSettings(), 0);
    EXPECT_TRUE(logger.IsWaitingForPort()) << "the refused starts ended the wait";
    EXPECT_EQ(logger.StatusText(), kStatusWaiting);

    auto back = std::make_unique<PtyPair>();
    std::filesystem::create_symlink(back->SlavePath(), link + ".new");
    std::filesystem::rename(link + ".new", link);
    ASSERT_TRUE(WaitUntil([&] { return logger.StatusText() == kStatusResumed; }));
    ASSERT_TRUE(back->Send("after"));
    ASSERT_TRUE(WaitUntil([&] { return logger.BytesInFile() == 12; }));
    logger.Stop();
    EXPECT_EQ(owner.StatusCodes(), (std::vector<intptr_t>{kPortStarted, kPortLost, kPortResumed}));
    EXPECT_EQ(ReadAll(file), "before;after");
}

// udev makes a device node, then gives it its group and mode: a port that
// could not be opened at the first sight of its node is looked at again then.
TEST(PortPresenceWatch, ANodeGivenItsModeLaterEndsAnotherWait) {
    TempDir dir;
    const std::string path = dir.File("ttyV0");
    WriteAll(path, "");
    auto presence = CreatePlatformPortPresence();
    presence->Remember(path);
    std::filesystem::remove(path);
    presence->Arm(path);
    std::atomic<int> returns{0};
    std::thread waiter([&] {
        while (presence->WaitForReturn()) ++returns;
    });
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    ::close(fd);
    const bool made = WaitUntil([&] { return returns.load() == 1; }, std::chrono::seconds(5));
    ASSERT_EQ(::chmod(path.c_str(), 0660), 0);
    const bool moded = WaitUntil([&] { return returns.load() == 2; }, std::chrono::seconds(5));
    presence->Cancel();
    waiter.join();
    presence->Disarm();
    EXPECT_TRUE(made) << "the node made again was not seen";
    EXPECT_TRUE(moded) << "the node's new mode did not end the next wait";
}

// The thread's scheduling state, from /proc ('S' while it sleeps in a call).
char ThreadState(pid_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto paren = line.rfind(')');
    return paren == std::string::npos || paren + 2 >= line.size() ? '?' : line[paren + 2];
}

// Without a descriptor for its wake-up (none to spare), a wait on a working
// watch still sees a stop, within its bound of a tenth of a second.
TEST(PortPresenceWatch, WithoutAWakeDescriptorAStopIsStillSeen) {
    TempDir dir;
    const std::string path = dir.File("ttyV0");
    auto presence = CreateWatchingPortPresence(SystemWatchCalls(), [] {
        errno = EMFILE;
        return -1;
    });
    presence->Remember(path);
    presence->Arm(path);
    std::atomic<pid_t> tid{0};
    std::atomic<int> returned{-1};
    std::thread waiter([&] {
        tid = static_cast<pid_t>(::syscall(SYS_gettid));
        returned = presence->WaitForReturn() ? 1 : 0;
    });
    ASSERT_TRUE(WaitUntil([&] { return tid.load() != 0 && ThreadState(tid.load()) == 'S'; }));
    presence->Cancel();
    const bool seen = WaitUntil([&] { return returned.load() != -1; }, std::chrono::seconds(3));
    if (!seen) WriteAll(dir.File("nudge"), "");  // a change in the folder ends the wait
    waiter.join();
    presence->Disarm();
    EXPECT_TRUE(seen) << "the stop waited for a change to the folder";
    EXPECT_EQ(returned.load(), 0);
}

}  // namespace
}  // namespace tarnwell
