// The program without its window: --headless on virtual ports, --list, the
// command line, one headless copy per user, and a window beside it. Every copy
// runs with private settings, runtime folder and machine store, and with no
// display: a toolkit object created on these paths would end the program.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "command_line.h"
#include "line_stamp.h"
#include "log_rotation.h"
#include "program_folders.h"
#include "pty_pair.h"
#include "spawned_program.h"
#include "status_socket.h"
#include "time_index.h"

namespace tarnwell {
namespace {

using namespace test;
namespace fs = std::filesystem;

// True when nobody holds the device: it was never opened, or it was let go.
bool Unlocked(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
}

struct Headless : ::testing::Test {
    TempDir dir;
    std::map<std::string, std::string> env = PrivateEnvironment(dir);
    std::string machine = "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Hardware\\DeviceMap\\SerialComm]\n";
    std::string store = "REGEDIT4\n";
    int spawned = 0;

    std::string StorePath() const { return dir.File("config/tarnwell-datalogger/user.reg"); }

    // A registered virtual port named `name` in the test's folder, a link to
    // `pty`'s slave (or to nothing).
    std::string Port(const std::string& name, const PtyPair* pty) {
        const std::string path = dir.File(name);
        if (pty) fs::create_symlink(pty->SlavePath(), path);
        machine += "\"" + name + "\"=\"" + path + "\"\n";
        WriteAll(dir.File("machine.reg"), machine);
        return path;
    }
    // Stored settings of a port: REGEDIT4 value lines.
    void Store(const std::string& port, const std::string& values) {
        store += "\n[HKEY_CURRENT_USER\\Software\\Orvane\\Daxwell\\" + port + "]\n" + values;
        fs::create_directories(fs::path(StorePath()).parent_path());
        WriteAll(StorePath(), store);
    }
    static std::string Logging(const std::string& file) {
        return "\"logging\"=dword:00000001\n\"file\"=\"" + file +
               "\"\n\"flowctrl\"=dword:00000000\n";
    }

    std::unique_ptr<SpawnedProgram> Run(std::vector<std::string> args,
                                        std::map<std::string, std::string> extraEnv = {},
                                        const std::vector<std::string>& unset = {}) {
        auto e = env;
        for (auto& [k, v] : extraEnv) e[k] = v;
        for (const auto& k : unset) e.erase(k);
        auto p = std::make_unique<SpawnedProgram>(TARNWELL_PROGRAM, args, e,
                                                  dir.File("run" + std::to_string(spawned++)));
        EXPECT_TRUE(p->Started());
        return p;
    }

    // The status texts reported for `port`, in order. Every line on standard
    // error must be a status line: time, who, text.
    static std::vector<std::string> Statuses(const SpawnedProgram& p, const std::string& port) {
        static const std::regex line("^(" + kStampPattern + ") (.+?): (.+)$");
        std::vector<std::string> texts;
        for (const std::string& l : p.ErrLines()) {
            std::smatch m;
            EXPECT_TRUE(std::regex_match(l, m, line)) << "not a status line: " << l;
            if (m.size() == 4 && m[2] == port) texts.push_back(m[3]);
        }
        return texts;
    }
    static bool Reported(const SpawnedProgram& p, const std::string& port,
                         const std::string& text) {
        for (const auto& t : Statuses(p, port))
            if (t == text) return true;
        return false;
    }
};

TEST_F(Headless, LogsEveryFlaggedPortByteExactAndSigtermLosesNothing) {
    PtyPair a, b, c;
    const std::string pa = Port("ttyA", &a), pb = Port("ttyB", &b), pc = Port("ttyC", &c);
    const std::string la = dir.File("a.log"), lb = dir.File("b.log"), lc = dir.File("c.log");
    Store(pa, Logging(la) + "\"baudrate\"=dword:0001c200\n");
    Store(pb, Logging(lb) + "\"baudrate\"=dword:0000e100\n\"stopbits\"=dword:00000002\n");
    Store(pc, "\"logging\"=dword:00000000\n\"file\"=\"" + lc + "\"\n");
    const std::string storeBefore = ReadAll(StorePath());

    auto p = Run({"--headless"});
    ASSERT_TRUE(WaitUntil([&] {
        return Reported(*p, pa, "Logging started") && Reported(*p, pb, "Logging started");
    })) << p->Err();
    // Each with its own stored settings; the port whose flag is clear is not touched.
    EXPECT_EQ(a.State().baud, 115200u);
    EXPECT_EQ(b.State().baud, 57600u);
    EXPECT_TRUE(b.State().cstopb);
    EXPECT_TRUE(Unlocked(c.SlavePath()));
    EXPECT_FALSE(fs::exists(lc));

    const std::string streamB = RandomBytes(64 * 1024, 2);
    ASSERT_TRUE(b.Send(streamB));
    ASSERT_TRUE(WaitUntil([&] { return FileSize(lb) == streamB.size(); }));

    // A stream that is still arriving when SIGTERM comes: what was sent before
    // the signal is all in the file, in order, and nothing else.
    const std::string first = RandomBytes(128 * 1024, 1), second = RandomBytes(128 * 1024, 7);
    ASSERT_TRUE(a.Send(first));
    ASSERT_TRUE(WaitUntil([&] { return FileSize(la) >= 64 * 1024; }));
    ASSERT_TRUE(a.Send(second));
    p->Signal(SIGTERM);
    ASSERT_TRUE(p->WaitForExit());
    EXPECT_TRUE(p->Exited(0)) << "status " << p->Status() << "\n" << p->Err();
    EXPECT_TRUE(ReadAll(la) == first + second) << FileSize(la) << " bytes in the file";
    EXPECT_TRUE(ReadAll(lb) == streamB);

    // One line per change, and the ports are let go.
    const std::vector<std::string> startedStopped = {"Logging started", "Logging stopped"};
    EXPECT_EQ(Statuses(*p, pa), startedStopped);
    EXPECT_EQ(Statuses(*p, pb), startedStopped);
    EXPECT_TRUE(Statuses(*p, pc).empty());
    EXPECT_TRUE(Unlocked(a.SlavePath()));
    EXPECT_TRUE(Unlocked(b.SlavePath()));
    EXPECT_EQ(ReadAll(StorePath()), storeBefore) << "the store is the window's to write";
    EXPECT_TRUE(p->Out().empty());
}

// A stop signal asks every port to stop before it waits for any: their
// drains and last syncs run side by side, so a machine with hundreds of
// ports stops within its service's time-out. The trace shows the order; each
// port still keeps what arrived, its stop record and its status line.
TEST_F(Headless, SigtermStopsEveryPortTogetherWithAllItsGuarantees) {
    constexpr int kPorts = 8;
    std::vector<std::unique_ptr<PtyPair>> ptys;
    std::vector<std::string> ports, logs, sent;
    for (int i = 0; i < kPorts; ++i) {
        ptys.push_back(std::make_unique<PtyPair>());
        ports.push_back(Port("ttyT" + std::to_string(i), ptys.back().get()));
        logs.push_back(dir.File("t" + std::to_string(i) + ".log"));
        Store(ports.back(), Logging(logs.back()));
    }
    auto p = Run({"--headless", "--trace"});
    ASSERT_TRUE(WaitUntil([&] {
        for (const std::string& port : ports)
            if (!Reported(*p, port, "Logging started")) return false;
        return true;
    })) << p->Err();
    for (int i = 0; i < kPorts; ++i) {
        sent.push_back(RandomBytes(16 * 1024, 40 + i));
        ASSERT_TRUE(ptys[i]->Send(sent.back()));
    }
    p->Signal(SIGTERM);
    ASSERT_TRUE(p->WaitForExit());
    EXPECT_TRUE(p->Exited(0)) << p->Err();

    static const std::regex traceLine("^" + kStampPattern + " tarnwell-datalogger (.+?): (.+)$");
    std::vector<size_t> stopping, stopped;
    const std::vector<std::string> lines = p->ErrLines();
    for (size_t at = 0; at < lines.size(); ++at) {
        std::smatch m;
        if (!std::regex_match(lines[at], m, traceLine)) continue;
        if (m[2] == "stopping") stopping.push_back(at);
        if (m[2] == "stopped") stopped.push_back(at);
    }
    ASSERT_EQ(stopping.size(), static_cast<size_t>(kPorts)) << p->Err();
    ASSERT_EQ(stopped.size(), static_cast<size_t>(kPorts)) << p->Err();
    EXPECT_LT(*std::max_element(stopping.begin(), stopping.end()),
              *std::min_element(stopped.begin(), stopped.end()))
        << "every port asked before any is waited for\n"
        << p->Err();
    for (int i = 0; i < kPorts; ++i) {
        EXPECT_TRUE(ReadAll(logs[i]) == sent[i]) << logs[i];
        const TimeIndex index = ReadTimeIndex(TimeIndexPath(logs[i]));
        ASSERT_FALSE(index.records.empty()) << logs[i];
        EXPECT_EQ(index.records.back().kind, TimeRecordKind::Stop) << logs[i];
        EXPECT_EQ(index.records.back().offset, sent[i].size()) << logs[i];
        EXPECT_TRUE(Reported(*p, ports[i], "Logging stopped")) << p->Err();
    }
}

// The autumn night, on the real program under faketime: the clock goes back
// from 02:59:59 CEST to 02:00:00 CET while a port rotates at 4 KiB and keeps
// two parts. The parts sort in arrival order, the two kept hold the newest
// bytes, and the parts and the live file in name order are the stream's end.
TEST_F(Headless, AcrossTheAutumnChangeThePartsKeptAreTheNewest) {
    const std::string faketime = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1";
    if (!fs::exists(faketime)) GTEST_SKIP() << "faketime is not installed (scripts/deps.sh)";
    PtyPair a;
    const std::string pa = Port("ttyDst", &a), la = dir.File("dst.log");
    Store(pa, Logging(la) + "\"rotatekb\"=dword:00000004\n\"keepparts\"=dword:00000002\n");
    // Ten seconds before 2026-10-25T01:00:00Z, when Berlin's clocks go back.
    constexpr int64_t kChange = 1792890000;
    const int64_t offset = kChange - 10 - UtcNow() / 1'000'000;
    // Under AddressSanitizer: a library preloaded before its runtime is no fault here.
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string asanOptions =
        std::string(asan && *asan ? std::string(asan) + ":" : "") + "verify_asan_link_order=0";
    auto p =
        Run({"--headless"}, {{"TZ", "Europe/Berlin"},
                             {"LD_PRELOAD", faketime},
                             {"ASAN_OPTIONS", asanOptions},
                             {"FAKETIME", (offset >= 0 ? "+" : "") + std::to_string(offset) + "s"},
                             {"FAKETIME_DONT_FAKE_MONOTONIC", "1"},
                             {"FAKETIME_NO_CACHE", "1"}});
    ASSERT_TRUE(WaitUntil([&] { return Reported(*p, pa, "Logging started"); })) << p->Err();
    // A kibibyte every quarter of a second, for 10 s before the change and 10 s after it.
    std::string sent;
    for (int i = 0; i < 80; ++i) {
        const std::string block = RandomBytes(1024, 300 + i);
        ASSERT_TRUE(a.Send(block));
        sent += block;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));  // the line's pace
    }
    const auto held = [&] {
        size_t n = FileSize(la);
        for (const std::string& part : ListParts(la)) n += FileSize(part);
        return n;
    };
    // Everything sent is in the live file and the kept parts, or was pruned.
    ASSERT_TRUE(WaitUntil([&] { return ReadAll(la).size() > 0 && held() >= 8 * 1024; }));
    p->Signal(SIGTERM);
    ASSERT_TRUE(p->WaitForExit());
    EXPECT_TRUE(p->Exited(0)) << p->Err();

