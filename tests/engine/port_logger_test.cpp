// The port logger on real pseudo-terminals and real files.
#include "port_logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <random>
#include <thread>

#include "collecting_channel.h"
#include "file_size_limit.h"
#include "gated_device.h"
#include "logger_fixture.h"
#include "observed_logger.h"
#include "port_checks.h"
#include "port_roster.h"
#include "pty_pair.h"
#include "queue_owner.h"
#include "scripted_device.h"
#include "temp_dir.h"
#include "wait_until.h"
#include "write_spy.h"

namespace tarnwell {
namespace {

using namespace test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST_F(Logger, NewLoggerDefaults) {
    ObservedLogger l("ttyS0", false, owner, 0);
    EXPECT_EQ(l.StatusText(), "Ready to start");
    EXPECT_EQ(l.BytesReceived(), 0);
    EXPECT_EQ(l.BytesInFile(), 0);
    EXPECT_EQ(l.LoggingWanted(), 0);
    EXPECT_EQ(l.Append(), 0);
    EXPECT_EQ(l.OutputFileName(), "");
    const PortSettings& s = l.Settings();
    EXPECT_EQ(std::vector<int>({s.bitsPerSecond, s.dataBits, s.parity, s.stopBits, s.flowControl}),
              std::vector<int>({9600, 3, 0, 0, 2}));
}

TEST_F(Logger, StreamAcrossStopAndStartWithAppend) {
    logger->SetAppend(1);
    const std::string a = RandomBytes(100000, 1), b = RandomBytes(70000, 2);
    ASSERT_EQ(logger->StartWithSettings(), 1);
    ASSERT_TRUE(pty.Send(a));
    ASSERT_TRUE(Logged(100000));
    logger->Stop();
    ASSERT_EQ(logger->StartWithSettings(), 1);
    EXPECT_EQ(logger->BytesInFile(), 100000);
    ASSERT_TRUE(pty.Send(b));
    ASSERT_TRUE(Logged(170000));
    logger->Stop();
    EXPECT_EQ(logger->BytesReceived(), 170000) << "bytes received go on across a restart";
    EXPECT_TRUE(ReadAll(file) == a + b);
}

// A start that cannot succeed takes nothing from the file: the port is tried
// before the file is emptied, and a file that another logger writes is not
// touched at all.
TEST_F(Logger, ARefusedStartLeavesTheFileAsItWas) {
    const std::string old = "22 bytes of yesterday\n";
    PtyPair other, writersPort;
    SerialChannel holder;
    ASSERT_EQ(holder.Open(other.SlavePath(), LineSettings{9600, DataBits::Eight, Parity::None,
                                                          StopBits::One, FlowControl::None}),
              1);
    // Another port of this window on the same file.
    auto writer = Make(true, writersPort.SlavePath());
    WriteAll(file, old);
    writer->SetAppend(1);
    ASSERT_EQ(writer->StartWithSettings(), 1);
    writer->SetAppend(0);

    struct Case {
        const char* what;
        std::string port;
        uint8_t stopBits;
        bool fileHeld;
        intptr_t code;
    };
    const Case cases[] = {
        {"port held by another program", other.SlavePath(), ONESTOPBIT, false, kPortOpenError},
        {"port that is not there", "/dev/tarnwell-gone-port", ONESTOPBIT, false, kPortOpenError},
        {"settings the port refuses", pty.SlavePath(), ONE5STOPBITS, false, kPortOpenError},
        {"file that another logger writes", pty.SlavePath(), ONESTOPBIT, true, kPortFileError},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (!c.fileHeld) writer->Stop();
        WriteAll(file, old);
        if (c.fileHeld) {
            writer->SetAppend(1);
            ASSERT_EQ(writer->StartWithSettings(), 1);
        }
        QueueOwner o;
        ObservedLogger l(c.port, true, o, 3);
        l.SetOutputFileName(file);
        EXPECT_EQ(l.Start(LineSettings{9600, DataBits::Eight, Parity::None, StopBits(c.stopBits),
                                       FlowControl::None}),
                  0);
        EXPECT_EQ(o.StatusCodes(), std::vector<intptr_t>{c.code});
        EXPECT_EQ(ReadAll(file), old);
        EXPECT_EQ(fs::file_size(file), old.size());
        EXPECT_FALSE(l.IsOpen());
        EXPECT_FALSE(HeldExclusively(pty.SlavePath())) << "its port is free again";
        if (c.fileHeld) {
            EXPECT_EQ(l.StatusText(), "Unable open file");
            EXPECT_EQ(l.LastFileFailure(), FileFailure::InUse);
            writer->Stop();
        }
    }
}

// Two loggers never write one file: not two ports of one window, and not two
// copies of the program. The one that logs goes on undisturbed.
TEST_F(Logger, TwoLoggersNeverWriteOneFile) {
    PtyPair second;
    auto other = Make(false, second.SlavePath());
    ASSERT_EQ(logger->StartWithSettings(), 1);
    pty.Send("first logger;");
    ASSERT_TRUE(Logged(13));
    EXPECT_EQ(other->StartWithSettings(), 0);
    EXPECT_EQ(other->StatusText(), "Unable open file");
    EXPECT_EQ(other->LastFileFailure(), FileFailure::InUse);
    EXPECT_FALSE(other->IsOpen());
    pty.Send("goes on");
    ASSERT_TRUE(Logged(20));
    logger->Stop();
    EXPECT_EQ(ReadAll(file), "first logger;goes on");

    // Another copy of the program holds the file.
    int ready[2], release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(ready[0]);
        ::close(release[1]);
        CFile held;
        const bool ok = held.Open(file, CFile::modeCreate | CFile::modeNoTruncate |
                                            CFile::shareDenyWrite | CFile::modeWrite);
        char c = ok ? '1' : '0';
        (void)!::write(ready[1], &c, 1);
        (void)!::read(release[0], &c, 1);
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    EXPECT_EQ(c, '1');
    EXPECT_EQ(logger->StartWithSettings(), 0);
    EXPECT_EQ(logger->LastFileFailure(), FileFailure::InUse);
    EXPECT_EQ(ReadAll(file), "first logger;goes on") << "not emptied";
    ::close(release[1]);
    ::close(ready[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_EQ(logger->StartWithSettings(), 1) << "free once the other copy let go";
    EXPECT_EQ(logger->BytesInFile(), 0);
    EXPECT_EQ(fs::file_size(file), 0u) << "a start by the user without append empties it";
}

// logrotate's copytruncate empties the file under a running logger: the next
// block goes at the new end, without a hole of NULs before it, and the count
// follows the file.
TEST_F(Logger, FileEmptiedFromOutsideGoesOnFromItsNewEnd) {
    logger->SetAppend(1);
    ASSERT_EQ(logger->StartWithSettings(), 1);
    pty.Send(RandomBytes(100000, 21));
    ASSERT_TRUE(Logged(100000));
    ASSERT_EQ(::truncate(file.c_str(), 0), 0);
    pty.Send("after the rotation");
    ASSERT_TRUE(WaitUntil([&] { return ReadAll(file).ends_with("rotation"); }));
    logger->Stop();
    EXPECT_EQ(ReadAll(file), "after the rotation");
    EXPECT_EQ(logger->BytesInFile(), 18);
    EXPECT_EQ(logger->BytesReceived(), 100018);
}

// Only a start that the user makes empties a file without append; a start
// at launch (the window's resume, the headless start-up, a restarted service),
// a port that appears and a port that returns keep it.
TEST_F(Logger, OnlyAStartByTheUserEmptiesTheFile) {
    const std::string old = "yesterday's log\n";
    DiscoveredPort port;
    port.name = pty.SlavePath();
    const std::pair<const char*, std::function<int(PortLogger&)>> starts[] = {
        {"listed at launch",
         [&](PortLogger& l) {
             return StartListedPort(l, port, false) == PortRowState::Started ? 1 : 0;
         }},
        {"appeared",
         [&](PortLogger& l) {
             return StartListedPort(l, port, true) == PortRowState::Started ? 1 : 0;
         }},
        {"returned",
         [](PortLogger& l) { return ResumeReturnedPort(l) == PortRowState::Started ? 1 : 0; }},
    };
    for (const auto& [what, start] : starts) {
        SCOPED_TRACE(what);
        WriteAll(file, old);
        auto l = Make(true);
        l->SetLoggingWanted(true);
        ASSERT_EQ(start(*l), 1);
        EXPECT_EQ(l->BytesInFile(), static_cast<int64_t>(old.size()));
        pty.Send("today");
        ASSERT_TRUE(WaitUntil([&] { return l->BytesInFile() == 21; }));
        l->Stop();
        EXPECT_EQ(ReadAll(file), old + "today");
    }
    WriteAll(file, old);
    ASSERT_EQ(logger->Start(LineSettings{9600, DataBits::Eight, Parity::None, StopBits::One,
                                         FlowControl::None}),
              1);
    EXPECT_EQ(fs::file_size(file), 0u) << "the user's start";
    EXPECT_EQ(logger->BytesInFile(), 0);
}

// A relative name is opened in the log folder, whatever the current folder,
// and stays as the user typed it.
TEST_F(Logger, RelativeFileNameIsInTheLogFolder) {
    const std::string logs = dir.File("Logs");
    fs::create_directories(logs + "/daily");
    logger->SetLogFolder(logs);
    logger->SetOutputFileName("daily/gps.log");
    ASSERT_EQ(logger->StartWithSettings(), 1);
    pty.Send("fix");
    ASSERT_TRUE(Logged(3));
    logger->Stop();
    EXPECT_EQ(ReadAll(logs + "/daily/gps.log"), "fix");
    EXPECT_EQ(logger->OutputFileName(), "daily/gps.log");
    EXPECT_FALSE(fs::exists("daily/gps.log"));

    logger->SetOutputFileName(file);  // an absolute one as it is
    ASSERT_EQ(logger->StartWithSettings(), 1);
    logger->Stop();
    EXPECT_TRUE(fs::exists(file));
}

// "Unable open file" says why, as "Unable open port" does.
TEST_F(Logger, UnableOpenFileGivesTheCause) {
    const bool root = ::geteuid() == 0;
    const std::string locked = dir.File("locked");
    fs::create_directory(locked);
    fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
    const std::string readOnly = dir.File("ro");
    fs::create_directory(readOnly);
    const bool mounted = root && ::mount("tmpfs", readOnly.c_str(), "tmpfs", MS_RDONLY, "") == 0;
    struct Unmount {
        std::string path;
        bool on;
        ~Unmount() {
            if (on) ::umount2(path.c_str(), MNT_DETACH);
        }
    } unmount{readOnly, mounted};
    struct Case {
        std::string path;
        FileFailure failure;
        const char* text;
        bool possible;
    };
    const Case cases[] = {
        {dir.File("no/such/folder/log.txt"), FileFailure::NoSuchFolder, "no such folder", true},
        {dir.File("plain/log.txt"), FileFailure::NoSuchFolder, "no such folder", true},
        {dir.Path().string(), FileFailure::IsAFolder, "it is a folder", true},
        {locked + "/log.txt", FileFailure::AccessDenied, "permission denied", !root},
        {readOnly + "/log.txt", FileFailure::ReadOnly, "read-only file system", mounted},
    };
    WriteAll(dir.File("plain"), "a file, not a folder");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        if (!c.possible) continue;  // root may write anywhere; only root mounts
        QueueOwner o;
        ObservedLogger l(pty.SlavePath(), true, o, 1);
        l.SetOutputFileName(c.path);
        EXPECT_EQ(l.StartWithSettings(), 0);
        EXPECT_EQ(l.StatusText(), "Unable open file");
        EXPECT_EQ(l.LastFileFailure(), c.failure);
        EXPECT_STREQ(FileFailureText(l.LastFileFailure()), c.text);
        EXPECT_NE(FileFailureHint(l.LastFileFailure()), nullptr);
        EXPECT_EQ(o.StatusCodes(), std::vector<intptr_t>{kPortFileError});
        EXPECT_FALSE(l.IsOpen());
    }
    ASSERT_EQ(logger->StartWithSettings(), 1);
    EXPECT_EQ(logger->LastFileFailure(), FileFailure::None) << "a start that worked";
    fs::permissions(locked, fs::perms::owner_all);
}

// Neither a port that is not there nor settings the port refuses keep the
// output file open.
// The status line a window and the headless journal show: the status text,
// then the system's words, for a port that could not be opened or read.
TEST(LoggerReasons, TheStatusLineSaysWhyThePortCouldNotBeOpenedOrRead) {
    const struct {
        bool refuseOpen, refuseTimeouts, refuseMask;
        const char* line;
    } cases[] = {
        {true, false, false, "Unable open port: No such device"},
        {false, true, false, "Unable open port: read time-outs refused: No such device"},
        {false, false, true, "Unable read port: No such device"},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        QueueOwner owner;
        auto dev = std::make_shared<ScriptedDevice::Shared>();
        dev->reason = DeviceError{ENODEV, "No such device"};
        dev->refuseOpens = c.refuseOpen ? 1 : 0;
        dev->refuseTimeouts = c.refuseTimeouts;
        dev->refuseMask = c.refuseMask;
        ObservedLogger logger("ttyX", true, owner, 0, std::make_unique<ScriptedDevice>(dev));
        logger.SetOutputFileName(dir.File("x.log"));
        logger.Start(LineSettings{});
        EXPECT_TRUE(WaitUntil([&] {
            return StatusWithReason(logger.StatusText(), logger) == c.line;
        })) << StatusWithReason(logger.StatusText(), logger);
        logger.Stop();
    }
}

TEST_F(Logger, AStartWhosePortFailsReleasesTheFile) {
    logger = Make(true, "/dev/tarnwell-gone-port");
    EXPECT_EQ(logger->StartWithSettings(), 0);
    EXPECT_FALSE(DescriptorOpenFor(file));

    logger = Make(true);
    EXPECT_EQ(logger->Start(LineSettings{9600, DataBits::Eight, Parity::None, StopBits::OneAndHalf,
                                         FlowControl::None}),
              0);
    EXPECT_EQ(logger->StatusText(), "Unable open port");
    EXPECT_FALSE(DescriptorOpenFor(file));
    EXPECT_FALSE(HeldExclusively(pty.SlavePath())) << "nor the port";

    ASSERT_EQ(logger->StartWithSettings(), 1);
    EXPECT_TRUE(DescriptorOpenFor(file)) << "the check sees a file that is held";
    logger->Stop();
    EXPECT_FALSE(DescriptorOpenFor(file));
    EXPECT_FALSE(HeldExclusively(pty.SlavePath())) << "a stopped port is free for everyone";
}

// The engine keeps its own rule: a start while the port logs would reopen
// (and empty) the file that the worker writes.
TEST_F(Logger, AStartWhileLoggingIsRefusedAndChangesNothing) {
    ASSERT_EQ(logger->StartWithSettings(), 1);
    pty.Send("first;");
    ASSERT_TRUE(Logged(6));
    EXPECT_EQ(logger->StartWithSettings(), 0);
    EXPECT_EQ(logger->StatusText(), "Logging started");
    pty.Send("second");
    ASSERT_TRUE(Logged(12));
    logger->Stop();
    EXPECT_EQ(ReadAll(file), "first;second");
    EXPECT_EQ(owner.StatusCodes(), std::vector<intptr_t>{kPortStarted});
}

// An owner whose dispatching, which runs while a stop waits, does what the test
// says.
struct DispatchingOwner : QueueOwner {
    std::function<void()> onDispatch;
    void DispatchMessages() override {
        if (onDispatch) onDispatch();
    }
};

TEST(LoggerStop, AStartWhileTheStopStillWaitsIsRefused) {
    TempDir dir;
    PtyPair pty;
    DispatchingOwner owner;
    auto gates = std::make_shared<GatedDevice::Gates>();
    gates->holdEnd = true;  // the worker ends only when the test says so
    ObservedLogger logger(pty.SlavePath(), true, owner, 4, std::make_unique<GatedDevice>(gates));
    const std::string file = dir.File("log.txt");
    logger.SetOutputFileName(file);
    ASSERT_EQ(logger.StartWithSettings(), 1);
    pty.Send("kept");
    ASSERT_TRUE(WaitUntil([&] { return logger.BytesInFile() == 4; }));
    ASSERT_TRUE(WaitUntil([&] { return gates->Waiting(); })) << "the worker waits again";

    int nested = -1;
    owner.onDispatch = [&] {
        if (nested == -1) nested = logger.StartWithSettings();
        gates->Release();
    };
    logger.Stop();
    EXPECT_EQ(nested, 0);
    EXPECT_EQ(ReadAll(file), "kept") << "the file the worker was writing was left alone";
    EXPECT_EQ(logger.StatusText(), "Logging stopped");
    EXPECT_EQ(owner.StatusCodes(), std::vector<intptr_t>{kPortStarted});
    EXPECT_FALSE(logger.IsOpen());
    EXPECT_FALSE(logger.HasWorker());

    owner.onDispatch = nullptr;
    gates->holdEnd = false;
    logger.SetAppend(1);
    ASSERT_EQ(logger.StartWithSettings(), 1) << "once the stop is over, a start works";
    pty.Send(" again");
    ASSERT_TRUE(WaitUntil([&] { return logger.BytesInFile() == 10; }));
    logger.Stop();
    EXPECT_EQ(ReadAll(file), "kept again");
}

// The worker failed and let its device go, and is still posting its report
// when a stop begins: the port is closed, nothing waits for it, and yet the
// stop has a worker to reap. A start from the owner's dispatching then must be
// refused before it touches the file or the port.
TEST(LoggerStop, AStartWhileTheStopReapsAWorkerThatLetItsDeviceGoIsRefused) {
    TempDir dir;
    struct HoldingOwner : DispatchingOwner {
        std::mutex mutex;
        std::condition_variable cv;
        bool holding = false, released = false;
        void PostMessage(uint32_t message, uintptr_t wParam, intptr_t lParam) override {
            QueueOwner::PostMessage(message, wParam, lParam);
            if (message != WM_PORT_STATUS || lParam != kPortFailed) return;
            std::unique_lock lock(mutex);
            holding = true;
            cv.notify_all();
            cv.wait(lock, [&] { return released; });
        }
        void Release() {
            std::lock_guard lock(mutex);
            released = true;
            cv.notify_all();
        }
        bool Holding() {
            std::lock_guard lock(mutex);
            return holding;
        }
    } owner;
    auto dev = std::make_shared<ScriptedDevice::Shared>();
    dev->refuseMask = true;  // the worker fails as soon as the start has returned
    dev->holdMask = true;
    ObservedLogger logger(dir.File("port"), true, owner, 4, std::make_unique<ScriptedDevice>(dev));
    const std::string file = dir.File("log.txt");
    logger.SetOutputFileName(file);
    ASSERT_EQ(logger.StartWithSettings(), 1);
    {
        std::lock_guard lock(dev->mutex);
        dev->holdMask = false;
        dev->cv.notify_all();
    }
    ASSERT_TRUE(WaitUntil([&] { return owner.Holding(); })) << "the worker reports its failure";
    EXPECT_FALSE(logger.IsOpen());
    EXPECT_FALSE(logger.IsWaitingForPort());
    EXPECT_TRUE(logger.HasWorker());

    int nested = -1;
    owner.onDispatch = [&] {
        if (nested == -1) nested = logger.StartWithSettings();
        owner.Release();
    };
    logger.Stop();
    EXPECT_EQ(nested, 0);
    EXPECT_EQ(owner.StatusCodes(), (std::vector<intptr_t>{kPortStarted, kPortFailed}))
        << "a refused start reports nothing";
    EXPECT_EQ(dev->opens, 1) << "the refused start opened the port again";
    EXPECT_EQ(logger.StatusText(), "Logging stopped");
    EXPECT_FALSE(logger.HasWorker());
    EXPECT_FALSE(DescriptorOpenFor(file));
}

// A worker that meets its end at once reports before the start has made its
// own report. The owner must hear "started" first and the failure last, and
// the status must say the failure: a dead port shown as logging is a lie.
TEST(LoggerStart, AWorkerThatFailsDuringTheStartIsReportedAfterIt) {
    struct Case {
        const char* what;
        void (*arrange)(ScriptedDevice::Shared&);
        const char* status;
        intptr_t code;
    };
    const Case cases[] = {
        {"events refused", [](ScriptedDevice::Shared& d) { d.refuseMask = true; }, kStatusPortLost,
         kPortFailed},
        {"port gone at once", [](ScriptedDevice::Shared& d) { d.failNextWait = true; },
         kStatusWaiting, kPortLost},
    };
    // The start's report waits, on the owner's thread, until the worker has
    // said what became of the port.
    struct HoldingOwner : QueueOwner {
        std::function<void()> beforeStarted;
        void PostMessage(uint32_t message, uintptr_t wParam, intptr_t lParam) override {
            if (message == WM_PORT_STATUS && lParam == kPortStarted && beforeStarted)
                std::exchange(beforeStarted, nullptr)();
            QueueOwner::PostMessage(message, wParam, lParam);
        }
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        HoldingOwner owner;
        auto dev = std::make_shared<ScriptedDevice::Shared>();
        c.arrange(*dev);
        ObservedLogger logger(dir.File("port"), true, owner, 4,
                              std::make_unique<ScriptedDevice>(dev));
        logger.SetOutputFileName(dir.File("log.txt"));
        owner.beforeStarted = [&] {
            EXPECT_TRUE(WaitUntil([&] { return logger.StatusText() == c.status; }))
                << logger.StatusText();
        };
        ASSERT_EQ(logger.StartWithSettings(), 1);
        ASSERT_TRUE(WaitUntil([&] { return owner.StatusCodes().size() >= 2; }));
        EXPECT_EQ(owner.StatusCodes(), (std::vector<intptr_t>{kPortStarted, c.code}));
        EXPECT_EQ(logger.StatusText(), c.status);
        logger.Stop();
        EXPECT_EQ(logger.StatusText(), kStatusStopped);
        EXPECT_FALSE(logger.HasWorker());
    }
}

// A stop asked for while a stop waits for the worker (the owner's handler of a
// message dispatched meanwhile stops the port again) returns and leaves the
// file alone: the worker still writes what had arrived before the first stop.
TEST(LoggerStop, ANestedStopLeavesTheFileToTheWorker) {
    TempDir dir;
    PtyPair pty;
    DispatchingOwner owner;
    auto gates = std::make_shared<GatedDevice::Gates>();
    gates->deaf = true;     // what arrives stays queued until the stop's drain
    gates->holdEnd = true;  // and the stop's wake is held until the test says
    ObservedLogger logger(pty.SlavePath(), true, owner, 4, std::make_unique<GatedDevice>(gates));
    const std::string file = dir.File("log.txt");
    logger.SetOutputFileName(file);
    ASSERT_EQ(logger.StartWithSettings(), 1);
    const std::string data = "queued before the stop";
    pty.Send(data);
    ASSERT_TRUE(WaitUntil([&] { return gates->Queued() == data.size(); }));
    // A worker not yet in its first wait would see the stop before it and
    // end without a wait to hold.
    ASSERT_TRUE(WaitUntil([&] { return gates->Waiting(); }));

    bool nestedRan = false;
    owner.onDispatch = [&] {
        if (!nestedRan) {
            nestedRan = true;
            logger.Stop();
        }
        gates->Release();
    };
    logger.Stop();
    EXPECT_TRUE(nestedRan);
    EXPECT_EQ(ReadAll(file), data) << "the file was closed under the worker";
    EXPECT_EQ(logger.BytesInFile(), static_cast<int64_t>(data.size()));
    EXPECT_EQ(owner.StatusCodes(), std::vector<intptr_t>{kPortStarted});
    EXPECT_EQ(logger.StatusText(), "Logging stopped");
    EXPECT_FALSE(logger.HasWorker());
    EXPECT_FALSE(DescriptorOpenFor(file));
}

// Bytes that reached the driver before a stop are in the file after it, even
// when the worker has not been woken for them yet.
TEST_F(Logger, StopKeepsWhatHadArrivedBeforeIt) {
    auto gates = std::make_shared<GatedDevice::Gates>();
    gates->deaf = true;  // the worker hears of no data
    logger = std::make_unique<ObservedLogger>(pty.SlavePath(), true, owner, 4,
                                              std::make_unique<GatedDevice>(gates));
    logger->SetOutputFileName(file);
    ASSERT_EQ(logger->StartWithSettings(), 1);
    const std::string data = "arrived before the stop";
    pty.Send(data);
    ASSERT_TRUE(WaitUntil([&] { return gates->Queued() == data.size(); }));
    EXPECT_EQ(ReadAll(file), "");
    logger->Stop();
    EXPECT_EQ(ReadAll(file), data);
    EXPECT_EQ(logger->BytesInFile(), static_cast<int64_t>(data.size()));
    EXPECT_EQ(logger->BytesReceived(), static_cast<int64_t>(data.size()));
}

// What arrives while a port is stopped (a pty keeps it for the next open)
// belongs to no log: a start logs what arrives after it.
TEST_F(Logger, AStartLogsWhatArrivesAfterIt) {
    ASSERT_EQ(logger->StartWithSettings(), 1);
    pty.Send("first session");
    ASSERT_TRUE(Logged(13));
    logger->Stop();
    pty.Send("sent while stopped");
    ASSERT_TRUE(WaitUntil([&] { return QueuedInput(pty.SlavePath()) == 18; }));
    ASSERT_EQ(logger->StartWithSettings(), 1);
    pty.Send("after");
    ASSERT_TRUE(Logged(5));
    logger->Stop();
    EXPECT_EQ(ReadAll(file), "after");
}

TEST_F(Logger, FiveGibibyteFileIsCountedInFull) {
    {
        CFile f;
        ASSERT_TRUE(f.Open(file, CFile::modeCreate | CFile::modeWrite));
    }
    const int64_t size = 5LL << 30;
    fs::resize_file(file, size);  // sparse
    logger->SetAppend(1);
    ASSERT_EQ(logger->StartWithSettings(), 1);
    EXPECT_EQ(logger->BytesInFile(), size);
    pty.Send("xyz");
    ASSERT_TRUE(Logged(size + 3));
}

TEST_F(Logger, OnlyTheShownLoggerPostsData) {
    logger = Make(false);
    ASSERT_EQ(logger->StartWithSettings(), 1);
    pty.Send("quiet port");
    ASSERT_TRUE(Logged(10));
    EXPECT_EQ(ReadAll(file), "quiet port");
    EXPECT_EQ(owner.Count(WM_PORT_DATA), 0u);
    logger->SetShown(true);
    pty.Send("!");
    ASSERT_TRUE(Logged(11));
    EXPECT_TRUE(WaitUntil([&] { return owner.Count(WM_PORT_DATA) > 0; }));
}

TEST_F(Logger, DeviceFullReportsDiskFullAndGoesOn) {
    logger->SetOutputFileName("/dev/full");
    ASSERT_EQ(logger->StartWithSettings(), 1);
    pty.Send("first block");
    ASSERT_TRUE(WaitUntil([&] { return owner.StatusCodes().size() == 2; }));
    EXPECT_EQ(owner.StatusCodes(), (std::vector<intptr_t>{kPortStarted, kPortWriteError}));
    EXPECT_EQ(logger->StatusText(), "Disk full while accessing /dev/full.");
    EXPECT_EQ(logger->BytesReceived(), 11) << "what arrived, whether the file took it or not";
    EXPECT_EQ(logger->BytesInFile(), 0) << "what the file holds";
    EXPECT_TRUE(logger->IsOpen()) << "logging goes on";
}

// A file that cannot grow: the process's file-size limit gives EFBIG, which is
// the disk-full cause; raising the limit again makes room.
TEST_F(Logger, FileThatCannotGrowResumesWhenRoomReturns) {
    signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    getrlimit(RLIMIT_FSIZE, &old);
    rlimit small = old;
    small.rlim_cur = 10000;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);

    ASSERT_EQ(logger->StartWithSettings(), 1);
    const std::string head = RandomBytes(3000, 3);
    pty.Send(head);
    ASSERT_TRUE(Logged(3000));
    pty.Send(RandomBytes(20000, 4));
    ASSERT_TRUE(WaitUntil([&] { return owner.StatusCodes().size() >= 2; }));
    EXPECT_EQ(owner.StatusCodes().back(), kPortWriteError);
    EXPECT_EQ(logger->StatusText(), "Disk full while accessing " + file + ".");

    // Failed blocks are taken out again: the file holds whole blocks only and
    // matches the count.
    EXPECT_TRUE(WaitUntil(
        [&] { return static_cast<int64_t>(fs::file_size(file)) == logger->BytesInFile(); }));
    EXPECT_LE(logger->BytesInFile(), 10000);
    EXPECT_EQ(logger->BytesReceived(), 23000) << "every byte that arrived";
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
    const std::string tail = "tail after the disk had room again";
    pty.Send(tail);
    ASSERT_TRUE(WaitUntil([&] { return ReadAll(file).ends_with(tail); }));
    ASSERT_TRUE(WaitUntil([&] { return owner.StatusCodes().size() >= 3; }));
    EXPECT_EQ(logger->StatusText(), "Logging resumed");
    logger->Stop();
    const std::string got = ReadAll(file);
    EXPECT_EQ(got.substr(0, 3000), head);
    EXPECT_EQ(static_cast<int64_t>(got.size()), logger->BytesInFile());
    EXPECT_EQ(logger->BytesReceived(), 23000 + static_cast<int64_t>(tail.size()));
    EXPECT_EQ(owner.StatusCodes(),
              (std::vector<intptr_t>{kPortStarted, kPortWriteError, kPortResumed}))
        << "a failing stretch is reported once, and its end once";
}

// A failing stretch is reported once; a second stretch after logging had
// recovered is a new failure and is reported again, even with the same cause.
TEST_F(Logger, ASecondStretchOfFailuresIsReportedAgain) {
    FileSizeLimit limit;
    ASSERT_TRUE(limit.Set(3000));
    ASSERT_EQ(logger->StartWithSettings(), 1);
    pty.Send(RandomBytes(3000, 11));
    ASSERT_TRUE(Logged(3000));
    pty.Send("x");
    ASSERT_TRUE(WaitUntil([&] { return owner.StatusCodes().size() == 2; }));
    ASSERT_TRUE(limit.Set(4000));
    pty.Send(RandomBytes(1000, 12));
    ASSERT_TRUE(Logged(4000));
    pty.Send("z");
    ASSERT_TRUE(WaitUntil([&] { return owner.StatusCodes().size() >= 4; }));
    EXPECT_EQ(owner.StatusCodes(), (std::vector<intptr_t>{kPortStarted, kPortWriteError,
                                                          kPortResumed, kPortWriteError}));
    EXPECT_EQ(logger->StatusText(), "Disk full while accessing " + file + ".");
    logger->Stop();
    EXPECT_EQ(fs::file_size(file), 4000u);
}

// A real small file system, where root may mount one.
TEST_F(Logger, FullTmpfsReportsDiskFullAndResumesAfterSpaceIsFreed) {
    const std::string mnt = dir.File("small");
    fs::create_directory(mnt);
    if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=128k") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here";
    struct Unmount {
        std::string path;
        ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
    } unmount{mnt};
    const std::string filler = mnt + "/filler";
    WriteAll(filler, std::string(96 * 1024, 'f'));
    file = mnt + "/log.txt";
    logger->SetOutputFileName(file);
    // A small block may fit the room a refused one left and report "resumed"
    // before the test looks: the first report after the start is the one to read.
    owner.KeepStatusTexts([&] { return logger->StatusText(); });
    ASSERT_EQ(logger->StartWithSettings(), 1);
    pty.Send(RandomBytes(100000, 5));
    ASSERT_TRUE(WaitUntil([&] { return owner.StatusCodes().size() >= 2; }));
    EXPECT_EQ(owner.StatusTexts()[1], "Disk full while accessing " + file + ".");
    EXPECT_EQ(owner.StatusCodes()[1], kPortWriteError);
    fs::remove(filler);
    const std::string tail = "room again";
    ASSERT_TRUE(WaitUntil([&] {
        pty.Send(tail);
        return ReadAll(file).ends_with(tail);
    }));
    ASSERT_TRUE(WaitUntil([&] { return logger->StatusText() == kStatusResumed; }));
    logger->Stop();
    EXPECT_EQ(static_cast<int64_t>(fs::file_size(file)), logger->BytesInFile());
    EXPECT_GE(logger->BytesReceived(), 100000 + static_cast<int64_t>(tail.size()))
        << "the bytes that the full disk did not take were received all the same";
    EXPECT_EQ(owner.StatusCodes().back(), kPortResumed) << "the error row is cleared";
}

// Replugs: the port is a link, as a udev name or a socat link is; the test
// closes the pseudo-terminal, removes the link, and makes both again.
struct Replug : Logger {
    std::string link = dir.File("ttyV0");
    std::unique_ptr<PtyPair> device = std::make_unique<PtyPair>();

