// The program under a real X server: the captions that window managers read
// from the window properties are exactly the program's own.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "pty_pair.h"
#include "spawned_program.h"
#include "temp_dir.h"
#include "wait_until.h"

namespace tarnwell {
namespace {

using namespace test;
namespace fs = std::filesystem;

std::string Output(const std::string& command) {
    std::string out;
    if (FILE* f = ::popen(command.c_str(), "r")) {
        char buf[4096];
        for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
        ::pclose(f);
    }
    return out;
}

struct Captions : ::testing::Test {
    TempDir dir;
    PtyPair pty;
    std::unique_ptr<SpawnedProgram> server, program;
    std::string display;

    void SetUp() override {
        // Xvfb picks a free display and tells its number on a pipe.
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        server = std::make_unique<SpawnedProgram>(
            "/usr/bin/Xvfb",
            std::vector<std::string>{"-displayfd", std::to_string(fds[1]), "-nolisten", "tcp",
                                     "-screen", "0", "1024x768x24"},
            std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}}, dir.File("xvfb"));
        ::close(fds[1]);
        ASSERT_TRUE(server->Started()) << "Xvfb is installed by scripts/deps.sh";
        // The number and its newline may come in separate writes.
        std::string number;
        char c;
        while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
        ::close(fds[0]);
        ASSERT_FALSE(number.empty());
        display = ":" + number;
    }
    void TearDown() override {
        program.reset();
        server.reset();
    }

    std::string X(const std::string& command) {
        return Output("DISPLAY=" + display + " " + command + " 2>/dev/null");
    }
    // The top-level window whose name matches, or "".
    std::string WindowNamed(const std::string& name) {
        const std::string out = X("xdotool search --name '^" + name + "$'");
        return out.substr(0, out.find('\n'));
    }
    // The named text properties of a window, as xprop prints them.
    std::string Property(const std::string& window, const std::string& property) {
        const std::string out = X("xprop -id " + window + " " + property);
        std::smatch m;
        static const std::regex quoted("= \"(.*)\"");
        return std::regex_search(out, m, quoted) ? m[1].str() : out;
    }
};

TEST_F(Captions, AreTheProgramsOwnInTheWindowProperties) {
    const std::string port = dir.File("ttyV0");
    fs::create_symlink(pty.SlavePath(), port);
    WriteAll(dir.File("machine.reg"),
             "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Hardware\\DeviceMap\\SerialComm]\n\"v\"=\"" + port +
                 "\"\n");
    program = std::make_unique<SpawnedProgram>(
        TARNWELL_PROGRAM, std::vector<std::string>{},
        std::map<std::string, std::string>{{"DISPLAY", display},
                                           {"QT_QPA_PLATFORM", "xcb"},
                                           {"TARNWELL_MACHINE_REG", dir.File("machine.reg")},
                                           {"XDG_CONFIG_HOME", dir.File("config")},
                                           {"XDG_DATA_HOME", dir.File("data")},
                                           {"XDG_RUNTIME_DIR", dir.Path().string()},
                                           {"HOME", dir.File("home")}},
        dir.File("program"));
    ASSERT_TRUE(program->Started());

    std::string main;
    ASSERT_TRUE(WaitUntil([&] {
        return !(main = WindowNamed("Tarnwell RS232 DataLogger Ver. 1.0")).empty();
    })) << program->Err()
        << X("xwininfo -root -tree");
    EXPECT_EQ(Property(main, "_NET_WM_NAME"), "Tarnwell RS232 DataLogger Ver. 1.0");
    EXPECT_EQ(Property(main, "WM_NAME"), "Tarnwell RS232 DataLogger Ver. 1.0");

    // Esc asks the quit question in a window of its own.
    // A key that reaches a window still settling in is lost; press it again
    // while no question has come.
    std::string question;
    auto lastPress = std::chrono::steady_clock::now() - std::chrono::hours(1);
    ASSERT_TRUE(WaitUntil([&] {
        if (!(question = WindowNamed("Data Logger")).empty()) return true;
        if (std::chrono::steady_clock::now() - lastPress > std::chrono::seconds(3)) {
            X("xdotool windowfocus --sync " + main + " key Escape");
            lastPress = std::chrono::steady_clock::now();
        }
        return false;
    }));
    EXPECT_EQ(Property(question, "_NET_WM_NAME"), "Data Logger");
    EXPECT_EQ(Property(question, "WM_NAME"), "Data Logger");

    // A shutdown ends it all the same.
    program->Signal(SIGTERM);
    ASSERT_TRUE(program->WaitForExit());
    EXPECT_TRUE(WIFEXITED(program->Status()));
}

}  // namespace
}  // namespace tarnwell