    const std::vector<std::string> parts = ListParts(la);
    ASSERT_EQ(parts.size(), 2u);
    std::string joined;
    int64_t lastFirst = 0;
    for (const std::string& file : {parts[0], parts[1], la}) {
        joined += ReadAll(file);
        const TimeIndex index = ReadTimeIndex(TimeIndexPath(file));
        const auto data =
            std::find_if(index.records.begin(), index.records.end(),
                         [](const TimeRecord& r) { return r.kind == TimeRecordKind::Data; });
        ASSERT_NE(data, index.records.end()) << file;
        EXPECT_GT(data->time, lastFirst) << file << ": in arrival order";
        lastFirst = data->time;
    }
    EXPECT_GT(ReadTimeIndex(TimeIndexPath(parts[0])).records.front().time, kChange * 1'000'000)
        << "the parts kept are from after the change";
    ASSERT_LE(joined.size(), sent.size());
    EXPECT_TRUE(joined == sent.substr(sent.size() - joined.size())) << "the stream's end, whole";
}

TEST_F(Headless, SigusrOneReopensEveryLogByNameWhileStreaming) {
    PtyPair a;
    const std::string pa = Port("ttyA", &a);
    const std::string la = dir.File("a.log");
    Store(pa, Logging(la));
    auto p = Run({"--headless"});
    ASSERT_TRUE(WaitUntil([&] { return Reported(*p, pa, "Logging started"); })) << p->Err();

    // What logrotate with "create" does: rename, then the unit's reload.
    const std::string first = RandomBytes(256 * 1024, 3), second = RandomBytes(256 * 1024, 4);
    ASSERT_TRUE(a.Send(first));
    ASSERT_TRUE(WaitUntil([&] { return FileSize(la) >= 64 * 1024; }));
    fs::rename(la, la + ".1");
    p->Signal(SIGUSR1);
    ASSERT_TRUE(a.Send(second));
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(la); }));
    ASSERT_TRUE(WaitUntil([&] { return FileSize(la + ".1") + FileSize(la) == 512u * 1024; }));
    p->Signal(SIGTERM);
    ASSERT_TRUE(p->WaitForExit());
    EXPECT_TRUE(p->Exited(0)) << p->Err();
    EXPECT_TRUE(ReadAll(la + ".1") + ReadAll(la) == first + second);
    EXPECT_NE(p->Err().find("reopening the log files on SIGUSR1"), std::string::npos) << p->Err();
    EXPECT_EQ(Statuses(*p, pa), (std::vector<std::string>{"Logging started", "Logging stopped"}));
}

TEST_F(Headless, ReportsEachStatusChangeOnceOnItsOwnLine) {
    PtyPair ok, noFile, vanishing, full;
    const std::string pOk = Port("ttyOk", &ok), pNoFile = Port("ttyNoFile", &noFile),
                      pAbsent = Port("ttyAbsent", nullptr),
                      pVanishing = Port("ttyVanishing", &vanishing), pFull = Port("ttyFull", &full);
    Store(pOk, Logging(dir.File("ok.log")));
    Store(pNoFile, Logging(dir.File("no/such/folder/x.log")));
    Store(pAbsent, Logging(dir.File("absent.log")));
    Store(pVanishing, Logging(dir.File("vanishing.log")));
    Store(pFull, Logging("/dev/full"));

    auto p = Run({"--headless"});
    ASSERT_TRUE(WaitUntil([&] {
        return Reported(*p, pOk, "Logging started") &&
               Reported(*p, pVanishing, "Logging started") &&
               Reported(*p, pFull, "Logging started");
    })) << p->Err();
    EXPECT_EQ(Statuses(*p, pNoFile), std::vector<std::string>{"Unable open file: no such folder"});
    // Not there: awaited, not started into a failure that would empty its file.
    EXPECT_EQ(Statuses(*p, pAbsent), std::vector<std::string>{"Waiting for port"});

    // Three blocks that cannot be written make one report, not three.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(full.Send(RandomBytes(100, i)));
        ASSERT_TRUE(WaitUntil([&] { return Statuses(*p, pFull).size() >= 2; }));
        ASSERT_TRUE(ok.Send("x"));  // a port beside it keeps logging
        ASSERT_TRUE(WaitUntil([&] { return FileSize(dir.File("ok.log")) == size_t(i) + 1; }));
    }
    vanishing.CloseMaster();
    ASSERT_TRUE(WaitUntil([&] { return Statuses(*p, pVanishing).size() >= 2; })) << p->Err();

    p->Signal(SIGTERM);
    ASSERT_TRUE(p->WaitForExit());
    EXPECT_TRUE(p->Exited(0)) << p->Err();
    EXPECT_EQ(Statuses(*p, pOk), (std::vector<std::string>{"Logging started", "Logging stopped"}));
    EXPECT_EQ(Statuses(*p, pFull),
              (std::vector<std::string>{"Logging started", "Disk full while accessing /dev/full.",
                                        "Logging stopped"}));
    const auto lost = Statuses(*p, pVanishing);
    ASSERT_EQ(lost.size(), 3u) << p->Err();
    EXPECT_EQ(lost.front(), "Logging started");
    EXPECT_NE(lost[1], "Logging started");
    EXPECT_NE(lost[1], "Logging stopped");
    EXPECT_EQ(lost.back(), "Logging stopped");
    EXPECT_EQ(Statuses(*p, pNoFile).size(), 1u);
    EXPECT_EQ(Statuses(*p, pAbsent).size(), 1u);
}

