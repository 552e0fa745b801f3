// A port with a frame gap on pseudo-terminals: each frame sent after a silence
// is a record of its own, stamped when it came; without the gap the index
// coalesces blocks as it always did; and a capture of such a log is, for
// tshark, one Modbus RTU query per frame.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

#include "log_tools.h"
#include "observed_logger.h"
#include "port_logger.h"
#include "pty_pair.h"
#include "queue_owner.h"
#include "temp_dir.h"
#include "time_index.h"
#include "wait_until.h"

namespace tarnwell {
namespace {

using namespace test;
using namespace std::chrono_literals;

// Modbus RTU's own line: 8 data bits, even parity.
constexpr LineSettings kModbusLine{9600, DataBits::Eight, Parity::Even, StopBits::One,
                                   FlowControl::None};
constexpr LineSettings kFastLine{115200, DataBits::Eight, Parity::None, StopBits::One,
                                 FlowControl::None};

// A request of unit 1 for two holding registers from `reference`: eight bytes
// with their CRC.
std::string ModbusRequest(uint16_t reference) {
    std::string frame = {
        '\x01', '\x03', static_cast<char>(reference >> 8), static_cast<char>(reference & 0xff),
        '\x00', '\x02'};
    uint16_t crc = 0xffff;
    for (unsigned char c : frame) {
        crc ^= c;
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0xa001 : crc >> 1;
    }
    frame += static_cast<char>(crc & 0xff);
    frame += static_cast<char>(crc >> 8);
    return frame;
}

FrameGap Gap(const char* words) {
    const std::optional<FrameGap> gap = ParseFrameGap(words);
    EXPECT_TRUE(gap) << words;
    return gap.value_or(FrameGap{});
}

struct Frames : ::testing::Test {
    TempDir dir;
    PtyPair pty;
    QueueOwner owner;
    std::string file;
    std::unique_ptr<ObservedLogger> logger;
    int64_t total = 0;

    // A fresh log for each case.
    void Make(const std::string& name) {
        file = dir.File(name);
        total = 0;
        logger = std::make_unique<ObservedLogger>(pty.SlavePath(), false, owner, 0);
        logger->SetOutputFileName(file);
    }
    // Each part in turn, once the one before it was read: the pause that
    // follows is one the line really had.
    void SendAfterPause(const std::string& part, std::chrono::milliseconds pause) {
        std::this_thread::sleep_for(pause);
        ASSERT_TRUE(pty.Send(part));
        total += static_cast<int64_t>(part.size());
        ASSERT_TRUE(WaitUntil([&] { return logger->BytesReceived() >= total; }));
    }
    std::vector<TimeRecord> DataRecords() const {
        std::vector<TimeRecord> data;
        for (const TimeRecord& r : ReadTimeIndex(TimeIndexPath(file)).records)
            if (r.kind == TimeRecordKind::Data) data.push_back(r);
        return data;
    }
};

// Modbus requests 25 ms apart: one record each, its time the moment it was
// sent, for a gap in character times and one in milliseconds, and for a gap
// chosen while the port already logs.
TEST_F(Frames, EachFrameAfterASilenceIsARecordStampedWhenItWasSent) {
    const struct {
        const char* gap;
        LineSettings line;
        bool whileLogging;
    } cases[] = {
        {"3.5chars", kModbusLine, false},
        {"10ms", kFastLine, false},
        {"3.5chars", kModbusLine, true},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.gap) + (c.whileLogging ? ", set while logging" : ""));
        Make("frames" + std::to_string(round++) + ".bin");
        if (!c.whileLogging) logger->SetFraming(Gap(c.gap));
        ASSERT_EQ(logger->Start(c.line), 1);
        if (c.whileLogging) {
            // A read already under way ends at the time-out it began with.
            SendAfterPause("before", 0ms);
            std::this_thread::sleep_for(400ms);
            logger->SetFraming(Gap(c.gap));
        }
        const int64_t before = total;
        std::vector<UtcMicros> sent;
        for (uint16_t i = 0; i < 12; ++i) {
            std::this_thread::sleep_for(25ms);
            sent.push_back(UtcNow());
            SendAfterPause(ModbusRequest(i), 0ms);
        }
        logger->Stop();

