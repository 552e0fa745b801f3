// What the channel does alike on both platforms, on a port of the test's own:
// Linux runs it on a pty, the Windows suite on a COM port under Wine.
#include <gtest/gtest.h>

#include <string>

#include "collecting_channel.h"
#include "port_logger.h"
#include "serial_channel.h"
#include "test_port.h"
#include "wait_until.h"

namespace tarnwell {
namespace {

using namespace test;

int OpenDefault(SerialChannel& ch, const TestPort& pty) {
    return ch.Open(pty.Name(), LineSettings{9600, DataBits::Eight, Parity::None, StopBits::One,
                                            FlowControl::None});
}

// Each setter changes its own field of the running port, read back through
// the master, and a refused change leaves the port as it was.
TEST(SerialChannel, SettersChangeTheOpenPort) {
    TestPort pty;
    CollectingChannel ch;
    ASSERT_EQ(OpenDefault(ch, pty), 1);
    ch.SetTimeouts(kLoggerTimeouts);
    EXPECT_EQ(ch.SetBaudRate(14400), 1);
    EXPECT_EQ(pty.State().baud, 14400u);
    EXPECT_EQ(ch.SetBaudRate(256000), 1);
    EXPECT_EQ(pty.State().baud, 256000u);
    EXPECT_EQ(ch.SetStopBits(StopBits::Two), 1);
    EXPECT_TRUE(pty.State().cstopb);
    EXPECT_EQ(ch.SetParity(Parity::Mark), 1);
    EXPECT_TRUE(pty.State().parodd && pty.State().cmspar);
    EXPECT_EQ(ch.SetParity(Parity::Space), 1);
    EXPECT_TRUE(!pty.State().parodd && pty.State().cmspar);
    EXPECT_EQ(ch.SetParity(Parity::Odd), 1);
    EXPECT_TRUE(pty.State().parodd && !pty.State().cmspar);
    EXPECT_EQ(ch.SetByteSize(DataBits::Seven), 1);
    EXPECT_EQ(ch.SetFlowControl(FlowControl::Hardware), 1);
    EXPECT_TRUE(pty.State().crtscts);
    EXPECT_FALSE(pty.State().ixon);
    EXPECT_EQ(ch.SetFlowControl(FlowControl::XonXoff), 1);
    EXPECT_FALSE(pty.State().crtscts);
    EXPECT_TRUE(pty.State().ixon && pty.State().ixoff);
    EXPECT_EQ(ch.SetFlowControl(FlowControl::None), 1);
    const auto s = pty.State();
    EXPECT_FALSE(s.crtscts || s.ixon || s.ixoff);
    EXPECT_EQ(s.baud, 256000u) << "each setter changed its field only";
    EXPECT_TRUE(s.cstopb && s.parodd && !s.cmspar);
    EXPECT_EQ(ch.SetByteSize(DataBits::Eight), 1);

    EXPECT_EQ(ch.SetStopBits(StopBits::OneAndHalf), 0) << "1.5 stop bits with 8 data bits";
    EXPECT_TRUE(pty.State().cstopb);
#ifndef _WIN32
    // Wine's SetCommState takes a rate of 0; termios has no such rate.
    EXPECT_EQ(ch.SetBaudRate(0), 0);
#endif
    EXPECT_EQ(ch.SetByteSize(DataBits(9)), 0);
    EXPECT_EQ(ch.SetParity(Parity(5)), 0);
    EXPECT_EQ(pty.State().baud, 256000u);
    EXPECT_TRUE(pty.State().parodd && !pty.State().cmspar);
    // The worker still runs through all of it.
    pty.Send("after the changes");
    EXPECT_TRUE(WaitUntil([&] { return ch.Received() == "after the changes"; }));
}

// A port held by one channel is refused to a second, which says why, and the
// holder keeps its settings; once the holder closes, the port is free.
TEST(SerialChannel, SecondChannelOnAHeldPortFails) {
    TestPort pty;
    CollectingChannel first, second;
    ASSERT_EQ(OpenDefault(first, pty), 1);
    EXPECT_EQ(OpenDefault(second, pty), 0);
    EXPECT_EQ(second.LastOpenFailure(), OpenFailure::InUse);
    EXPECT_FALSE(second.IsOpen());
    EXPECT_FALSE(second.HasWorker());
    EXPECT_EQ(first.Open(pty.Name(), LineSettings{19200, DataBits::Eight, Parity::None,
                                                  StopBits::One, FlowControl::None}),
              0)
        << "already open";
    EXPECT_EQ(pty.State().baud, 9600u) << "and its settings kept";
    first.Close();
    EXPECT_EQ(OpenDefault(second, pty), 1) << "the port is free again after Close";
}

TEST(SerialChannel, ClosedChannelRefusesEverything) {
    CollectingChannel ch;
    EXPECT_EQ(ch.Close(), 0);
    EXPECT_EQ(ch.SetBaudRate(19200), 0);
    EXPECT_EQ(ch.SetByteSize(DataBits::Seven), 0);
    EXPECT_EQ(ch.SetParity(Parity::Even), 0);
    EXPECT_EQ(ch.SetStopBits(StopBits::Two), 0);
    EXPECT_EQ(ch.SetFlowControl(FlowControl::XonXoff), 0);
    EXPECT_EQ(ch.SetTimeouts(kLoggerTimeouts), 0);
    char buf[4];
    EXPECT_EQ(ch.Read(buf, 4), 0u);
    EXPECT_EQ(ch.Write(buf, 4), 0u);
    EXPECT_FALSE(ch.IsOpen());
}

TEST(SerialChannel, ReopenAfterClose) {
    TestPort pty;
    CollectingChannel ch;
    for (int round = 0; round < 3; ++round) {
        ASSERT_EQ(OpenDefault(ch, pty), 1) << round;
        ch.SetTimeouts(kLoggerTimeouts);
        const std::string msg = "round " + std::to_string(round) + ";";
        pty.Send(msg);
        ASSERT_TRUE(WaitUntil([&] { return ch.Received().ends_with(msg); }));
        ch.Close();
    }
    EXPECT_EQ(ch.Received(), "round 0;round 1;round 2;");
}

}  // namespace
}  // namespace tarnwell
