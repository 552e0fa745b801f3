// The port logger on real pseudo-terminals and real files.
#include "port_logger.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <random>
#include <thread>

#include "pty_pair.h"
#include "queue_owner.h"
#include "temp_dir.h"
#include "wait_until.h"

namespace tarnwell {
namespace {

using namespace test;
namespace fs = std::filesystem;

std::string RandomBytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen() & 0xFF);
    return s;
}

struct Logger : ::testing::Test {
    TempDir dir;
    PtyPair pty;
    QueueOwner owner;
    std::string file = dir.File("log.txt");
    std::unique_ptr<PortLogger> logger = Make(true);

    std::unique_ptr<PortLogger> Make(bool shown, const std::string& port = "") {
        auto l =
            std::make_unique<PortLogger>(port.empty() ? pty.SlavePath() : port, shown, owner, 4);
        l->SetOutputFileName(file);
        return l;
    }
    bool Logged(int64_t n) {
        return WaitUntil([&] { return logger->BytesInFile() >= n; }) && logger->BytesInFile() == n;
    }
};

TEST_F(Logger, NewLoggerDefaults) {
    PortLogger l("ttyS0", false, owner, 0);
    EXPECT_EQ(l.StatusText(), "Ready to start");
    EXPECT_EQ(l.BytesReceived(), 0);
    EXPECT_EQ(l.BytesInFile(), 0);
    EXPECT_EQ(l.Logging(), 0);
    EXPECT_EQ(l.Append(), 0);
    EXPECT_EQ(l.OutputFileName(), "");
    const PortSettings& s = l.Settings();
    EXPECT_EQ(std::vector<int>({s.baudRate, s.dataBits, s.parity, s.stopBits, s.flowControl}),
              std::vector<int>({9600, 3, 0, 0, 2}));
}

