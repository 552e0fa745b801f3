// What the logger owes the disk and the index when the line goes quiet, goes
// away or is busy, seen at the system calls: every sync the program asks for
// (sync_spy.h) and the index as a reader finds it while the port logs.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "observed_logger.h"
#include "port_logger.h"
#include "pty_pair.h"
#include "queue_owner.h"
#include "random_bytes.h"
#include "sync_spy.h"
#include "temp_dir.h"
#include "time_index.h"
#include "wait_until.h"

namespace tarnwell {
namespace {

using namespace test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

const LineSettings kLine{115200, DataBits::Eight, Parity::None, StopBits::One, FlowControl::None};

// The platform's device as a loaded machine runs it: a wait that reaches its
// deadline with nothing to report returns `late` after it, or at a stop.
// Notes when the last such wait returned.
class LateWakeDevice : public SerialDevice {
public:
    struct Shared {
        std::mutex mutex;
        std::condition_variable cv;
        bool stopping = false;
        int lateWakes = 0;
        std::chrono::steady_clock::time_point wokeAt;
    };
    LateWakeDevice(std::shared_ptr<Shared> shared, std::chrono::milliseconds late)
        : m_inner(CreatePlatformSerialDevice()), m_s(std::move(shared)), m_late(late) {}

    bool Open(const std::string& portName) override { return m_inner->Open(portName); }
    OpenFailure LastOpenFailure() const override { return m_inner->LastOpenFailure(); }
    DeviceError LastError() const override { return m_inner->LastError(); }
    bool IsOpen() const override { return m_inner->IsOpen(); }
    void Close() override { m_inner->Close(); }
    bool GetState(DCB& dcb) override { return m_inner->GetState(dcb); }
    bool SetState(const DCB& dcb) override { return m_inner->SetState(dcb); }
    bool SetTimeouts(const COMMTIMEOUTS& t) override { return m_inner->SetTimeouts(t); }
    bool SetMask(uint32_t mask) override {
        {
            std::lock_guard lock(m_s->mutex);
            m_s->stopping = mask == 0;
            m_s->cv.notify_all();
        }
        return m_inner->SetMask(mask);
    }
    bool WaitEvent(uint32_t& events, WaitLimit until) override {
        const bool ok = m_inner->WaitEvent(events, until);
        if (!ok || events != 0 || !until) return ok;
        std::unique_lock lock(m_s->mutex);
        m_s->cv.wait_for(lock, m_late, [&] { return m_s->stopping; });
        ++m_s->lateWakes;
        m_s->wokeAt = std::chrono::steady_clock::now();
        return ok;
    }
    bool GetModemStatus(uint32_t& status) override { return m_inner->GetModemStatus(status); }
    bool ClearError(uint32_t& errors, COMSTAT& stat) override {
        return m_inner->ClearError(errors, stat);
    }
    uint32_t InputQueued() override { return m_inner->InputQueued(); }
    bool AwaitInput(std::chrono::milliseconds quiet) override { return m_inner->AwaitInput(quiet); }
    std::optional<std::chrono::steady_clock::time_point> TakeArrival() override {
        return m_inner->TakeArrival();
    }
    bool Read(void* buffer, uint32_t count, uint32_t& done) override {
        return m_inner->Read(buffer, count, done);
    }
    bool Write(const void* buffer, uint32_t count, uint32_t& done) override {
        return m_inner->Write(buffer, count, done);
    }
    bool Purge(uint32_t flags) override { return m_inner->Purge(flags); }

private:
    std::unique_ptr<SerialDevice> m_inner;
    std::shared_ptr<Shared> m_s;
    const std::chrono::milliseconds m_late;
};

// The platform's device, but one whose every wait says its bytes began to
// arrive long before it ended: an estimate of a busy line that runs early.
class EarlyArrivalDevice : public LateWakeDevice {
public:
    EarlyArrivalDevice() : LateWakeDevice(std::make_shared<Shared>(), 0ms) {}
    std::optional<std::chrono::steady_clock::time_point> TakeArrival() override {
        LateWakeDevice::TakeArrival();
        return std::chrono::steady_clock::now() - 5s;
    }
};

// Lets the logger go when a case ends, however it ends: before the owner
// and the records the case keeps for it, which its reports reach.
struct EndOfCase {
    std::unique_ptr<PortLogger>& logger;
    ~EndOfCase() { logger.reset(); }
};

struct Guard : ::testing::Test {
    TempDir dir;
    PtyPair pty;
    QueueOwner owner;
    std::string file = dir.File("log.bin");
    std::unique_ptr<PortLogger> logger;

    void SetUp() override { SyncSpy::Reset(); }
    void TearDown() override { SyncSpy::Reset(); }