    void SetUp() override {
        fs::create_symlink(device->SlavePath(), link);
        logger = Make(true, link);
    }
    void Unplug() {
        device->CloseMaster();
        fs::remove(link);
    }
    void Replace(std::unique_ptr<PtyPair> next, const std::string& at) {
        device = std::move(next);
        fs::create_symlink(device->SlavePath(), at + ".new");
        fs::rename(at + ".new", at);  // as udev puts a link in place
    }
    bool Waiting() {
        return WaitUntil([&] { return logger->StatusText() == kStatusWaiting; });
    }
    bool Resumed() {
        return WaitUntil([&] { return logger->StatusText() == kStatusResumed; });
    }
    static double CpuSeconds() {
        rusage ru{};
        getrusage(RUSAGE_SELF, &ru);
        return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec +
               ru.ru_stime.tv_usec / 1e6;
    }
};

TEST_F(Replug, LoggingResumesWithTheSameSettingsIntoTheSameFile) {
    // The append flag is off: a reconnect still never empties the file.
    const std::string before = RandomBytes(50000, 11), after = RandomBytes(60000, 12);
    ASSERT_EQ(logger->Start(LineSettings{57600, DataBits::Eight, Parity::Odd, StopBits::Two,
                                         FlowControl::None}),
              1);
    ASSERT_TRUE(device->Send(before));
    ASSERT_TRUE(Logged(50000));
    Unplug();
    ASSERT_TRUE(Waiting());
    EXPECT_FALSE(logger->IsOpen()) << "the device is let go while away";
    EXPECT_TRUE(logger->IsWaitingForPort());
    EXPECT_EQ(owner.StatusCodes(), (std::vector<intptr_t>{kPortStarted, kPortLost}));

    // A setting changed while the port is away is what it comes back with.
    EXPECT_EQ(logger->SetBaudRate(38400), 1);
    Replace(std::make_unique<PtyPair>(), link);
    ASSERT_TRUE(Resumed());
    EXPECT_EQ(owner.StatusCodes(), (std::vector<intptr_t>{kPortStarted, kPortLost, kPortResumed}));
    const LineState line = device->State();
    EXPECT_EQ(line.baud, 38400u);
    EXPECT_TRUE(line.cstopb);
    EXPECT_TRUE(line.parodd);
    EXPECT_FALSE(line.crtscts);
    ASSERT_TRUE(device->Send(after));
    ASSERT_TRUE(Logged(110000));
    logger->Stop();
    EXPECT_EQ(logger->StatusText(), kStatusStopped);
    EXPECT_TRUE(ReadAll(file) == before + after) << "the file differs from what was sent";
    EXPECT_EQ(logger->BytesReceived(), 110000);
}

// The port's folder goes with it, as udev removes an empty by-id folder, and
// comes back with it.
TEST_F(Replug, PortWhoseFolderGoesAndComesBack) {
    const std::string folder = dir.File("dev/serial/by-id");
    fs::create_directories(folder);
    const std::string id = folder + "/usb-Maker_FT232R_A1-if00-port0";
    fs::create_symlink(device->SlavePath(), id);
    logger = Make(true, id);
    ASSERT_EQ(logger->StartWithSettings(), 1);
    device->Send("one;");
    ASSERT_TRUE(Logged(4));
    device->CloseMaster();
    fs::remove_all(dir.File("dev/serial"));
    ASSERT_TRUE(Waiting());
    fs::create_directories(folder);
    Replace(std::make_unique<PtyPair>(), id);
    ASSERT_TRUE(Resumed());
    device->Send("two");
    ASSERT_TRUE(Logged(7));
    logger.reset();
    EXPECT_EQ(ReadAll(file), "one;two");
}

TEST_F(Replug, StopWhileWaitingEndsTheWaitAtOnce) {
    ASSERT_EQ(logger->StartWithSettings(), 1);
    Unplug();
    ASSERT_TRUE(Waiting());
    const auto t0 = std::chrono::steady_clock::now();
    logger->Stop();
    // Far below any time-out a wait could hide behind.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    EXPECT_EQ(logger->StatusText(), kStatusStopped);
    EXPECT_FALSE(logger->IsWaitingForPort());
    EXPECT_FALSE(logger->HasWorker());

    // A stopped port does not come back by itself, and starts normally again.
    Replace(std::make_unique<PtyPair>(), link);
    EXPECT_EQ(logger->StatusText(), kStatusStopped);
    EXPECT_EQ(logger->StartWithSettings(), 1);
    device->Send("y");
    EXPECT_TRUE(WaitUntil([&] { return ReadAll(file) == "y"; }));
}

// The wait's watch and wake-up descriptors are the wait's own: a stop while
// waiting gives them back, so ports stopped while away hold no inotify
// instance (a user has few of them) and no eventfd.
TEST_F(Replug, AStopWhileWaitingReleasesTheWaitsDescriptors) {
    ASSERT_EQ(logger->StartWithSettings(), 1);
    logger->Stop();
    const size_t stopped = Descriptors();
    ASSERT_EQ(logger->StartWithSettings(), 1);
    Unplug();
    ASSERT_TRUE(Waiting());
    logger->Stop();
    ASSERT_FALSE(logger->HasWorker());
    // The master that Unplug closed is one fewer.
    EXPECT_EQ(Descriptors(), stopped - 1);
}

// Nothing about it changes but what cannot be its device: it keeps waiting,
// without a busy loop, and writes nothing.
TEST_F(Replug, WhatIsNotThePortIsNotTaken) {
    std::atomic<bool> theRightOne{false};
    std::atomic<int> asked{0};
    logger->SetReturnCheck([&] {
        ++asked;
        return theRightOne.load();
    });
    ASSERT_EQ(logger->StartWithSettings(), 1);
    device->Send("mine;");
    ASSERT_TRUE(Logged(5));
    Unplug();
    ASSERT_TRUE(Waiting());

    const double cpu0 = CpuSeconds();
    // A link that leads nowhere.
    fs::create_symlink(dir.File("no-such-device"), link);
    // A stale link left in place: the kernel's next terminal of that number
    // belongs to somebody else.
    auto stranger = std::make_unique<PtyPair>();
    fs::remove(link);
    fs::create_symlink(stranger->SlavePath(), link);
    // Asked at least once. A worker that reads the folder's events late sees
    // the stranger's link already in place of the dangling one, and asks
    // again at the stranger's own creation: once for each link made.
    ASSERT_TRUE(WaitUntil([&] { return asked.load() >= 1; }));
    stranger->Send("not mine");  // another adapter in the socket, by the check
    // Unrelated files beside the port.
    for (int i = 0; i < 20; ++i) WriteAll(dir.File("other" + std::to_string(i)), "x");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_LT(CpuSeconds() - cpu0, 0.15) << "no busy loop while waiting";
    EXPECT_LE(asked.load(), 2) << "never asked for what is not in the port's place";
    EXPECT_EQ(logger->StatusText(), kStatusWaiting);
    EXPECT_EQ(ReadAll(file), "mine;");

    theRightOne = true;
    fs::remove(link);
    Replace(std::make_unique<PtyPair>(), link);
    ASSERT_TRUE(Resumed());
    device->Send("mine again");
    ASSERT_TRUE(Logged(15));
    logger.reset();
    EXPECT_EQ(ReadAll(file), "mine;mine again");
}

// With no descriptor to spare (the process's limit reached) the wait has
// neither its watch nor its wake-up: it looks for the port and for a stop on a
// timer instead, and a stop still ends it.
TEST_F(Replug, WithoutDescriptorsToSpareAStopStillEndsTheWait) {
#ifdef TARNWELL_SANITIZER_NEEDS_DESCRIPTORS
    GTEST_SKIP() << "the sanitizer's type check needs descriptors of its own";
#endif
    ASSERT_EQ(logger->StartWithSettings(), 1);
    // Every descriptor number below the limit taken, the master held open by a
    // copy at the limit itself: closing that copy hangs the line up and frees a
    // number the process may not use.
    std::vector<int> fillers;
    for (int fd = -1; fd <= device->Master();) fillers.push_back(fd = ::dup(0));
    const int copy = ::dup(device->Master());
    rlimit old{};
    getrlimit(RLIMIT_NOFILE, &old);
    rlimit tight = old;
    tight.rlim_cur = static_cast<rlim_t>(copy);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    device->CloseMaster();
    fillers.push_back(::dup(0));
    fs::remove(link);
    ::close(copy);
    const bool waited = Waiting();
    const auto t0 = std::chrono::steady_clock::now();
    logger->Stop();
    const auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
    for (int fd : fillers) ::close(fd);
    EXPECT_TRUE(waited);
    EXPECT_LT(took, std::chrono::seconds(2));
    EXPECT_EQ(logger->StatusText(), kStatusStopped);
}

TEST_F(Replug, ManyReplugsAndPortsThatVanishAgainAtOnce) {
    ASSERT_EQ(logger->StartWithSettings(), 1);
    std::string sent;
    for (int round = 0; round < 40; ++round) {
        // Gone again at once: maybe before the logger opened it, maybe after.
        device->CloseMaster();
        fs::remove(link);
        Replace(std::make_unique<PtyPair>(), link);
        if (round % 4 == 0) {
            ASSERT_TRUE(Resumed()) << round;
            const std::string block = "block " + std::to_string(round) + ";";
            device->Send(block);
            sent += block;
            ASSERT_TRUE(Logged(static_cast<int64_t>(sent.size()))) << round;
        }
    }
    Unplug();
    ASSERT_TRUE(Waiting());
    Replace(std::make_unique<PtyPair>(), link);
    ASSERT_TRUE(Resumed());
    device->Send("end");
    sent += "end";
    ASSERT_TRUE(Logged(static_cast<int64_t>(sent.size())));
    logger.reset();
    EXPECT_EQ(ReadAll(file), sent);
}

std::string ReadAvailable(int fd) {
    std::string got;
    char buf[65536];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
    return got;
}

// A named pipe as the output: a reader that goes away makes writes fail (and
// does not end the program through SIGPIPE); a new reader gets what follows.
TEST_F(Logger, NamedPipeWhoseReaderGoesAwayIsAWriteFailure) {
    const std::string fifo = dir.File("pipe");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    logger->SetOutputFileName(fifo);
    ASSERT_EQ(logger->StartWithSettings(), 1);
    pty.Send("one;");
    ASSERT_TRUE(Logged(4));
    EXPECT_EQ(ReadAvailable(reader), "one;");
    ::close(reader);
    pty.Send("lost");
    ASSERT_TRUE(WaitUntil([&] { return owner.StatusCodes().size() == 2; }));
    EXPECT_EQ(owner.StatusCodes().back(), kPortWriteError);
    EXPECT_EQ(logger->StatusText(), "An unknown error occurred while accessing " + fifo + ".");
    struct sigaction now {};
    ::sigaction(SIGPIPE, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_IGN);

    reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    pty.Send("two");
    ASSERT_TRUE(Logged(7));
    EXPECT_EQ(ReadAvailable(reader), "two");
    logger->Stop();
    ::close(reader);
}

// A reader that stops reading fills the pipe: writes then fail instead of
// holding the worker, and Stop returns.
TEST_F(Logger, NamedPipeWhoseReaderPausesNeverHoldsTheStop) {
    const std::string fifo = dir.File("pipe");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    logger->SetOutputFileName(fifo);
    ASSERT_EQ(logger->StartWithSettings(), 1);
    const std::string data = RandomBytes(300000, 13);
    std::atomic<bool> quit{false};
    std::thread sender([&] {
        for (size_t at = 0; at < data.size() && !quit;) {
            const ssize_t n = ::write(pty.Master(), data.data() + at, data.size() - at);
            pollfd out{pty.Master(), POLLOUT, 0};
            if (n > 0)
                at += static_cast<size_t>(n);
            else
                ::poll(&out, 1, 50);
        }
    });
    const bool failed = WaitUntil([&] { return owner.StatusCodes().size() >= 2; }, 10s);
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        logger->Stop();
        stopped = true;
    });
    const bool inTime = WaitUntil([&] { return stopped.load(); }, 10s);
    // A stop that hangs is freed by reading, so that the test can end.
    std::string got;
    while (!stopped) got += ReadAvailable(reader);
    stopper.join();
    quit = true;
    sender.join();
    EXPECT_TRUE(failed) << "a full pipe is a write failure";
    EXPECT_TRUE(inTime) << "Stop waited for the pipe's reader";
    EXPECT_EQ(owner.StatusCodes()[1], kPortWriteError);
    got += ReadAvailable(reader);
    ::close(reader);
    EXPECT_EQ(static_cast<int64_t>(got.size()), logger->BytesInFile());
    EXPECT_EQ(got.substr(0, 4), data.substr(0, 4));
}

