// One collected port's log, written in the writer thread's place: gaps that
// become holes and are filled where they belong (also in a part the log has
// rotated into), the requests for them and their waits, bytes lost for good,
// a conflict, a late start with and without history, a file that cannot grow
// (a full disk), and a restart in between that remembers all of it.
#include "collected_port.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "file_size_limit.h"
#include "log_rotation.h"
#include "random_bytes.h"
#include "spawned_program.h"
#include "temp_dir.h"

namespace tarnwell {
namespace {

using namespace test;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct CollectedPortTest : ::testing::Test {
    TempDir dir;
    const std::string log = dir.File("fleet/bench/ttyS1.log");
    const std::string stream = RandomBytes(300000, 5);
    std::vector<std::string> reports;
    // 2024-05-01: a restarted log's first byte is old enough to rotate at
    // once; a byte a millisecond, so parts begin in seconds of their own.
    const UtcMicros t0 = 1714572192000000;

    std::unique_ptr<CollectedPort> Open(CollectedPort::Settings settings = {}) {
        auto port = std::make_unique<CollectedPort>(
            "bench/ttyS1", log, settings,
            [this](const std::string& text) { reports.push_back(text); });
        std::string why;
        EXPECT_TRUE(port->Open(why)) << why;
        return port;
    }
    void Put(CollectedPort& port, uint64_t from, uint64_t to) {
        const UtcMicros t = t0 + static_cast<UtcMicros>(from) * 1000;
        port.Put(from, std::string_view(stream).substr(from, to - from), t, t + 1);
    }
    bool Said(const std::string& part) const {
        for (const std::string& r : reports)
            if (r.find(part) != std::string::npos) return true;
        return false;
    }
    // The parts in order, then the live file.
    std::string Collected() const {
        std::string all;
        for (const std::string& part : ListParts(log)) all += ReadAll(part);
        return all + ReadAll(log);
    }
    static LogGaps GapsIn(const std::string& file) {
        return GapsOf(ReadTimeIndex(TimeIndexPath(file)).records);
    }
    static ByteRanges Ranges(std::initializer_list<ByteRange> list) {
        ByteRanges r;
        for (const ByteRange& b : list) r.Add(b);
        return r;
    }
    // The data records cover the file once, in order, the hole too.
    static void ExpectDataCovers(const std::string& file) {
        uint64_t end = 0;
        for (const TimeRecord& r : ReadTimeIndex(TimeIndexPath(file)).records)
            if (r.kind == TimeRecordKind::Data) {
                EXPECT_EQ(r.offset, end) << file;
                end = r.End();
            }
        EXPECT_EQ(end, FileSize(file)) << file;
    }
};

TEST_F(CollectedPortTest, AGapIsAHoleThatTheBytesFillInPlaceAlsoAfterARestart) {
    {
        auto port = Open();
        Put(*port, 0, 1000);
        Put(*port, 3000, 4000);
        // The bytes after the gap are where they belong; the hole reads as zeros.
        ASSERT_EQ(FileSize(log), 4000u);
        EXPECT_EQ(ReadAll(log),
                  stream.substr(0, 1000) + std::string(2000, '\0') + stream.substr(3000, 1000));
        EXPECT_TRUE(Said("bytes 1000 to 3000 have not arrived")) << reports.back();
        EXPECT_EQ(port->TakeRequests(Clock::now()), (std::vector<ByteRange>{{1000, 3000}}));
        EXPECT_EQ(port->CurrentStatus().whole, 1000u);
        EXPECT_EQ(port->CurrentStatus().end, 4000u);
        Put(*port, 1000, 1500);
        port->Close();
    }
    EXPECT_EQ(GapsIn(log).missing, Ranges({{1500, 3000}}));
    ExpectDataCovers(log);
    // A new run knows what is still missing, and asks for it.
    auto port = Open();
    EXPECT_EQ(port->TakeRequests(Clock::now()), (std::vector<ByteRange>{{1500, 3000}}));
    Put(*port, 1400, 2200);  // partly a repeat
    Put(*port, 2200, 3000);
    EXPECT_TRUE(port->TakeRequests(Clock::now() + std::chrono::hours(1)).empty());
    EXPECT_FALSE(port->NextRequest());
    Put(*port, 4000, 4500);
    port->Close();
    EXPECT_EQ(ReadAll(log), stream.substr(0, 4500));
    EXPECT_TRUE(GapsIn(log).missing.Empty());
    EXPECT_TRUE(Said("the log is whole again"));
    EXPECT_FALSE(fs::exists(log + ".gaps"));
    ExpectDataCovers(log);
}

// What the bench's broker took and never came: a gap at the end once the log
// stood still for a resend wait, not while bytes are still coming; nothing
// for a port this collector has no bytes of, or for what the log holds.
TEST_F(CollectedPortTest, APublishedTailThatNeverCameIsAskedForOnceTheLogStandsStill) {
    const auto t = Clock::now();
    const auto wait = CollectedPort::Settings{}.resendWait;
    auto port = Open();
    port->Published(5000, t);
    EXPECT_FALSE(port->TailDue(t + 2 * wait)) << "no byte of this port was collected yet";
    Put(*port, 0, 1000);
    port->Published(1000, t);
    port->Published(3000, t);
    EXPECT_FALSE(port->TailDue(t + wait / 2));
    Put(*port, 1000, 2000);  // still coming
    EXPECT_FALSE(port->TailDue(t + wait + std::chrono::seconds(1)));
    ASSERT_TRUE(port->IdleDeadline());
    EXPECT_LE(*port->IdleDeadline(), t + 2 * wait + std::chrono::seconds(1)) << "woken for it";
    EXPECT_FALSE(port->TailDue(t + 2 * wait));
    ASSERT_TRUE(port->TailDue(t + 2 * wait + std::chrono::seconds(1)));
    port->OpenTail();
    EXPECT_TRUE(Said("bytes 2000 to 3000 have not arrived")) << reports.back();
    EXPECT_EQ(port->TakeRequests(t + 2 * wait), (std::vector<ByteRange>{{2000, 3000}}));
    EXPECT_FALSE(port->TailDue(t + 10 * wait));
    Put(*port, 2000, 3000);
    EXPECT_TRUE(Said("the log is whole again"));
    port->Close();
    EXPECT_EQ(ReadAll(log), stream.substr(0, 3000));
    ExpectDataCovers(log);
}

// The bench's answers: bytes it holds and a range it no longer has.
TEST_F(CollectedPortTest, WhatIsGoneIsLostForGoodAndNoLongerAskedFor) {
    auto port = Open();
    Put(*port, 0, 1000);
    Put(*port, 5000, 6000);
    ASSERT_EQ(port->TakeRequests(Clock::now()), (std::vector<ByteRange>{{1000, 5000}}));
    port->Gone({1000, 2000});
    Put(*port, 2000, 5000);
    EXPECT_TRUE(Said("bytes 1000 to 2000 (1000 bytes) are no longer held by the bench"));
    EXPECT_TRUE(Said("the log is whole again but for 1000 bytes lost for good"));
    EXPECT_FALSE(port->NextRequest());
    const CollectedPort::Status s = port->CurrentStatus();
    EXPECT_EQ(s.lost, Ranges({{1000, 2000}}));
    EXPECT_EQ(s.lostBytes, 1000u);
    EXPECT_EQ(s.whole, 6000u);
    port->Close();
    const LogGaps gaps = GapsIn(log);
    EXPECT_TRUE(gaps.missing.Empty());
    EXPECT_EQ(gaps.lost, Ranges({{1000, 2000}}));
    EXPECT_EQ(ReadAll(log),
              stream.substr(0, 1000) + std::string(1000, '\0') + stream.substr(2000, 4000));
}

// Requests: the first at once, again after the wait without progress, the
// wait doubled each time, back to the first once bytes come; a large range
// in pieces of at most kAskBytes.
TEST_F(CollectedPortTest, RequestsWaitLongerWhileNothingComesAndGoInPieces) {
    CollectedPort::Settings settings;
    settings.history = true;
    settings.resendWait = std::chrono::seconds(30);
    auto port = Open(settings);
    const uint64_t far = 3 * CollectedPort::kAskBytes;
    // The first message of a port never seen, far into its stream: a hole takes no disk.
    const std::string block(1000, 'x');
    port->Put(far, block, t0, t0);
    const auto now = Clock::now();
    EXPECT_EQ(port->TakeRequests(now), (std::vector<ByteRange>{{0, CollectedPort::kAskBytes}}));
    EXPECT_TRUE(port->TakeRequests(now).empty());
    EXPECT_EQ(*port->NextRequest(), now + std::chrono::seconds(30));
    EXPECT_EQ(port->TakeRequests(now + std::chrono::seconds(30)).size(), 1u);
    EXPECT_EQ(*port->NextRequest(), now + std::chrono::seconds(90));
    // After a reconnect at once, the wait as it was.
    port->AskAgainNow();
    EXPECT_EQ(port->TakeRequests(now + std::chrono::seconds(40)).size(), 1u);
    EXPECT_EQ(*port->NextRequest(), now + std::chrono::seconds(100));
    // Bytes coming in: the wait starts again from its first length; once
    // half of what is asked has come, the next piece is asked.
    const std::string chunk(64 * 1024, 'y');
    uint64_t at = 0;
    while (at < CollectedPort::kAskBytes / 2) {
        port->Put(at, chunk, t0, t0);
        at += chunk.size();
    }
    const auto later = Clock::now();
    EXPECT_EQ(*port->NextRequest(), Clock::time_point{}) << "the next piece is due at once";
    EXPECT_EQ(port->TakeRequests(later),
              (std::vector<ByteRange>{{CollectedPort::kAskBytes,
                                       CollectedPort::kAskBytes + CollectedPort::kAskBytes / 2}}));
    EXPECT_LE(*port->NextRequest(), later + std::chrono::seconds(30));
    EXPECT_EQ(port->CurrentStatus().missingBytes, far - at);
    // The holes took no disk beyond what came.
    struct stat st {};
    ASSERT_EQ(::stat(log.c_str(), &st), 0);
    EXPECT_LT(static_cast<uint64_t>(st.st_blocks) * 512, at + (8u << 20));
}

// The bytes the log holds stay; a message that disagrees with them is left
// out whole and said, never counted a repeat; the true bytes then follow on.
TEST_F(CollectedPortTest, AnOverlapWithOtherBytesIsAConflictAndTheLogKeepsItsOwn) {
    auto port = Open();
    Put(*port, 0, 1000);
    std::string forged = stream.substr(500, 1000);
    forged.replace(300, 8, "EVILEVIL");
    port->Put(500, forged, t0, t0);
    EXPECT_EQ(ReadAll(log), stream.substr(0, 1000));
    EXPECT_TRUE(Said("bytes 500 to 1000 arrived with other content than the log holds"));
    EXPECT_EQ(port->CurrentStatus().conflicts, 500u);
    EXPECT_EQ(port->CurrentStatus().repeated, 0u);
    Put(*port, 500, 1500);
    EXPECT_EQ(port->CurrentStatus().repeated, 500u);
    port->Close();
    EXPECT_EQ(ReadAll(log), stream.substr(0, 1500));
}

TEST_F(CollectedPortTest, APortNeverSeenStartsAtItsFirstMessageOrWithHistoryAsksForAll) {
    for (const bool history : {false, true}) {
        SCOPED_TRACE(history ? "history" : "late start");
        fs::remove_all(dir.File("fleet"));
        reports.clear();
        CollectedPort::Settings settings;
        settings.history = history;
        {
            auto port = Open(settings);
            Put(*port, 150000, 160000);
            if (!history) {
                EXPECT_TRUE(port->TakeRequests(Clock::now()).empty());
                EXPECT_TRUE(Said("collecting from byte 150000 of the stream")) << reports[0];
                // What comes from before the log began has no place in it.
                Put(*port, 140000, 150000);
                EXPECT_TRUE(Said("bytes before 150000, where this log begins"));
            } else {
                EXPECT_EQ(port->TakeRequests(Clock::now()), (std::vector<ByteRange>{{0, 150000}}));
                Put(*port, 0, 150000);
            }
            EXPECT_EQ(port->CurrentStatus().begins, history ? 0u : 150000u);
        }
        // A restart keeps where the log began.
        auto port = Open(settings);
        Put(*port, 160000, 170000);
        port->Close();
        EXPECT_EQ(ReadAll(log), stream.substr(history ? 0 : 150000, history ? 170000 : 20000));
        EXPECT_EQ(GapsIn(log).streamBegins,
                  history ? std::nullopt : std::optional<uint64_t>(150000));
        ExpectDataCovers(log);
    }
}

// A gap that the log rotated past: its bytes go into the part that holds it.
TEST_F(CollectedPortTest, BytesOfAGapThatRotatedIntoAPartGoIntoThatPart) {
    CollectedPort::Settings settings;
    settings.rotation.maxBytes = 25000;
    Put(*Open(settings), 0, 10000);
    {
        // Restarted: the kept first byte is old, so the hole begins a new live file.
        auto port = Open(settings);
        Put(*port, 30000, 40000);
    }
    auto port = Open(settings);
    // Past the size: the file with the hole becomes a part.
    Put(*port, 40000, 50000);
    ASSERT_EQ(ListParts(log).size(), 2u);
    EXPECT_EQ(FileSize(log), 10000u);
    Put(*port, 10000, 30000);
    port->Close();
    EXPECT_TRUE(Collected() == stream.substr(0, 50000)) << Collected().size();
    const std::string holed = ListParts(log)[1];
    EXPECT_TRUE(GapsIn(holed).missing.Empty());
    EXPECT_FALSE(fs::exists(log + ".gaps"));
    ExpectDataCovers(holed);
}

// A file that cannot grow (the disk full): what did not fit is missing and
// asked for; once there is room, the resend fills it.
TEST_F(CollectedPortTest, BytesThatDidNotFitAreMissingUntilThereIsRoom) {
    auto port = Open();
    FileSizeLimit limit;
    ASSERT_TRUE(limit.Set(25000));
    Put(*port, 0, 20000);
    Put(*port, 20000, 30000);
    Put(*port, 30000, 40000);
    EXPECT_EQ(FileSize(log), 20000u);
    EXPECT_TRUE(Said("cannot write")) << (reports.empty() ? "" : reports.back());
    EXPECT_EQ(port->TakeRequests(Clock::now()), (std::vector<ByteRange>{{20000, 40000}}));
    ASSERT_TRUE(limit.Lift());
    // The next message opens the hole; the answer fills it.
    Put(*port, 40000, 45000);
    Put(*port, 20000, 40000);
    port->Close();
    EXPECT_TRUE(ReadAll(log) == stream.substr(0, 45000));
    EXPECT_TRUE(GapsIn(log).missing.Empty());
}

// However many gaps a sender makes, at most kMaxMissing are kept; the oldest
// are given up, lost, and said.
TEST_F(CollectedPortTest, GapsPastTheirBoundGiveUpTheOldest) {
    auto port = Open();
    const size_t gaps = CollectedPort::kMaxMissing + 3;
    for (size_t i = 0; i <= gaps; ++i) Put(*port, i * 200, i * 200 + 100);
    const CollectedPort::Status s = port->CurrentStatus();
    EXPECT_EQ(s.missing.Count(), CollectedPort::kMaxMissing);
    EXPECT_EQ(s.missing.Ranges().front().from, 4 * 200 - 100);
    EXPECT_EQ(s.lostBytes, 3u * 100);
    EXPECT_TRUE(Said("given up: more than 256 separate gaps"));
}

}  // namespace
}  // namespace tarnwell
