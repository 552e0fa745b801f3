// The command line as the program reads it before anything else, and where a
// headless copy keeps its lock.
#include "command_line.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "headless_runner.h"
#include "scoped_env.h"
#include "temp_dir.h"

namespace tarnwell {
namespace {

using test::Env;

CommandLine Parse(std::vector<const char*> args) {
    args.insert(args.begin(), "tarnwell-datalogger");
    return ParseCommandLine(static_cast<int>(args.size()), args.data());
}

TEST(CommandLine, ChoosesTheModeOrSaysWhatIsWrong) {
    const struct {
        std::vector<const char*> args;
        RunMode mode;
        std::vector<std::string> toolkit;
    } cases[] = {
        {{}, RunMode::Window, {}},
        {{"--headless"}, RunMode::Headless, {}},
        {{"--headless", "--headless"}, RunMode::Headless, {}},
        {{"--list"}, RunMode::List, {}},
        {{"--help"}, RunMode::Help, {}},
        {{"-h"}, RunMode::Help, {}},
        {{"--version"}, RunMode::Version, {}},
        {{"-V"}, RunMode::Version, {}},
        // --help answers whatever else was asked; --help beats --version.
        {{"--headless", "--help"}, RunMode::Help, {}},
        {{"--version", "--help"}, RunMode::Help, {}},
        {{"--list", "-V"}, RunMode::Version, {}},
        // What a session manager or a user gives the window's toolkit.
        {{"-session", "1a2b"}, RunMode::Window, {"-session", "1a2b"}},
        {{"-platform", "offscreen", "-reverse"},
         RunMode::Window,
         {"-platform", "offscreen", "-reverse"}},
        {{"--bogus"}, RunMode::Invalid, {}},
        {{"--"}, RunMode::Invalid, {}},
        {{"-"}, RunMode::Invalid, {}},
        {{""}, RunMode::Invalid, {}},
        {{"-hV"}, RunMode::Invalid, {}},
        {{"--HEADLESS"}, RunMode::Invalid, {}},
        {{"--head"}, RunMode::Invalid, {}},
        {{"--list="}, RunMode::Invalid, {}},
        {{"--headless", "--list"}, RunMode::Invalid, {}},
        {{"--list", "-session", "x"}, RunMode::Invalid, {}},
        {{"-session"}, RunMode::Invalid, {}},
        {{"-session", ""}, RunMode::Invalid, {}},
        {{"/dev/ttyS0"}, RunMode::Invalid, {}},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const char* a : c.args) shown += std::string(" '") + a + "'";
        const CommandLine cl = Parse(c.args);
        EXPECT_EQ(cl.mode, c.mode) << shown << ": " << cl.error;
        EXPECT_EQ(cl.toolkitArgs, c.toolkit) << shown;
        EXPECT_EQ(cl.error.empty(), c.mode != RunMode::Invalid) << shown;
        EXPECT_EQ(cl.error.find('\n'), std::string::npos) << "one line: " << cl.error;
    }
}

// The modes that take a port (and settings), and the options that change how
// a mode prints.
TEST(CommandLine, ReadsThePortTheSettingsAndTheFormat) {
    const struct {
        std::vector<const char*> args;
        RunMode mode;
        std::string port;
        std::vector<std::string> assignments;
        bool json;
    } cases[] = {
        {{"--set", "ttyUSB0", "baud=9600", "logging=on"},
         RunMode::Set,
         "ttyUSB0",
         {"baud=9600", "logging=on"},
         false},
        {{"--enable", "/dev/serial/by-id/usb-x"},
         RunMode::Enable,
         "/dev/serial/by-id/usb-x",
         {},
         false},
        {{"--disable", "vport0"}, RunMode::Disable, "vport0", {}, false},
        {{"--list", "--json"}, RunMode::List, "", {}, true},
        {{"--json", "--status"}, RunMode::Status, "", {}, true},
        {{"--status"}, RunMode::Status, "", {}, false},
        // One port's status: the word after --status, before or after --json.
        {{"--status", "ttyUSB0"}, RunMode::Status, "ttyUSB0", {}, false},
        {{"--status", "ttyUSB0", "--json"}, RunMode::Status, "ttyUSB0", {}, true},
        {{"--json", "--status", "vport0"}, RunMode::Status, "vport0", {}, true},
        {{"--status", "a", "b"}, RunMode::Invalid, "", {}, false},
        {{"--status", ""}, RunMode::Invalid, "", {}, false},
        // An empty name is a port nobody has, which --set then says in one line.
        {{"--set", ""}, RunMode::Set, "", {}, false},
        {{"--set", "", "baud=1"}, RunMode::Set, "", {"baud=1"}, false},
        {{"--enable", ""}, RunMode::Enable, "", {}, false},
        {{"--set", "p"}, RunMode::Invalid, "", {}, false},
        {{"--set", "--list"}, RunMode::Invalid, "", {}, false},
        // An option is never taken for the port.
        {{"--set", "--json", "k=v"}, RunMode::Invalid, "", {}, false},
        // One port per command: which one a second --set meant is not guessed.
        {{"--set", "a", "x=1", "--set", "b", "y=2"}, RunMode::Invalid, "", {}, false},
        {{"--enable"}, RunMode::Invalid, "", {}, false},
        {{"--enable", "a", "b"}, RunMode::Invalid, "", {}, false},
        {{"--enable", "a", "--disable", "b"}, RunMode::Invalid, "", {}, false},
        {{"--set", "a", "baud=1", "--headless"}, RunMode::Invalid, "", {}, false},
        {{"--json"}, RunMode::Invalid, "", {}, false},
        {{"--headless", "--json"}, RunMode::Invalid, "", {}, false},
        {{"--set", "a", "x=1", "--json"}, RunMode::Invalid, "", {}, false},
        {{"--json=yes", "--list"}, RunMode::Invalid, "", {}, false},
        // The broker's settings: key=value words, no port.
        {{"--mqtt", "host=broker", "password=-"},
         RunMode::Mqtt,
         "",
         {"host=broker", "password=-"},
         false},
        {{"--mqtt"}, RunMode::Invalid, "", {}, false},
        {{"--mqtt", "--headless"}, RunMode::Invalid, "", {}, false},
        {{"--mqtt", "port=1", "--set", "a", "b=1"}, RunMode::Invalid, "", {}, false},
        {{"--mqtt=host=x"}, RunMode::Invalid, "", {}, false},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const char* a : c.args) shown += std::string(" '") + a + "'";
        const CommandLine cl = Parse(c.args);
        EXPECT_EQ(cl.mode, c.mode) << shown << ": " << cl.error;
        EXPECT_EQ(cl.error.empty(), c.mode != RunMode::Invalid) << shown;
        EXPECT_EQ(cl.error.find('\n'), std::string::npos) << "one line: " << cl.error;
        if (c.mode == RunMode::Invalid) continue;
        EXPECT_EQ(cl.port, c.port) << shown;
        EXPECT_EQ(cl.assignments, c.assignments) << shown;
        EXPECT_EQ(cl.json, c.json) << shown;
    }
}