TEST_F(Headless, SigintAndSighupStopAsSigtermDoes) {
    PtyPair a;
    const std::string pa = Port("ttyA", &a), la = dir.File("a.log");
    Store(pa, Logging(la));
    std::string data;  // a start of the headless copy appends to the last run's log
    for (int sig : {SIGINT, SIGHUP}) {
        auto p = Run({"--headless"});
        ASSERT_TRUE(WaitUntil([&] { return Reported(*p, pa, "Logging started"); })) << p->Err();
        const std::string sent = RandomBytes(10000, static_cast<uint32_t>(sig));
        data += sent;
        ASSERT_TRUE(a.Send(sent));
        p->Signal(sig);
        ASSERT_TRUE(p->WaitForExit());
        EXPECT_TRUE(p->Exited(0)) << sig << ": " << p->Err();
        EXPECT_TRUE(ReadAll(la) == data) << sig;
        EXPECT_TRUE(Reported(*p, pa, "Logging stopped")) << sig;
    }
}

TEST_F(Headless, PortsThatAppearWhileRunningAreAddedAndStartWhenFlagged) {
    PtyPair a, late, other;
    const std::string pa = Port("ttyA", &a);
    const std::string pLate = dir.File("ttyLate"), pOther = dir.File("ttyOther"),
                      pAbsent = Port("ttyAbsent", nullptr);
    PtyPair absent;
    Store(pa, Logging(dir.File("a.log")));
    Store(pLate, Logging(dir.File("late.log")));
    Store(pAbsent, Logging(dir.File("absent.log")));
    auto p = Run({"--headless"});
    ASSERT_TRUE(WaitUntil([&] {
        return Reported(*p, pa, "Logging started") && Reported(*p, pAbsent, "Waiting for port");
    })) << p->Err();

    // Registered while running, the device already there: added, and started
    // because its stored flag is set; one without a flag is only announced.
    fs::create_symlink(late.SlavePath(), pLate);
    fs::create_symlink(other.SlavePath(), pOther);
    machine += "\"late\"=\"" + pLate + "\"\n\"other\"=\"" + pOther + "\"\n";
    WriteAll(dir.File("machine.reg") + ".new", machine);
    fs::rename(dir.File("machine.reg") + ".new", dir.File("machine.reg"));
    ASSERT_TRUE(WaitUntil([&] { return Reported(*p, pLate, "Logging started"); })) << p->Err();
    ASSERT_TRUE(late.Send("late bytes"));
    ASSERT_TRUE(WaitUntil([&] { return ReadAll(dir.File("late.log")) == "late bytes"; }));
    EXPECT_TRUE(WaitUntil([&] { return !Statuses(*p, pOther).empty(); })) << p->Err();
    EXPECT_TRUE(Unlocked(other.SlavePath()));

    // A flagged port that was absent at the start starts once its device comes.
    fs::create_symlink(absent.SlavePath(), pAbsent);
    ASSERT_TRUE(WaitUntil([&] { return Reported(*p, pAbsent, "Logging started"); })) << p->Err();
    ASSERT_TRUE(absent.Send("at last"));
    ASSERT_TRUE(WaitUntil([&] { return ReadAll(dir.File("absent.log")) == "at last"; }));

    p->Signal(SIGTERM);
    ASSERT_TRUE(p->WaitForExit());
    EXPECT_TRUE(p->Exited(0)) << p->Err();
}

// Once a signal has begun the stop, a port that appears (registered while
// the last bytes still drain) is not started, though its stored flag says so:
// nothing would stop it again, and it would hold its device after the exit.
TEST_F(Headless, APortThatAppearsWhileStoppingIsNotStarted) {
    PtyPair a, late;
    const std::string pa = Port("ttyA", &a), pLate = dir.File("ttyLate");
    const std::string la = dir.File("a.log"), lLate = dir.File("late.log");
    Store(pa, Logging(la) + "\"baudrate\"=dword:0001c200\n");
    Store(pLate, Logging(lLate));
    auto p = Run({"--headless"});
    ASSERT_TRUE(WaitUntil([&] { return Reported(*p, pa, "Logging started"); })) << p->Err();

    // A line that keeps sending holds the stop in its drain for all of its
    // span, about two seconds: the new port appears inside it. The line is
    // never held up by a port that nobody reads any more.
    std::atomic<bool> sending{true};
    std::string sent;
    std::thread line([&] {
        for (unsigned i = 0; sending; ++i) {
            const std::string chunk = RandomBytes(16 * 1024, i);
            for (size_t at = 0; at < chunk.size() && sending;) {
                const ssize_t n = ::write(a.Master(), chunk.data() + at, chunk.size() - at);
                pollfd out{a.Master(), POLLOUT, 0};
                if (n > 0) {
                    sent.append(chunk, at, static_cast<size_t>(n));
                    at += static_cast<size_t>(n);
                } else {
                    ::poll(&out, 1, 50);
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the line's pace
        }
    });
    const bool flowing = WaitUntil([&] { return FileSize(la) > 0; });
    p->Signal(SIGTERM);
    const bool stopping =
        WaitUntil([&] { return Reported(*p, "tarnwell-datalogger", "stopping on SIGTERM"); });
    fs::create_symlink(late.SlavePath(), pLate);
    machine += "\"late\"=\"" + pLate + "\"\n";
    WriteAll(dir.File("machine.reg") + ".new", machine);
    fs::rename(dir.File("machine.reg") + ".new", dir.File("machine.reg"));
    const bool exited = p->WaitForExit();
    sending = false;
    line.join();
    ASSERT_TRUE(flowing && stopping && exited) << p->Err();
    EXPECT_TRUE(p->Exited(0)) << p->Err();
    EXPECT_TRUE(Statuses(*p, pLate).empty()) << p->Err();
    EXPECT_FALSE(fs::exists(lLate));
    EXPECT_TRUE(Unlocked(late.SlavePath()));
    const std::vector<std::string> startedStopped = {"Logging started", "Logging stopped"};
    EXPECT_EQ(Statuses(*p, pa), startedStopped);
    EXPECT_TRUE(sent.compare(0, FileSize(la), ReadAll(la)) == 0) << "the log is what was sent";
}

TEST_F(Headless, AVanishedPortResumesIntoTheSameFileWhenItsDeviceReturns) {
    auto first = std::make_unique<PtyPair>();
    const std::string pa = Port("ttyA", first.get()), la = dir.File("a.log");
    Store(pa, Logging(la));
    auto p = Run({"--headless"});
    ASSERT_TRUE(WaitUntil([&] { return Reported(*p, pa, "Logging started"); })) << p->Err();
    const std::string before = RandomBytes(20000, 5), after = RandomBytes(20000, 6);
    ASSERT_TRUE(first->Send(before));
    ASSERT_TRUE(WaitUntil([&] { return FileSize(la) == before.size(); }));

    // Unplugged: the device and its link go; then a new one at the same path.
    first->CloseMaster();
    fs::remove(pa);
    ASSERT_TRUE(WaitUntil([&] { return Statuses(*p, pa).size() >= 2; })) << p->Err();
    PtyPair second;
    fs::create_symlink(second.SlavePath(), pa);
    ASSERT_TRUE(WaitUntil([&] {
        const auto s = Statuses(*p, pa);
        return s.size() >= 3 && s.back() == "Logging resumed";
    })) << p->Err();
    ASSERT_TRUE(second.Send(after));
    ASSERT_TRUE(WaitUntil([&] { return FileSize(la) == before.size() + after.size(); }))
        << p->Err();
    EXPECT_TRUE(ReadAll(la) == before + after) << "a reconnect never empties the file";
    p->Signal(SIGTERM);
    ASSERT_TRUE(p->WaitForExit());
    EXPECT_TRUE(p->Exited(0)) << p->Err();
}

// The trace a user sends with a report, asked for with --trace or
// TARNWELL_TRACE=1: a port held by another program, a port whose settings the
// driver refuses, and a port pulled and put back each leave lines on standard
// error with the time, the port and the system's reason. Unasked, standard
// error holds status lines only. Both kinds of line carry one clock: the local
// time with its offset (a zone far from the machine's UTC, so that a UTC stamp
// or a missing offset shows).
TEST_F(Headless, TheTraceNamesEachPortsEventsWithTheSystemsReason) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        bool traced;
    };
    const Case cases[] = {
        {"off", {"--headless"}, {}, false},
        {"option", {"--headless", "--trace"}, {}, true},
        {"environment", {"--headless"}, {{"TARNWELL_TRACE", "1"}}, true},
    };
    static const std::regex traceLine("^" + kStampPattern + " tarnwell-datalogger (.+?): (.+)$");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string tag = c.what;
        // Only this run's ports: a former run's links may lead to terminals
        // that this run's pairs now have.
        machine = "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Hardware\\DeviceMap\\SerialComm]\n";
        store = "REGEDIT4\n";
        PtyPair held, refused;
        auto pulled = std::make_unique<PtyPair>();
        const std::string pHeld = Port("ttyHeld-" + tag, &held),
                          pRefused = Port("ttyRefused-" + tag, &refused),
                          pPulled = Port("ttyPulled-" + tag, pulled.get());
        Store(pHeld, Logging(dir.File("held-" + tag + ".log")));
        // 1.5 stop bits go with 5 data bits only.
        Store(pRefused,
              Logging(dir.File("refused-" + tag + ".log")) + "\"stopbits\"=dword:00000001\n");
        Store(pPulled, Logging(dir.File("pulled-" + tag + ".log")));
        const int holder = ::open(held.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        ASSERT_GE(holder, 0);
        ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);

        auto zoned = c.env;
        zoned["TZ"] = "IST-5:30";
        const int64_t started = UtcNow() / 1000 * 1000;
        auto p = Run(c.args, zoned);
        // The events of each port, as the trace gives them.
        const auto traced = [&](const std::string& port) {
            std::vector<std::string> events;
            for (const std::string& l : p->ErrLines()) {
                std::smatch m;
                if (std::regex_match(l, m, traceLine) && m[1] == port) events.push_back(m[2]);
            }
            return events;
        };
        const auto has = [&](const std::string& port, const std::string& start) {
            for (const std::string& e : traced(port))
                if (e.starts_with(start)) return true;
            return false;
        };
        const auto reported = [&](const std::string& port, const std::string& status) {
            for (const std::string& l : p->ErrLines())
                if (l.ends_with(" " + port + ": " + status)) return true;
            return false;
        };
        ASSERT_TRUE(WaitUntil([&] { return reported(pPulled, "Logging started"); })) << p->Err();
        EXPECT_TRUE(reported(pHeld, "Unable open port: in use by another program")) << p->Err();
        EXPECT_TRUE(reported(pRefused, "Unable open port: line settings refused: Invalid argument"))
            << p->Err();
        pulled->CloseMaster();
        fs::remove(pPulled);
        ASSERT_TRUE(WaitUntil([&] { return reported(pPulled, "Waiting for port"); })) << p->Err();
        pulled = std::make_unique<PtyPair>();
        fs::create_symlink(pulled->SlavePath(), pPulled);
        ASSERT_TRUE(WaitUntil([&] { return reported(pPulled, "Logging resumed"); })) << p->Err();
        p->Signal(SIGTERM);
        ASSERT_TRUE(p->WaitForExit());
        EXPECT_TRUE(p->Exited(0)) << p->Err();
        ::close(holder);
        const int64_t ended = UtcNow();
        for (const std::string& l : p->ErrLines()) {
            const std::string stamp = l.substr(0, l.find(' '));
            EXPECT_TRUE(stamp.ends_with("+05:30")) << l;
            const std::optional<int64_t> at = StampUtc(stamp);
            EXPECT_TRUE(at && *at >= started && *at <= ended) << l;
        }

        if (!c.traced) {
            for (const std::string& port : {pHeld, pRefused, pPulled})
                EXPECT_EQ(traced(port), std::vector<std::string>{}) << p->Err();
            Statuses(*p, pPulled);  // every line a status line
            continue;
        }
        EXPECT_TRUE(has(pHeld, "open failed: Resource temporarily unavailable (errno 11)"))
            << p->Err();
        EXPECT_TRUE(
            has(pRefused, "settings refused: 9600,8,N,1.5,None: Invalid argument (errno 22)"))
            << p->Err();
        EXPECT_TRUE(has(pPulled, "opened: 9600,8,N,1,None")) << p->Err();
        EXPECT_TRUE(has(pPulled, "port lost: ")) << p->Err();
        for (const std::string& e : traced(pPulled)) {
            if (!e.starts_with("port lost: ")) continue;
            EXPECT_TRUE(e.ends_with("Input/output error (errno 5)") ||
                        e.ends_with("the device hung up"))
                << e;
        }
        EXPECT_TRUE(has(pPulled, "waiting for the port")) << p->Err();
        EXPECT_TRUE(has(pPulled, "port returned: 9600,8,N,1,None")) << p->Err();
    }
}

