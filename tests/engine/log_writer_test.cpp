// The log writer on its own: files, index records, switches, reopens,
// rotation and failures, with no port in the way.

#include "log_writer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "file_size_limit.h"
#include "temp_dir.h"

namespace tarnwell::test {
namespace {

namespace fs = std::filesystem;
using K = TimeRecordKind;
using Clock = std::chrono::steady_clock;

std::vector<K> Kinds(const std::string& log) {
    std::vector<K> kinds;
    for (const TimeRecord& r : ReadTimeIndex(TimeIndexPath(log)).records) kinds.push_back(r.kind);
    return kinds;
}

struct Writer : ::testing::Test {
    TempDir dir;
    std::string a = dir.File("a.txt"), b = dir.File("b.txt");
    LogWriter writer;
    std::vector<LogNotice> notices;

    Writer() {
        writer.SetNoticeSink([this](const LogNotice& n) { notices.push_back(n); });
    }
    bool Open(const std::string& path, bool empty = false) {
        LogWriter::Options options;
        options.empty = empty;
        options.startText = "9600,8,N,1,None";
        if (!writer.Open(path, options)) return false;
        writer.BeginOnce();
        return true;
    }
    bool Put(const std::string& bytes) {
        const UtcMicros now = UtcNow();
        const bool ok = writer.Write(bytes.data(), static_cast<uint32_t>(bytes.size()), now, now);
        writer.Settle(ok, Clock::now());
        return ok;
    }
    std::vector<LogNotice::Kind> NoticeKinds() const {
        std::vector<LogNotice::Kind> kinds;
        for (const LogNotice& n : notices) kinds.push_back(n.kind);
        return kinds;
    }
};

TEST_F(Writer, AppendsOrEmptiesAndRecordsTheRun) {
    WriteAll(a, "old;");
    ASSERT_TRUE(Open(a));
    EXPECT_EQ(writer.Size(), 4);
    ASSERT_TRUE(Put("new"));
    writer.QueueEvent(K::Settings, "19200,8,N,1,None");
    writer.Event(K::Waiting);
    writer.Close(true);
    EXPECT_EQ(ReadAll(a), "old;new");
    const auto index = ReadTimeIndex(TimeIndexPath(a));
    ASSERT_EQ(Kinds(a), (std::vector<K>{K::Start, K::Data, K::Settings, K::Waiting, K::Stop}));
    EXPECT_EQ(index.records[0].offset, 4u);
    EXPECT_EQ(index.records[1].offset, 4u);
    EXPECT_EQ(index.records[1].count, 3u);
    EXPECT_EQ(index.records[2].text, "19200,8,N,1,None") << "queued, at the offset it came at";

    ASSERT_TRUE(Open(a, true));
    EXPECT_EQ(writer.Size(), 0);
    ASSERT_TRUE(Put("x"));
    writer.Close(true);
    EXPECT_EQ(ReadAll(a), "x");
    EXPECT_EQ(Kinds(a), (std::vector<K>{K::Start, K::Emptied, K::Data, K::Stop}));
    EXPECT_TRUE(notices.empty());
}

// A block of several reads written at once: one block in the log, and in the
// index each read where it lies with its own times, a frame's reads joined
// whatever their pause, and each new frame a record of its own.
TEST_F(Writer, ABlockOfSeveralReadsKeepsEachReadsTimesInTheIndex) {
    ASSERT_TRUE(Open(a));
    const UtcMicros t0 = UtcNow();
    const BlockTimes first[] = {{4, t0, t0 + 100, BlockJoin::NewFrame},
                                {4, t0 + 30'000, t0 + 30'100, BlockJoin::SameFrame},
                                {3, t0 + 31'000, t0 + 31'100, BlockJoin::NewFrame}};
    ASSERT_TRUE(writer.Write("abcdefghijk", 11, first));
    const BlockTimes second[] = {{10, t0 + 90'000, t0 + 90'200, BlockJoin::NewFrame}};
    ASSERT_TRUE(writer.Write("0123456789", 10, second));
    writer.Close(true);
    EXPECT_EQ(ReadAll(a), "abcdefghijk0123456789");
    std::vector<TimeRecord> data;
    for (const TimeRecord& r : ReadTimeIndex(TimeIndexPath(a)).records)
        if (r.kind == K::Data) data.push_back(r);
    const auto record = [](uint64_t offset, uint64_t count, UtcMicros time, UtcMicros end) {
        return TimeRecord{K::Data, time, end, offset, count, ""};
    };
    EXPECT_EQ(data, (std::vector<TimeRecord>{record(0, 8, t0, t0 + 30'100),
                                             record(8, 3, t0 + 31'000, t0 + 31'100),
                                             record(11, 10, t0 + 90'000, t0 + 90'200)}));
}

TEST_F(Writer, ASecondWriterOfTheSameFileIsRefused) {
    ASSERT_TRUE(Open(a));
    LogWriter other;
    CFileException error;
    EXPECT_FALSE(other.Open(a, {}, &error));
    EXPECT_EQ(FileFailureOf(error), FileFailure::InUse);
}

TEST_F(Writer, ASwitchComesBetweenTwoBlocks) {
    WriteAll(b, "kept;");
    ASSERT_TRUE(Open(a));
    ASSERT_TRUE(Put("one"));
    writer.RequestSwitch(b);
    EXPECT_TRUE(writer.SwitchPending());
    ASSERT_TRUE(Put("two"));
    EXPECT_FALSE(writer.SwitchPending());
    EXPECT_EQ(writer.Path(), b);
    EXPECT_EQ(writer.Size(), 8);
    writer.Close(true);
    EXPECT_EQ(ReadAll(a), "one");
    EXPECT_EQ(ReadAll(b), "kept;two") << "appended to, never emptied";
    EXPECT_EQ(Kinds(a), (std::vector<K>{K::Start, K::Data, K::Stop}));
    EXPECT_EQ(Kinds(b), (std::vector<K>{K::Start, K::Data, K::Stop}));
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].kind, LogNotice::Kind::Switched);
    EXPECT_EQ(notices[0].path, b);
}

TEST_F(Writer, AQuietLineSwitchesWhenItsHolderIsWoken) {
    ASSERT_TRUE(Open(a));
    writer.RequestSwitch(b);
    writer.OnIdle();
    EXPECT_EQ(writer.Path(), b);
    EXPECT_TRUE(fs::exists(b));
    EXPECT_EQ(Kinds(a), (std::vector<K>{K::Start, K::Stop}));
}

TEST_F(Writer, ASwitchThatCannotBeMadeKeepsTheOldFile) {
    LogWriter holder;
    ASSERT_TRUE(holder.Open(b, {}));
    const std::string missing = dir.File("no/such/folder.txt");
    ASSERT_TRUE(Open(a));
    for (const std::string& target : {b, missing}) {
        writer.RequestSwitch(target);
        ASSERT_TRUE(Put(target));
    }
    writer.Close(true);
    EXPECT_EQ(ReadAll(a), b + missing) << "every block in the old file";
    ASSERT_EQ(NoticeKinds(), (std::vector<LogNotice::Kind>{LogNotice::Kind::SwitchFailed,
                                                           LogNotice::Kind::SwitchFailed}));
    EXPECT_EQ(notices[0].text, "in use by another logger");
    EXPECT_EQ(notices[1].text, "no such folder");
    EXPECT_EQ(notices[1].path, missing);
}

TEST_F(Writer, AReopenFollowsTheNameAfterARename) {
    ASSERT_TRUE(Open(a));
    ASSERT_TRUE(Put("before"));
    fs::rename(a, dir.File("a.txt.1"));
    fs::rename(TimeIndexPath(a), TimeIndexPath(dir.File("a.txt.1")));
    writer.RequestReopen();
    ASSERT_TRUE(Put("after"));
    writer.Close(true);
    EXPECT_EQ(ReadAll(dir.File("a.txt.1")), "before");
    EXPECT_EQ(ReadAll(a), "after");
    EXPECT_EQ(Kinds(a), (std::vector<K>{K::Start, K::Data, K::Stop}));
}

TEST_F(Writer, RotatesBeforeABlockThatWouldPassTheSize) {
    SystemTime now = std::chrono::system_clock::now();
    writer.SetRotationClock([&] { return now; });
    writer.SetRotation({.maxBytes = 10});
    ASSERT_TRUE(Open(a));
    ASSERT_TRUE(Put("123456"));
    now += std::chrono::seconds(2);  // a part has a second of its own
    ASSERT_TRUE(Put("7890ab"));
    writer.Close(true);
    const auto parts = ListParts(a);
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(ReadAll(parts[0]), "123456");
    ASSERT_EQ(NoticeKinds(),
              (std::vector<LogNotice::Kind>{LogNotice::Kind::Rotating, LogNotice::Kind::Rotated}));
    EXPECT_EQ(notices[1].path, parts[0]);
    EXPECT_EQ(notices[1].size, 6) << "where the stream goes on in the live file";
    EXPECT_EQ(ReadAll(a), "7890ab");
    EXPECT_EQ(Kinds(a), (std::vector<K>{K::Start, K::Data, K::Stop}));
}

TEST_F(Writer, AFailingStretchIsOneNoticeAndItsEndAnother) {
    FileSizeLimit limit;
    ASSERT_TRUE(Open(a));
    // Room for the index's few lines, none for the block.
    ASSERT_TRUE(limit.Set(250));
    const std::string block(300, 'x');
    EXPECT_FALSE(Put(block));
    EXPECT_FALSE(Put(block));
    EXPECT_EQ(writer.Size(), 0) << "a failed block is taken out again";
    ASSERT_TRUE(limit.Lift());
    EXPECT_TRUE(Put("12345"));
    writer.Close(true);
    EXPECT_EQ(ReadAll(a), "12345");
    EXPECT_EQ(NoticeKinds(), (std::vector<LogNotice::Kind>{LogNotice::Kind::WriteFailed,
                                                           LogNotice::Kind::WriteRecovered}));
    EXPECT_EQ(Kinds(a),
              (std::vector<K>{K::Start, K::WriteFailed, K::WriteRecovered, K::Data, K::Stop}));
}

TEST_F(Writer, AFileEmptiedFromOutsideIsRecordedAsSuch) {
    ASSERT_TRUE(Open(a));
    ASSERT_TRUE(Put("0123456789"));
    fs::resize_file(a, 0);
    ASSERT_TRUE(Put("new"));
    writer.Close(true);
    EXPECT_EQ(ReadAll(a), "new");
    const auto index = ReadTimeIndex(TimeIndexPath(a));
    ASSERT_EQ(Kinds(a), (std::vector<K>{K::Start, K::Data, K::Emptied, K::Data, K::Stop}));
    EXPECT_EQ(index.records[2].offset, 0u);
    EXPECT_EQ(index.records[2].text, "10 bytes, by another program");
    EXPECT_EQ(index.records[3].offset, 0u);
}

}  // namespace
}  // namespace tarnwell::test
