// The program itself: a shutdown (SIGTERM) saves every port as "Yes" to the quit
// question does, so a rebooted machine resumes logging.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>

#include "pty_pair.h"
#include "random_bytes.h"
#include "spawned_program.h"
#include "temp_dir.h"
#include "wait_until.h"

namespace tarnwell {
namespace {

using namespace test;
namespace fs = std::filesystem;

// Spawns the program on one virtual port stored as logging at 115200 baud; with
// `early`, SIGTERM goes out the moment the port's file appears, while the window
// is still being built. `signals` SIGTERMs are sent, one after another.
void TerminateAndCheckTheStore(bool early, int signals = 1) {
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

    auto env = PrivateEnvironment(dir);
    env["QT_QPA_PLATFORM"] = "offscreen";
    SpawnedProgram program(TARNWELL_PROGRAM, {}, env, dir.File("program"));
    ASSERT_TRUE(program.Started());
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
    for (int i = 0; i < signals; ++i) program.Signal(SIGTERM);
    // A hung copy is killed when `program` goes.
    ASSERT_TRUE(program.WaitForExit()) << "the program did not end after the signal";
    EXPECT_TRUE(WIFEXITED(program.Status())) << "ended by itself, not by the signal";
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

// A shutdown that sends its signal again and again (a supervisor that repeats
// it, a user holding Ctrl+C) while the window is still busy: every signal is
// noted, none blocks a thread of the program, and it still ends saved.
TEST(Program, ManyTerminationSignalsNeverHangTheProgram) {
    TerminateAndCheckTheStore(true, 20000);
}

// What logrotate with "create" does to the window's logs: it renames the file
// and sends SIGUSR1; what follows goes to a new file of the configured name.
TEST(Program, SigusrOneReopensTheLogByNameWhileStreaming) {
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
                        "]\n\"logging\"=dword:00000001\n\"file\"=\"" + log + "\"\n");
    auto env = PrivateEnvironment(dir);
    env["QT_QPA_PLATFORM"] = "offscreen";
    SpawnedProgram program(TARNWELL_PROGRAM, {}, env, dir.File("program"));
    ASSERT_TRUE(program.Started());
    // Bytes that reach the port before it has opened are discarded: probes
    // until one is logged, and only those may come before the data.
    ASSERT_TRUE(WaitUntil([&] {
        pty.Send("x");
        return fs::exists(log) && fs::file_size(log) > 0;
    }));

    const std::string first = RandomBytes(256 * 1024, 8), second = RandomBytes(256 * 1024, 9);
    ASSERT_TRUE(pty.Send(first));
    ASSERT_TRUE(WaitUntil([&] { return fs::file_size(log) >= 64 * 1024; }));
    fs::rename(log, log + ".1");
    program.Signal(SIGUSR1);
    ASSERT_TRUE(pty.Send(second));
    ASSERT_TRUE(WaitUntil([&] {
        std::error_code ignored;
        return fs::exists(log) &&
               fs::file_size(log + ".1") + fs::file_size(log, ignored) >= 512u * 1024;
    }));
    program.Signal(SIGTERM);
    ASSERT_TRUE(program.WaitForExit());
    EXPECT_TRUE(WIFEXITED(program.Status()));
    const std::string before = ReadAll(log + ".1"), after = ReadAll(log);
    EXPECT_GE(before.size(), 64u * 1024);
    EXPECT_FALSE(after.empty());
    const std::string all = before + after, sent = first + second;
    ASSERT_GE(all.size(), sent.size());
    const size_t probes = all.size() - sent.size();
    EXPECT_EQ(all.find_first_not_of('x'), probes) << "only probes before the data";
    EXPECT_TRUE(all.compare(probes, sent.size(), sent) == 0)
        << before.size() << " + " << after.size();
}

// Started where there is no display (a console, ssh, a service): one line that
// says so and names --headless, and an ordinary failure, not a crash. A
// platform named but unable to start ends the same way, in the toolkit's words.
TEST(Program, WithoutADisplayEndsWithStatusOneAndItsHint) {
    TempDir dir;
    const struct {
        const char* name;
        std::vector<std::string> env;
        bool hint;
    } cases[] = {{"nothing names a display", {}, true},
                 {"a platform that cannot start", {"QT_QPA_PLATFORM=xcb"}, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto env = PrivateEnvironment(dir);
        for (const std::string& e : c.env)
            env[e.substr(0, e.find('='))] = e.substr(e.find('=') + 1);
        SpawnedProgram program(TARNWELL_PROGRAM, {}, env, dir.File("program"));
        ASSERT_TRUE(program.Started());
        ASSERT_TRUE(program.WaitForExit()) << "still running";
        const int status = program.Status();
        EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
        EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 1);
        if (c.hint)
            EXPECT_EQ(program.Err(),
                      "tarnwell-datalogger: no display to open the window on; "
                      "'tarnwell-datalogger --headless' logs without one\n");
        else
            EXPECT_NE(program.Err(), "") << "the toolkit says why";
    }
}

}  // namespace
}  // namespace tarnwell