TEST_F(Headless, ASecondCopyIsRefusedAndTheFirstGoesOn) {
    PtyPair a;
    const std::string pa = Port("ttyA", &a), la = dir.File("a.log");
    Store(pa, Logging(la));
    auto first = Run({"--headless"});
    ASSERT_TRUE(WaitUntil([&] { return Reported(*first, pa, "Logging started"); })) << first->Err();

    auto second = Run({"--headless"});
    ASSERT_TRUE(second->WaitForExit());
    // A status of its own, which the units do not restart on.
    EXPECT_TRUE(second->Exited(kExitAnotherCopy));
    EXPECT_NE(second->Err().find("another headless copy is already running"), std::string::npos)
        << second->Err();
    EXPECT_EQ(second->Err().find("Unable open port"), std::string::npos) << "it touched no port";

    ASSERT_TRUE(a.Send("still here"));
    ASSERT_TRUE(WaitUntil([&] { return ReadAll(la) == "still here"; }));
    first->Signal(SIGTERM);
    ASSERT_TRUE(first->WaitForExit());
    EXPECT_TRUE(first->Exited(0));

    // Once the first has ended, a new copy starts.
    auto third = Run({"--headless"});
    EXPECT_TRUE(WaitUntil([&] { return Reported(*third, pa, "Logging started"); })) << third->Err();
    third->Signal(SIGTERM);
    ASSERT_TRUE(third->WaitForExit());
    EXPECT_TRUE(third->Exited(0));
}

