// What the port logger does alike on both platforms, on a port of the test's
// own: Linux runs it on a pty, the Windows suite on a COM port under Wine.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "collecting_channel.h"
#include "logger_fixture.h"
#include "observed_logger.h"
#include "port_logger.h"
#include "serial_channel.h"
#include "time_index.h"
#include "wait_until.h"

namespace tarnwell {
namespace {

using namespace test;
namespace fs = std::filesystem;

// Megabytes of every byte value; Wine's serial calls deliver them slower.
TEST_F(Logger, StreamIsLoggedByteExact) {
#ifdef _WIN32
    const std::string data = RandomBytes(1 << 20, 7);
#else
    const std::string data = RandomBytes(4 << 20, 7);
#endif
    ASSERT_EQ(logger->Start(LineSettings{115200, DataBits::Eight, Parity::None, StopBits::One,
                                         FlowControl::None}),
              1);
    EXPECT_EQ(logger->StatusText(), "Logging started");
    ASSERT_TRUE(pty.Send(data));
    ASSERT_TRUE(Logged(static_cast<int64_t>(data.size())));
    logger->Stop();
    EXPECT_EQ(logger->StatusText(), "Logging stopped");
    EXPECT_EQ(logger->BytesReceived(), static_cast<int64_t>(data.size()));
    EXPECT_TRUE(ReadAll(file) == data) << "file differs from what was sent";
    EXPECT_EQ(owner.StatusCodes(), std::vector<intptr_t>{kPortStarted});
    EXPECT_EQ(owner.All().front(), (Posted{WM_PORT_STATUS, 4, kPortStarted}));
    EXPECT_GT(owner.Count(WM_PORT_DATA), 0u);
}

TEST_F(Logger, AppendKeepsAndOverwriteEmpties) {
    WriteAll(file, std::string(1000, 'a'));
    logger->SetAppend(1);
    ASSERT_EQ(logger->StartWithSettings(), 1);
    EXPECT_EQ(logger->BytesInFile(), 1000);
    pty.Send("0123456789");
    ASSERT_TRUE(Logged(1010));
    EXPECT_EQ(logger->BytesReceived(), 10);
    logger->Stop();
    EXPECT_EQ(ReadAll(file), std::string(1000, 'a') + "0123456789");

    logger->SetAppend(0);
    ASSERT_EQ(logger->StartWithSettings(), 1);
    EXPECT_EQ(logger->BytesInFile(), 0);
    EXPECT_EQ(fs::file_size(file), 0u);
    pty.Send("new");
    ASSERT_TRUE(Logged(3));
    logger->Stop();
    EXPECT_EQ(ReadAll(file), "new");
    EXPECT_EQ(logger->BytesReceived(), 13) << "bytes received go on across a restart";
}

TEST_F(Logger, MissingFolderLeavesThePortClosed) {
    logger->SetOutputFileName((dir.Path() / "no" / "such" / "folder" / "log.txt").string());
    EXPECT_EQ(logger->StartWithSettings(), 0);
    EXPECT_EQ(logger->StatusText(), "Unable open file");
    EXPECT_EQ(logger->LastFileFailure(), FileFailure::NoSuchFolder);
    EXPECT_EQ(owner.All(), std::vector<Posted>{(Posted{WM_PORT_STATUS, 4, kPortFileError})});
    EXPECT_FALSE(logger->IsOpen());
    SerialChannel other;
    EXPECT_EQ(other.Open(pty.Name(), LineSettings{9600, DataBits::Eight, Parity::None,
                                                  StopBits::One, FlowControl::None}),
              1)
        << "the port was not touched";
}

TEST_F(Logger, PortHeldByAnotherChannelGivesUnableOpenPort) {
    const std::string old = "22 bytes of yesterday\n";
    WriteAll(file, old);
    SerialChannel holder;
    ASSERT_EQ(holder.Open(pty.Name(), LineSettings{9600, DataBits::Eight, Parity::None,
                                                   StopBits::One, FlowControl::None}),
              1);
    EXPECT_EQ(logger->StartWithSettings(), 0);
    EXPECT_EQ(logger->StatusText(), "Unable open port");
    EXPECT_EQ(owner.StatusCodes(), std::vector<intptr_t>{kPortOpenError});
    EXPECT_FALSE(logger->IsOpen());
    EXPECT_EQ(ReadAll(file), old) << "the port is tried before the file is emptied";
    holder.Close();
    EXPECT_EQ(logger->StartWithSettings(), 1) << "free once the holder let go";
}

TEST_F(Logger, DestroyingALoggingLoggerStopsItFirst) {
    ASSERT_EQ(logger->StartWithSettings(), 1);
    pty.Send("kept");
    ASSERT_TRUE(Logged(4));
    logger.reset();
    EXPECT_EQ(ReadAll(file), "kept");
    SerialChannel other;
    EXPECT_EQ(other.Open(pty.Name(), LineSettings{9600, DataBits::Eight, Parity::None,
                                                  StopBits::One, FlowControl::None}),
              1)
        << "the port was released";

    WriteAll(file, "untouched");
    { ObservedLogger idle(pty.Name(), true, owner, 0); }
    EXPECT_EQ(ReadAll(file), "untouched");
}

// With a frame gap each request sent after a silence is a record of its own,
// stamped when it was sent: the reads return what has come at once, on either
// back end, and the held reads reach the file by the stop. Wine's serial
// calls hand bytes on later than a pty does; the bound allows for it.
TEST_F(Logger, WithAFrameGapEachFrameIsARecordStampedWhenItWasSent) {
#ifdef _WIN32
    constexpr UtcMicros kLate = 100'000;
#else
    constexpr UtcMicros kLate = 20'000;
#endif
    logger->SetFraming(*ParseFrameGap("3.5chars"));
    ASSERT_EQ(logger->Start(LineSettings{9600, DataBits::Eight, Parity::Even, StopBits::One,
                                         FlowControl::None}),
              1);
    std::vector<UtcMicros> sent;
    for (int i = 0; i < 8; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
        // A request's eight bytes, its checksum aside.
        const std::string frame = std::string("\x01\x03\x00", 3) + static_cast<char>(i) +
                                  std::string("\x00\x02\xff\xff", 4);
        sent.push_back(UtcNow());
        ASSERT_TRUE(pty.Send(frame));
        ASSERT_TRUE(WaitUntil([&] { return logger->BytesReceived() == 8 * (i + 1); }));
    }
    logger->Stop();
    EXPECT_EQ(fs::file_size(file), 64u);
    std::vector<TimeRecord> data;
    for (const TimeRecord& r : ReadTimeIndex(TimeIndexPath(file)).records)
        if (r.kind == TimeRecordKind::Data) data.push_back(r);
    ASSERT_EQ(data.size(), sent.size()) << "one record per frame";
    for (size_t i = 0; i < data.size(); ++i) {
        EXPECT_EQ(data[i].offset, 8 * i) << i;
        EXPECT_EQ(data[i].count, 8u) << i;
        EXPECT_GE(data[i].time, sent[i] - 1000) << i;
        EXPECT_LT(data[i].time, sent[i] + kLate) << i;
    }
}

}  // namespace
}  // namespace tarnwell
