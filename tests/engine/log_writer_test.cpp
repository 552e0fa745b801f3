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
    EXPECT_EQ(writer.RunStart(), -1);
    ASSERT_TRUE(Open(a));
    EXPECT_EQ(writer.Size(), 4);
    EXPECT_EQ(writer.RunStart(), 4) << "the run's bytes begin after what the file held";
    ASSERT_TRUE(Put("new"));
    writer.QueueEvent(K::Settings, "19200,8,N,1,None");
    writer.Event(K::Waiting);
    writer.Close(true);
    EXPECT_EQ(writer.RunStart(), -1);
    EXPECT_EQ(ReadAll(a), "old;new");
    const auto index = ReadTimeIndex(TimeIndexPath(a));
    ASSERT_EQ(Kinds(a), (std::vector<K>{K::Start, K::Data, K::Settings, K::Waiting, K::Stop}));
    EXPECT_EQ(index.records[0].offset, 4u);
    EXPECT_EQ(index.records[1].offset, 4u);
    EXPECT_EQ(index.records[1].count, 3u);
    EXPECT_EQ(index.records[2].text, "19200,8,N,1,None") << "queued, at the offset it came at";

    ASSERT_TRUE(Open(a, true));
    EXPECT_EQ(writer.Size(), 0);
    EXPECT_EQ(writer.RunStart(), 0);
    ASSERT_TRUE(Put("x"));
    writer.Close(true);
    EXPECT_EQ(ReadAll(a), "x");
    EXPECT_EQ(Kinds(a), (std::vector<K>{K::Start, K::Emptied, K::Data, K::Stop}));
    EXPECT_TRUE(notices.empty());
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
    EXPECT_EQ(writer.RunStart(), 0);
    ASSERT_TRUE(Put("two"));
    EXPECT_FALSE(writer.SwitchPending());
    EXPECT_EQ(writer.Path(), b);
    EXPECT_EQ(writer.Size(), 8);
    EXPECT_EQ(writer.RunStart(), 5) << "where the switch found the new file";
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
    EXPECT_EQ(writer.RunStart(), 0) << "the new live file is the run's from its start";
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

// A stream's bytes out of order (a collected log): a hole left at the end
// reads as zeros and later blocks follow it; the late bytes go into it, and
// the log is appended to after that as before. The index keeps its data
// records in the log's order, over the hole too, and says in gap records
// what was missing and what came.
TEST_F(Writer, AHoleLeftForLateBytesIsFilledInPlace) {
    ASSERT_TRUE(Open(a));
    ASSERT_TRUE(Put("abc"));
    const UtcMicros t = UtcNow();
    ASSERT_TRUE(writer.Leave(5, t, t + 10));
    EXPECT_EQ(writer.Size(), 8);
    ASSERT_TRUE(Put("xyz"));
    EXPECT_EQ(ReadAll(a), std::string("abc") + std::string(5, '\0') + "xyz");
    EXPECT_FALSE(writer.WriteAt(9, "12345", 5, t, t)) << "past the end is no hole";
    ASSERT_TRUE(writer.WriteAt(3, "12345", 5, t + 1, t + 4));
    ASSERT_TRUE(Put("!"));
    writer.Close(true);
    EXPECT_EQ(ReadAll(a), "abc12345xyz!");
    EXPECT_EQ(Kinds(a),
              (std::vector<K>{K::Start, K::Data, K::Gap, K::Data, K::Gap, K::Data, K::Stop}));
    const auto records = ReadTimeIndex(TimeIndexPath(a)).records;
    uint64_t end = 0;
    for (const TimeRecord& r : records)
        if (r.kind == K::Data) {
            EXPECT_EQ(r.offset, end);
            end = r.End();
        }
    EXPECT_EQ(end, 12u);
    EXPECT_EQ(records[2].offset, 3u);
    EXPECT_EQ(records[2].text, "missing 5");
    EXPECT_EQ(records[4].offset, 3u);
    EXPECT_EQ(records[4].text, "filled 5 +3");
    EXPECT_EQ(records[4].time, t + 1);
    EXPECT_TRUE(notices.empty());
}

TEST_F(Writer, AHoleTheFileCannotTakeFailsAsABlockDoes) {
    FileSizeLimit limit;
    ASSERT_TRUE(Open(a));
    ASSERT_TRUE(Put("abc"));
    ASSERT_TRUE(limit.Set(250));
    EXPECT_FALSE(writer.Leave(1000, UtcNow(), UtcNow()));
    EXPECT_EQ(writer.Size(), 3);
    ASSERT_TRUE(limit.Lift());
    EXPECT_TRUE(writer.Leave(1000, UtcNow(), UtcNow()));
    writer.Close(true);
    EXPECT_EQ(fs::file_size(a), 1003u);
    EXPECT_EQ(NoticeKinds(), (std::vector<LogNotice::Kind>{LogNotice::Kind::WriteFailed,
                                                           LogNotice::Kind::WriteRecovered}));
}

}  // namespace
}  // namespace tarnwell::test
