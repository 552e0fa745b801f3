// The log writer on its own: files, index records, switches, reopens,
// rotation and failures, with no port in the way.

#include "log_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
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
    // A block whose bytes arrived at `at` (now unless given).
    bool Put(const std::string& bytes, std::optional<UtcMicros> at = std::nullopt) {
        const UtcMicros now = at.value_or(UtcNow());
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
    writer.SetRotation({.maxBytes = 10});
    ASSERT_TRUE(Open(a));
    const UtcMicros first = UtcNow();
    ASSERT_TRUE(Put("123456", first));
    ASSERT_TRUE(Put("7890ab", first + 2'000'000));  // a part has a second of its own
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

SystemTime AsSystem(UtcMicros t) {
    return SystemTime(std::chrono::microseconds(t));
}

std::string FileName(const std::string& path) {
    return fs::path(path).filename().string();
}

// A part is named after its first byte as the index stamps it, whether the
// log rotated from its start or the rotation was switched on for a log that
// had long been written; its index begins with a start no later than that
// byte; and a block read across midnight belongs to the day it began.
TEST_F(Writer, APartIsNamedAfterItsFirstByteAndItsIndexStartsNoLater) {
    // Blocks stamped after the run's start, which is stamped now.
    const UtcMicros t0 = UtcNow() + 3'600'000'000;
    struct Case {
        const char* name;
        bool oldIndex;     // the file and its index are from an earlier run
        bool rotateLater;  // rotation switched on after the first blocks
    } cases[] = {
        {"rotating from the start", false, false},
        {"switched on for this run's log", false, true},
        {"switched on for a log an earlier run began", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& e : fs::directory_iterator(dir.Path())) fs::remove_all(e.path());
        if (c.oldIndex) {
            WriteAll(a, "earlier;");
            TimeIndexWriter old;
            ASSERT_TRUE(old.Open(a, false));
            old.Event(0, K::Start, "9600,8,N,1,None", t0 - 1'000);
            old.Data(0, 8, t0, t0 + 5'000);
            old.Close();
        }
        writer.SetRotation(c.rotateLater ? RotationPolicy{} : RotationPolicy{.maxBytes = 20});
        ASSERT_TRUE(Open(a));
        const UtcMicros first = c.oldIndex ? t0 : t0 + 240'000'000;
        if (!c.oldIndex) {
            ASSERT_TRUE(Put("first;", first));
        }
        ASSERT_TRUE(Put("second;", t0 + 241'000'000));
        if (c.rotateLater) writer.SetRotation({.maxBytes = 20});
        // Read 0.4 s before the rotation reached it: the new part starts then.
        const UtcMicros next = t0 + 300'000'000 + 600'000;
        ASSERT_TRUE(Put("the next part's first block", next));
        writer.Close(true);
        const auto parts = ListParts(a);
        ASSERT_EQ(parts.size(), 1u);
        EXPECT_EQ(FileName(parts[0]), FileName(PartPath(a, AsSystem(first))));
        for (const std::string& log : {parts[0], a}) {
            const auto records = ReadTimeIndex(TimeIndexPath(log)).records;
            ASSERT_FALSE(records.empty()) << log;
            const auto data = std::find_if(records.begin(), records.end(),
                                           [](const TimeRecord& r) { return r.kind == K::Data; });
            ASSERT_NE(data, records.end()) << log;
            EXPECT_EQ(records.front().kind, K::Start) << log;
            EXPECT_LE(records.front().time, data->time) << log;
        }
        EXPECT_EQ(ReadTimeIndex(TimeIndexPath(a)).records.front().time, next);
        for (const auto& p : parts) fs::remove(p), fs::remove(TimeIndexPath(p));
    }

    // Daily: the block whose first byte came before midnight stays in its day.
    for (const auto& e : fs::directory_iterator(dir.Path())) fs::remove_all(e.path());
    const SystemTime midnight = NextLocalMidnight(AsSystem(t0));
    const auto at = [&](std::chrono::milliseconds fromMidnight) {
        return std::chrono::duration_cast<std::chrono::microseconds>(
                   (midnight + fromMidnight).time_since_epoch())
            .count();
    };
    writer.SetRotation({.daily = true});
    ASSERT_TRUE(Open(a));
    ASSERT_TRUE(Put("evening;", at(-std::chrono::hours(1))));
    ASSERT_TRUE(Put("read across midnight;", at(-std::chrono::milliseconds(230))));
    ASSERT_TRUE(Put("the new day", at(std::chrono::milliseconds(70))));
    writer.Close(true);
    const auto parts = ListParts(a);
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(ReadAll(parts[0]), "evening;read across midnight;");
    EXPECT_EQ(ReadAll(a), "the new day");
}

// A folder out of inodes: a rotation that cannot make the live file again
// is refused; one that can make the live file but not its index says so once,
// as its last word, and makes the index at a later block, with the bytes
// written meanwhile in it. As root, on a small tmpfs of the test's own.
TEST_F(Writer, ARotationsIndexTheFolderRefusesIsSaidOnceAndMadeLater) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
    const std::string small = dir.File("small");
    fs::create_directory(small);
    if (::mount("tarnwell-test", small.c_str(), "tmpfs", 0, "nr_inodes=64,size=1m") != 0)
        GTEST_SKIP() << "no tmpfs here: " << std::strerror(errno);
    struct Unmount {
        std::string path;
        ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
    } unmount{small};
    std::vector<std::string> fillers;
    const auto useEveryInode = [&] {
        for (;;) {
            const std::string f = small + "/filler" + std::to_string(fillers.size());
            const int fd = ::open(f.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
            if (fd < 0) return;
            ::close(fd);
            fillers.push_back(f);
        }
    };
    const auto freeOne = [&] {
        fs::remove(fillers.back());
        fillers.pop_back();
    };

    const std::string log = small + "/port.txt";
    writer.SetRotation({.maxBytes = 100});
    ASSERT_TRUE(Open(log));
    const UtcMicros t = UtcNow();
    const auto second = [&](int n) { return t + n * 1'000'000; };
    ASSERT_TRUE(Put(std::string(60, 'a'), second(0)));
    useEveryInode();
    ASSERT_TRUE(Put(std::string(60, 'b'), second(2)));  // the live file cannot be made again
    freeOne();
    ASSERT_TRUE(Put(std::string(10, 'c'), second(3)));  // its index cannot be made
    ASSERT_TRUE(Put(std::string(10, 'd'), second(4)));
    freeOne();
    ASSERT_TRUE(Put(std::string(10, 'e'), second(5)));
    writer.Close(true);

    using N = LogNotice::Kind;
    EXPECT_EQ(NoticeKinds(),
              (std::vector<N>{N::Rotating, N::RotateFailed, N::Rotating, N::Rotated,
                              N::RotateRecovered, N::IndexFailed, N::IndexRecovered}));
    const auto parts = ListParts(log);
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(ReadAll(parts[0]), std::string(60, 'a') + std::string(60, 'b'));
    EXPECT_EQ(ReadAll(log), std::string(10, 'c') + std::string(10, 'd') + std::string(10, 'e'));
    const auto records = ReadTimeIndex(TimeIndexPath(log)).records;
    ASSERT_EQ(Kinds(log), (std::vector<K>{K::Start, K::Data, K::Data, K::Stop}));
    EXPECT_EQ(records[0].time, second(3));
    EXPECT_EQ(records[1].offset, 0u);
    EXPECT_EQ(records[1].count, 20u);
    EXPECT_EQ(records[1].time, second(3));
    EXPECT_EQ(records[1].readEnd, second(4));
    EXPECT_EQ(records[2].offset, 20u);
    EXPECT_EQ(records[2].time, second(5));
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
