// The program itself: a shutdown (SIGTERM) saves every port as "Yes" to the quit
// question does, so a rebooted machine resumes logging.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>

#include "pty_pair.h"
#include "temp_dir.h"
#include "wait_until.h"

extern char** environ;

namespace tarnwell {
namespace {

using namespace test;
namespace fs = std::filesystem;

// Spawns the program on one virtual port stored as logging at 115200 baud; with
// `early`, SIGTERM goes out the moment the port's file appears, while the window
// is still being built.
void TerminateAndCheckTheStore(bool early) {
    TempDir dir;
    PtyPair pty;
    const std::string port = dir.File("ttyV0"), log = dir.File("v0.log");
    fs::create_symlink(pty.SlavePath(), port);
    WriteAll(dir.File("machine.reg"),
             "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Hardware\\DeviceMap\\SerialComm]\n\"v\"=\"" + port +
                 "\"\n");
    const std::string store = dir.File("config/tarnwell-datalogger/user.reg");
    fs::create_directories(fs::path(store).parent_path());
    WriteAll(store, "REGEDIT4\n\n[HKEY_CURRENT_USER\\Software\\Orvane\\Daxwell\\" + port +
                        "]\n\"logging\"=dword:00000001\n\"file\"=\"" + log +
                        "\"\n\"baudrate\"=dword:0001c200\n");

    std::vector<std::string> env = {
        "QT_QPA_PLATFORM=offscreen", "TARNWELL_MACHINE_REG=" + dir.File("machine.reg"),
        "XDG_CONFIG_HOME=" + dir.File("config"), "XDG_DATA_HOME=" + dir.File("data"),
        "HOME=" + dir.File("home")};
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const char* argv[] = {TARNWELL_PROGRAM, nullptr};
    pid_t pid;
    ASSERT_EQ(posix_spawn(&pid, TARNWELL_PROGRAM, nullptr, nullptr, const_cast<char**>(argv),
                          envp.data()),
              0);
    if (early) {
        ASSERT_TRUE(WaitUntil([&] { return fs::exists(log); }));
    } else {
        // The stored flag resumed logging at start.
        ASSERT_TRUE(WaitUntil([&] {
            pty.Send("x");
            return fs::exists(log) && fs::file_size(log) > 0;
        }));
        EXPECT_EQ(pty.State().baud, 115200u);
    }
    kill(pid, SIGTERM);
    int status = 0;
    ASSERT_TRUE(WaitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }));
    EXPECT_TRUE(WIFEXITED(status)) << "ended by itself, not by the signal";
    const std::string saved = ReadAll(store);
    EXPECT_NE(saved.find("ttyV0]\n\"logging\"=dword:00000001\n\"file\"=\"" + log + "\"\n"),
              std::string::npos)
        << saved;
    EXPECT_NE(saved.find("\"baudrate\"=dword:0001c200"), std::string::npos);
}

TEST(Program, TerminationSavesEveryPortAndStopsCleanly) {
    TerminateAndCheckTheStore(false);
}

// Building the window resumes logging; a shutdown that arrives meanwhile must
// still save instead of ending the program unsaved.
TEST(Program, TerminationDuringStartUpStillSaves) {
    TerminateAndCheckTheStore(true);
}

}  // namespace
}  // namespace tarnwell
