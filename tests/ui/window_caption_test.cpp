// The program under a real X server: the captions that window managers read
// from the window properties are exactly the program's own, and the live
// view's copy reaches both of X's selections.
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

struct ProgramOnX : ::testing::Test {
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
    // The program on the X server, with a port of the test's own in its
    // machine store and `userStore` as the user's settings.
    void Start(const std::string& userStore = "") {
        const std::string port = dir.File("ttyV0");
        fs::create_symlink(pty.SlavePath(), port);
        WriteAll(dir.File("machine.reg"),
                 "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Hardware\\DeviceMap\\SerialComm]\n\"v\"=\"" +
                     port + "\"\n");
        if (!userStore.empty()) {
            fs::create_directories(dir.File("config/tarnwell-datalogger"));
            WriteAll(dir.File("config/tarnwell-datalogger/user.reg"), userStore);
        }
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
    }
    // The named text properties of a window, as xprop prints them.
    std::string Property(const std::string& window, const std::string& property) {
        const std::string out = X("xprop -id " + window + " " + property);
        std::smatch m;
        static const std::regex quoted("= \"(.*)\"");
        return std::regex_search(out, m, quoted) ? m[1].str() : out;
    }
};

TEST_F(ProgramOnX, CaptionsAreTheProgramsOwnInTheWindowProperties) {
    ASSERT_NO_FATAL_FAILURE(Start());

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

// Ctrl+C in the live view puts the lines on the clipboard, and into the
// primary selection that a middle click pastes.
TEST_F(ProgramOnX, CopyInTheLiveViewFillsTheClipboardAndThePrimarySelection) {
    // The port logs from the start and the view is open, in text mode.
    ASSERT_NO_FATAL_FAILURE(Start("REGEDIT4\n\n[HKEY_CURRENT_USER\\Software\\Orvane\\Daxwell\\" +
                                  dir.File("ttyV0") + "]\n\"logging\"=dword:00000001\n\"file\"=\"" +
                                  dir.File("log.txt") +
                                  "\"\n\n[HKEY_CURRENT_USER\\Software\\Orvane\\Daxwell Live View]\n"
                                  "\"open\"=dword:00000001\n\"mode\"=dword:00000001\n"
                                  "\"times\"=dword:00000000\n"));
    std::string main, view;
    ASSERT_TRUE(WaitUntil([&] {
        return !(main = WindowNamed("Tarnwell RS232 DataLogger Ver. 1.0")).empty() &&
               !(view = WindowNamed("Live view")).empty();
    })) << program->Err();
    // Bytes sent before the port is open are dropped by its open: sent again
    // until they are logged.
    ASSERT_TRUE(WaitUntil([&] {
        if (FileSize(dir.File("log.txt")) > 0) return true;
        pty.Send("$GPGGA,1*5A\r\nline two\n");
        return WaitUntil([&] { return FileSize(dir.File("log.txt")) > 0; },
                         std::chrono::seconds(2));
    })) << program->Err();
    // The view copies the logged lines, each ended by a line feed.
    std::string lines;
    ASSERT_TRUE(WaitUntil([&] {
        lines = std::regex_replace(ReadAll(dir.File("log.txt")), std::regex("\r\n"), "\n");
        return lines.size() >= 21 && lines.back() == '\n';
    }));
    // The machine's own serial ports come first in the list: End shows the
    // test's port, whose lines the view then copies. A key that reaches a
    // window still settling in is lost: again, until the lines are there.
    auto lastPress = std::chrono::steady_clock::now() - std::chrono::hours(1);
    ASSERT_TRUE(WaitUntil([&] {
        if (X("xclip -o -selection primary") == lines) return true;
        if (std::chrono::steady_clock::now() - lastPress > std::chrono::seconds(2)) {
            X("xdotool windowfocus --sync " + main + " key End");
            X("xdotool windowfocus --sync " + view + " key ctrl+c");
            lastPress = std::chrono::steady_clock::now();
        }
        return false;
    })) << "primary: "
        << X("xclip -o -selection primary");
    EXPECT_EQ(X("xclip -o -selection clipboard"), lines);
    program->Signal(SIGTERM);
    ASSERT_TRUE(program->WaitForExit());
}

}  // namespace
}  // namespace tarnwell