// Into a pipe the logger writes blocks no larger than the pipe takes whole
// (PIPE_BUF): such a write is in the pipe entirely or not at all, so a reader
// never gets a torn block and the counts say what the pipe holds. A reader
// that keeps up gets every byte, in order, and sees no failure.
TEST_F(Logger, NamedPipeGetsEveryByteInWritesThePipeTakesWhole) {
    const std::string fifo = dir.File("pipe");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    // Room for the whole stream: a reader that the machine's load holds back
    // for a moment must not turn into a full pipe.
    const std::string data = RandomBytes(512 * 1024, 17);
    ASSERT_GE(::fcntl(reader, F_SETPIPE_SZ, 1 << 20), static_cast<int>(data.size()));
    logger->SetOutputFileName(fifo);
    WriteSpy::Watch(fifo);
    ASSERT_EQ(logger->StartWithSettings(), 1);
    std::thread sender([&] { pty.Send(data); });
    std::string got;
    const bool all = WaitUntil(
        [&] {
            got += ReadAvailable(reader);
            return got.size() >= data.size();
        },
        60s);
    sender.join();
    logger->Stop();
    const std::vector<size_t> writes = WriteSpy::Sizes();
    WriteSpy::Watch("");
    got += ReadAvailable(reader);
    ::close(reader);
    EXPECT_TRUE(all) << got.size() << " bytes read";
    EXPECT_TRUE(got == data) << "the pipe's reader got other bytes than were sent";
    EXPECT_EQ(logger->BytesInFile(), static_cast<int64_t>(data.size()));
    EXPECT_EQ(owner.StatusCodes(), std::vector<intptr_t>{kPortStarted});
    size_t total = 0, largest = 0;
    for (size_t n : writes) {
        total += n;
        largest = std::max(largest, n);
    }
    EXPECT_EQ(total, data.size()) << "each block in one write";
    EXPECT_LE(largest, static_cast<size_t>(PIPE_BUF)) << "a block the pipe may take in part";
    EXPECT_EQ(largest, static_cast<size_t>(PIPE_BUF)) << "a stream in blocks smaller than needed";
}