// A copy of the user unit has a runtime folder; one started from cron or a
// plain su may have none. They share one store, so they share one lock.
TEST_F(Headless, OneCopyPerUserStoreWithOrWithoutARuntimeFolder) {
    const struct {
        const char* name;
        bool firstHasRuntime, secondHasRuntime;
    } cases[] = {{"ttyUnit", true, false}, {"ttyCron", false, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PtyPair a;
        const std::string pa = Port(c.name, &a), la = dir.File(std::string(c.name) + ".log");
        store = "REGEDIT4\n";
        Store(pa, Logging(la));
        const auto runtime = [](bool has) {
            return has ? std::vector<std::string>{} : std::vector<std::string>{"XDG_RUNTIME_DIR"};
        };
        auto first = Run({"--headless"}, {}, runtime(c.firstHasRuntime));
        ASSERT_TRUE(WaitUntil([&] { return Reported(*first, pa, "Logging started"); }))
            << first->Err();
        ASSERT_TRUE(a.Send("first"));
        ASSERT_TRUE(WaitUntil([&] { return ReadAll(la) == "first"; }));

        auto second = Run({"--headless"}, {}, runtime(c.secondHasRuntime));
        ASSERT_TRUE(second->WaitForExit());
        EXPECT_TRUE(second->Exited(kExitAnotherCopy)) << second->Err();
        EXPECT_NE(second->Err().find("another headless copy is already running (process "),
                  std::string::npos)
            << second->Err();
        EXPECT_EQ(second->Err().find(pa), std::string::npos) << "it touched no port";

        ASSERT_TRUE(a.Send(" goes on"));
        ASSERT_TRUE(WaitUntil([&] { return FileSize(la) == 13; }));
        EXPECT_EQ(ReadAll(la), "first goes on") << "the second copy left the file alone";
        first->Signal(SIGTERM);
        ASSERT_TRUE(first->WaitForExit());
        EXPECT_TRUE(first->Exited(0)) << first->Err();
    }
}

TEST_F(Headless, AWindowAndAHeadlessCopyShareTheStoreAndNotThePorts) {
    if (!TARNWELL_HAS_WINDOW) GTEST_SKIP() << "built without the window";
    PtyPair a, b;
    // The window knows only A; the headless copy knows both, and both share the
    // user's store, which says both are to log.
    const std::string pa = Port("ttyA", &a);
    WriteAll(dir.File("machine-window.reg"), machine);
    const std::string pb = Port("ttyB", &b);
    const std::string la = dir.File("a.log"), lb = dir.File("b.log");
    Store(pa, Logging(la));
    Store(pb, Logging(lb));

    auto window = Run({}, {{"QT_QPA_PLATFORM", "offscreen"},
                           {"TARNWELL_MACHINE_REG", dir.File("machine-window.reg")}});
    ASSERT_TRUE(WaitUntil([&] {
        a.Send("w");
        return FileSize(la) > 0;
    }));

    auto headless = Run({"--headless"});
    ASSERT_TRUE(WaitUntil([&] {
        // The window's logger holds A's file, and so A, which stays untouched.
        return Reported(*headless, pa, "Unable open file: in use by another logger") &&
               Reported(*headless, pb, "Logging started");
    })) << headless->Err();
    ASSERT_TRUE(b.Send("to the headless copy"));
    ASSERT_TRUE(WaitUntil([&] { return ReadAll(lb) == "to the headless copy"; }));
    const size_t before = FileSize(la);
    ASSERT_TRUE(a.Send("to the window"));
    ASSERT_TRUE(WaitUntil([&] { return FileSize(la) == before + 13; }));

    // The window saves at its end; the headless copy goes on logging.
    window->Signal(SIGTERM);
    ASSERT_TRUE(window->WaitForExit());
    EXPECT_TRUE(window->Exited(0));
    ASSERT_TRUE(b.Send("!"));
    ASSERT_TRUE(WaitUntil([&] { return ReadAll(lb) == "to the headless copy!"; }));
    headless->Signal(SIGTERM);
    ASSERT_TRUE(headless->WaitForExit());
    EXPECT_TRUE(headless->Exited(0)) << headless->Err();
}

// A running copy applies what --set, --enable and --disable store, while
// other ports stream on: a port enabled starts, one disabled stops with its
// file complete, a new rate reaches the open port, and a new file takes the
// port's bytes from then on, after what that file already held.
TEST_F(Headless, AppliesStoredChangesWhileRunningAndLosesNothing) {
    PtyPair a, b, c;
    const std::string pa = Port("ttyA", &a), pb = Port("ttyB", &b), pc = Port("ttyC", &c);
    const std::string la = dir.File("a.log"), la2 = dir.File("a2.log"), lb = dir.File("b.log"),
                      lc = dir.File("c.log");
    Store(pa, Logging(la));
    Store(pb, "\"logging\"=dword:00000000\n\"file\"=\"" + lb + "\"\n");
    Store(pc, Logging(lc));
    WriteAll(la2, "held before\n");
    auto p = Run({"--headless"});
    ASSERT_TRUE(WaitUntil([&] {
        return Reported(*p, pa, "Logging started") && Reported(*p, pc, "Logging started");
    })) << p->Err();
    EXPECT_TRUE(Unlocked(b.SlavePath()));

    // The untouched port streams through everything that follows.
    std::atomic<bool> streaming{true};
    std::string sentC;
    std::thread streamer([&] {
        for (uint32_t i = 0; streaming; ++i) {
            const std::string chunk = RandomBytes(997, i);
            if (!c.Send(chunk)) return;
            sentC += chunk;
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
    });
    const auto set = [&](std::vector<std::string> args) {
        auto cli = Run(std::move(args));
        ASSERT_TRUE(cli->WaitForExit());
        ASSERT_TRUE(cli->Exited(0)) << cli->Err();
    };

    set({"--enable", "ttyB"});
    ASSERT_TRUE(WaitUntil([&] { return Reported(*p, pb, "Logging started"); })) << p->Err();
    const std::string toB = RandomBytes(20000, 11);
    ASSERT_TRUE(b.Send(toB));
    ASSERT_TRUE(WaitUntil([&] { return FileSize(lb) == toB.size(); }));

    const std::string a1 = RandomBytes(30000, 21), a2 = RandomBytes(30000, 22),
                      a3 = RandomBytes(30000, 23);
    ASSERT_TRUE(a.Send(a1));
    ASSERT_TRUE(WaitUntil([&] { return FileSize(la) == a1.size(); }));
    EXPECT_EQ(a.State().baud, 9600u);
    set({"--set", pa, "baud=115200", "stopbits=2"});
    ASSERT_TRUE(WaitUntil([&] { return a.State().baud == 115200u && a.State().cstopb; }))
        << p->Err();
    ASSERT_TRUE(a.Send(a2));
    ASSERT_TRUE(WaitUntil([&] { return FileSize(la) == a1.size() + a2.size(); }));

    set({"--set", "ttyA", "file=" + la2});
    ASSERT_TRUE(WaitUntil([&] { return Reported(*p, pa, "file " + la2); })) << p->Err();
    ASSERT_TRUE(a.Send(a3));
    ASSERT_TRUE(WaitUntil([&] { return FileSize(la2) == 12 + a3.size(); })) << p->Err();
    EXPECT_EQ(a.State().baud, 115200u) << "started again with the stored settings";

    set({"--disable", pb});
    ASSERT_TRUE(WaitUntil([&] { return Reported(*p, pb, "Logging stopped"); })) << p->Err();
    EXPECT_TRUE(Unlocked(b.SlavePath()));

    streaming = false;
    streamer.join();
    ASSERT_TRUE(WaitUntil([&] { return FileSize(lc) == sentC.size(); }))
        << FileSize(lc) << " of " << sentC.size();
    p->Signal(SIGTERM);
    ASSERT_TRUE(p->WaitForExit());
    EXPECT_TRUE(p->Exited(0)) << p->Err();
    EXPECT_TRUE(ReadAll(lc) == sentC) << "the untouched port lost nothing";
    EXPECT_TRUE(ReadAll(la) == a1 + a2) << FileSize(la);
    EXPECT_TRUE(ReadAll(la2) == "held before\n" + a3) << FileSize(la2);
    EXPECT_TRUE(ReadAll(lb) == toB);
    EXPECT_EQ(Statuses(*p, pc), (std::vector<std::string>{"Logging started", "Logging stopped"}));
}

// A store that is gone, emptied or garbage says nothing about what the user
// wants: every port goes on as it was, the copy says so once, and takes the
// store again once it reads as one. A readable store without the key of a
// port that logs does not stop it either; logging=0 does.
TEST_F(Headless, AStoreThatIsGoneOrGarbageKeepsEveryPortLoggingUntilItReadsAgain) {
    PtyPair a, b;
    const std::string pa = Port("ttyA", &a), pb = Port("ttyB", &b);
    const std::string la = dir.File("a.log"), lb = dir.File("b.log");
    Store(pa, Logging(la));
    Store(pb, Logging(lb));
    const std::string good = store;
    auto p = Run({"--headless"});
    ASSERT_TRUE(WaitUntil([&] {
        return Reported(*p, pa, "Logging started") && Reported(*p, pb, "Logging started");
    })) << p->Err();
    const auto said = [&](const std::string& text) {
        size_t n = 0;
        for (const std::string& t : Statuses(*p, "tarnwell-datalogger")) n += t == text;
        return n;
    };
    std::string sentA;
    const struct {
        const char* name;
        std::function<void()> spoil;
        const char* why;
    } cases[] = {
        {"garbage",
         [&] {
             WriteAll(StorePath(), std::string("\x7f"
                                               "ELF\x02\x01\x01\0\0garbage",
                                               16));
         },
         "it is no settings file (no REGEDIT4 line and no key)"},
        {"emptied", [&] { WriteAll(StorePath(), ""); }, "it is empty"},
        {"deleted", [&] { fs::remove(StorePath()); }, "it is gone"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.spoil();
        const std::string line = "settings file unreadable: " + StorePath() + ": " + c.why +
                                 "; keeping the settings in force";
        ASSERT_TRUE(WaitUntil([&] { return said(line) == 1; })) << p->Err();
        // A second spoiling write of the same kind is not said again.
        c.spoil();
        const std::string chunk = RandomBytes(3000, static_cast<uint32_t>(sentA.size()));
        ASSERT_TRUE(a.Send(chunk));
        sentA += chunk;
        ASSERT_TRUE(WaitUntil([&] { return FileSize(la) == sentA.size(); })) << p->Err();
        WriteAll(StorePath(), good);
        ASSERT_TRUE(WaitUntil([&] {
            return said("settings file readable again: applying " + StorePath()) ==
                   static_cast<size_t>(&c - cases + 1);
        })) << p->Err();
        EXPECT_EQ(said(line), 1u);
    }
    EXPECT_EQ(Statuses(*p, pa), std::vector<std::string>{"Logging started"}) << p->Err();
    EXPECT_EQ(Statuses(*p, pb), std::vector<std::string>{"Logging started"});

    // ttyA's block cut out: it goes on; ttyB's flag cleared: it stops.
    store = "REGEDIT4\n";
    Store(pb, "\"logging\"=dword:00000000\n\"file\"=\"" + lb + "\"\n");
    ASSERT_TRUE(WaitUntil([&] { return Reported(*p, pb, "Logging stopped"); })) << p->Err();
    ASSERT_TRUE(WaitUntil([&] {
        return Reported(*p, pa,
                        "no settings stored for this port any more; keeping the settings in force");
    })) << p->Err();
    ASSERT_TRUE(a.Send("still here"));
    ASSERT_TRUE(WaitUntil([&] { return FileSize(la) == sentA.size() + 10; })) << p->Err();
    p->Signal(SIGTERM);
    ASSERT_TRUE(p->WaitForExit());
    EXPECT_TRUE(ReadAll(la) == sentA + "still here");
}

// --enable is the user's start, as the window's Start: without append the
// file is emptied once the port is open; with it, what the file holds stays.
TEST_F(Headless, EnableStartsAsTheWindowsStartAndTheAppendFlagDecides) {
    PtyPair a, b;
    const std::string pa = Port("ttyA", &a), pb = Port("ttyB", &b);
    const std::string la = dir.File("a.log"), lb = dir.File("b.log");
    WriteAll(la, "yesterday\n");
    WriteAll(lb, "yesterday\n");
    Store(pa, "\"logging\"=dword:00000000\n\"file\"=\"" + la + "\"\n");
    Store(pb, "\"logging\"=dword:00000000\n\"file\"=\"" + lb + "\"\n");
    auto p = Run({"--headless"});
    ASSERT_TRUE(WaitUntil([&] { return !Statuses(*p, "tarnwell-datalogger").empty(); }));
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--set", "ttyA", "append=off"},
          {"--set", "ttyB", "append=on"},
          {"--enable", "ttyA"},
          {"--enable", "ttyB"}}) {
        auto cli = Run(args);
        ASSERT_TRUE(cli->WaitForExit());
        ASSERT_TRUE(cli->Exited(0)) << cli->Err();
    }
    ASSERT_TRUE(WaitUntil([&] {
        return Reported(*p, pa, "Logging started") && Reported(*p, pb, "Logging started");
    })) << p->Err();
    ASSERT_TRUE(a.Send("today\n"));
    ASSERT_TRUE(b.Send("today\n"));
    ASSERT_TRUE(WaitUntil([&] { return FileSize(la) == 6 && FileSize(lb) == 16; }))
        << FileSize(la) << " " << FileSize(lb);
    EXPECT_EQ(ReadAll(la), "today\n");
    EXPECT_EQ(ReadAll(lb), "yesterday\ntoday\n");
}

// Values edited by hand that --set would refuse are refused here too, and the
// line keeps what it runs.
TEST_F(Headless, ValuesOutOfRangeInTheStoreAreRefusedAndTheLineKeepsItsSettings) {
    PtyPair a;
    const std::string pa = Port("ttyA", &a);
    const std::string la = dir.File("a.log");
    Store(pa, Logging(la) + "\"baudrate\"=dword:00004b00\n");
    const std::string good = store;
    auto p = Run({"--headless"});
    ASSERT_TRUE(WaitUntil([&] { return Reported(*p, pa, "Logging started"); })) << p->Err();
    EXPECT_EQ(a.State().baud, 19200u);
    store = "REGEDIT4\n";
    Store(pa, Logging(la) + "\"baudrate\"=dword:00000000\n\"databits\"=dword:00000063\n");
    const std::string refused =
        "settings refused: baudrate=0, databits=99 in the settings file out of range; the port "
        "keeps 19200 8N1 None";
    ASSERT_TRUE(WaitUntil([&] { return Reported(*p, pa, refused); })) << p->Err();
    EXPECT_EQ(a.State().baud, 19200u);
    // An unrelated change does not say it again; a good value is applied.
    WriteAll(StorePath(), ReadAll(StorePath()) + "\n[HKEY_CURRENT_USER\\Other]\n");
    store = "REGEDIT4\n";
    Store(pa, Logging(la) + "\"baudrate\"=dword:0001c200\n\"databits\"=dword:00000063\n");
    ASSERT_TRUE(WaitUntil([&] { return a.State().baud == 115200u; })) << p->Err();
    p->Signal(SIGTERM);
    ASSERT_TRUE(p->WaitForExit());
    size_t times = 0;
    for (const std::string& t : Statuses(*p, pa)) {
        times += t == refused;
        EXPECT_FALSE(t.starts_with("settings 0 ")) << "never reported as applied: " << t;
    }
    EXPECT_EQ(times, 1u) << p->Err();
    EXPECT_TRUE(Reported(*p, pa,
                         "settings refused: databits=99 in the settings file out of range; the "
                         "port keeps 19200 8N1 None"))
        << p->Err();
}

// With JOURNAL_STREAM naming standard error but no journal to take the lines
// (journald not running), every line still comes out, plain.
TEST_F(Headless, WithoutAReachableJournalStatusLinesArePlain) {
    if (fs::exists("/run/systemd/journal/socket"))
        GTEST_SKIP() << "a journal runs here: the lines would reach it";
    PtyPair a;
    const std::string pa = Port("ttyA", &a);
    Store(pa, Logging(dir.File("a.log")));
    const std::string err = dir.File("run" + std::to_string(spawned)) + ".err";
    WriteAll(err, "");
    struct stat st {};
    ASSERT_EQ(::stat(err.c_str(), &st), 0);
    auto p = Run({"--headless"},
                 {{"JOURNAL_STREAM", std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino)}});
    ASSERT_TRUE(WaitUntil([&] { return Reported(*p, pa, "Logging started"); })) << p->Err();
    p->Signal(SIGTERM);
    ASSERT_TRUE(p->WaitForExit());
    EXPECT_TRUE(Reported(*p, pa, "Logging stopped")) << p->Err();
    EXPECT_TRUE(Reported(*p, "tarnwell-datalogger", "stopping on SIGTERM")) << p->Err();
}