    std::unique_ptr<PortLogger> Make(const std::string& port,
                                     std::unique_ptr<SerialDevice> device = nullptr) {
        std::unique_ptr<PortLogger> l =
            device ? std::make_unique<ObservedLogger>(port, false, owner, 0, std::move(device))
                   : std::make_unique<ObservedLogger>(port, false, owner, 0);
        l->SetOutputFileName(file);
        return l;
    }
    bool Logged(int64_t n) {
        return WaitUntil([&] { return logger->BytesInFile() >= n; }) && logger->BytesInFile() == n;
    }
    // Also for a file not made yet.
    static size_t SyncsOf(const std::string& path) {
        return SyncSpy::Syncs(fs::weakly_canonical(path).string()).size();
    }
    // The data records as a reader finds them now, while the port logs.
    std::vector<TimeRecord> Data() const {
        std::vector<TimeRecord> data;
        for (const TimeRecord& r : ReadTimeIndex(TimeIndexPath(file)).records)
            if (r.kind == TimeRecordKind::Data) data.push_back(r);
        return data;
    }
    uint64_t Indexed() const {
        const auto data = Data();
        return data.empty() ? 0 : data.back().End();
    }
};

// At every block means at every block, whether or not an index has a record
// of it waiting: the sync comes with the block, not with the next one or
// the stop.
TEST_F(Guard, TheIntervalZeroSyncsEveryBlockWithTheIndexOnOrOff) {
    for (const bool indexed : {true, false}) {
        SCOPED_TRACE(indexed ? "index on" : "index off");
        SyncSpy::Reset();
        logger = Make(pty.SlavePath());
        logger->SetTimeIndexOn(indexed);
        logger->SetSyncIntervalMs(0);
        ASSERT_EQ(logger->Start(kLine), 1);
        for (int i = 0; i < 3; ++i) {
            const size_t before = SyncsOf(file);
            ASSERT_TRUE(pty.Send(std::string(100, 'a')));
            ASSERT_TRUE(Logged(100 * (i + 1)));
            EXPECT_TRUE(WaitUntil([&] { return SyncsOf(file) > before; }, 5s))
                << "block " << i << " was left in the cache";
        }
        logger->Stop();
    }
}

// A device that goes away takes no unsynced bytes into the wait for it: the
// log (and its index) are on the disk before the wait is reported, far
// within an interval that would otherwise leave them in the cache.
TEST_F(Guard, ALineThatGoesAwayIsOnTheDiskBeforeTheWaitIsReported) {
    for (const bool indexed : {true, false}) {
        SCOPED_TRACE(indexed ? "index on" : "index off");
        SyncSpy::Reset();
        const std::string link = dir.File("ttyV0");
        auto device = std::make_unique<PtyPair>();
        fs::remove(link);
        fs::create_symlink(device->SlavePath(), link);
        QueueOwner seen;
        logger = std::make_unique<ObservedLogger>(link, false, seen, 0);
        logger->SetOutputFileName(file);
        logger->SetTimeIndexOn(indexed);
        logger->SetSyncIntervalMs(60'000);
        // The syncs of the log and of its index as each report went out.
        std::mutex mutex;
        std::vector<std::pair<size_t, size_t>> synced;
        const EndOfCase end{logger};
        seen.KeepStatusTexts([&] {
            std::lock_guard lock(mutex);
            synced.emplace_back(SyncsOf(file), SyncsOf(TimeIndexPath(file)));
            return std::string();
        });
        ASSERT_EQ(logger->Start(kLine), 1);
        ASSERT_TRUE(device->Send(std::string(3000, 'x')));
        ASSERT_TRUE(Logged(3000));
        device->CloseMaster();
        fs::remove(link);
        ASSERT_TRUE(WaitUntil([&] { return logger->StatusText() == kStatusWaiting; }));
        logger->Stop();
        ASSERT_EQ(seen.StatusCodes(), (std::vector<intptr_t>{kPortStarted, kPortLost}));
        std::lock_guard lock(mutex);
        ASSERT_EQ(synced.size(), 2u);
        EXPECT_GE(synced[1].first, 1u) << "the log was not on the disk";
        if (indexed) {
            EXPECT_GE(synced[1].second, 1u) << "the index was not on the disk";
        }
    }
}

// The record of a burst reaches the index's file when the line goes quiet
// after it, where `tail -f` and a reader see it, whatever the sync interval;
// not only with the next burst or at the stop.
TEST_F(Guard, AQuietLinesLastRecordReachesItsFileWhileThePortLogs) {
    for (const uint32_t ms : {kDefaultSyncMs, kSyncOff}) {
        SCOPED_TRACE(SyncIntervalText(ms));
        logger = Make(pty.SlavePath());
        logger->SetSyncIntervalMs(ms);
        ASSERT_EQ(logger->Start(kLine), 1);
        ASSERT_TRUE(pty.Send(RandomBytes(700, 1)));
        ASSERT_TRUE(Logged(700));
        // A read's time-out of quiet and a little: seconds only on a loaded machine.
        EXPECT_TRUE(WaitUntil([&] { return Indexed() == 700; }, 5s)) << Indexed() << " indexed";
        logger->Stop();
    }
}

// The quiet line's wake-up comes late (a loaded machine), after the disk
// already took the burst's sync: the record it then hands to the index's
// file is synced too, not left in the cache until the next burst or the stop.
// The burst fills one block at once, so its record is short and waits to be
// joined by the next block until the line has gone quiet.
TEST_F(Guard, ARecordHandedOnAfterTheBurstsSyncIsSyncedToo) {
    auto late = std::make_shared<LateWakeDevice::Shared>();
    logger = Make(pty.SlavePath(), std::make_unique<LateWakeDevice>(late, 2000ms));
    logger->SetSyncIntervalMs(kDefaultSyncMs);
    ASSERT_EQ(logger->Start(kLine), 1);
    ASSERT_TRUE(pty.Send(RandomBytes(kBlockSize, 2)));
    ASSERT_TRUE(Logged(kBlockSize));
    ASSERT_TRUE(WaitUntil([&] { return Indexed() == kBlockSize; }, 10s));
    std::chrono::steady_clock::time_point woke;
    {
        std::lock_guard lock(late->mutex);
        ASSERT_EQ(late->lateWakes, 1);
        woke = late->wokeAt;
    }
    const std::string index = fs::weakly_canonical(TimeIndexPath(file)).string();
    EXPECT_TRUE(WaitUntil(
        [&] {
            const auto syncs = SyncSpy::Syncs(index);
            return std::any_of(syncs.begin(), syncs.end(), [&](auto t) { return t >= woke; });
        },
        5s))
        << "the record handed on late was never synced while the port logged";
    logger->Stop();
}

// A device that says a block began long before the read of the block before
// it ended: the index's times still never go backwards.
TEST_F(Guard, TimesNeverGoBackwardsWhateverTheDeviceSaysOfTheArrival) {
    logger = Make(pty.SlavePath(), std::make_unique<EarlyArrivalDevice>());
    ASSERT_EQ(logger->Start(kLine), 1);
    int64_t total = 0;
    for (int i = 0; i < 3; ++i) {
        if (i > 0) std::this_thread::sleep_for(100ms);
        ASSERT_TRUE(pty.Send(RandomBytes(300, static_cast<unsigned>(i))));
        total += 300;
        ASSERT_TRUE(Logged(total));
    }
    logger->Stop();
    const auto data = Data();
    ASSERT_GE(data.size(), 2u);
    for (size_t i = 1; i < data.size(); ++i)
        // Within the clocks' own jitter: the two are read one after the other.
        EXPECT_GE(data[i].time, data[i - 1].readEnd - 1000) << "record " << i;
}

// A sync of the index that the worker makes itself (at every block, or as
// the line goes away) and that fails is said at once, as the syncer's
// failures are: not only at a later block, which may never come.
TEST_F(Guard, AnIndexSyncThatFailsOnTheWorkersOwnPathIsReported) {
    struct Case {
        const char* name;
        uint32_t ms;
        bool lineGoes;
    };
    for (const Case& c :
         {Case{"at every block", 0, false}, Case{"as the line goes away", 60'000, true}}) {
        SCOPED_TRACE(c.name);
        SyncSpy::Reset();
        const std::string link = dir.File("ttyV0");
        auto device = std::make_unique<PtyPair>();
        fs::remove(link);
        fs::create_symlink(device->SlavePath(), link);
        QueueOwner seen;
        logger = std::make_unique<ObservedLogger>(link, false, seen, 0);
        logger->SetOutputFileName(file);
        logger->SetSyncIntervalMs(c.ms);
        const EndOfCase end{logger};
        seen.KeepStatusTexts([&] { return logger->StatusText(); });
        ASSERT_EQ(logger->Start(kLine), 1);
        if (c.lineGoes) {
            ASSERT_TRUE(device->Send("before"));
            ASSERT_TRUE(Logged(6));
        }
        SyncSpy::FailFor(fs::canonical(TimeIndexPath(file)).string(), EIO);
        if (c.lineGoes) {
            device->CloseMaster();
            fs::remove(link);
        } else {
            ASSERT_TRUE(device->Send("one block"));
        }
        const auto noticed = [&] {
            const auto codes = seen.StatusCodes();
            return std::find(codes.begin(), codes.end(), kPortNotice) != codes.end();
        };
        const bool reported = WaitUntil(noticed, 5s);
        SyncSpy::Reset();
        logger->Stop();
        EXPECT_TRUE(reported) << "the failed sync was not reported";
        if (!reported) continue;
        const auto codes = seen.StatusCodes();
        const auto texts = seen.StatusTexts();
        ASSERT_EQ(codes.size(), texts.size());
        const size_t at = std::find(codes.begin(), codes.end(), kPortNotice) - codes.begin();
        EXPECT_EQ(texts[at], std::string(kStatusIndexFailed) + ": cannot sync " +
                                 TimeIndexPath(file) + ": " + std::generic_category().message(EIO));
    }
}

}  // namespace
}  // namespace tarnwell