// 150 stops and starts with a block each, and as many starts that fail (the
// port refuses the settings, the folder is missing): every byte is in the
// file once, and no descriptor or thread is left behind.
TEST_F(Logger, ManyStopsAndStartsKeepEveryByteAndLeakNothing) {
    logger->SetAppend(1);
    // Counted after a first cycle, which may start threads of the runtime's own.
    ASSERT_EQ(logger->StartWithSettings(), 1);
    logger->Stop();
    const size_t descriptors = Descriptors(), threads = Threads();
    std::string all;
    for (unsigned i = 0; i < 150; ++i) {
        ASSERT_EQ(logger->StartWithSettings(), 1) << i;
        const std::string block = RandomBytes(kBlockSize, i);
        ASSERT_TRUE(pty.Send(block));
        all += block;
        ASSERT_TRUE(Logged(static_cast<int64_t>(all.size()))) << i;
        logger->Stop();
        if (i % 2) {
            EXPECT_EQ(logger->Start(LineSettings{9600, DataBits::Eight, Parity::None,
                                                 StopBits::OneAndHalf, FlowControl::None}),
                      0);
        } else {
            logger->SetOutputFileName(dir.File("missing/log.txt"));
            EXPECT_EQ(logger->StartWithSettings(), 0);
            logger->SetOutputFileName(file);
        }
    }
    EXPECT_TRUE(ReadAll(file) == all) << "the file differs from what was sent";
    EXPECT_EQ(Descriptors(), descriptors);
    EXPECT_TRUE(WaitUntil([&] { return Threads() == threads; }));
}

