// The time index that a real logger writes beside its log on pseudo-terminals,
// and the syncs that keep both on the disk.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <thread>

#include "collecting_channel.h"
#include "line_times.h"
#include "log_tools.h"
#include "observed_logger.h"
#include "port_logger.h"
#include "port_settings_store.h"
#include "pty_pair.h"
#include "queue_owner.h"
#include "registry.h"
#include "store_paths.h"
#include "sync_spy.h"
#include "temp_dir.h"
#include "time_index.h"
#include "wait_until.h"
#include "wake_counting_device.h"

namespace tarnwell {
namespace {

using namespace test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct Index : ::testing::Test {
    TempDir dir;
    PtyPair pty;
    QueueOwner owner;
    std::string file = dir.File("log.bin");
    std::unique_ptr<PortLogger> logger = Make(pty.SlavePath());

    void SetUp() override { SyncSpy::Reset(); }

    std::unique_ptr<PortLogger> Make(const std::string& port) {
        auto l = std::make_unique<ObservedLogger>(port, false, owner, 0);
        l->SetOutputFileName(file);
        return l;
    }
    bool Logged(int64_t n) {
        return WaitUntil([&] { return logger->BytesInFile() >= n; }) && logger->BytesInFile() == n;
    }
    TimeIndex Read() const { return ReadTimeIndex(TimeIndexPath(file)); }
    static std::vector<TimeRecord> DataRecords(const TimeIndex& index) {
        std::vector<TimeRecord> data;
        for (const auto& r : index.records)
            if (r.kind == TimeRecordKind::Data) data.push_back(r);
        return data;
    }
    // The kinds and offsets of the records that are not data, in order.
    static std::vector<std::pair<TimeRecordKind, uint64_t>> Events(const TimeIndex& index) {
        std::vector<std::pair<TimeRecordKind, uint64_t>> events;
        for (const auto& r : index.records)
            if (r.kind != TimeRecordKind::Data) events.emplace_back(r.kind, r.offset);
        return events;
    }
    // Data records follow one another through the log without a gap, and
    // their bytes add up to the log's size.
    static void ExpectDataCoversTheLog(const TimeIndex& index, uint64_t logSize) {
        uint64_t at = 0;
        for (const auto& r : DataRecords(index)) {
            EXPECT_EQ(r.offset, at) << "a gap or an overlap in the log's offsets";
            EXPECT_GE(r.readEnd, r.time);
            at = r.End();
        }
        EXPECT_EQ(at, logSize);
    }
};

// Bursts after pauses longer than a read's time-out: each is a record of its
// own, stamped when it arrived, not when the read that took it ended.
TEST_F(Index, EachBurstIsStampedWithinMillisecondsOfItsArrival) {
    ASSERT_EQ(logger->Start(LineSettings{115200, DataBits::Eight, Parity::None, StopBits::One,
                                         FlowControl::None}),
              1);
    const std::vector<std::chrono::milliseconds> pauses = {450ms, 800ms, 500ms, 1100ms, 600ms};
    std::vector<UtcMicros> sent;
    int64_t total = 0;
    for (size_t i = 0; i <= pauses.size(); ++i) {
        const std::string burst = RandomBytes(200 + 300 * i, static_cast<unsigned>(i));
        sent.push_back(UtcNow());
        ASSERT_TRUE(pty.Send(burst));
        total += static_cast<int64_t>(burst.size());
        ASSERT_TRUE(Logged(total));
        if (i < pauses.size()) std::this_thread::sleep_for(pauses[i]);
    }
    logger->Stop();

    const TimeIndex index = Read();
    EXPECT_TRUE(index.hasHeader);
    EXPECT_EQ(index.skippedLines, 0u);
    ExpectDataCoversTheLog(index, fs::file_size(file));
    const auto data = DataRecords(index);
    ASSERT_EQ(data.size(), sent.size()) << "one record per burst";
    for (size_t i = 0; i < data.size(); ++i) {
        // Absolute times are only as good as the machine is quiet; the gaps
        // between bursts are what a late stamp would spoil.
        EXPECT_GE(data[i].time, sent[i] - 2000) << i;
        EXPECT_LT(data[i].time, sent[i] + 100'000) << i;
        if (i > 0) {
            EXPECT_NEAR(static_cast<double>(data[i].time - data[i - 1].time),
                        static_cast<double>(sent[i] - sent[i - 1]), 20'000.0)
                << "burst " << i;
        }
    }
}

// A stream at the line's rate is read once per time-out without a wait for
// each block's first byte: its records follow one another without a gap
// where the line never paused. A burst after the stream and a pause is
// stamped when it came, as after any quiet line.
TEST_F(Index, ABusyLineIsStampedWhereItWentOnAndTheBurstAfterItsPauseWhenItCame) {
    ASSERT_EQ(logger->Start(LineSettings{115200, DataBits::Eight, Parity::None, StopBits::One,
                                         FlowControl::None}),
              1);
    // 11 520 bytes a second in 10 ms steps: the line's rate at 115 200 baud.
    const UtcMicros streamStart = UtcNow();
    int64_t total = 0;
    auto next = std::chrono::steady_clock::now();
    for (int i = 0; i < 150; ++i) {
        ASSERT_TRUE(pty.Send(RandomBytes(115, static_cast<unsigned>(i))));
        total += 115;
        next += 10ms;
        std::this_thread::sleep_until(next);
    }
    ASSERT_TRUE(Logged(total));
    std::this_thread::sleep_for(700ms);
    const UtcMicros burstSent = UtcNow();
    ASSERT_TRUE(pty.Send(RandomBytes(500, 99)));
    total += 500;
    ASSERT_TRUE(Logged(total));
    logger->Stop();

    const TimeIndex index = Read();
    ExpectDataCoversTheLog(index, fs::file_size(file));
    const auto data = DataRecords(index);
    ASSERT_GE(data.size(), 3u);
    EXPECT_GE(data.front().time, streamStart - 2000);
    EXPECT_LT(data.front().time, streamStart + 100'000);
    UtcMicros gaps = 0;  // within the stream
    for (size_t i = 1; i < data.size(); ++i) {
        EXPECT_GE(data[i].time, data[i - 1].readEnd) << "record " << i << " begins before "
                                                     << "the one before it ended";
        if (i + 1 < data.size()) gaps += data[i].time - data[i - 1].readEnd;
    }
    // Stamped where each read slept through the arrival, a record would begin
    // a whole time-out after the one before it: 1.2 s over this stream. A busy
    // machine that holds the test's writes back leaves real gaps, far fewer.
    EXPECT_LT(gaps, 500'000) << "the stream's records leave out time the line was busy";
    // The burst: its own record, as far from the stream's start as it was sent.
    EXPECT_NEAR(static_cast<double>(data.back().time - data.front().time),
                static_cast<double>(burstSent - streamStart), 20'000.0);
    EXPECT_EQ(data.back().count, 500u);
}

// Every event at the offset it happened at: a start that empties, a change of
// the line settings, a stop, an appending start, and the start that empties
// a log it had kept.
TEST_F(Index, EventsAcrossStopsStartsAndSettingsStandAtTheirOffsets) {
    WriteAll(file, "what an earlier run had logged");
    ASSERT_EQ(logger->Start(LineSettings{9600, DataBits::Eight, Parity::None, StopBits::One,
                                         FlowControl::None}),
              1);
    ASSERT_TRUE(pty.Send(std::string(100, 'a')));
    ASSERT_TRUE(Logged(100));
    ASSERT_EQ(logger->SetBaudRate(19200), 1);
    ASSERT_EQ(logger->SetParity(Parity::Even), 1);
    ASSERT_TRUE(pty.Send(std::string(50, 'b')));
    ASSERT_TRUE(Logged(150));
    logger->Stop();
    logger->SetAppend(1);
    ASSERT_EQ(logger->Start(LineSettings{57600, DataBits::Eight, Parity::Odd, StopBits::Two,
                                         FlowControl::XonXoff}),
              1);
    ASSERT_TRUE(pty.Send(std::string(25, 'c')));
    ASSERT_TRUE(Logged(175));
    logger->Stop();

    TimeIndex index = Read();
    ExpectDataCoversTheLog(index, 175);
    using K = TimeRecordKind;
    EXPECT_EQ(Events(index), (std::vector<std::pair<K, uint64_t>>{{K::Start, 0},
                                                                  {K::Emptied, 0},
                                                                  {K::Settings, 100},
                                                                  {K::Settings, 100},
                                                                  {K::Stop, 150},
                                                                  {K::Start, 150},
                                                                  {K::Stop, 175}}));
    std::vector<std::string> texts;
    for (const auto& r : index.records)
        if (r.kind != K::Data && !r.text.empty()) texts.push_back(r.text);
    EXPECT_EQ(texts, (std::vector<std::string>{"9600,8,N,1,None", "30 bytes", "19200,8,N,1,None",
                                               "19200,8,E,1,None", "57600,8,O,2,XonXoff"}));

    // A start that empties the log empties its index with it.
    logger->SetAppend(0);
    ASSERT_EQ(logger->Start(LineSettings{9600, DataBits::Eight, Parity::None, StopBits::One,
                                         FlowControl::None}),
              1);
    logger->Stop();
    index = Read();
    EXPECT_EQ(Events(index),
              (std::vector<std::pair<K, uint64_t>>{{K::Start, 0}, {K::Emptied, 0}, {K::Stop, 0}}));
}

// A refused start leaves the index as it was, as it leaves the log.
TEST_F(Index, ARefusedStartLeavesTheIndexAsItWas) {
    ASSERT_EQ(logger->Start(LineSettings{9600, DataBits::Eight, Parity::None, StopBits::One,
                                         FlowControl::None}),
              1);
    ASSERT_TRUE(pty.Send("kept"));
    ASSERT_TRUE(Logged(4));
    logger->Stop();
    const std::string before = ReadAll(TimeIndexPath(file));
    auto other = Make(dir.File("no-such-port"));
    EXPECT_EQ(other->Start(LineSettings{9600, DataBits::Eight, Parity::None, StopBits::One,
                                        FlowControl::None}),
              0);
    EXPECT_EQ(ReadAll(TimeIndexPath(file)), before);
    EXPECT_EQ(ReadAll(file), "kept");
}

// The port goes away and comes back; the disk fills and has room again.
TEST_F(Index, LossReturnAndAFullDiskAreRecordedWhereTheyHappened) {
    const std::string link = dir.File("ttyV0");
    auto device = std::make_unique<PtyPair>();
    fs::create_symlink(device->SlavePath(), link);
    logger = Make(link);
    ASSERT_EQ(logger->Start(LineSettings{9600, DataBits::Eight, Parity::None, StopBits::One,
                                         FlowControl::None}),
              1);
    ASSERT_TRUE(device->Send(std::string(3000, 'x')));
    ASSERT_TRUE(Logged(3000));
    device->CloseMaster();
    fs::remove(link);
    ASSERT_TRUE(WaitUntil([&] { return logger->StatusText() == kStatusWaiting; }));
    device = std::make_unique<PtyPair>();
    fs::create_symlink(device->SlavePath(), link);
    ASSERT_TRUE(WaitUntil([&] { return logger->StatusText() == kStatusResumed; }));
    ASSERT_TRUE(device->Send(std::string(2000, 'y')));
    ASSERT_TRUE(Logged(5000));

    signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    getrlimit(RLIMIT_FSIZE, &old);
    rlimit small = old;
    small.rlim_cur = 5500;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    ASSERT_TRUE(device->Send(std::string(1000, 'z')));
    ASSERT_TRUE(WaitUntil([&] { return logger->BytesReceived() == 6000; }));
    ASSERT_TRUE(WaitUntil([&] { return logger->StatusText() != kStatusResumed; }));
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
    ASSERT_TRUE(device->Send(std::string(10, 'w')));
    ASSERT_TRUE(Logged(5010));
    logger->Stop();

    const TimeIndex index = Read();
    ExpectDataCoversTheLog(index, 5010);
    using K = TimeRecordKind;
    EXPECT_EQ(Events(index), (std::vector<std::pair<K, uint64_t>>{{K::Start, 0},
                                                                  {K::PortLost, 3000},
                                                                  {K::Waiting, 3000},
                                                                  {K::Resumed, 3000},
                                                                  {K::WriteFailed, 5000},
                                                                  {K::WriteRecovered, 5000},
                                                                  {K::Stop, 5010}}));
}

// --slice of an interval between bursts gives exactly the bytes sent in it.
TEST_F(Index, SliceOfAnIntervalGivesTheBytesSentInIt) {
    ASSERT_EQ(logger->Start(LineSettings{115200, DataBits::Eight, Parity::None, StopBits::One,
                                         FlowControl::None}),
              1);
    std::vector<std::string> bursts;
    std::vector<UtcMicros> sent;
    int64_t total = 0;
    for (unsigned i = 0; i < 5; ++i) {
        if (i > 0) std::this_thread::sleep_for(900ms);
        bursts.push_back(RandomBytes(1000 + 500 * i, 40 + i));
        sent.push_back(UtcNow());
        ASSERT_TRUE(pty.Send(bursts.back()));
        total += static_cast<int64_t>(bursts.back().size());
        ASSERT_TRUE(Logged(total));
    }
    logger->Stop();

    // From between the first two bursts to between the fourth and the fifth,
    // well clear of each read's end.
    const auto between = [&](size_t i) { return FormatUtc(sent[i] + 600'000); };
    const std::string out = dir.File("slice.bin");
    const std::vector<std::string> args = {"tarnwell-datalogger",
                                           "--slice",
                                           file,
                                           "--from",
                                           between(0),
                                           "--to",
                                           between(3),
                                           "-o",
                                           out};
    std::vector<const char*> argv;
    for (const auto& a : args) argv.push_back(a.c_str());
    const auto commandLine = ParseLogToolCommandLine(static_cast<int>(argv.size()), argv.data());
    ASSERT_TRUE(commandLine);
    EXPECT_EQ(RunLogTool(*commandLine, "tarnwell-datalogger"), 0);
    EXPECT_TRUE(ReadAll(out) == bursts[1] + bursts[2] + bursts[3]);
}

// Lines sent in bursts after quiet times, read back with their times: the
// first line of each burst has the time it was sent, the next the line rate's
// time after it, and each line its own text.
TEST_F(Index, EachLineOfALoggedBurstHasTheTimeItArrived) {
    ASSERT_EQ(logger->Start(LineSettings{115200, DataBits::Eight, Parity::None, StopBits::One,
                                         FlowControl::None}),
              1);
    std::vector<UtcMicros> sent;
    int64_t total = 0;
    for (int i = 0; i < 4; ++i) {
        std::this_thread::sleep_for(400ms);  // longer than a read's time-out: a quiet line
        const std::string burst =
            "$GPGGA," + std::to_string(i) + "*5A\r\n$GPRMC," + std::to_string(i) + "*6B\r\n";
        sent.push_back(UtcNow());
        ASSERT_TRUE(pty.Send(burst));
        total += static_cast<int64_t>(burst.size());
        ASSERT_TRUE(Logged(total));
    }
    logger->Stop();
    std::vector<TimedLine> lines;
    ASSERT_EQ(
        ReadTimedLines({file}, false, nullptr, [&](const TimedLine& l) { lines.push_back(l); }),
        "");
    ASSERT_EQ(lines.size(), 8u);
    const double charMicros = 10 * 1e6 / 115200;
    for (size_t i = 0; i < 4; ++i) {
        const TimedLine& first = lines[2 * i];
        const TimedLine& second = lines[2 * i + 1];
        EXPECT_EQ(first.text, "$GPGGA," + std::to_string(i) + "*5A");
        EXPECT_EQ(second.text, "$GPRMC," + std::to_string(i) + "*6B");
        ASSERT_TRUE(first.time && second.time);
        // Stamped when the worker's wait for the burst ended.
        EXPECT_GE(*first.time, sent[i] - 1000) << i;
        EXPECT_LE(*first.time, sent[i] + 20'000) << i;
        // The line rate from the first byte, as long as the record lasted.
        EXPECT_NEAR(static_cast<double>(*second.time - *first.time), 13 * charMicros, 2) << i;
    }
}

// While data flows, the log and its index are synced at most a second apart;
// a quiet line is synced once and then left alone; a stop syncs at once.
TEST_F(Index, SyncsFollowTheDataWithinASecondAndStopWhenTheLineIsQuiet) {
    ASSERT_EQ(logger->Start(LineSettings{115200, DataBits::Eight, Parity::None, StopBits::One,
                                         FlowControl::None}),
              1);
    const auto flowStart = SyncSpy::Clock::now();
    int64_t total = 0;
    std::vector<std::pair<SyncSpy::Clock::time_point, int64_t>> sends;
    while (SyncSpy::Clock::now() - flowStart < 3500ms) {
        ASSERT_TRUE(pty.Send(RandomBytes(576, static_cast<unsigned>(total))));
        total += 576;
        sends.emplace_back(SyncSpy::Clock::now(), total);
        std::this_thread::sleep_for(50ms);
    }
    const auto flowEnd = SyncSpy::Clock::now();
    ASSERT_TRUE(Logged(total));
    std::this_thread::sleep_for(2500ms);
    const auto quietEnd = SyncSpy::Clock::now();
    logger->Stop();
    const auto stopped = SyncSpy::Clock::now();

    for (const std::string& path : {file, TimeIndexPath(file)}) {
        SCOPED_TRACE(path);
        const auto syncs = SyncSpy::Syncs(fs::canonical(path).string());
        ASSERT_FALSE(syncs.empty());
        // Every block sent is on the disk within a second of its arrival (a
        // little more on a loaded machine).
        for (const auto& [at, bytes] : sends) {
            const bool synced = std::any_of(syncs.begin(), syncs.end(),
                                            [&](auto t) { return t >= at && t - at <= 1200ms; });
            EXPECT_TRUE(synced) << "the block up to byte " << bytes << " waited too long";
        }
        // Idle: after the line's last sync, nothing until the stop's.
        const auto quiet = std::count_if(syncs.begin(), syncs.end(), [&](auto t) {
            return t > flowEnd + 1200ms && t < quietEnd;
        });
        EXPECT_EQ(quiet, 0) << "syncs while the line was quiet";
        EXPECT_TRUE(std::any_of(syncs.begin(), syncs.end(), [&](auto t) {
            return t >= quietEnd && t <= stopped;
        })) << "the stop syncs";
        // About once a second, not at every block.
        const auto during = std::count_if(syncs.begin(), syncs.end(),
                                          [&](auto t) { return t >= flowStart && t < flowEnd; });
        EXPECT_LE(during, 8) << "syncs while 70 blocks arrived";
    }
}

// Sixteen ports on one disk: their logs and indexes reach it together, about
// once a second in all rather than once a second per file, and from one thread
// of their own, so no worker and no caller waits for the disk.
TEST_F(Index, SixteenPortsOnOneDiskAreSyncedTogetherOnceASecondByOneThread) {
    constexpr int kPorts = 16;
    std::vector<std::unique_ptr<PtyPair>> ptys;
    std::vector<std::unique_ptr<PortLogger>> loggers;
    std::vector<std::string> paths;
    for (int i = 0; i < kPorts; ++i) {
        ptys.push_back(std::make_unique<PtyPair>());
        const std::string log = dir.File("port" + std::to_string(i) + ".bin");
        auto l = std::make_unique<ObservedLogger>(ptys.back()->SlavePath(), false, owner, i);
        l->SetOutputFileName(log);
        ASSERT_EQ(l->Start(LineSettings{115200, DataBits::Eight, Parity::None, StopBits::One,
                                        FlowControl::None}),
                  1);
        loggers.push_back(std::move(l));
        paths.push_back(log);
        paths.push_back(TimeIndexPath(log));
    }
    SyncSpy::Reset();
    const auto flowStart = SyncSpy::Clock::now();
    std::vector<SyncSpy::Clock::time_point> sends;
    int64_t each = 0;
    auto next = flowStart;
    while (SyncSpy::Clock::now() - flowStart < 3500ms) {
        for (auto& p : ptys) ASSERT_TRUE(p->Send(RandomBytes(576, static_cast<unsigned>(each))));
        each += 576;
        sends.push_back(SyncSpy::Clock::now());
        next += 50ms;
        std::this_thread::sleep_until(next);
    }
    for (auto& l : loggers) ASSERT_TRUE(WaitUntil([&] { return l->BytesInFile() >= each; }));
    // The last blocks' sync, due a second after their read.
    std::this_thread::sleep_for(1300ms);
    const size_t calls = SyncSpy::Calls();
    const auto threads = SyncSpy::Threads();
    const double seconds = std::chrono::duration<double>(SyncSpy::Clock::now() - flowStart).count();
    for (auto& l : loggers) l->Stop();

    // A block waits up to a read's time-out before it is written, so rounds
    // come between 0.7 and 1 s apart; one sync per file and second would be
    // 32 a second.
    EXPECT_LE(static_cast<double>(calls), 2 * seconds)
        << "syncs for 32 files in " << seconds << " s";
    EXPECT_EQ(threads.size(), 1u) << "threads that waited for the disk";
    EXPECT_TRUE(std::find(threads.begin(), threads.end(), std::this_thread::get_id()) ==
                threads.end());
    for (size_t i = 0; i < paths.size(); i += 2)
        EXPECT_EQ(static_cast<int64_t>(fs::file_size(paths[i])), each) << paths[i];
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        const auto syncs = SyncSpy::Syncs(fs::canonical(path).string());
        for (const auto& at : sends) {
            const bool synced = std::any_of(syncs.begin(), syncs.end(),
                                            [&](auto t) { return t >= at && t - at <= 1200ms; });
            EXPECT_TRUE(synced)
                << "a block sent "
                << std::chrono::duration_cast<std::chrono::milliseconds>(at - flowStart).count()
                << " ms into the flow waited too long";
        }
    }
}

// A disk that cannot keep the index's bytes: said once, as when the index
// cannot be written, and the log goes on.
TEST_F(Index, AFailedSyncOfTheIndexIsReportedOnceAndLoggingGoesOn) {
    ASSERT_EQ(logger->Start(LineSettings{115200, DataBits::Eight, Parity::None, StopBits::One,
                                         FlowControl::None}),
              1);
    std::string sent = "before";
    ASSERT_TRUE(pty.Send(sent));
    ASSERT_TRUE(Logged(6));
    SyncSpy::FailFor(fs::canonical(TimeIndexPath(file)).string(), EIO);
    const auto reported = [&] { return logger->StatusText().starts_with(kStatusIndexFailed); };
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (!reported() && std::chrono::steady_clock::now() < end) {
        ASSERT_TRUE(pty.Send("."));
        sent += ".";
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(reported()) << logger->StatusText();
    ASSERT_TRUE(pty.Send(" and after"));
    sent += " and after";
    ASSERT_TRUE(Logged(static_cast<int64_t>(sent.size())));
    const std::string status = logger->StatusText();
    logger->Stop();
    EXPECT_EQ(status, std::string(kStatusIndexFailed) + ": cannot sync " + TimeIndexPath(file) +
                          ": " + std::generic_category().message(EIO));
    EXPECT_EQ(ReadAll(file), sent);
    EXPECT_EQ(owner.StatusCodes(), (std::vector<intptr_t>{kPortStarted, kPortNotice}));
}

// With the sync on, the worker sleeps once per read while data flows (the wait
// for the next byte), and a line that goes quiet after a burst wakes it once
// more, to sync: never again and again until the quiet is long enough.
TEST_F(Index, TheSyncCostsTheWorkerAtMostOneWakeUpPerReadBeyondTheQuietLinesOwn) {
    struct Case {
        const char* name;
        std::chrono::milliseconds step;
        size_t bytes;  // per step
        int steps;
        int wakesPerRead;  // the wait for data, and the sync's own when the line goes quiet
    };
    const Case cases[] = {
        {"11 520 B/s in 10 ms steps", 10ms, 115, 300, 1},
        {"a burst every 700 ms", 700ms, 300, 6, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto counts = std::make_shared<WakeCountingDevice::Counts>();
        auto counted = std::make_unique<ObservedLogger>(
            pty.SlavePath(), false, owner, 0, std::make_unique<WakeCountingDevice>(counts));
        counted->SetOutputFileName(file);
        counted->SetSyncIntervalMs(kDefaultSyncMs);
        ASSERT_EQ(counted->Start(LineSettings{115200, DataBits::Eight, Parity::None, StopBits::One,
                                              FlowControl::None}),
                  1);
        int64_t total = 0;
        auto next = std::chrono::steady_clock::now();
        for (int i = 0; i < c.steps; ++i) {
            ASSERT_TRUE(pty.Send(RandomBytes(c.bytes, static_cast<unsigned>(i))));
            total += static_cast<int64_t>(c.bytes);
            next += c.step;
            std::this_thread::sleep_until(next);
        }
        ASSERT_TRUE(WaitUntil([&] { return counted->BytesInFile() >= total; }));
        // The quiet line's one sync, and then nothing.
        std::this_thread::sleep_for(1500ms);
        const int wakes = counts->wakes.load(), reads = counts->reads.load();
        counted->Stop();
        EXPECT_EQ(counted->BytesInFile(), total);
        ASSERT_GT(reads, 0);
        // The first wait, and the one that ends at the quiet line's deadline.
        EXPECT_LE(wakes, reads * c.wakesPerRead + 2) << reads << " reads";
    }
}

// Off leaves the disk to the system; 0 syncs after every block.
TEST_F(Index, TheIntervalOffNeverSyncsAndZeroSyncsEveryBlock) {
    struct Case {
        uint32_t ms;
        bool none;
    };
    for (const Case c : {Case{kSyncOff, true}, Case{0, false}}) {
        SCOPED_TRACE(c.ms);
        SyncSpy::Reset();
        logger->SetSyncIntervalMs(c.ms);
        logger->SetAppend(1);
        ASSERT_EQ(logger->Start(LineSettings{115200, DataBits::Eight, Parity::None, StopBits::One,
                                             FlowControl::None}),
                  1);
        const int64_t before = logger->BytesInFile();
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(pty.Send(std::string(100, 'a')));
            ASSERT_TRUE(Logged(before + 100 * (i + 1)));
            std::this_thread::sleep_for(400ms);
        }
        const size_t whileLogging = SyncSpy::Syncs(fs::canonical(file).string()).size();
        logger->Stop();
        if (c.none) {
            EXPECT_TRUE(SyncSpy::Syncs(fs::canonical(file).string()).empty());
            EXPECT_TRUE(SyncSpy::Syncs(fs::canonical(TimeIndexPath(file)).string()).empty());
        } else {
            EXPECT_GE(whileLogging, 3u);
        }
        // The index is whole either way.
        ExpectDataCoversTheLog(Read(), fs::file_size(file));
    }
}

// Without the index, the log alone is logged and synced as before.
TEST_F(Index, WithTheIndexOffNoIndexIsWritten) {
    logger->SetTimeIndexOn(false);
    ASSERT_EQ(logger->Start(LineSettings{115200, DataBits::Eight, Parity::None, StopBits::One,
                                         FlowControl::None}),
              1);
    ASSERT_TRUE(pty.Send("no index"));
    ASSERT_TRUE(Logged(8));
    logger->Stop();
    EXPECT_FALSE(fs::exists(TimeIndexPath(file)));
    EXPECT_FALSE(SyncSpy::Syncs(fs::canonical(file).string()).empty());
}

// An index that cannot be written stops nothing: the log goes on, and the
// status says so once.
TEST_F(Index, AnIndexThatCannotBeWrittenIsReportedOnceAndLoggingGoesOn) {
    fs::create_directory(TimeIndexPath(file));  // a folder where the index would be
    ASSERT_EQ(logger->Start(LineSettings{115200, DataBits::Eight, Parity::None, StopBits::One,
                                         FlowControl::None}),
              1);
    EXPECT_TRUE(logger->StatusText().starts_with(std::string(kStatusIndexFailed) + ": "))
        << logger->StatusText();
    ASSERT_TRUE(pty.Send("still logged"));
    ASSERT_TRUE(Logged(12));
    ASSERT_TRUE(pty.Send(" and more"));
    ASSERT_TRUE(Logged(21));
    logger->Stop();
    EXPECT_EQ(ReadAll(file), "still logged and more");
    EXPECT_EQ(owner.StatusCodes(), (std::vector<intptr_t>{kPortStarted, kPortNotice}));
}

// The two settings live in the port's key beside the values every version
// stores, and a key without them means the defaults.
TEST_F(Index, SettingsAreStoredAsNewValuesAndDefaultWithoutThem) {
    const std::string config = dir.File("config");
    const char* was = std::getenv("XDG_CONFIG_HOME");
    const std::string before = was ? was : "";
    setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    ObservedLogger fresh("vport9", false, owner, 0);
    EXPECT_TRUE(fresh.TimeIndexOn());
    EXPECT_EQ(fresh.SyncIntervalMs(), kDefaultSyncMs);
    fresh.SetTimeIndexOn(false);
    fresh.SetSyncIntervalMs(kSyncOff);
    ASSERT_EQ(PortSettingsStore().Save(fresh), 1);
    const std::string text = ReadAll(UserStorePath());
    EXPECT_NE(text.find("\"timeindex\"=dword:00000000"), std::string::npos) << text;
    EXPECT_NE(text.find("\"syncms\"=dword:ffffffff"), std::string::npos) << text;
    EXPECT_NE(text.find("\"baudrate\"=dword:00002580"), std::string::npos) << text;
    ObservedLogger loaded("vport9", false, owner, 0);
    ASSERT_EQ(PortSettingsStore().Load(loaded), 1);
    EXPECT_FALSE(loaded.TimeIndexOn());
    EXPECT_EQ(loaded.SyncIntervalMs(), kSyncOff);

    // A store of an earlier version, without the index's values.
    WriteAll(UserStorePath(),
             "REGEDIT4\n\n[HKEY_CURRENT_USER\\Software\\Orvane\\Daxwell\\vport8]\n"
             "\"baudrate\"=dword:0001c200\n");
    ObservedLogger old("vport8", false, owner, 0);
    ASSERT_EQ(PortSettingsStore().Load(old), 1);
    EXPECT_EQ(old.Settings().bitsPerSecond, 115200);
    EXPECT_TRUE(old.TimeIndexOn());
    EXPECT_EQ(old.SyncIntervalMs(), kDefaultSyncMs);
    if (was)
        setenv("XDG_CONFIG_HOME", before.c_str(), 1);
    else
        unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(SyncIntervalText(kSyncOff), "Left to the system");
    EXPECT_EQ(SyncIntervalText(250), "Within 250 ms");
}

}  // namespace
}  // namespace tarnwell