// A new file for a port that streams is a switch between two blocks: the
// port stays open, every byte sent is in the old file or the new one, once
// and in order, and the copy answers --status at once while it switches.
TEST_F(Headless, AFileChangedWhileStreamingSwitchesWithoutLossAndStatusKeepsAnswering) {
    constexpr auto kAnswerWithin = std::chrono::milliseconds(50);
    PtyPair a;
    const std::string pa = Port("ttyA", &a);
    const std::vector<std::string> logs = {dir.File("a.log"), dir.File("b.log"), dir.File("c.log")};
    Store(pa, Logging(logs[0]));
    auto p = Run({"--headless"});
    ASSERT_TRUE(WaitUntil([&] { return Reported(*p, pa, "Logging started"); })) << p->Err();
    const std::string socket = dir.File("config/tarnwell-datalogger/headless.sock");

    // About 15 kB/s, in the small writes a device makes.
    std::atomic<bool> streaming{true};
    std::string sent;
    std::thread streamer([&] {
        for (uint32_t i = 0; streaming; ++i) {
            const std::string chunk = RandomBytes(300, 1000 + i);
            if (!a.Send(chunk)) return;
            sent += chunk;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    std::atomic<bool> asking{true};
    std::atomic<int64_t> slowest{0};
    std::atomic<int> answers{0};
    std::thread asker([&] {
        while (asking) {
            std::string answer;
            const auto began = std::chrono::steady_clock::now();
            if (AskRunningCopy(answer, socket) != AskResult::Answered) continue;
            const auto took = std::chrono::duration_cast<std::chrono::microseconds>(
                std::chrono::steady_clock::now() - began);
            slowest = std::max<int64_t>(slowest, took.count());
            ++answers;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    for (size_t i = 1; i < logs.size(); ++i) {
        ASSERT_TRUE(WaitUntil([&] { return FileSize(logs[i - 1]) > 3000; }));
        auto cli = Run({"--set", "ttyA", "file=" + logs[i]});
        ASSERT_TRUE(cli->WaitForExit());
        ASSERT_TRUE(cli->Exited(0)) << cli->Err();
        ASSERT_TRUE(WaitUntil([&] { return FileSize(logs[i]) > 0; })) << p->Err();
    }
    ASSERT_TRUE(WaitUntil([&] { return FileSize(logs.back()) > 3000; }));
    asking = false;
    asker.join();
    streaming = false;
    streamer.join();
    const auto logged = [&] {
        uint64_t n = 0;
        for (const std::string& l : logs) n += FileSize(l);
        return n;
    };
    EXPECT_TRUE(WaitUntil([&] { return logged() >= sent.size(); }))
        << logged() << " of " << sent.size();
    p->Signal(SIGTERM);
    ASSERT_TRUE(p->WaitForExit());
    EXPECT_TRUE(p->Exited(0)) << p->Err();
    std::string got;
    for (const std::string& l : logs) got += ReadAll(l);
    EXPECT_EQ(got.size(), sent.size());
    EXPECT_TRUE(got == sent) << "every byte once, in order";
    EXPECT_GT(answers.load(), 10);
    EXPECT_LT(slowest.load(), std::chrono::microseconds(kAnswerWithin).count())
        << "the slowest answer, in microseconds";
    EXPECT_EQ(Statuses(*p, pa),
              (std::vector<std::string>{"Logging started", "file " + logs[1],
                                        "Logging into " + logs[1], "file " + logs[2],
                                        "Logging into " + logs[2], "Logging stopped"}));
}

// --status and --list --json ask the running copy what it does now; without
// one, --status says so with status 1 and the listing says nothing runs.
TEST_F(Headless, StatusAndJsonListingShowTheRunningCopysLiveState) {
    PtyPair a;
    const std::string pa = Port("ttyA", &a), pb = Port("ttyGone", nullptr);
    const std::string la = dir.File("a.log");
    Store(pa, Logging(la) + "\"baudrate\"=dword:0001c200\n\"parity\"=dword:00000003\n");
    // A file name that is no UTF-8 comes out with its bytes, escaped.
    Store(pb, Logging(dir.File("gone\xff.log")));
    const auto ask = [&](std::vector<std::string> args) {
        auto cli = Run(std::move(args));
        EXPECT_TRUE(cli->WaitForExit());
        return cli;
    };
    // The machine's own ports are listed too: the test looks only at its own.
    const auto entry = [](const nlohmann::json& doc, const std::string& name) {
        for (const auto& p : doc["ports"])
            if (p["port"] == name) return p;
        return nlohmann::json();
    };
    {
        const auto none = ask({"--status"});
        EXPECT_TRUE(none->Exited(1)) << none->Err();
        EXPECT_NE(none->Err().find("no headless copy is running"), std::string::npos);
        EXPECT_TRUE(none->Out().empty());
        // A script asking for JSON gets JSON, as --list --json says it.
        const auto json = ask({"--status", "--json"});
        EXPECT_TRUE(json->Exited(1)) << json->Err();
        EXPECT_EQ(json->Out(), "{\"running\":false}\n");
    }
    auto p = Run({"--headless"});
    ASSERT_TRUE(WaitUntil([&] { return Reported(*p, pa, "Logging started"); })) << p->Err();
    const std::string data = RandomBytes(12345, 3);
    ASSERT_TRUE(a.Send(data));
    ASSERT_TRUE(WaitUntil([&] { return FileSize(la) == data.size(); }));

    const auto status = ask({"--status", "--json"});
    ASSERT_TRUE(status->Exited(0)) << status->Err();
    const auto doc = nlohmann::json::parse(status->Out(), nullptr, false);
    ASSERT_TRUE(doc.is_object()) << status->Out();
    const auto live = entry(doc, pa);
    ASSERT_TRUE(live.is_object()) << status->Out();
    EXPECT_EQ(live["live"]["status"], "Logging started");
    EXPECT_EQ(live["live"]["received"], data.size());
    EXPECT_EQ(live["live"]["inFile"], data.size());
    EXPECT_EQ(live["live"]["file"], la);
    EXPECT_EQ(live["settings"]["baud"], 115200);
    EXPECT_EQ(live["settings"]["parity"], "mark");
    EXPECT_EQ(live["live"]["code"], 1) << "kPortStarted, the journal's STATUS_CODE";
    EXPECT_TRUE(live["live"]["reason"].is_null());
    EXPECT_TRUE(live["live"]["waiting"] == false);
    // Moments in UTC; the port has logged for as long as the test has run.
    const std::regex utc("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(\\.\\d+)?Z$");
    ASSERT_TRUE(live["live"]["lastByte"].is_string()) << live.dump();
    EXPECT_TRUE(std::regex_match(live["live"]["lastByte"].get<std::string>(), utc));
    ASSERT_TRUE(live["live"]["loggingSince"].is_string());
    EXPECT_TRUE(std::regex_match(live["live"]["loggingSince"].get<std::string>(), utc));
    EXPECT_LE(live["live"]["loggingSince"].get<std::string>(),
              live["live"]["lastByte"].get<std::string>());
    EXPECT_GE(live["live"]["loggedSeconds"].get<int64_t>(), 0);
    EXPECT_LT(live["live"]["loggedSeconds"].get<int64_t>(), 600);
    const auto gone = entry(doc, pb)["live"];
    EXPECT_EQ(gone["status"], "Waiting for port");
    EXPECT_EQ(gone["waiting"], true) << "the status and the flag agree";
    EXPECT_EQ(gone["code"], 4);
    EXPECT_TRUE(gone["lastByte"].is_null());
    EXPECT_TRUE(gone["loggingSince"].is_null());
    EXPECT_EQ(gone["file"], dir.File("gone\\xff.log"));
    EXPECT_EQ(status->Out().find("\xef\xbf\xbd"), std::string::npos) << "no U+FFFD";
    EXPECT_EQ(doc["pid"].get<int>() > 0, true);
    EXPECT_EQ(doc["running"], true);

    // One port, by any name --set takes, in the same shape.
    for (const std::string& name : {pa, std::string("ttyA")}) {
        const auto one = ask({"--status", name, "--json"});
        ASSERT_TRUE(one->Exited(0)) << one->Err();
        const auto only = nlohmann::json::parse(one->Out(), nullptr, false);
        ASSERT_TRUE(only.is_object()) << one->Out();
        ASSERT_EQ(only["ports"].size(), 1u);
        EXPECT_EQ(only["ports"][0]["port"], pa);
        EXPECT_EQ(only["ports"][0]["live"]["inFile"], data.size());
    }
    const auto oneText = ask({"--status", "ttyGone"});
    ASSERT_TRUE(oneText->Exited(0)) << oneText->Err();
    EXPECT_EQ(oneText->Out().find(pa), std::string::npos) << oneText->Out();
    EXPECT_NE(oneText->Out().find(pb + "  Waiting for port"), std::string::npos) << oneText->Out();
    EXPECT_NE(oneText->Out().find("gone\\xff.log"), std::string::npos) << oneText->Out();
    const auto unknown = ask({"--status", "ttyNone"});
    EXPECT_TRUE(unknown->Exited(2));
    EXPECT_EQ(unknown->Err(),
              "tarnwell-datalogger: unknown port 'ttyNone': --list shows the ports\n");

    const auto text = ask({"--status"});
    ASSERT_TRUE(text->Exited(0)) << text->Err();
    EXPECT_TRUE(
        std::regex_search(text->Out(), std::regex(pa + " +Logging started +12345 +12345 +" + la)))
        << text->Out();

    const auto listing = ask({"--list", "--json"});
    ASSERT_TRUE(listing->Exited(0)) << listing->Err();
    const auto list = nlohmann::json::parse(listing->Out(), nullptr, false);
    ASSERT_TRUE(list.is_object()) << listing->Out();
    EXPECT_EQ(list["headless"]["running"], true);
    const auto listed = entry(list, pa);
    ASSERT_TRUE(listed.is_object()) << listing->Out();
    EXPECT_EQ(listed["registered"], "ttyA");
    EXPECT_EQ(listed["settings"]["logging"], true);
    EXPECT_EQ(listed["settings"]["file"], la);
    EXPECT_EQ(listed["settings"], live["settings"]) << "one form for both";
    EXPECT_EQ(listed["live"]["received"], data.size());
    EXPECT_EQ(entry(list, pb)["present"], false);

    p->Signal(SIGTERM);
    ASSERT_TRUE(p->WaitForExit());
    EXPECT_TRUE(p->Exited(0)) << p->Err();
    EXPECT_FALSE(fs::exists(dir.File("config/tarnwell-datalogger/headless.sock")));
    const auto after = ask({"--list", "--json"});
    const auto stopped = nlohmann::json::parse(after->Out(), nullptr, false);
    ASSERT_TRUE(stopped.is_object()) << after->Out();
    EXPECT_EQ(stopped["headless"]["running"], false);
    EXPECT_TRUE(entry(stopped, pa)["live"].is_null());
    EXPECT_EQ(entry(stopped, pa)["settings"]["baud"], 115200);
}

// Another user learns nothing from a copy's socket: the file's mode keeps an
// ordinary user out, and the copy checks every caller's credentials, which
// is what keeps root out of another user's copy. Needs root to be two users.
TEST_F(Headless, AnotherUserIsRefusedTheStatus) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    std::vector<std::string> asNobody = AsNobody();
    asNobody.push_back(ProgramForOthers(dir, TARNWELL_PROGRAM));
    const auto runAs = [&](std::vector<std::string> args) {
        auto e = env;
        e["HOME"] = dir.File("home");
        auto cli = std::make_unique<SpawnedProgram>("/usr/bin/setpriv", args, e,
                                                    dir.File("as" + std::to_string(spawned++)));
        EXPECT_TRUE(cli->Started());
        return cli;
    };
    const std::string socket = dir.File("config/tarnwell-datalogger/headless.sock");
    {
        // A copy of root's own: nobody cannot connect at all.
        auto p = Run({"--headless"});
        ASSERT_TRUE(WaitUntil([&] { return fs::exists(socket); })) << p->Err();
        EXPECT_EQ(fs::status(socket).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write);
        std::vector<std::string> args = asNobody;
        args.push_back("--status");
        auto cli = runAs(args);
        ASSERT_TRUE(cli->WaitForExit());
        EXPECT_TRUE(cli->Exited(1)) << cli->Status() << cli->Err();
        EXPECT_NE(cli->Err().find("does not answer this user"), std::string::npos) << cli->Err();
        EXPECT_TRUE(cli->Out().empty()) << cli->Out();
        p->Signal(SIGTERM);
        ASSERT_TRUE(p->WaitForExit());
    }
    // A copy of nobody's: root passes the file's mode and is refused by the copy.
    for (const auto& e : fs::recursive_directory_iterator(dir.Path()))
        ::lchown(e.path().c_str(), 65534, 65534);
    ::chown(dir.Path().c_str(), 65534, 65534);
    std::vector<std::string> args = asNobody;
    args.push_back("--headless");
    auto p = runAs(args);
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(socket); })) << p->Err();
    const auto cli = Run({"--status"});
    ASSERT_TRUE(cli->WaitForExit());
    EXPECT_TRUE(cli->Exited(1)) << cli->Err();
    EXPECT_NE(cli->Err().find("does not answer this user"), std::string::npos) << cli->Err();
    EXPECT_TRUE(cli->Out().empty());
    ASSERT_TRUE(WaitUntil([&] { return p->Err().find("refused the status") != std::string::npos; }))
        << p->Err();
    // Its own user is answered.
    args = asNobody;
    args.push_back("--status");
    auto own = runAs(args);
    ASSERT_TRUE(own->WaitForExit());
    EXPECT_TRUE(own->Exited(0)) << own->Err();
    EXPECT_NE(own->Out().find("headless copy, process"), std::string::npos) << own->Out();
    p->Signal(SIGTERM);
    ASSERT_TRUE(p->WaitForExit());
    EXPECT_TRUE(p->Exited(0)) << p->Err();
}

// Under systemd (Type=notify) the copy says it is ready once every stored port
// has been tried, and that it stops; the service manager's socket is one of
// the test's own.
TEST_F(Headless, TellsTheServiceManagerWhenEveryPortHasBeenTried) {
    PtyPair a;
    const std::string pa = Port("ttyA", &a), pb = Port("ttyGone", nullptr);
    Store(pa, Logging(dir.File("a.log")));
    Store(pb, Logging(dir.File("gone.log")));
    const std::string path = dir.File("notify.sock");
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const auto receive = [&] {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20000) != 1) return std::string();
        char text[512];
        const ssize_t n = ::recv(fd, text, sizeof text, 0);
        return n > 0 ? std::string(text, static_cast<size_t>(n)) : std::string();
    };

    auto p = Run({"--headless"}, {{"NOTIFY_SOCKET", path}});
    // Readiness comes with the status line (the unit tests tell the rest).
    const std::string ready = receive();
    EXPECT_TRUE(ready.starts_with("READY=1\n")) << ready;
    // By then each stored port has said where it stands.
    EXPECT_TRUE(Reported(*p, pa, "Logging started")) << p->Err();
    EXPECT_TRUE(Reported(*p, pb, "Waiting for port")) << p->Err();
    p->Signal(SIGTERM);
    std::string stopping;
    while ((stopping = receive()).starts_with("STATUS=")) {
    }
    EXPECT_TRUE(stopping.starts_with("STOPPING=1\n")) << stopping;
    ASSERT_TRUE(p->WaitForExit());
    EXPECT_TRUE(p->Exited(0)) << p->Err();
    ::close(fd);
}