// Signals arriving all the time (without SA_RESTART) interrupt reads, waits and
// writes; the stream still arrives byte-exact.
TEST_F(Logger, SignalStormLosesNothing) {
    struct sigaction sa {};
    sa.sa_handler = [](int) {};
    sigemptyset(&sa.sa_mask);
    struct sigaction old {};
    ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);
    std::atomic<bool> storm{true};
    std::thread raiser([&] {
        while (storm) {
            ::kill(::getpid(), SIGUSR1);
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    });
    const std::string data = RandomBytes(1 << 20, 21);
    ASSERT_EQ(logger->StartWithSettings(), 1);
    ASSERT_TRUE(pty.Send(data));
    const bool logged = Logged(static_cast<int64_t>(data.size()));
    logger->Stop();
    storm = false;
    raiser.join();
    ::sigaction(SIGUSR1, &old, nullptr);
    EXPECT_TRUE(logged);
    EXPECT_TRUE(ReadAll(file) == data) << "the file differs from what was sent";
}

// At most one WM_PORT_DATA is queued: the next block posts again only once the
// window has handled the last one, and a change of the shown port starts afresh.
TEST_F(Logger, PostsDataAgainOnlyOnceTheWindowHandledTheLast) {
    ASSERT_EQ(logger->StartWithSettings(), 1);
    std::string sent;
    for (int i = 0; i < 3; ++i) {
        sent += "block" + std::to_string(i);
        pty.Send("block" + std::to_string(i));
        ASSERT_TRUE(Logged(static_cast<int64_t>(sent.size())));
    }
    EXPECT_EQ(owner.Count(WM_PORT_DATA), 1u) << "blocks counted while one message is queued";

    logger->AcknowledgeData();
    pty.Send("after");
    ASSERT_TRUE(Logged(static_cast<int64_t>(sent.size()) + 5));
    EXPECT_TRUE(WaitUntil([&] { return owner.Count(WM_PORT_DATA) == 2; }));

    logger->SetShown(false);
    logger->SetShown(true);
    pty.Send("shown again");
    ASSERT_TRUE(Logged(static_cast<int64_t>(sent.size()) + 16));
    EXPECT_TRUE(WaitUntil([&] { return owner.Count(WM_PORT_DATA) == 3; }));
}

