// The shared syncer on real files: what it asks of the system, when, and for whom.
#include "disk_syncer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "port_checks.h"
#include "sync_spy.h"
#include "temp_dir.h"
#include "wait_until.h"

namespace tarnwell {
namespace {

using namespace test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A log and its index, written to as a logger does.
struct Files {
    int log = -1, index = -1;
    std::string logPath, indexPath;
    Files(const TempDir& dir, const std::string& name)
        : logPath(dir.File(name)), indexPath(dir.File(name + ".times")) {
        log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        index = ::open(indexPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    }
    ~Files() {
        ::close(log);
        ::close(index);
    }
    int64_t Write(const std::string& bytes) {
        EXPECT_EQ(::write(log, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        EXPECT_EQ(::write(index, "x\n", 2), 2);
        return static_cast<int64_t>(fs::file_size(logPath));
    }
};

struct Syncer : ::testing::Test {
    TempDir dir;
    void SetUp() override { SyncSpy::Reset(); }
};

// Eight ports' files on one disk, due within the same round: one call covers
// them all, and each learns how much of its log is on the disk.
TEST_F(Syncer, FilesOfOneFileSystemDueTogetherCostOneSyncOfIt) {
    DiskSyncer syncer;
    std::vector<std::unique_ptr<Files>> files;
    std::vector<std::shared_ptr<DiskSyncer::Target>> targets;
    std::vector<int64_t> sizes;
    const auto due = DiskSyncer::Clock::now() + 200ms;
    for (int i = 0; i < 8; ++i) {
        files.push_back(std::make_unique<Files>(dir, "port" + std::to_string(i)));
        targets.push_back(syncer.Attach(files.back()->log, files.back()->index));
        ASSERT_TRUE(targets.back());
        sizes.push_back(files.back()->Write(std::string(100 + i, 'a')));
        syncer.Mark(*targets.back(), due + std::chrono::milliseconds(20 * i), sizes.back());
    }
    ASSERT_TRUE(WaitUntil([&] {
        for (size_t i = 0; i < targets.size(); ++i)
            if (targets[i]->DurableSize() != sizes[i]) return false;
        return true;
    }));
    // A round begins a little before the deadline, to end by it.
    EXPECT_GE(DiskSyncer::Clock::now(), due - 100ms);
    EXPECT_EQ(SyncSpy::Calls(), 1u);
    EXPECT_EQ(SyncSpy::VolumeCalls(), 1u);
    // Nothing marked since: nothing more asked, however long it waits.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(SyncSpy::Calls(), 1u);
    for (auto& t : targets) syncer.Detach(t);
}

// A mark due sooner than the thread's next wake brings the round forward, and
// the round takes every dirty file along; a port alone has its two files
// synced each by itself, which costs less than its whole file system.
TEST_F(Syncer, EachMarkIsSyncedByItsDeadlineAndARoundTakesEveryDirtyFileAlong) {
    DiskSyncer syncer;
    Files a(dir, "a"), b(dir, "b");
    auto late = syncer.Attach(a.log, a.index);
    auto soon = syncer.Attach(b.log, b.index);
    const auto start = DiskSyncer::Clock::now();
    syncer.Mark(*late, start + 1500ms, a.Write("late"));
    syncer.Mark(*soon, start + 300ms, b.Write("soon"));
    ASSERT_TRUE(WaitUntil([&] { return soon->DurableSize() == 4; }));
    // When the call began: a busy disk may take long to answer it.
    const auto syncs = SyncSpy::Syncs(fs::canonical(b.logPath).string());
    ASSERT_EQ(syncs.size(), 1u);
    EXPECT_GE(syncs.front() - start, 200ms);
    EXPECT_LT(syncs.front() - start, 1000ms);
    EXPECT_EQ(late->DurableSize(), 4) << "the round took it along";
    // A file counts as durable once its log is synced; its index comes after.
    const auto syncsOf = [](const std::string& path) {
        return SyncSpy::Syncs(fs::canonical(path).string()).size();
    };
    const auto indexSyncs = [&] { return syncsOf(a.indexPath); };
    ASSERT_TRUE(WaitUntil([&] { return indexSyncs() >= 1 && syncsOf(b.indexPath) >= 1; }));
    const size_t calls = SyncSpy::Calls(), volumeCalls = SyncSpy::VolumeCalls();
    const size_t lateSyncs = SyncSpy::Syncs(fs::canonical(a.logPath).string()).size();
    const size_t lateIndexSyncs = indexSyncs();
    syncer.Mark(*late, DiskSyncer::Clock::now() + 400ms, a.Write("more"));
    ASSERT_TRUE(WaitUntil([&] { return late->DurableSize() == 8; }));
    ASSERT_TRUE(WaitUntil([&] { return indexSyncs() > lateIndexSyncs; }));
    EXPECT_EQ(SyncSpy::Calls(), calls + 2) << "the log and its index";
    EXPECT_EQ(SyncSpy::VolumeCalls(), volumeCalls);
    EXPECT_EQ(SyncSpy::Syncs(fs::canonical(a.logPath).string()).size(), lateSyncs + 1);
    EXPECT_EQ(SyncSpy::Syncs(fs::canonical(b.logPath).string()).size(), 1u) << "nothing new";
    syncer.Detach(late);
    syncer.Detach(soon);
}

// The voluntary switches of this process's syncer thread: the times it slept
// and was woken.
long SyncerWakeUps() {
    long total = 0;
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        if (!std::getline(comm, name) || name != "tarnwell-sync") continue;
        std::ifstream status(task.path() / "status");
        for (std::string line; std::getline(status, line);)
            if (line.starts_with("voluntary_ctxt_switches:")) total += std::stol(line.substr(24));
    }
    return total;
}

// Ports that mark their files after every block move the thread's alarm
// without waking it: it wakes for its rounds alone.
TEST_F(Syncer, MarksMoveTheAlarmWithoutWakingTheThread) {
    DiskSyncer syncer;
    Files a(dir, "a");
    auto target = syncer.Attach(a.log, a.index);
    ASSERT_TRUE(target);
    ASSERT_TRUE(WaitUntil([] { return SyncerWakeUps() > 0; }));  // named, and asleep
    const auto start = DiskSyncer::Clock::now();
    syncer.Mark(*target, start + 60s, a.Write("x"));
    std::this_thread::sleep_for(50ms);  // a thread the mark woke has run by now
    const long asleep = SyncerWakeUps();
    // Each mark due sooner than the last: each moves the alarm forward.
    for (int i = 1; i <= 20; ++i) {
        syncer.Mark(*target, start + 60s - std::chrono::seconds(i), a.Write("x"));
        std::this_thread::sleep_for(2ms);
    }
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(SyncerWakeUps(), asleep);
    syncer.Mark(*target, DiskSyncer::Clock::now(), a.Write("now"));
    ASSERT_TRUE(WaitUntil([&] { return target->DurableSize() == 24; }));
    syncer.Detach(target);
}

// A detached target is not synced again, its duplicates are closed, and the
// thread and its alarm are gone with the last one.
TEST_F(Syncer, DetachingTheLastTargetLeavesNoDescriptorAndNoThread) {
    DiskSyncer syncer;
    Files a(dir, "a");
    const size_t descriptors = Descriptors(), threads = Threads();
    auto target = syncer.Attach(a.log, a.index);
    ASSERT_TRUE(target);
    EXPECT_EQ(Descriptors(), descriptors + 3) << "the duplicates and the alarm";
    EXPECT_EQ(Threads(), threads + 1);
    syncer.Mark(*target, DiskSyncer::Clock::now() + 300ms, a.Write("never synced"));
    syncer.Detach(target);
    EXPECT_FALSE(target);
    EXPECT_EQ(Descriptors(), descriptors);
    EXPECT_EQ(Threads(), threads);
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(SyncSpy::Calls(), 0u);
}

// A sync that fails is tried file by file: the index that failed is told,
// the other ports' files are still put on the disk.
TEST_F(Syncer, AFailureIsPinnedToItsFileAndTheOthersAreStillSynced) {
    DiskSyncer syncer;
    Files bad(dir, "bad"), good(dir, "good");
    auto badTarget = syncer.Attach(bad.log, bad.index);
    auto goodTarget = syncer.Attach(good.log, good.index);
    SyncSpy::FailFor(fs::canonical(bad.indexPath).string(), EIO);
    const auto due = DiskSyncer::Clock::now() + 100ms;
    syncer.Mark(*badTarget, due, bad.Write("bad"));
    syncer.Mark(*goodTarget, due, good.Write("good"));
    ASSERT_TRUE(WaitUntil([&] { return goodTarget->DurableSize() == 4; }));
    std::optional<std::string> failure;
    ASSERT_TRUE(WaitUntil([&] { return (failure = badTarget->TakeIndexFailure()).has_value(); }));
    EXPECT_EQ(failure, std::generic_category().message(EIO));
    EXPECT_EQ(badTarget->TakeIndexFailure(), std::nullopt) << "once";
    // The log's own sync worked; only its index failed.
    EXPECT_EQ(badTarget->DurableSize(), 3);
    EXPECT_EQ(goodTarget->TakeIndexFailure(), std::nullopt);
    syncer.Detach(badTarget);
    syncer.Detach(goodTarget);
}

}  // namespace
}  // namespace tarnwell