TEST(CommandLine, CollectTakesItsFolderAndHistoryAndNothingElseDoes) {
    const struct {
        std::vector<const char*> args;
        RunMode mode;
        std::string into;
        bool history = false;
    } cases[] = {
        {{"--collect"}, RunMode::Collect, ""},
        {{"--collect", "--history", "--into", "/srv"}, RunMode::Collect, "/srv", true},
        {{"--history", "--collect"}, RunMode::Collect, "", true},
        {{"--headless", "--history"}, RunMode::Invalid, ""},
        {{"--history"}, RunMode::Invalid, ""},
        {{"--collect", "--history=yes"}, RunMode::Invalid, ""},
        {{"--collect", "--into", "/srv/fleet"}, RunMode::Collect, "/srv/fleet"},
        {{"--into", "/srv/fleet", "--collect"}, RunMode::Collect, "/srv/fleet"},
        {{"--collect", "--into=/srv/a b"}, RunMode::Collect, "/srv/a b"},
        {{"--collect", "--help"}, RunMode::Help, ""},
        {{"--collect", "--into"}, RunMode::Invalid, ""},
        {{"--collect", "--into="}, RunMode::Invalid, ""},
        {{"--collect", "--into", ""}, RunMode::Invalid, ""},
        {{"--headless", "--into", "/srv"}, RunMode::Invalid, ""},
        {{"--into", "/srv"}, RunMode::Invalid, ""},
        {{"--collect", "--headless"}, RunMode::Invalid, ""},
        {{"--collect=x"}, RunMode::Invalid, ""},
        {{"--collect", "/srv"}, RunMode::Invalid, ""},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const char* a : c.args) shown += std::string(" '") + a + "'";
        const CommandLine cl = Parse(c.args);
        EXPECT_EQ(cl.mode, c.mode) << shown << ": " << cl.error;
        EXPECT_EQ(cl.collectInto, c.into) << shown;
        EXPECT_EQ(cl.collectHistory, c.history && c.mode == RunMode::Collect) << shown;
        EXPECT_EQ(cl.error.empty(), c.mode != RunMode::Invalid) << shown;
    }
}