// A port that hands out a script of blocks as fast as the worker reads them,
// each with what it says still waits behind it. A pseudo-terminal queues 4 KiB
// and cannot keep up a flood whose every block is full with more behind, nor
// give short blocks with more behind on every read.
class PlayedDevice : public SerialDevice {
public:
    struct Block {
        uint32_t size;  // kAsAsked: as much as the read asks for
        uint32_t behind;
    };
    static constexpr uint32_t kAsAsked = UINT32_MAX;
    struct Script {
        std::mutex mutex;
        std::condition_variable cv;
        std::deque<Block> blocks;
        uint32_t behind = 0;  // after the last read
        bool open = false;
        uint32_t mask = 0;
        DCB state;
    };

    explicit PlayedDevice(std::shared_ptr<Script> script) : m_s(std::move(script)) {}

    bool Open(const std::string&) override {
        return Locked([&] { return m_s->open = true; });
    }
    bool IsOpen() const override {
        std::lock_guard lock(m_s->mutex);
        return m_s->open;
    }
    void Close() override {
        Locked([&] { return m_s->open = false; });
    }
    bool GetState(DCB& dcb) override {
        return Locked([&] {
            dcb = m_s->state;
            return m_s->open;
        });
    }
    bool SetState(const DCB& dcb) override {
        return Locked([&] {
            m_s->state = dcb;
            return m_s->open;
        });
    }
    bool SetTimeouts(const COMMTIMEOUTS&) override { return IsOpen(); }
    bool SetMask(uint32_t mask) override {
        std::lock_guard lock(m_s->mutex);
        m_s->mask = mask;
        m_s->cv.notify_all();
        return m_s->open;
    }
    bool WaitEvent(uint32_t& events, WaitLimit until) override {
        std::unique_lock lock(m_s->mutex);
        const auto ready = [&] { return m_s->mask == 0 || !m_s->blocks.empty(); };
        if (until)
            m_s->cv.wait_until(lock, *until, ready);
        else
            m_s->cv.wait(lock, ready);
        events = m_s->mask != 0 && !m_s->blocks.empty() ? EV_RXCHAR : 0;
        return true;
    }
    bool GetModemStatus(uint32_t&) override { return false; }
    bool ClearError(uint32_t& errors, COMSTAT& stat) override {
        return Locked([&] {
            errors = 0;
            stat.cbInQue = m_s->blocks.empty() ? 0 : 1;
            return m_s->open;
        });
    }
    uint32_t InputQueued() override {
        std::lock_guard lock(m_s->mutex);
        return m_s->behind;
    }
    bool Read(void* buffer, uint32_t count, uint32_t& done) override {
        std::lock_guard lock(m_s->mutex);
        done = 0;
        m_s->behind = 0;
        if (m_s->blocks.empty()) return m_s->open;
        const Block b = m_s->blocks.front();
        m_s->blocks.pop_front();
        done = std::min(b.size, count);
        std::memset(buffer, 'a' + static_cast<int>(m_s->blocks.size() % 26), done);
        m_s->behind = b.behind;
        if (m_s->blocks.empty()) m_s->cv.notify_all();
        return true;
    }
    bool Write(const void*, uint32_t count, uint32_t& done) override {
        done = count;
        return true;
    }
    bool Purge(uint32_t) override { return IsOpen(); }