TEST_F(Headless, ListShowsEachPortWithItsDeviceSettingsFlagAndFile) {
    PtyPair a, b;
    const std::string pa = Port("ttyA", &a), pb = Port("ttyB", &b),
                      pGone = Port("ttyGone", nullptr);
    Store(pa, Logging(dir.File("a log.txt")) +
                  "\"append\"=dword:00000001\n\"baudrate\"=dword:00004b00\n"
                  "\"databits\"=dword:00000002\n\"parity\"=dword:00000002\n"
                  "\"stopbits\"=dword:00000002\n");
    Store(pGone, "\"databits\"=dword:00000007\n\"flowctrl\"=dword:00000001\n");
    const std::string storeBefore = ReadAll(StorePath());

    auto p = Run({"--list"});
    ASSERT_TRUE(p->WaitForExit());
    EXPECT_TRUE(p->Exited(0)) << p->Err();
    const std::string out = p->Out();
    const auto row = [&](const std::string& port) {
        std::istringstream in(out);
        for (std::string l; std::getline(in, l);)
            if (l.starts_with(port + " ")) return l;
        return std::string();
    };
    EXPECT_TRUE(out.starts_with("PORT ")) << out;
    const std::regex spaces(" {2,}");
    const auto columns = [&](const std::string& line) {
        std::vector<std::string> c;
        for (std::sregex_token_iterator i(line.begin(), line.end(), spaces, -1), e; i != e; ++i)
            c.push_back(*i);
        return c;
    };
    const std::string programFolder = fs::path(TARNWELL_PROGRAM).parent_path().string();
    // Where the spawned copy keeps its logs: beside it when it may write there,
    // else in its (private) data folder.
    const char* savedData = std::getenv("XDG_DATA_HOME");
    const std::string saved = savedData ? savedData : "";
    ::setenv("XDG_DATA_HOME", env["XDG_DATA_HOME"].c_str(), 1);
    const std::string logs = LogFolder(programFolder);
    if (savedData)
        ::setenv("XDG_DATA_HOME", saved.c_str(), 1);
    else
        ::unsetenv("XDG_DATA_HOME");
    EXPECT_EQ(columns(row(pa)),
              (std::vector<std::string>{pa, pa + " -> " + a.SlavePath(), "19200 7E2 None", "on",
                                        dir.File("a log.txt") + " (append)"}));
    EXPECT_EQ(columns(row(pb)),
              (std::vector<std::string>{pb, pb + " -> " + b.SlavePath(), "9600 8N1 Hardware", "off",
                                        DefaultOutputFile(logs, pb)}));
    EXPECT_EQ(columns(row(pGone)),
              (std::vector<std::string>{pGone, pGone + " (absent)", "9600 ?N1 Xon\\Xoff", "off",
                                        DefaultOutputFile(logs, pGone)}));
    // Listing opens nothing and writes nothing.
    EXPECT_TRUE(Unlocked(a.SlavePath()));
    EXPECT_EQ(ReadAll(StorePath()), storeBefore);
    EXPECT_FALSE(fs::exists(dir.File("a log.txt")));
}