TEST_F(Logger, MegabytesOfRandomDataArriveByteExact) {
    const std::string data = RandomBytes(4 << 20, 7);
    ASSERT_EQ(logger->Start(115200, 8, NOPARITY, ONESTOPBIT, 0), 1);
    EXPECT_EQ(logger->StatusText(), "Logging started");
    ASSERT_TRUE(pty.Send(data));
    ASSERT_TRUE(Logged(static_cast<int64_t>(data.size())));
    logger->Stop();
    EXPECT_EQ(logger->StatusText(), "Logging stopped");
    EXPECT_EQ(logger->BytesReceived(), static_cast<int64_t>(data.size()));
    EXPECT_TRUE(ReadAll(file) == data) << "file differs from what was sent";
    EXPECT_EQ(owner.StatusCodes(), std::vector<intptr_t>{kPortStarted});
    EXPECT_EQ(owner.All().front(), (Posted{WM_PORT_STATUS, 4, kPortStarted}));
    EXPECT_GT(owner.Count(WM_PORT_DATA), 0u);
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

TEST_F(Logger, AppendKeepsAndOverwriteEmpties) {
    WriteAll(file, std::string(1000, 'a'));
    logger->SetAppend(1);
    ASSERT_EQ(logger->StartWithSettings(), 1);
    EXPECT_EQ(logger->BytesInFile(), 1000);
    pty.Send("0123456789");
    ASSERT_TRUE(Logged(1010));
    EXPECT_EQ(logger->BytesReceived(), 10);
    logger->Stop();
    EXPECT_EQ(ReadAll(file), std::string(1000, 'a') + "0123456789");

    logger->SetAppend(0);
    ASSERT_EQ(logger->StartWithSettings(), 1);
    EXPECT_EQ(logger->BytesInFile(), 0);
    EXPECT_EQ(fs::file_size(file), 0u);
    EXPECT_EQ(logger->BytesReceived(), 10);
}

TEST_F(Logger, MissingFolderLeavesThePortClosed) {
    logger->SetOutputFileName(dir.File("no/such/folder/log.txt"));
    EXPECT_EQ(logger->StartWithSettings(), 0);
    EXPECT_EQ(logger->StatusText(), "Unable open file");
    EXPECT_EQ(owner.All(), std::vector<Posted>{(Posted{WM_PORT_STATUS, 4, kPortFileError})});
    EXPECT_FALSE(logger->IsOpen());
    SerialChannel other;
    EXPECT_EQ(other.Open(pty.SlavePath(), 9600, 8, 0, 0, 0), 1) << "the port was not touched";
}

TEST_F(Logger, PortThatIsGoneEmptiesTheFileWithoutAppend) {
    WriteAll(file, "old contents");
    logger = Make(true, "/dev/tarnwell-gone-port");
    EXPECT_EQ(logger->StartWithSettings(), 0);
    EXPECT_EQ(logger->StatusText(), "Unable open port");
    EXPECT_EQ(owner.StatusCodes(), std::vector<intptr_t>{kPortOpenError});
    EXPECT_EQ(fs::file_size(file), 0u);

    WriteAll(file, "old contents");
    logger->SetAppend(1);
    EXPECT_EQ(logger->StartWithSettings(), 0);
    EXPECT_EQ(ReadAll(file), "old contents");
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
    EXPECT_EQ(logger->BytesReceived(), 0) << "a block that was not written is not counted";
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
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
    const std::string tail = "tail after the disk had room again";
    pty.Send(tail);
    ASSERT_TRUE(WaitUntil([&] { return ReadAll(file).ends_with(tail); }));
    logger->Stop();
    const std::string got = ReadAll(file);
    EXPECT_EQ(got.substr(0, 3000), head);
    EXPECT_EQ(static_cast<int64_t>(got.size()), logger->BytesInFile());
    EXPECT_EQ(logger->BytesReceived(), logger->BytesInFile());
    EXPECT_EQ(owner.Count(WM_PORT_STATUS), 2u) << "a failing stretch is reported once";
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
    ASSERT_EQ(logger->StartWithSettings(), 1);
    pty.Send(RandomBytes(100000, 5));
    ASSERT_TRUE(WaitUntil([&] { return owner.StatusCodes().size() >= 2; }));
    EXPECT_EQ(logger->StatusText(), "Disk full while accessing " + file + ".");
    EXPECT_EQ(owner.StatusCodes()[1], kPortWriteError);
    fs::remove(filler);
    const std::string tail = "room again";
    ASSERT_TRUE(WaitUntil([&] {
        pty.Send(tail);
        return ReadAll(file).ends_with(tail);
    }));
    logger->Stop();
    EXPECT_EQ(static_cast<int64_t>(fs::file_size(file)), logger->BytesInFile());
}

TEST_F(Logger, VanishedPortIsReportedReleasedAndRestartable) {
    // The port is a link, as a udev name is: the replugged device comes back
    // under the same name.
    const std::string link = dir.File("ttyV0");
    fs::create_symlink(pty.SlavePath(), link);
    logger = Make(true, link);
    logger->SetAppend(1);
    ASSERT_EQ(logger->StartWithSettings(), 1);
    pty.Send("before unplug");
    ASSERT_TRUE(Logged(13));
    pty.CloseMaster();
    ASSERT_TRUE(WaitUntil([&] { return owner.StatusCodes().size() == 2; }));
    EXPECT_EQ(owner.StatusCodes()[1], kPortLost);
    EXPECT_EQ(logger->StatusText(), "Unable read port");
    EXPECT_FALSE(logger->IsOpen()) << "the device is let go at once";
    EXPECT_EQ(ReadAll(file), "before unplug");

    PtyPair replugged;
    fs::remove(link);
    fs::create_symlink(replugged.SlavePath(), link);
    auto t0 = std::chrono::steady_clock::now();
    logger->Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
    EXPECT_EQ(logger->StatusText(), "Logging stopped");
    ASSERT_EQ(logger->StartWithSettings(), 1);
    replugged.Send(" and after");
    ASSERT_TRUE(Logged(23));
    logger.reset();
    EXPECT_EQ(ReadAll(file), "before unplug and after");
}

TEST_F(Logger, DestroyingALoggingLoggerStopsItFirst) {
    ASSERT_EQ(logger->StartWithSettings(), 1);
    pty.Send("kept");
    ASSERT_TRUE(Logged(4));
    logger.reset();
    EXPECT_EQ(ReadAll(file), "kept");
    SerialChannel other;
    EXPECT_EQ(other.Open(pty.SlavePath(), 9600, 8, 0, 0, 0), 1) << "the port was released";

    WriteAll(file, "untouched");
    { PortLogger idle(pty.SlavePath(), true, owner, 0); }
    EXPECT_EQ(ReadAll(file), "untouched");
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

// A window that acknowledges each message before it reads the counters always
// ends with the final counts, however many blocks it did not see posted.
TEST_F(Logger, AcknowledgingWindowEndsWithTheFinalCounts) {
    struct AckingOwner : PortOwner {
        PortLogger* logger = nullptr;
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
    auto l = std::make_unique<PortLogger>(pty.SlavePath(), true, acking, 0);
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

TEST(FileException, MessagesForEveryCause) {
    struct Case {
        int cause;
        const char* text;
    };
    const Case cases[] = {
        {0, "No error occurred."},
        {1, "An unknown error occurred while accessing /x/f.txt."},
        {2, "/x/f.txt was not found."},
        {3, "/x/f.txt contains an invalid path."},
        {4, "/x/f.txt could not be opened because there are too many open files."},
        {5, "Access to /x/f.txt was denied."},
        {6, "An invalid file handle was associated with /x/f.txt."},
        {7, "/x/f.txt could not be removed because it is the current directory."},
        {8, "/x/f.txt could not be created because the directory is full."},
        {9, "Seek failed on /x/f.txt"},
        {10, "A hardware I/O error was reported while accessing /x/f.txt."},
        {11, "A sharing violation occurred while accessing /x/f.txt."},
        {12, "A locking violation occurred while accessing /x/f.txt."},
        {13, "Disk full while accessing /x/f.txt."},
        {14, "An attempt was made to access /x/f.txt past its end."},
    };
    for (const Case& c : cases) {
        char buf[255];
        ASSERT_TRUE(CFileException(c.cause, "/x/f.txt").GetErrorMessage(buf, sizeof buf));
        EXPECT_STREQ(buf, c.text);
    }
    EXPECT_EQ(CFileException(5, "").ErrorMessage(), "Access to an unnamed file was denied.");
    EXPECT_FALSE(CFileException(13, "f").GetErrorMessage(nullptr, 255));
    const std::string longName(400, 'n');
    char buf[255];
    CFileException(13, longName).GetErrorMessage(buf, sizeof buf);
    EXPECT_EQ(std::string(buf).size(), 254u);
}

TEST(FileException, ErrnoMapping) {
    const std::pair<int, int> cases[] = {{ENOSPC, 13},      {EDQUOT, 13}, {EFBIG, 13}, {EACCES, 5},
                                         {EPERM, 5},        {EROFS, 5},   {ENOENT, 2}, {ENOTDIR, 3},
                                         {ENAMETOOLONG, 3}, {EMFILE, 4},  {ENFILE, 4}, {EBADF, 6},
                                         {EIO, 10},         {EINVAL, 1}};
    for (auto [err, cause] : cases) EXPECT_EQ(CFileException::CauseFromErrno(err), cause) << err;
}

}  // namespace
}  // namespace tarnwell