        std::vector<TimeRecord> data = DataRecords();
        if (c.whileLogging) {
            ASSERT_FALSE(data.empty());
            EXPECT_EQ(data.front().count, static_cast<uint64_t>(before));
            data.erase(data.begin());
        }
        ASSERT_EQ(data.size(), sent.size()) << "one record per frame";
        for (size_t i = 0; i < data.size(); ++i) {
            EXPECT_EQ(data[i].count, 8u) << i;
            EXPECT_EQ(data[i].offset, static_cast<uint64_t>(before) + 8 * i) << i;
            // The wake-up at its first byte; a loaded machine adds its own delay.
            EXPECT_GE(data[i].time, sent[i] - 1000) << i;
            EXPECT_LT(data[i].time, sent[i] + 20'000) << i;
        }
    }
}

// Requests 25 ms apart: without a gap a read takes in whatever comes for its
// 300 ms, and the index keeps a record for several, as it always did; with
// one each is a record. A pause inside a frame shorter than the gap keeps it
// whole, though longer than the index's own pause; a gap shorter than that
// pause splits it.
TEST_F(Frames, TheGapDecidesWhereRecordsBeginAndWithoutItBlocksCoalesceAsBefore) {
    const struct {
        const char* gap;
        std::chrono::milliseconds pause, inside;  // before each frame, before its second half
        int frames;
        int records;  // -1: fewer than half the frames
    } cases[] = {
        {"off", 25ms, 0ms, 12, -1},
        {"3.5chars", 25ms, 0ms, 12, 12},
        {"200ms", 350ms, 30ms, 4, 4},
        {"10ms", 350ms, 30ms, 4, 8},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.gap) + ", a frame every " + std::to_string(c.pause.count()) +
                     " ms");
        Make("coalesced" + std::to_string(round++) + ".bin");
        logger->SetFraming(Gap(c.gap));
        ASSERT_EQ(logger->Start(kFastLine), 1);
        for (int i = 0; i < c.frames; ++i) {
            const std::string frame = ModbusRequest(static_cast<uint16_t>(i));
            if (!logger->Framing().On()) {
                // A read lasts its time-out: waiting for each would pause the line.
                std::this_thread::sleep_for(c.pause);
                ASSERT_TRUE(pty.Send(frame));
                total += static_cast<int64_t>(frame.size());
            } else if (c.inside == 0ms) {
                SendAfterPause(frame, c.pause);
            } else {
                SendAfterPause(frame.substr(0, 4), c.pause);
                SendAfterPause(frame.substr(4), c.inside);
            }
        }
        ASSERT_TRUE(WaitUntil([&] { return logger->BytesInFile() == total; }));
        logger->Stop();
        const std::vector<TimeRecord> data = DataRecords();
        uint64_t at = 0;
        for (const TimeRecord& r : data) {
            EXPECT_EQ(r.offset, at) << "records follow one another through the log";
            at = r.End();
        }
        EXPECT_EQ(at, static_cast<uint64_t>(total));
        if (c.records < 0)
            EXPECT_LT(data.size(), static_cast<size_t>(c.frames / 2));
        else
            EXPECT_EQ(data.size(), static_cast<size_t>(c.records));
    }
}

// Frames still held for the file when the port goes away are in the log
// before the loss is recorded, and frames after its return each have their
// record; a file switched to takes the frames still held, as it takes a read
// still under way without a gap, and nothing is lost or doubled.
TEST_F(Frames, HeldFramesReachTheFileBeforeALossAndGoWithASwitch) {
    namespace fs = std::filesystem;
    const std::string link = dir.File("ttyV0");
    auto device = std::make_unique<PtyPair>();
    fs::create_symlink(device->SlavePath(), link);
    file = dir.File("away.bin");
    logger = std::make_unique<ObservedLogger>(link, false, owner, 0);
    logger->SetOutputFileName(file);
    logger->SetFraming(Gap("3.5chars"));
    ASSERT_EQ(logger->Start(kModbusLine), 1);
    const auto send = [&](uint16_t reference) {
        std::this_thread::sleep_for(25ms);
        ASSERT_TRUE(device->Send(ModbusRequest(reference)));
        total += 8;
        ASSERT_TRUE(WaitUntil([&] { return logger->BytesReceived() >= total; }));
    };
    for (uint16_t i = 0; i < 3; ++i) send(i);
    device->CloseMaster();
    fs::remove(link);
    ASSERT_TRUE(WaitUntil([&] { return logger->StatusText() == kStatusWaiting; }));
    EXPECT_EQ(logger->BytesInFile(), 24) << "the held frames went in before the wait";
    device = std::make_unique<PtyPair>();
    fs::create_symlink(device->SlavePath(), link);
    ASSERT_TRUE(WaitUntil([&] { return logger->StatusText() == kStatusResumed; }));
    for (uint16_t i = 3; i < 5; ++i) send(i);
    // Held, not yet written: the switch takes them along.
    const std::string next = dir.File("next.bin");
    ASSERT_TRUE(logger->SwitchFile(next));
    ASSERT_TRUE(WaitUntil([&] { return logger->OutputFileName() == next; }));
    for (uint16_t i = 5; i < 7; ++i) send(i);
    logger->Stop();

    std::string sent;
    for (uint16_t i = 0; i < 7; ++i) sent += ModbusRequest(i);
    const std::string before = ReadAll(file), after = ReadAll(next);
    EXPECT_EQ(before + after, sent);
    // The frames held as the switch was asked for went on with it, unless a
    // loaded machine kept the switch back until they were written.
    ASSERT_GE(before.size(), 24u);
    const uint64_t old = before.size();
    using K = TimeRecordKind;
    std::vector<std::pair<K, uint64_t>> kinds;
    for (const TimeRecord& r : ReadTimeIndex(TimeIndexPath(file)).records)
        kinds.emplace_back(r.kind, r.offset);
    std::vector<std::pair<K, uint64_t>> expected = {
        {K::Start, 0},     {K::Data, 0},     {K::Data, 8},    {K::Data, 16},
        {K::PortLost, 24}, {K::Waiting, 24}, {K::Resumed, 24}};
    for (uint64_t at = 24; at < old; at += 8) expected.emplace_back(K::Data, at);
    expected.emplace_back(K::Stop, old);
    EXPECT_EQ(kinds, expected);
    file = next;
    const std::vector<TimeRecord> data = DataRecords();
    ASSERT_EQ(data.size(), after.size() / 8) << "one record per frame in the new file";
    for (size_t i = 0; i < data.size(); ++i) EXPECT_EQ(data[i].offset, 8 * i);
}