// --trace goes with the window and with any mode, in any place, and changes
// nothing else; it takes no value.
TEST(CommandLine, TraceGoesWithEveryModeAndTakesNoValue) {
    const struct {
        std::vector<const char*> args;
        RunMode mode;
        bool trace;
    } cases[] = {
        {{}, RunMode::Window, false},
        {{"--trace"}, RunMode::Window, true},
        {{"--trace", "-session", "1a2b"}, RunMode::Window, true},
        {{"--headless", "--trace"}, RunMode::Headless, true},
        {{"--trace", "--headless"}, RunMode::Headless, true},
        {{"--list", "--json", "--trace"}, RunMode::List, true},
        {{"--trace=1"}, RunMode::Invalid, false},
        {{"--TRACE"}, RunMode::Invalid, false},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const char* a : c.args) shown += std::string(" '") + a + "'";
        const CommandLine cl = Parse(c.args);
        EXPECT_EQ(cl.mode, c.mode) << shown << ": " << cl.error;
        EXPECT_EQ(cl.trace, c.trace) << shown;
        if (c.mode == RunMode::Window) {
            // The option is ours, never the toolkit's.
            EXPECT_EQ(cl.toolkitArgs.size(), c.args.size() - (c.trace ? 1 : 0)) << shown;
        }
    }
}

TEST(CommandLine, UsageNamesEveryOptionAndTheExitStatuses) {
    const std::string usage = UsageText("prog");
    EXPECT_TRUE(usage.starts_with("Usage: prog "));
    for (const char* word :
         {"--headless", "--list",    "--help",    "--version", "SIGTERM", "2 unknown",
          "--set",      "--enable",  "--disable", "--status",  "--json",  "baud",
          "databits",   "parity",    "stopbits",  "flowctrl",  "file",    "append",
          "logging",    "--collect", "--into",    "mqtt.conf", "--trace", "TARNWELL_TRACE"})
        EXPECT_NE(usage.find(word), std::string::npos) << word;
}

// Status lines go to the journal only when standard error is the stream
// systemd handed over, not when it was redirected since.
TEST(Journal, StandardErrorIsTheJournalOnlyWhenTheStreamMatches) {
    struct stat st {};
    ASSERT_EQ(::fstat(2, &st), 0);
    const std::string dev = std::to_string(st.st_dev), ino = std::to_string(st.st_ino);
    const struct {
        const char* value;
        bool journal;
    } cases[] = {
        {nullptr, false},
        {"", false},
        {"garbage", false},
        {"1:2", false},
    };
    for (const auto& c : cases) {
        Env e("JOURNAL_STREAM", c.value);
        EXPECT_EQ(StandardErrorIsJournal(), c.journal) << (c.value ? c.value : "(unset)");
    }
    {
        Env e("JOURNAL_STREAM", (dev + ":" + ino).c_str());
        EXPECT_TRUE(StandardErrorIsJournal());
    }
    Env e("JOURNAL_STREAM", (dev + ":" + std::to_string(st.st_ino + 1)).c_str());
    EXPECT_FALSE(StandardErrorIsJournal());
}

}  // namespace
}  // namespace tarnwell
