// The headless program killed while it logs: what it had read more than a
// second before is in the log, and the next start repairs the time index.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "pty_pair.h"
#include "spawned_program.h"
#include "time_index.h"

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

    // A power cut keeps less of the log than of the index: the disk had only
    // the first part of it.
    const uint64_t kept = held.size() / 2 + 7;
    fs::resize_file(log, kept);
    {
        std::ofstream torn(TimeIndexPath(log), std::ios::app | std::ios::binary);
        torn << "2024-05-01T14:03:12.1";  // a last line cut short
    }

    p = Run();
    ASSERT_TRUE(WaitUntil([&] { return Started(*p); })) << p->Err();
    ASSERT_TRUE(pty.Send("after"));
    ASSERT_TRUE(WaitUntil([&] { return FileSize(log) == kept + 5; }));
    p->Signal(SIGTERM);
    ASSERT_TRUE(p->WaitForExit());

    const TimeIndex index = ReadTimeIndex(TimeIndexPath(log));
    EXPECT_TRUE(index.hasHeader);
    EXPECT_EQ(index.skippedLines, 0u) << "the torn line is gone";
    uint64_t at = 0;
    for (const auto& r : index.records) {
        EXPECT_LE(r.End(), kept + 5) << FormatRecord(r);
        if (r.kind != TimeRecordKind::Data) continue;
        EXPECT_GE(r.offset, at) << "records overlap: " << FormatRecord(r);
        at = r.End();
    }
    ASSERT_GE(index.records.size(), 3u);
    const auto& start = index.records[index.records.size() - 3];
    EXPECT_EQ(start.kind, TimeRecordKind::Start);
    EXPECT_EQ(start.offset, kept);
    EXPECT_EQ(index.records.back().kind, TimeRecordKind::Stop);
    EXPECT_EQ(index.records.back().offset, kept + 5);
}

}  // namespace
}  // namespace tarnwell
