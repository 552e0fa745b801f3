// The headless program killed while it logs: what it had read more than a
// second before is in the log, and after the next start the time index
// covers every byte of it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "pty_pair.h"
#include "spawned_program.h"
#include "time_index.h"
#include "time_index_reader.h"

namespace tarnwell {
namespace {

using namespace test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct Killed : ::testing::Test {
    TempDir dir;
    std::map<std::string, std::string> env = PrivateEnvironment(dir);
    PtyPair pty;
    std::string port = dir.File("ttyK");
    std::string log = dir.File("k.log");
    int spawned = 0;

    void SetUp() override {
        fs::create_symlink(pty.SlavePath(), port);
        WriteAll(dir.File("machine.reg"),
                 "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Hardware\\DeviceMap\\SerialComm]\n\"ttyK\"=\"" +
                     port + "\"\n");
        const std::string store = dir.File("config/tarnwell-datalogger/user.reg");
        fs::create_directories(fs::path(store).parent_path());
        WriteAll(store, "REGEDIT4\n\n[HKEY_CURRENT_USER\\Software\\Orvane\\Daxwell\\" + port +
                            "]\n\"logging\"=dword:00000001\n\"file\"=\"" + log +
                            "\"\n\"flowctrl\"=dword:00000000\n\"baudrate\"=dword:0001c200\n");
    }
    std::unique_ptr<SpawnedProgram> Run() {
        auto p = std::make_unique<SpawnedProgram>(TARNWELL_PROGRAM,
                                                  std::vector<std::string>{"--headless"}, env,
                                                  dir.File("run" + std::to_string(spawned++)));
        EXPECT_TRUE(p->Started());
        return p;
    }
    static bool Started(const SpawnedProgram& p) {
        return p.Err().find("Logging started") != std::string::npos;
    }
};

// Every byte of the log in the records readers take, once and in order.
::testing::AssertionResult Covered(const std::string& log) {
    TimeIndexReader reader;
    if (const std::string why = reader.Open(TimeIndexPath(log)); !why.empty())
        return ::testing::AssertionFailure() << why;
    reader.FindCurrentRun();
    uint64_t at = 0;
    while (auto r = reader.Next()) {
        if (r->kind != TimeRecordKind::Data) continue;
        if (r->offset != at)
            return ::testing::AssertionFailure() << "at " << at << ": " << FormatRecord(*r);
        at = r->End();
    }
    if (reader.SkippedLines() > 0 || reader.EndsInPartialLine())
        return ::testing::AssertionFailure() << "lines that are no record";
    if (at != FileSize(log))
        return ::testing::AssertionFailure() << at << " of " << FileSize(log) << " bytes covered";
    return ::testing::AssertionSuccess();
}

TEST_F(Killed, SigkillLosesNoByteReadASecondBeforeAndTheNextStartRepairsTheIndex) {
    auto p = Run();
    ASSERT_TRUE(WaitUntil([&] { return Started(*p); })) << p->Err();
    // 11 520 bytes a second, in pieces, as a busy line at 115 200 baud.
    const std::string stream = RandomBytes(576 * 60, 3);
    std::vector<std::pair<std::chrono::steady_clock::time_point, size_t>> sent;
    for (size_t at = 0; at < stream.size(); at += 576) {
        ASSERT_TRUE(pty.Send(stream.substr(at, 576)));
        sent.emplace_back(std::chrono::steady_clock::now(), at + 576);
        std::this_thread::sleep_for(50ms);
    }
    const auto kill = std::chrono::steady_clock::now();
    p->Signal(SIGKILL);
    ASSERT_TRUE(p->WaitForExit());

    size_t dueBytes = 0;  // sent until a second before the kill
    for (const auto& [when, bytes] : sent)
        if (when <= kill - 1s) dueBytes = bytes;
    const std::string held = ReadAll(log);
    EXPECT_GE(held.size(), dueBytes);
    EXPECT_TRUE(stream.compare(0, held.size(), held) == 0) << "the log is not what was sent";

    // The kill took the record being coalesced; the next start gives its
    // bytes one, and a slice of the whole log is the whole log.
    const auto restart = [&] {
        const uint64_t size = FileSize(log);
        p = Run();
        ASSERT_TRUE(WaitUntil([&] { return Started(*p); })) << p->Err();
        ASSERT_TRUE(pty.Send("after"));
        ASSERT_TRUE(WaitUntil([&] { return FileSize(log) == size + 5; }));
        p->Signal(SIGTERM);
        ASSERT_TRUE(p->WaitForExit());
    };
    restart();
    EXPECT_TRUE(Covered(log));
    SpawnedProgram slice(TARNWELL_PROGRAM, {"--slice", log, "--from", "2000-01-01Z"}, env,
                         dir.File("slice"));
    ASSERT_TRUE(slice.WaitForExit());
    EXPECT_TRUE(slice.Exited(0)) << slice.Err();
    EXPECT_TRUE(slice.Out() == ReadAll(log)) << slice.Out().size() << " of " << FileSize(log);

    // A power cut keeps less of the log than of the index: the disk had only
    // the first part of it.
    const uint64_t kept = held.size() / 2 + 7;
    fs::resize_file(log, kept);
    {
        std::ofstream torn(TimeIndexPath(log), std::ios::app | std::ios::binary);
        torn << "2024-05-01T14:03:12.1";  // a last line cut short
    }
    restart();
    EXPECT_TRUE(Covered(log));
    EXPECT_EQ(ReadTimeIndex(TimeIndexPath(log)).skippedLines, 0u) << "the torn line is gone";
    TimeIndexReader reader;
    ASSERT_EQ(reader.Open(TimeIndexPath(log)), "");
    reader.FindCurrentRun();
    std::vector<TimeRecord> last;
    while (auto r = reader.Next()) last.push_back(*r);
    ASSERT_GE(last.size(), 4u);
    EXPECT_EQ(last[last.size() - 4].kind, TimeRecordKind::Emptied);
    EXPECT_EQ(last[last.size() - 4].offset, kept);
    EXPECT_EQ(last[last.size() - 3].kind, TimeRecordKind::Start);
    EXPECT_EQ(last[last.size() - 3].offset, kept);
    EXPECT_EQ(last.back().kind, TimeRecordKind::Stop);
    EXPECT_EQ(last.back().offset, kept + 5);
}

// The payload of a capture's data packets, one after the other.
std::string PcapPayload(const std::string& pcap) {
    const auto le32 = [&](size_t at) {
        uint32_t v = 0;
        for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(pcap[at + i]);
        return v;
    };
    std::string payload;
    for (size_t at = 24; at + 16 <= pcap.size();) {
        const uint32_t size = le32(at + 8);
        if (pcap[at + 16 + 8] == 0x02) payload += pcap.substr(at + 16 + 12, size - 12);
        at += 16 + size;
    }
    return payload;
}

// Another program empties the log while it is written, as a `truncate -s 0`
// or logrotate's copytruncate would: the index says so, and the tools give
// the bytes the log holds at the times they came, now and after a restart.
struct OutsideTruncate : Killed {
    std::unique_ptr<SpawnedProgram> Tool(std::vector<std::string> args) {
        auto tool = std::make_unique<SpawnedProgram>(TARNWELL_PROGRAM, args, env,
                                                     dir.File("tool" + std::to_string(++tools)));
        EXPECT_TRUE(tool->WaitForExit());
        return tool;
    }
    int tools = 0;
};

TEST_F(OutsideTruncate, TheToolsTakeTheBytesAfterTheEmptyingNowAndAfterARestart) {
    auto p = Run();
    ASSERT_TRUE(WaitUntil([&] { return Started(*p); })) << p->Err();
    const UtcMicros firstFrom = UtcNow();
    ASSERT_TRUE(pty.Send(RandomBytes(10'000, 1)));
    ASSERT_TRUE(WaitUntil([&] { return FileSize(log) == 10'000; }));
    const UtcMicros firstTo = UtcNow();
    ASSERT_TRUE(WaitUntil([&] { return Covered(log); }));
    fs::resize_file(log, 0);
    std::this_thread::sleep_for(500ms);
    const std::string second = RandomBytes(5'000, 2);
    ASSERT_TRUE(pty.Send(second));
    ASSERT_TRUE(WaitUntil([&] { return FileSize(log) == 5'000; }));
    ASSERT_TRUE(WaitUntil([&] { return Covered(log); }));

    const auto check = [&](const char* when) {
        SCOPED_TRACE(when);
        ASSERT_TRUE(ReadAll(log) == second);
        auto slice =
            Tool({"--slice", log, "--from", FormatUtc(firstFrom), "--to", FormatUtc(firstTo)});
        EXPECT_TRUE(slice->Exited(3)) << slice->Err();
        EXPECT_EQ(slice->Out().size(), 0u) << "the new bytes are not the first burst's";
        slice = Tool({"--slice", log, "--from", FormatUtc(firstTo)});
        EXPECT_TRUE(slice->Exited(0)) << slice->Err();
        EXPECT_TRUE(slice->Out() == second) << slice->Out().size() << " bytes";
        auto pcap = Tool({"--pcap", log, "-o", dir.File("k.pcap")});
        EXPECT_TRUE(pcap->Exited(0)) << pcap->Err();
        EXPECT_TRUE(PcapPayload(ReadAll(dir.File("k.pcap"))) == second);
        auto times = Tool({"--times", log});
        EXPECT_NE(times->Out().find("emptied                     0"), std::string::npos)
            << times->Out();
        EXPECT_NE(times->Out().find("before the log's last emptying not shown"), std::string::npos)
            << times->Out();
    };
    check("while it logs");
    p->Signal(SIGTERM);
    ASSERT_TRUE(p->WaitForExit());
    p = Run();
    ASSERT_TRUE(WaitUntil([&] { return Started(*p); })) << p->Err();
    p->Signal(SIGTERM);
    ASSERT_TRUE(p->WaitForExit());
    check("after a restart");
    EXPECT_TRUE(Covered(log));

    // Emptied while nothing came, and the copy stopped: the stop says where
    // the log ends, and the next start finds nothing to add.
    p = Run();
    ASSERT_TRUE(WaitUntil([&] { return Started(*p); })) << p->Err();
    fs::resize_file(log, 1'000);
    p->Signal(SIGTERM);
    ASSERT_TRUE(p->WaitForExit());
    const TimeIndex index = ReadTimeIndex(TimeIndexPath(log));
    ASSERT_GE(index.records.size(), 2u);
    EXPECT_EQ(index.records[index.records.size() - 2].kind, TimeRecordKind::Emptied);
    EXPECT_EQ(index.records.back().kind, TimeRecordKind::Stop);
    EXPECT_EQ(index.records.back().offset, 1'000u);
    EXPECT_TRUE(Covered(log));
}

// The manual's logrotate recipe, run by logrotate itself with a state file
// of its own: each rotated log keeps its index beside it, under the name
// the readers look for, through the renames that every later round makes.
struct Logrotate : OutsideTruncate {};

TEST_F(Logrotate, TheRecipeKeepsEachRotatedLogWithItsIndex) {
    if (std::system("logrotate --version >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "logrotate is not installed (scripts/deps.sh installs it)";
    auto p = Run();
    ASSERT_TRUE(WaitUntil([&] { return Started(*p); })) << p->Err();
    const std::string conf = dir.File("logrotate.conf");
    WriteAll(conf, log + " " + log +
                       ".times {\n    rotate 14\n    create\n    extension .times\n"
                       "    sharedscripts\n    postrotate\n        kill -USR1 " +
                       std::to_string(p->Pid()) + "\n    endscript\n}\n");
    const std::string rotate = "logrotate -f -s '" + dir.File("logrotate.state") + "' '" + conf +
                               "' 2>'" + dir.File("logrotate.err") + "'";
    std::vector<std::string> rounds;
    for (int round = 0; round < 3; ++round) {
        rounds.push_back(RandomBytes(3000, static_cast<uint32_t>(round + 10)));
        ASSERT_TRUE(pty.Send(rounds.back()));
        ASSERT_TRUE(WaitUntil([&] { return FileSize(log) == 3000 && Covered(log); }));
        if (round < 2) {
            ASSERT_EQ(std::system(rotate.c_str()), 0) << ReadAll(dir.File("logrotate.err"));
        }
    }
    p->Signal(SIGTERM);
    ASSERT_TRUE(p->WaitForExit());
    const std::vector<std::string> files = {log + ".2", log + ".1", log};
    for (size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(files[i]);
        EXPECT_TRUE(ReadAll(files[i]) == rounds[i]);
        EXPECT_TRUE(Covered(files[i]));
        auto slice = Tool({"--slice", files[i], "--from", "2000-01-01Z"});
        EXPECT_TRUE(slice->Exited(0)) << slice->Err();
        EXPECT_TRUE(slice->Out() == rounds[i]);
    }
}

}  // namespace
}  // namespace tarnwell