TEST_F(Headless, HelpAndVersionAnswerOnStandardOutput) {
    auto help = Run({"--help"});
    ASSERT_TRUE(help->WaitForExit());
    EXPECT_TRUE(help->Exited(0));
    EXPECT_NE(help->Out().find("--headless"), std::string::npos);
    EXPECT_NE(help->Out().find("--list"), std::string::npos);
    EXPECT_TRUE(help->Err().empty());

    auto version = Run({"--version"});
    ASSERT_TRUE(version->WaitForExit());
    EXPECT_TRUE(version->Exited(0));
    EXPECT_EQ(version->Out(), "tarnwell-datalogger " TARNWELL_VERSION "\n");
}

TEST_F(Headless, BadOptionsAreRefusedWithAClearMessageAndStatusTwo) {
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"--bogus"}, "unknown option '--bogus'"},
        {{"--headless", "-x"}, "unknown option '-x'"},
        {{"--list=all"}, "option --list takes no value ('--list=all')"},
        {{"--headless=yes"}, "option --headless takes no value"},
        {{"COM1"}, "unexpected argument 'COM1'"},
        {{"--headless", "--list"}, "options --headless and --list cannot be used together"},
        {{"-platform"}, "option -platform needs a value"},
        {{"--headless", "-platform", "offscreen"}, "option -platform is for the window only"},
    };
    for (const auto& c : cases) {
        auto p = Run(c.args);
        ASSERT_TRUE(p->WaitForExit());
        EXPECT_TRUE(p->Exited(2)) << c.args.front() << ": status " << p->Status();
        EXPECT_NE(p->Err().find("tarnwell-datalogger: " + c.message), std::string::npos)
            << p->Err();
        EXPECT_NE(p->Err().find("--help"), std::string::npos);
        EXPECT_TRUE(p->Out().empty());
    }
}

}  // namespace
}  // namespace tarnwell