    static bool Played(Script& s) {
        std::lock_guard lock(s.mutex);
        return s.blocks.empty();
    }

private:
    template <typename F>
    bool Locked(F f) {
        std::lock_guard lock(m_s->mutex);
        return f();
    }
    std::shared_ptr<Script> m_s;
};

// A window that handles each WM_PORT_DATA as it comes: the counts it showed.
struct KeepingUpOwner : QueueOwner {
    ObservedLogger* logger = nullptr;
    std::vector<int64_t> shown;  // the worker's only
    void PostMessage(uint32_t message, uintptr_t wParam, intptr_t lParam) override {
        QueueOwner::PostMessage(message, wParam, lParam);
        if (message != WM_PORT_DATA) return;
        logger->AcknowledgeData();
        shown.push_back(logger->BytesReceived());
    }
};

struct PostingCase {
    const char* what;
    const char* file;  // not a regular file: blocks of the pipe's size
    uint32_t size;
    uint32_t behind;
    bool throttled;
};

void PrintTo(const PostingCase& c, std::ostream* os) {
    *os << c.what;
}

class Posting : public ::testing::TestWithParam<PostingCase> {};

// In a flood the window is told of new counts at most every kFloodRefresh;
// any other block posts at once, so a short block, the block a flood ends
// with, and a block the file refuses are always shown. The last block of each
// script has nothing behind it.
TEST_P(Posting, AFloodIsThinnedAndEveryOtherBlockPosts) {
    const PostingCase& c = GetParam();
    constexpr int kBlocks = 5000;
    TempDir dir;
    KeepingUpOwner owner;
    auto script = std::make_shared<PlayedDevice::Script>();
    for (int i = 0; i < kBlocks; ++i)
        script->blocks.push_back({c.size, i + 1 < kBlocks ? c.behind : 0});
    ObservedLogger logger(dir.File("port"), true, owner, 4, std::make_unique<PlayedDevice>(script));
    owner.logger = &logger;
    logger.SetOutputFileName(c.file);
    const int64_t total =
        kBlocks * int64_t{std::min(c.size, std::min(kBlockSize, CFile::kWholePipeWrite))};
    const auto begin = std::chrono::steady_clock::now();
    ASSERT_EQ(logger.StartWithSettings(), 1);
    ASSERT_TRUE(WaitUntil(
        [&] { return PlayedDevice::Played(*script) && logger.BytesReceived() == total; }, 60s));
    const auto took = std::chrono::steady_clock::now() - begin;
    logger.Stop();
    ASSERT_FALSE(owner.shown.empty());
    EXPECT_EQ(owner.shown.back(), total) << "the last counts were not posted";
    const size_t posts = owner.shown.size();
    if (c.throttled) {
        const auto mostPosts = static_cast<size_t>(took / kFloodRefresh) + 2;
        EXPECT_LE(posts, mostPosts) << kBlocks << " blocks in " << took / 1ms << " ms";
        EXPECT_GE(posts, 2u) << "the flood's first block and its last";
    } else {
        EXPECT_EQ(posts, static_cast<size_t>(kBlocks)) << "a block that is no flood was held back";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Blocks, Posting,
    ::testing::Values(
        PostingCase{"FullBlocksWithMoreBehind", "/dev/null", PlayedDevice::kAsAsked, 1, true},
        PostingCase{"ShortBlocksWithMoreBehind", "/dev/null", 1000, 1, false},
        PostingCase{"FullBlocksWithNothingBehind", "/dev/null", PlayedDevice::kAsAsked, 0, false},
        PostingCase{"FullBlocksTheFileRefuses", "/dev/full", PlayedDevice::kAsAsked, 0, false}),
    [](const ::testing::TestParamInfo<PostingCase>& info) { return info.param.what; });

// A window that acknowledges each message before it reads the counters always
// ends with the final counts, however many blocks it did not see posted.
TEST_F(Logger, AcknowledgingWindowEndsWithTheFinalCounts) {
    struct AckingOwner : PortOwner {
        ObservedLogger* logger = nullptr;
        std::mutex mutex;
        std::vector<int64_t> shown;
        std::atomic<int> queued{0}, mostQueued{0};
        std::vector<std::thread> handlers;
        void PostMessage(uint32_t message, uintptr_t, intptr_t) override {
            if (message != WM_PORT_DATA) return;
            const int q = ++queued;
            for (int m = mostQueued; q > m && !mostQueued.compare_exchange_weak(m, q);) {
            }
            // Handled later on another thread, as a window handles it.
            std::lock_guard lock(mutex);
            handlers.emplace_back([this] {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                std::lock_guard lock(mutex);
                --queued;
                logger->AcknowledgeData();
                shown.push_back(logger->BytesReceived());
            });
        }
        void DispatchMessages() override {}
        ~AckingOwner() override {
            std::vector<std::thread> all;
            {
                std::lock_guard lock(mutex);
                all.swap(handlers);
            }
            for (auto& t : all) t.join();
        }
    } acking;
    auto l = std::make_unique<ObservedLogger>(pty.SlavePath(), true, acking, 0);
    acking.logger = l.get();
    l->SetOutputFileName(file);
    ASSERT_EQ(l->StartWithSettings(), 1);
    const std::string data = RandomBytes(3 << 20, 11);
    ASSERT_TRUE(pty.Send(data));
    ASSERT_TRUE(WaitUntil([&] { return l->BytesInFile() == static_cast<int64_t>(data.size()); }));
    ASSERT_TRUE(WaitUntil([&] {
        std::lock_guard lock(acking.mutex);
        return !acking.shown.empty() && acking.shown.back() == static_cast<int64_t>(data.size());
    }));
    l->Stop();
    EXPECT_EQ(acking.mostQueued.load(), 1);
}

// A change of file while logging is a switch between two blocks. A quiet line
// makes it at once: no byte has to arrive for the worker to wake for it.
TEST_F(Logger, AQuietPortSwitchesAtOnceAndItsNextBytesGoIntoTheNewFile) {
    const std::string next = dir.File("next.txt");
    WriteAll(next, "kept;");
    const auto kinds = [](const std::string& log) {
        std::vector<TimeRecordKind> k;
        for (const TimeRecord& r : ReadTimeIndex(TimeIndexPath(log)).records) k.push_back(r.kind);
        return k;
    };
    using K = TimeRecordKind;
    ASSERT_EQ(logger->StartWithSettings(), 1);
    pty.Send("one");
    ASSERT_TRUE(Logged(3));
    // Its record has reached the index: the worker waits with no deadline now.
    ASSERT_TRUE(WaitUntil([&] { return kinds(file).size() == 2; }));
    EXPECT_TRUE(logger->SwitchFile(next));
    EXPECT_FALSE(logger->SwitchFile(next)) << "already under way";
    ASSERT_TRUE(WaitUntil([&] { return logger->OutputFileName() == next; }));
    EXPECT_EQ(owner.StatusCodes().back(), kPortSwitched);
    EXPECT_EQ(logger->StatusText(), "Logging into " + next);
    EXPECT_EQ(logger->BytesInFile(), 5) << "the new file, appended to";
    pty.Send("two");
    ASSERT_TRUE(Logged(8));
    EXPECT_TRUE(logger->IsOpen()) << "the port was never closed";
    logger->Stop();
    EXPECT_EQ(ReadAll(file), "one");
    EXPECT_EQ(ReadAll(next), "kept;two");
    EXPECT_EQ(kinds(file), (std::vector<K>{K::Start, K::Data, K::Stop}));
    EXPECT_EQ(kinds(next), (std::vector<K>{K::Start, K::Data, K::Stop}));
}

// One that cannot be opened, or that another logger holds, is said once, and
// the logging goes on into the old file.
TEST_F(Logger, ASwitchThatCannotBeMadeLeavesTheLoggingInTheOldFile) {
    const std::string held = dir.File("held.txt"), missing = dir.File("no/such/x.txt");
    LogWriter holder;
    ASSERT_TRUE(holder.Open(held, {}));
    ASSERT_EQ(logger->StartWithSettings(), 1);
    const struct {
        std::string name, why;
    } cases[] = {{held, "in use by another logger"}, {missing, "no such folder"}};
    std::string sent;
    for (const auto& c : cases) {
        const size_t reports = owner.StatusCodes().size();
        EXPECT_TRUE(logger->SwitchFile(c.name));
        ASSERT_TRUE(WaitUntil([&] { return owner.StatusCodes().size() == reports + 1; }));
        EXPECT_EQ(owner.StatusCodes().back(), kPortWriteError);
        EXPECT_EQ(logger->StatusText(), "Unable switch file: " + c.name + ": " + c.why);
        EXPECT_EQ(logger->OutputFileName(), file);
        sent += c.why;
        pty.Send(c.why);
        ASSERT_TRUE(Logged(static_cast<int64_t>(sent.size())));
        EXPECT_EQ(owner.StatusCodes().size(), reports + 1) << "said once";
    }
    logger->Stop();
    EXPECT_EQ(ReadAll(file), sent);
    EXPECT_EQ(ReadAll(held), "");
}

// While the port is away the worker runs no hook: the owner thread switches,
// and what the port sends when it is back goes into the new file.
TEST_F(Replug, ASwitchWhileThePortIsAwayIsMadeAtOnce) {
    const std::string next = dir.File("next.txt");
    ASSERT_EQ(logger->StartWithSettings(), 1);
    ASSERT_TRUE(device->Send("before"));
    ASSERT_TRUE(Logged(6));
    Unplug();
    ASSERT_TRUE(Waiting());
    EXPECT_TRUE(logger->SwitchFile(next));
    EXPECT_EQ(logger->OutputFileName(), next);
    EXPECT_TRUE(fs::exists(next));
    Replace(std::make_unique<PtyPair>(), link);
    ASSERT_TRUE(Resumed());
    ASSERT_TRUE(device->Send("after"));
    ASSERT_TRUE(Logged(5));
    logger->Stop();
    EXPECT_EQ(ReadAll(file), "before");
    EXPECT_EQ(ReadAll(next), "after");
}

// A switch asked for as the logging stops names the next start's file; on a
// port that does not log, the name is simply the next start's.
TEST_F(Logger, ASwitchAskedForWithoutALogNamesTheNextStartsFile) {
    const std::string next = dir.File("next.txt");
    EXPECT_TRUE(logger->SwitchFile(next));
    EXPECT_EQ(logger->OutputFileName(), next);
    ASSERT_EQ(logger->StartWithSettings(), 1);
    pty.Send("x");
    ASSERT_TRUE(Logged(1));
    logger->SwitchFile(file);
    logger->Stop();
    EXPECT_EQ(logger->OutputFileName(), file);
    EXPECT_EQ(ReadAll(next), "x");
}

}  // namespace
}  // namespace tarnwell
