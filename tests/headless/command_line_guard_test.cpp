// The program as a user meets it where things are not as they should be: a
// store that cannot be written under --set, a change of parity alone stored
// while a copy runs, and a stop that begins while bytes are still on their
// way. Every copy runs with private settings and stores, on virtual ports.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <thread>

#include "pty_pair.h"
#include "spawned_program.h"

namespace tarnwell {
namespace {

using namespace test;
namespace fs = std::filesystem;

struct Guard : ::testing::Test {
    TempDir dir;
    std::map<std::string, std::string> env = PrivateEnvironment(dir);
    PtyPair pty;
    std::string port = dir.File("ttyG");
    std::string log = dir.File("g.log");
    std::string store = dir.File("config/tarnwell-datalogger/user.reg");
    int spawned = 0;

    void SetUp() override {
        fs::create_symlink(pty.SlavePath(), port);
        WriteAll(dir.File("machine.reg"),
                 "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Hardware\\DeviceMap\\SerialComm]\n\"ttyG\"=\"" +
                     port + "\"\n");
        fs::create_directories(fs::path(store).parent_path());
        WriteAll(store, "REGEDIT4\n\n[HKEY_CURRENT_USER\\Software\\Orvane\\Daxwell\\" + port +
                            "]\n\"logging\"=dword:00000001\n\"file\"=\"" + log +
                            "\"\n\"flowctrl\"=dword:00000000\n");
    }
    std::unique_ptr<SpawnedProgram> Run(const std::string& program,
                                        const std::vector<std::string>& args) {
        auto p = std::make_unique<SpawnedProgram>(program, args, env,
                                                  dir.File("run" + std::to_string(spawned++)));
        EXPECT_TRUE(p->Started());
        return p;
    }
    std::unique_ptr<SpawnedProgram> Run(const std::vector<std::string>& args) {
        return Run(TARNWELL_PROGRAM, args);
    }
    static bool Says(const SpawnedProgram& p, const std::string& text) {
        return p.Err().find(text) != std::string::npos;
    }
};

// A store the command cannot write (the disk is full; here the file size
// limit, which stops root too): status 1 and why, and the store as it was.
TEST_F(Guard, SetSaysWhenTheStoreCannotBeWritten) {
    std::string others;
    for (int i = 0; i < 100; ++i)
        others += "\n[HKEY_CURRENT_USER\\Software\\Other\\K" + std::to_string(i) +
                  "]\n\"value\"=\"kept whatever happens\"\n";
    WriteAll(store, ReadAll(store) + others);
    const std::string before = ReadAll(store);
    ASSERT_GT(before.size(), 4096u);
    // dash counts the limit in blocks of 512 bytes; SIGXFSZ ignored is
    // inherited, so the write fails with EFBIG as on a full disk.
    auto p = Run("/bin/sh", {"-c", "ulimit -f 4 && trap '' XFSZ && exec \"$0\" \"$@\"",
                             TARNWELL_PROGRAM, "--set", "ttyG", "parity=even"});
    ASSERT_TRUE(p->WaitForExit());
    EXPECT_TRUE(p->Exited(1)) << p->Status() << "\n" << p->Out() << p->Err();
    EXPECT_NE(p->Err().find("cannot write the settings of " + port + " to " + store),
              std::string::npos)
        << p->Err();
    EXPECT_TRUE(p->Out().empty()) << p->Out();
    EXPECT_EQ(ReadAll(store), before);
}

// The one value changed is the parity: the running port takes it. (A
// pseudo-terminal keeps no PARENB, but it keeps PARODD.)
TEST_F(Guard, AChangeOfParityAloneReachesTheRunningPort) {
    auto p = Run({"--headless"});
    ASSERT_TRUE(WaitUntil([&] { return Says(*p, port + ": Logging started"); })) << p->Err();
    EXPECT_FALSE(pty.State().parodd);
    auto set = Run({"--set", "ttyG", "parity=odd"});
    ASSERT_TRUE(set->WaitForExit());
    ASSERT_TRUE(set->Exited(0)) << set->Err();
    EXPECT_TRUE(WaitUntil([&] { return pty.State().parodd && !pty.State().cmspar; })) << p->Err();
    EXPECT_TRUE(WaitUntil([&] { return Says(*p, port + ": settings 9600 8O1 None"); })) << p->Err();
    p->Signal(SIGTERM);
    ASSERT_TRUE(p->WaitForExit());
    EXPECT_TRUE(p->Exited(0)) << p->Err();
}

// A stop waits until the lines have gone quiet: bytes the far end sent
// before the stop that are still on their way (a network bridge's or an
// adapter's delay) when it begins reach the file.
TEST_F(Guard, BytesStillOnTheirWayWhenAStopBeginsReachTheFile) {
    auto p = Run({"--headless"});
    ASSERT_TRUE(WaitUntil([&] { return Says(*p, port + ": Logging started"); })) << p->Err();
    const std::string first = RandomBytes(300, 5), delayed = RandomBytes(300, 6);
    ASSERT_TRUE(pty.Send(first));
    ASSERT_TRUE(WaitUntil([&] { return FileSize(log) == first.size(); }));
    p->Signal(SIGTERM);
    ASSERT_TRUE(WaitUntil([&] { return Says(*p, "stopping on SIGTERM"); })) << p->Err();
    // Longer than a port's own wait for its last bytes, well within the
    // quiet the stop waits for.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(pty.Send(delayed));
    ASSERT_TRUE(p->WaitForExit());
    EXPECT_TRUE(p->Exited(0)) << p->Err();
    EXPECT_TRUE(ReadAll(log) == first + delayed)
        << FileSize(log) << " of " << first.size() + delayed.size() << " bytes";
}

}  // namespace
}  // namespace tarnwell