// Lines of tshark's fields: the time, the register asked for, the column's text.
struct Query {
    std::string time, reference, info;
};

// A log of Modbus requests 25 ms apart, as a capture: tshark reads, through
// the capture's serial-data subdissector as Modbus RTU, one query per frame,
// each at its record's time.
TEST_F(Frames, ACaptureOfTheLogIsOneModbusQueryPerFrameForTshark) {
    if (std::system("tshark --version >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "tshark is not installed (scripts/deps.sh installs it)";
    Make("modbus.bin");
    logger->SetFraming(Gap("3.5chars"));
    ASSERT_EQ(logger->Start(kModbusLine), 1);
    constexpr uint16_t kFrames = 10;
    for (uint16_t i = 0; i < kFrames; ++i) SendAfterPause(ModbusRequest(100 + i), 25ms);
    logger->Stop();

    const std::string pcap = dir.File("modbus.pcap");
    const std::vector<std::string> args = {"tarnwell-datalogger", "--pcap", file, "-o", pcap};
    std::vector<const char*> argv;
    for (const auto& a : args) argv.push_back(a.c_str());
    const auto commandLine = ParseLogToolCommandLine(static_cast<int>(argv.size()), argv.data());
    ASSERT_TRUE(commandLine);
    ASSERT_EQ(RunLogTool(*commandLine, "tarnwell-datalogger"), 0);

    const std::string fields = dir.File("queries.txt");
    const std::string command = "tshark -r '" + pcap +
                                "' -d rtacser.data,mbrtu -Y mbrtu -T fields -E separator=/t "
                                "-e frame.time_epoch -e modbus.reference_num -e _ws.col.Info > '" +
                                fields + "' 2>/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    std::vector<Query> queries;
    std::istringstream in(ReadAll(fields));
    for (std::string line; std::getline(in, line);) {
        Query q;
        std::istringstream l(line);
        std::getline(l, q.time, '\t');
        std::getline(l, q.reference, '\t');
        std::getline(l, q.info, '\t');
        queries.push_back(q);
    }
    const std::vector<TimeRecord> data = DataRecords();
    ASSERT_EQ(queries.size(), kFrames) << ReadAll(fields);
    ASSERT_EQ(data.size(), queries.size());
    for (size_t i = 0; i < queries.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(queries[i].reference, std::to_string(100 + i));
        EXPECT_NE(queries[i].info.find("Query"), std::string::npos) << queries[i].info;
        EXPECT_NE(queries[i].info.find("Read Holding Registers"), std::string::npos);
        char stamp[32];
        std::snprintf(stamp, sizeof stamp, "%lld.%06lld000",
                      static_cast<long long>(data[i].time / 1'000'000),
                      static_cast<long long>(data[i].time % 1'000'000));
        EXPECT_EQ(queries[i].time, stamp);
    }
}

}  // namespace
}  // namespace tarnwell
