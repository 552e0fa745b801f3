// The port logger and its output file on Win32, under Wine, on COM ports that
// are pseudo-terminals of the test's own.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <thread>

#include "collecting_channel.h"
#include "host_pty.h"
#include "logger_fixture.h"
#include "observed_logger.h"
#include "port_logger.h"
#include "queue_owner.h"
#include "temp_dir.h"
#include "time_index.h"
#include "wait_until.h"

// Last: <windows.h> defines names our headers use (EV_RXCHAR, REG_SZ,
// PostMessage, ...) as macros.
// clang-format off
#include <windows.h>
// clang-format on
// The owner interface's PostMessage, not the Win32 macro.
#undef PostMessage

namespace tarnwell {
namespace {

using namespace test;
namespace fs = std::filesystem;

// UTF-8 paths both ways, whatever the code page.
fs::path Utf8Path(const std::string& utf8) {
    return fs::path(std::u8string(utf8.begin(), utf8.end()));
}
std::string ReadPath(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The time index beside the log: bursts after pauses each stamped at their
// arrival, the start and stop at their offsets, the data covering the log.
TEST_F(Logger, TimeIndexIsWrittenBesideTheLog) {
    ASSERT_EQ(logger->Start(LineSettings{115200, DataBits::Eight, Parity::None, StopBits::One,
                                         FlowControl::None}),
              1);
    std::vector<UtcMicros> sent;
    int64_t total = 0;
    for (unsigned i = 0; i < 3; ++i) {
        if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(700));
        const std::string burst = RandomBytes(500 + 100 * i, 20 + i);
        sent.push_back(UtcNow());
        ASSERT_TRUE(pty.Send(burst));
        total += static_cast<int64_t>(burst.size());
        ASSERT_TRUE(Logged(total));
    }
    logger->Stop();
    const TimeIndex index = ReadTimeIndex(TimeIndexPath(file));
    EXPECT_TRUE(index.hasHeader);
    ASSERT_GE(index.records.size(), 2u);
    EXPECT_EQ(index.records.front().kind, TimeRecordKind::Start);
    EXPECT_EQ(index.records.front().text, "115200,8,N,1,None");
    EXPECT_EQ(index.records.back().kind, TimeRecordKind::Stop);
    EXPECT_EQ(index.records.back().offset, static_cast<uint64_t>(total));
    uint64_t at = 0;
    std::vector<UtcMicros> firsts;
    for (const auto& r : index.records) {
        if (r.kind != TimeRecordKind::Data) continue;
        EXPECT_EQ(r.offset, at);
        at = r.End();
        // A record that begins a burst, not one that follows it at once.
        if (firsts.empty() || r.time - firsts.back() > 300'000) firsts.push_back(r.time);
    }
    EXPECT_EQ(at, static_cast<uint64_t>(total));
    ASSERT_EQ(firsts.size(), sent.size());
    for (size_t i = 1; i < sent.size(); ++i)
        EXPECT_NEAR(static_cast<double>(firsts[i] - firsts[i - 1]),
                    static_cast<double>(sent[i] - sent[i - 1]), 50'000.0)
            << "burst " << i;
}

// Other programs may read the log while it is logged (tail, an editor), but
// no other may write it: not another port of this window, not another copy.
TEST_F(Logger, LogIsReadableButNotWritableWhileOpen) {
    ASSERT_EQ(logger->StartWithSettings(), 1);
    pty.Send("visible to a reader");
    ASSERT_TRUE(Logged(19));
    HANDLE reader =
        CreateFileW(Utf8Path(file).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE) << GetLastError();
    char buf[64] = {};
    DWORD n = 0;
    EXPECT_TRUE(ReadFile(reader, buf, sizeof buf, &n, nullptr));
    EXPECT_EQ(std::string(buf, n), "visible to a reader");
    CloseHandle(reader);

    HANDLE writer =
        CreateFileW(Utf8Path(file).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_EQ(writer, INVALID_HANDLE_VALUE) << "another writer is kept out";
    if (writer != INVALID_HANDLE_VALUE) CloseHandle(writer);

    // The file is refused before its port is tried: this one need not exist.
    QueueOwner o;
    ObservedLogger other("COM99", true, o, 2);
    other.SetOutputFileName(file);
    EXPECT_EQ(other.StartWithSettings(), 0);
    EXPECT_EQ(other.StatusText(), "Unable open file");
    EXPECT_EQ(other.LastFileFailure(), FileFailure::InUse);
    EXPECT_EQ(o.StatusCodes(), std::vector<intptr_t>{kPortFileError});
    EXPECT_FALSE(other.IsOpen());
    pty.Send(" and more");
    ASSERT_TRUE(Logged(28));
    logger->Stop();
    EXPECT_EQ(ReadAll(file), "visible to a reader and more") << "the refused start took nothing";
}

TEST_F(Logger, NonAsciiFolderAndFileNames) {
    const std::string folder = dir.File("Messwerte für Größe — été");
    ASSERT_TRUE(fs::create_directory(Utf8Path(folder)));
    file = folder + "\\journal_日本_ø.log";
    logger->SetOutputFileName(file);
    ASSERT_EQ(logger->StartWithSettings(), 1) << logger->StatusText();
    pty.Send("über");
    ASSERT_TRUE(Logged(5));
    logger->Stop();
    EXPECT_EQ(ReadPath(Utf8Path(file)), "über");
}

// A start that cannot succeed takes nothing from the file: the port is tried
// before the file is emptied.
TEST_F(Logger, ARefusedStartLeavesTheFileAsItWas) {
    const std::string old = "22 bytes of yesterday\n";
    SerialChannel holder;
    ASSERT_EQ(holder.Open(pty.Name(), LineSettings{9600, DataBits::Eight, Parity::None,
                                                   StopBits::One, FlowControl::None}),
              1);
    const std::pair<const char*, std::string> cases[] = {
        {"port that is not there", "COM99"},
        {"port held by another program", pty.Name()},
    };
    for (const auto& [what, port] : cases) {
        SCOPED_TRACE(what);
        WriteAll(file, old);
        QueueOwner o;
        ObservedLogger l(port, true, o, 3);
        l.SetOutputFileName(file);
        EXPECT_EQ(l.StartWithSettings(), 0);
        EXPECT_EQ(l.StatusText(), "Unable open port");
        EXPECT_EQ(o.StatusCodes(), std::vector<intptr_t>{kPortOpenError});
        EXPECT_EQ(ReadAll(file), old);
    }
}

// Only a start by the user empties a file without append; the window's
// resume at launch and a port that comes back keep it.
TEST_F(Logger, AResumeKeepsTheFileWithoutAppend) {
    const std::string old = "yesterday's log\n";
    WriteAll(file, old);
    ASSERT_EQ(logger->ResumeWithSettings(), 1);
    EXPECT_EQ(logger->BytesInFile(), static_cast<int64_t>(old.size()));
    pty.Send("today");
    ASSERT_TRUE(Logged(21));
    logger->Stop();
    EXPECT_EQ(ReadAll(file), old + "today");
}

// A relative name is opened in the log folder and stays as the user typed it.
TEST_F(Logger, RelativeFileNameIsInTheLogFolder) {
    const std::string logs = dir.File("Logs");
    ASSERT_TRUE(fs::create_directory(Utf8Path(logs)));
    logger->SetLogFolder(logs);
    logger->SetOutputFileName("gps.log");
    ASSERT_EQ(logger->StartWithSettings(), 1) << logger->StatusText();
    pty.Send("fix");
    ASSERT_TRUE(Logged(3));
    logger->Stop();
    EXPECT_EQ(ReadAll(logs + "\\gps.log"), "fix");
    EXPECT_EQ(logger->OutputFileName(), "gps.log");
}

// "Unable open file" says why.
TEST_F(Logger, UnableOpenFileGivesTheCause) {
    const std::pair<std::string, FileFailure> cases[] = {
        {dir.File("no\\such\\folder\\log.txt"), FileFailure::NoSuchFolder},
        {dir.Path().string(), FileFailure::IsAFolder},
        {dir.File("COM7.log"), FileFailure::ReservedName},
    };
    for (const auto& [path, failure] : cases) {
        SCOPED_TRACE(path);
        QueueOwner o;
        ObservedLogger l(pty.Name(), true, o, 1);
        l.SetOutputFileName(path);
        EXPECT_EQ(l.StartWithSettings(), 0);
        EXPECT_EQ(l.LastFileFailure(), failure);
        EXPECT_NE(FileFailureText(failure), nullptr);
        EXPECT_NE(FileFailureHint(failure), nullptr);
        EXPECT_EQ(o.StatusCodes(), std::vector<intptr_t>{kPortFileError});
    }
    const std::pair<DWORD, FileFailure> codes[] = {
        {ERROR_PATH_NOT_FOUND, FileFailure::NoSuchFolder},
        {ERROR_ACCESS_DENIED, FileFailure::AccessDenied},
        {ERROR_WRITE_PROTECT, FileFailure::ReadOnly},
        {ERROR_SHARING_VIOLATION, FileFailure::InUse},
        {ERROR_GEN_FAILURE, FileFailure::None},
    };
    for (auto [code, failure] : codes)
        EXPECT_EQ(FileFailureOf(CFileException(CFileException::CauseFromWin32Error(code),
                                               dir.File("log.txt"), static_cast<long>(code))),
                  failure)
            << code;
}

// Windows opens the device, not a file, for these names in every folder; the
// logger refuses them before anything is opened.
TEST_F(Logger, DeviceNamesAreRefusedAsLogFiles) {
    for (const char* name :
         {"COM5.bin", "com1", "NUL", "con.txt", "LPT9.log", "aux .log", "Prn.x.y"}) {
        SCOPED_TRACE(name);
        QueueOwner o;
        ObservedLogger l(pty.Name(), true, o, 2);
        l.SetOutputFileName(dir.File(name));
        EXPECT_EQ(l.StartWithSettings(), 0);
        EXPECT_EQ(l.StatusText(), kStatusReservedName);
        EXPECT_EQ(o.StatusCodes(), std::vector<intptr_t>{kPortFileError});
        EXPECT_FALSE(l.IsOpen());
        EXPECT_TRUE(NamesReservedDevice(name));
    }
    for (const char* name : {"COM5port.txt", "COM10.txt", "console.log", "nul-free.txt", "LPT0"})
        EXPECT_FALSE(NamesReservedDevice(dir.File(name))) << name;
}

// A real file system that fills: a small tmpfs that the runner mounts where it
// may. Windows reports ERROR_DISK_FULL there, which is the disk-full cause.
TEST_F(Logger, FullDiskReportsDiskFullAndResumesWhenRoomReturns) {
    const char* disk = std::getenv("TARNWELL_SMALL_DISK");
    if (!disk) GTEST_SKIP() << "no small disk to fill here";
    const std::string filler = std::string(disk) + "\\filler";
    WriteAll(filler, std::string(96 * 1024, 'f'));
    file = std::string(disk) + "\\log.txt";
    logger->SetOutputFileName(file);
    ASSERT_EQ(logger->StartWithSettings(), 1);
    pty.Send(RandomBytes(100000, 5));
    ASSERT_TRUE(WaitUntil([&] { return owner.StatusCodes().size() >= 2; }));
    EXPECT_EQ(owner.StatusCodes()[1], kPortWriteError);
    EXPECT_EQ(logger->StatusText(), "Disk full while accessing " + file + ".");
    EXPECT_TRUE(logger->IsOpen()) << "logging goes on";
    fs::remove(filler);
    const std::string tail = "room again";
    pty.Send(tail);
    ASSERT_TRUE(WaitUntil([&] { return ReadAll(file).ends_with(tail); }));
    ASSERT_TRUE(WaitUntil([&] { return logger->StatusText() == kStatusResumed; }));
    logger->Stop();
    EXPECT_EQ(static_cast<int64_t>(fs::file_size(file)), logger->BytesInFile())
        << "the file holds whole blocks only";
    EXPECT_EQ(logger->BytesReceived(), 100000 + static_cast<int64_t>(tail.size()))
        << "every byte that arrived";
    EXPECT_EQ(owner.StatusCodes().back(), kPortResumed);
}

// A pipe whose reader takes everything: every block fits whole, so all of
// the stream arrives and none of it is a write failure. The pipe holds more
// than a second of the stream, so a reader that a busy machine holds back
// for a moment is not a reader that stopped taking.
TEST_F(Logger, NamedPipeWhoseReaderKeepsUpGetsEverything) {
    const std::string name = "\\\\.\\pipe\\tarnwell-all-" + std::to_string(GetCurrentProcessId());
    const std::wstring wide(name.begin(), name.end());
    HANDLE reader = CreateNamedPipeW(wide.c_str(), PIPE_ACCESS_INBOUND, PIPE_TYPE_BYTE | PIPE_WAIT,
                                     1, 4096, 1 << 20, 0, nullptr);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    logger->SetOutputFileName(name);
    ASSERT_EQ(logger->StartWithSettings(), 1) << logger->StatusText();
    const std::string data = RandomBytes(200000, 17);
    std::string got;
    std::thread drain([&] {
        char buffer[4096];
        DWORD n = 0;
        while (got.size() < data.size() && ReadFile(reader, buffer, sizeof buffer, &n, nullptr))
            got.append(buffer, n);
    });
    for (size_t at = 0; at < data.size(); at += 20000) pty.Send(data.substr(at, 20000));
    const bool all = Logged(static_cast<int64_t>(data.size()));
    logger->Stop();  // a drain still reading sees the pipe's end
    drain.join();
    CloseHandle(reader);
    EXPECT_TRUE(all) << logger->BytesInFile() << " of " << data.size();
    EXPECT_TRUE(got == data) << got.size() << " bytes arrived through the pipe";
    EXPECT_EQ(owner.StatusCodes(), std::vector<intptr_t>{kPortStarted}) << "no write failed";
}

// A named pipe as the output file, whose reader pauses: a full pipe is a
// write failure, and Stop never waits for the reader.
TEST_F(Logger, NamedPipeWhoseReaderPausesNeverHoldsTheStop) {
    const std::string name = "\\\\.\\pipe\\tarnwell-log-" + std::to_string(GetCurrentProcessId());
    const std::wstring wide(name.begin(), name.end());
    HANDLE reader = CreateNamedPipeW(wide.c_str(), PIPE_ACCESS_INBOUND, PIPE_TYPE_BYTE | PIPE_WAIT,
                                     1, 4096, 4096, 0, nullptr);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    logger->SetOutputFileName(name);
    ASSERT_EQ(logger->StartWithSettings(), 1);
    // More than the pipe holds. Not asserted: with a worker held by the pipe the
    // line fills up, and the test must go on to free the stop.
    pty.Send(RandomBytes(40000, 13));
    const bool failed =
        WaitUntil([&] { return owner.StatusCodes().size() >= 2; }, std::chrono::seconds(20));
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        logger->Stop();
        stopped = true;
    });
    const bool inTime = WaitUntil([&] { return stopped.load(); }, std::chrono::seconds(10));
    // A stop that hangs is freed by reading, so that the test can end.
    std::string got;
    char buffer[4096];
    while (!stopped) {
        DWORD available = 0, n = 0;
        if (!PeekNamedPipe(reader, nullptr, 0, nullptr, &available, nullptr)) break;
        if (available == 0) {
            Sleep(10);
            continue;
        }
        if (!ReadFile(reader, buffer, sizeof buffer, &n, nullptr)) break;
        got.append(buffer, n);
    }
    stopper.join();
    CloseHandle(reader);
    EXPECT_TRUE(failed) << "a full pipe is a write failure";
    EXPECT_TRUE(inTime) << "Stop waited for the pipe's reader";
    ASSERT_GE(owner.StatusCodes().size(), 2u);
    EXPECT_EQ(owner.StatusCodes()[1], kPortWriteError);
}

// The device map lists a port while its device exists: an adapter's driver
// takes the value out at an unplug and puts it back when it returns.
class DeviceMapEntry {
public:
    explicit DeviceMapEntry(const std::string& port) : m_port(port.begin(), port.end()) {
        RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Hardware\\DeviceMap\\SerialComm", 0, KEY_ALL_ACCESS,
                      &m_map);
        for (DWORD i = 0; m_map; ++i) {
            wchar_t name[256], data[256];
            DWORD nameLength = 256, size = sizeof data, type = 0;
            if (RegEnumValueW(m_map, i, name, &nameLength, nullptr, &type,
                              reinterpret_cast<BYTE*>(data), &size) != ERROR_SUCCESS)
                break;
            if (m_port == data) {
                m_name = name;
                break;
            }
        }
    }
    ~DeviceMapEntry() {
        for (const auto& name : m_extra) RegDeleteValueW(m_map, name.c_str());
        Add();
        if (m_map) RegCloseKey(m_map);
    }
    bool Found() const { return !m_name.empty(); }
    void Remove() { RegDeleteValueW(m_map, m_name.c_str()); }
    void Add() { Write(m_name); }
    // The port listed once more, under another device's name: a driver that
    // numbers its devices gives the replugged adapter a new one.
    void AddUnder(const std::wstring& device) {
        m_extra.push_back(device);
        Write(device);
    }

private:
    void Write(const std::wstring& name) {
        RegSetValueExW(m_map, name.c_str(), 0, REG_SZ,
                       reinterpret_cast<const BYTE*>(m_port.c_str()),
                       static_cast<DWORD>((m_port.size() + 1) * sizeof(wchar_t)));
    }

    HKEY m_map = nullptr;
    std::wstring m_port, m_name;
    std::vector<std::wstring> m_extra;
};

TEST_F(Logger, VanishedPortWaitsWithoutCostAndStopsPromptly) {
    logger->SetAppend(1);
    ASSERT_EQ(logger->StartWithSettings(), 1);
    pty.Send("before unplug");
    ASSERT_TRUE(Logged(13));
    pty.CloseMaster();
    ASSERT_TRUE(WaitUntil([&] { return logger->StatusText() == kStatusWaiting; }));
    EXPECT_EQ(owner.StatusCodes(), (std::vector<intptr_t>{kPortStarted, kPortLost}));
    EXPECT_FALSE(logger->IsOpen()) << "the device is let go at once";
    EXPECT_TRUE(logger->IsWaitingForPort());
    EXPECT_EQ(ReadAll(file), "before unplug");
    const auto t0 = std::chrono::steady_clock::now();
    logger->Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
    EXPECT_EQ(logger->StatusText(), "Logging stopped");
    EXPECT_FALSE(logger->HasWorker());
}

TEST_F(Logger, ReturningPortResumesWithItsSettingsIntoTheSameFile) {
    DeviceMapEntry entry(pty.Name());
    ASSERT_TRUE(entry.Found()) << pty.Name();
    ASSERT_EQ(logger->Start(LineSettings{57600, DataBits::Eight, Parity::Odd, StopBits::Two,
                                         FlowControl::None}),
              1)
        << logger->StatusText() << " " << static_cast<int>(logger->LastOpenFailure());
    pty.Send("before;");
    ASSERT_TRUE(Logged(7));
    entry.Remove();
    pty.CloseMaster();
    ASSERT_TRUE(WaitUntil([&] { return logger->StatusText() == kStatusWaiting; }));
    // A setting changed while the port is away is what it comes back with.
    EXPECT_EQ(logger->SetBaudRate(38400), 1);
    ASSERT_TRUE(pty.Replug());
    entry.Add();
    ASSERT_TRUE(WaitUntil([&] { return logger->StatusText() == kStatusResumed; }));
    EXPECT_EQ(owner.StatusCodes(), (std::vector<intptr_t>{kPortStarted, kPortLost, kPortResumed}));
    const auto line = pty.State();
    EXPECT_EQ(line.baud, 38400u);
    EXPECT_TRUE(line.cstopb && line.parodd);
    pty.Send("after");
    ASSERT_TRUE(Logged(12));
    logger->Stop();
    EXPECT_EQ(ReadAll(file), "before;after");
}

// How the driver's device map meets the worker's wait: the returning port is
// taken whichever of them comes first.
enum class MapOrder {
    // The value was taken out and put back before the worker saw the loss, as
    // a quick replug is.
    BackBeforeTheLossIsNoticed,
    // The value stays through the unplug; the port is listed again, under a
    // new device name, when the device starts. The first listing finds
    // nothing to open yet.
    KeptAndListedAgain,
};

struct MapReturn : Logger, ::testing::WithParamInterface<MapOrder> {};

TEST_P(MapReturn, ReturningPortResumes) {
    DeviceMapEntry entry(pty.Name());
    ASSERT_TRUE(entry.Found()) << pty.Name();
    ASSERT_EQ(logger->StartWithSettings(), 1);
    pty.Send("before;");
    ASSERT_TRUE(Logged(7));
    if (GetParam() == MapOrder::BackBeforeTheLossIsNoticed) {
        entry.Remove();
        entry.Add();
        ASSERT_TRUE(pty.Replug());
    } else {
        ASSERT_TRUE(pty.CloseMaster());
        ASSERT_TRUE(WaitUntil([&] { return logger->StatusText() == kStatusWaiting; }));
        entry.AddUnder(L"\\Device\\TarnwellTest0");
        ASSERT_TRUE(pty.Replug());
        entry.AddUnder(L"\\Device\\TarnwellTest1");
    }
    ASSERT_TRUE(WaitUntil([&] { return logger->StatusText() == kStatusResumed; }))
        << logger->StatusText();
    EXPECT_EQ(owner.StatusCodes(), (std::vector<intptr_t>{kPortStarted, kPortLost, kPortResumed}));
    pty.Send("after");
    ASSERT_TRUE(Logged(12));
    logger->Stop();
    EXPECT_EQ(ReadAll(file), "before;after");
}

INSTANTIATE_TEST_SUITE_P(Orders, MapReturn,
                         ::testing::Values(MapOrder::BackBeforeTheLossIsNoticed,
                                           MapOrder::KeptAndListedAgain),
                         [](const auto& info) {
                             return info.param == MapOrder::BackBeforeTheLossIsNoticed
                                        ? "BackBeforeTheLossIsNoticed"
                                        : "KeptAndListedAgain";
                         });

}  // namespace
}  // namespace tarnwell
