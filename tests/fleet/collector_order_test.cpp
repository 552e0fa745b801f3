// The collector's messages in the order a broker may hand them over: ahead of
// their predecessors, again (QoS 1 is at least once), overlapping what is
// written, and after a restart that follows a rotation. Whatever the order,
// once every message has arrived the collected log holds each byte of the
// stream once, where its offset says. The messages go straight to OnMessage;
// the log's content is waited for, since writing need not happen in the call.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <numeric>
#include <vector>

#include "log_follower.h"
#include "log_rotation.h"
#include "mqtt_collector.h"
#include "random_bytes.h"
#include "temp_dir.h"
#include "time_index.h"
#include "wait_until.h"

namespace tarnwell {
namespace {

using namespace test;
namespace fs = std::filesystem;

// A message: the stream's bytes [offset, offset + count).
struct Piece {
    uint64_t offset;
    size_t count;
};

struct CollectorOrder : ::testing::Test {
    TempDir dir;
    std::string folder = dir.File("fleet");
    std::string log = folder + "/bench/ttyS9.log";
    std::string stream = RandomBytes(8192, 33);
    std::mutex reportMutex;
    std::vector<std::string> reports;
    // 2024-05-01, a byte a millisecond: a part is named after its first
    // byte's second, so a block a second or more later may begin a new one.
    UtcMicros first = 1714572192000000;

    // With --history: a first message past offset 0 leaves the bytes before it to come.
    std::unique_ptr<MqttCollector> Collector(RotationPolicy rotation = {}) {
        MqttConfig config;
        config.collectRotation = rotation;
        config.collectHistory = true;
        return std::make_unique<MqttCollector>(config, folder, [this](const std::string& text) {
            std::lock_guard lock(reportMutex);
            reports.push_back(text);
        });
    }
    void Send(MqttCollector& c, Piece p) {
        const UtcMicros t = first + static_cast<UtcMicros>(p.offset) * 1000;
        c.OnMessage("tarnwell/bench/ttyS9/data", stream.substr(p.offset, p.count),
                    {{"offset", std::to_string(p.offset)},
                     {"count", std::to_string(p.count)},
                     {"first", FormatUtc(t)},
                     {"last", FormatUtc(t + 1)}});
    }
    // The parts and the live file, in stream order.
    std::string Collected() const {
        std::string all;
        for (const std::string& part : ListParts(log)) all += ReadAll(part);
        return all + ReadAll(log);
    }
    // Waits until the stream's first `bytes` are collected, each once and in
    // order (a hole reads as zeros until its bytes come); false when they
    // never are.
    bool ExpectCollected(size_t bytes) {
        const std::string want = stream.substr(0, bytes);
        const bool whole = WaitUntil([&] { return Collected() == want; });
        EXPECT_TRUE(whole) << Collected().size() << " bytes collected, not the stream's first "
                           << bytes << " each once, in order";
        return whole;
    }
};

TEST_F(CollectorOrder, EveryOrderAndRepeatEndsInTheStreamOnce) {
    const struct {
        const char* what;
        std::vector<Piece> pieces;
    } cases[] = {
        {"in order", {{0, 1000}, {1000, 1000}, {2000, 1000}}},
        // Each later message fills the hole the first one left.
        {"reversed", {{2000, 1000}, {1000, 1000}, {0, 1000}}},
        {"shuffled", {{1000, 500}, {3000, 1096}, {0, 1000}, {2000, 1000}, {1500, 500}}},
        {"each twice", {{0, 1000}, {0, 1000}, {1000, 1000}, {1000, 1000}}},
        {"held twice", {{1000, 1000}, {1000, 1000}, {0, 1000}}},
        {"a redelivery over the end", {{0, 1000}, {500, 1000}, {1500, 500}}},
        {"a redelivery within", {{0, 2000}, {500, 1000}, {2000, 100}}},
        {"held ones that overlap", {{1000, 1000}, {1500, 1000}, {0, 1200}}},
        // Cut anew after a rewind: the longer one at the same offset holds more.
        {"held at one offset, then longer", {{1000, 500}, {1000, 1000}, {0, 1000}}},
        {"held at one offset, then shorter", {{1000, 1000}, {1000, 500}, {0, 1000}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(folder);
        size_t end = 0;
        {
            auto collector = Collector();
            for (const Piece& p : c.pieces) {
                Send(*collector, p);
                end = std::max<size_t>(end, p.offset + p.count);
            }
            if (!ExpectCollected(end)) return;
            // Later bytes follow on: nothing waits behind a gap.
            Send(*collector, {end, 7});
            if (!ExpectCollected(end + 7)) return;
        }
        // The index covers the log once, without a gap or an overlap.
        uint64_t covered = 0;
        for (const TimeRecord& r : ReadTimeIndex(TimeIndexPath(log)).records)
            if (r.kind == TimeRecordKind::Data) {
                EXPECT_EQ(r.offset, covered);
                covered = r.End();
            }
        EXPECT_EQ(covered, end + 7);
    }
}

// A collector stopped after its log rotated starts again where the stream
// stands, not at the live file's size: what comes next is written, not held
// back for bytes that are in the parts already.
TEST_F(CollectorOrder, AfterARotationARestartedCollectorGoesOnAtTheStreamsEnd) {
    const RotationPolicy rotation{1800, false, 0, 0};
    {
        auto c = Collector(rotation);
        Send(*c, {0, 1000});
        ASSERT_TRUE(ExpectCollected(1000));
    }
    {
        // A second after the kept first byte: the next block that passes the size switches.
        auto c = Collector(rotation);
        Send(*c, {1000, 1000});
        ASSERT_TRUE(ExpectCollected(2000));
    }
    ASSERT_EQ(ListParts(log).size(), 1u) << "rotated";
    ASSERT_EQ(fs::file_size(log), 1000u);
    {
        auto c = Collector(rotation);
        Send(*c, {2000, 300});
        ASSERT_TRUE(ExpectCollected(2300));
        Send(*c, {1500, 1000});  // a repeat from within the part on
        Send(*c, {2500, 100});
        ExpectCollected(2600);
    }
}

// A switch cut short by a crash: the live file renamed to a part, and the
// stream's start beside it still naming that file. The part's bytes count.
TEST_F(CollectorOrder, AfterASwitchCutShortTheRenamedFileStillCounts) {
    {
        auto c = Collector();
        Send(*c, {0, 1200});
        ASSERT_TRUE(ExpectCollected(1200));
    }
    const auto identity = IdentityOf(log);
    ASSERT_TRUE(identity);
    ASSERT_TRUE(SaveStreamStart(log, {0, identity->device, identity->inode}));
    const std::string part =
        PartPath(log, std::chrono::system_clock::now() - std::chrono::hours(1));
    fs::rename(log, part);
    fs::rename(TimeIndexPath(log), TimeIndexPath(part));
    {
        auto c = Collector();
        Send(*c, {1200, 800});
        ASSERT_TRUE(ExpectCollected(2000));
    }
    EXPECT_EQ(fs::file_size(log), 800u);
    const auto start = LoadStreamStart(log);
    ASSERT_TRUE(start);
    EXPECT_EQ(start->base, 1200u);
}

}  // namespace
}  // namespace tarnwell
