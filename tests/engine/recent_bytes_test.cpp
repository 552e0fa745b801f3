// The recent bytes a logger keeps for a live view: the ring on its own, then
// a logger on a real pseudo-terminal.
#include "recent_bytes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>

#include "collecting_channel.h"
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
using Clock = RecentBytes::Clock;

std::string Since(const RecentBytes& ring, uint64_t since, uint64_t* from = nullptr) {
    std::vector<uint8_t> out;
    const uint64_t first = ring.CopySince(since, out);
    if (from) *from = first;
    return std::string(out.begin(), out.end());
}

TEST(RecentBytes, KeepsTheNewestBytesAcrossTheRingsEndAndReportsWhatWasLost) {
    RecentBytes ring;
    const auto now = Clock::now();
    EXPECT_EQ(Since(ring, 0), "");
    const std::string data = RandomBytes(RecentBytes::kCapacity + 1000, 3);
    // Blocks of an odd size, so one of them wraps around the ring's end.
    for (size_t at = 0; at < data.size(); at += 4099)
        ring.Append(data.data() + at, std::min<size_t>(4099, data.size() - at), now);
    EXPECT_EQ(ring.Total(), data.size());
    uint64_t from = 0;
    EXPECT_EQ(Since(ring, 0, &from), data.substr(1000));
    EXPECT_EQ(from, 1000u);
    EXPECT_EQ(Since(ring, data.size() - 5, &from), data.substr(data.size() - 5));
    EXPECT_EQ(from, data.size() - 5);
    EXPECT_EQ(Since(ring, data.size() + 7), "");
    // A block larger than the whole ring leaves its own end.
    const std::string big = RandomBytes(RecentBytes::kCapacity * 2 + 3, 4);
    ring.Append(big.data(), big.size(), now);
    EXPECT_EQ(Since(ring, 0), big.substr(big.size() - RecentBytes::kCapacity));
    EXPECT_EQ(ring.Total(), data.size() + big.size());
}

TEST(RecentBytes, RateCountsEachWholeSecondOfTheLastMinute) {
    RecentBytes ring;
    const auto t0 = Clock::time_point(std::chrono::seconds(1000));
    ring.Append("abc", 3, t0);
    ring.Append("de", 2, t0 + 500ms);
    ring.Append("f", 1, t0 + 2s);
    auto rate = ring.RatePerSecond(t0 + 3s + 100ms);
    // Oldest first: the last three whole seconds are 1000, 1001, 1002.
    EXPECT_EQ(rate[57], 5u);
    EXPECT_EQ(rate[58], 0u);
    EXPECT_EQ(rate[59], 1u);
    // The second under way is not counted yet.
    ring.Append("g", 1, t0 + 3s + 50ms);
    EXPECT_EQ(ring.RatePerSecond(t0 + 3s + 100ms)[59], 1u);
    // A minute later every slot reads as quiet, though none was written since.
    rate = ring.RatePerSecond(t0 + 64s);
    for (uint64_t r : rate) EXPECT_EQ(r, 0u);
    // A slot used again a minute later starts from zero.
    ring.Append("hi", 2, t0 + 61s);
    EXPECT_EQ(ring.RatePerSecond(t0 + 62s)[59], 2u);
}

TEST(RecentBytes, ALoggerKeepsWhatItLoggedAndAPtyHasNoModemLines) {
    TempDir dir;
    PtyPair pty;
    QueueOwner owner;
    // Not shown: the ring is kept for every port, so a switch shows it at once.
    ObservedLogger logger(pty.SlavePath(), false, owner, 0);
    logger.SetOutputFileName(dir.File("log.txt"));
    uint32_t status = 0;
    EXPECT_FALSE(logger.GetModemStatus(status));  // not open
    ASSERT_EQ(logger.Start(LineSettings{115200, DataBits::Eight, Parity::None, StopBits::One,
                                        FlowControl::None}),
              1);
    const std::string data = RandomBytes(200000, 9);
    ASSERT_TRUE(pty.Send(data));
    ASSERT_TRUE(WaitUntil([&] { return logger.BytesInFile() == int64_t(data.size()); }));
    EXPECT_EQ(logger.Recent().Total(), data.size());
    EXPECT_EQ(Since(logger.Recent(), 0), data.substr(data.size() - RecentBytes::kCapacity));
    EXPECT_FALSE(logger.GetModemStatus(status));  // a pty has no modem lines
    logger.Stop();
}

TEST(RecentBytes, EachReadKeepsItsStampOnlyWhileItsBytesStay) {
    RecentBytes ring;
    const auto now = Clock::now();
    ring.Append("abc", 3, now, 100, 110, 0);
    ring.Append("de", 2, now, 200, 205, 3);
    std::vector<uint8_t> out;
    std::vector<RecentBytes::Stamp> stamps;
    // A copy from inside the first read has that read's stamp first.
    EXPECT_EQ(ring.CopySince(1, out, &stamps), 1u);
    ASSERT_EQ(stamps.size(), 2u);
    EXPECT_EQ(stamps[0], (RecentBytes::Stamp{0, 100, 110, 0}));
    EXPECT_EQ(stamps[1], (RecentBytes::Stamp{3, 200, 205, 3}));
    // Once the ring has gone past both, only the read holding its start stays.
    const std::string big(RecentBytes::kCapacity - 1, 'x');
    ring.Append(big.data(), big.size(), now, 300, 400, -1);
    stamps.clear();
    out.clear();
    EXPECT_EQ(ring.CopySince(0, out, &stamps), 5u - 1);
    ASSERT_EQ(stamps.size(), 2u);
    EXPECT_EQ(stamps[0].seq, 3u);
    EXPECT_EQ(stamps[1].first, 300);
}

TEST(RecentBytes, ALoggersStampsAreTheTimesAndOffsetsItsIndexHas) {
    TempDir dir;
    PtyPair pty;
    QueueOwner owner;
    ObservedLogger logger(pty.SlavePath(), false, owner, 0);
    logger.SetOutputFileName(dir.File("log.txt"));
    ASSERT_EQ(logger.Start(LineSettings{115200, DataBits::Eight, Parity::None, StopBits::One,
                                        FlowControl::None}),
              1);
    // Bursts after quiet times: each begins a record of its own.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(pty.Send("burst " + std::to_string(i) + "\n"));
        ASSERT_TRUE(WaitUntil([&] { return logger.BytesInFile() == 8 * (i + 1); }));
        std::this_thread::sleep_for(60ms);
    }
    logger.Stop();
    std::vector<uint8_t> out;
    std::vector<RecentBytes::Stamp> stamps;
    logger.Recent().CopySince(0, out, &stamps);
    const TimeIndex index = ReadTimeIndex(TimeIndexPath(dir.File("log.txt")));
    std::vector<TimeRecord> data;
    for (const TimeRecord& r : index.records)
        if (r.kind == TimeRecordKind::Data) data.push_back(r);
    ASSERT_EQ(data.size(), 3u);
    // Every record begins at a read, with that read's first time and offset.
    for (const TimeRecord& r : data) {
        const auto read = std::find_if(stamps.begin(), stamps.end(), [&](const auto& s) {
            return s.fileOffset == int64_t(r.offset);
        });
        ASSERT_NE(read, stamps.end()) << r.offset;
        EXPECT_EQ(read->first, r.time);
        EXPECT_EQ(read->seq, r.offset);
    }
}

}  // namespace
}  // namespace tarnwell
