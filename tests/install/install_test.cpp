// What an installation holds, and where the installed program finds its help
// and writes its logs; its units as systemd checks and scores them, its manual
// page and its bash completion.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>

#include "command_line.h"
#include "command_output.h"
#include "program_folders.h"
#include "temp_dir.h"

namespace tarnwell {
namespace {

using namespace test;
namespace fs = std::filesystem;

int Shell(const std::string& command) {
    return std::system(("(" + command + ") >/dev/null 2>&1").c_str());
}

std::string Output(const std::string& command, int* status = nullptr) {
    return CommandOutput(command, status);
}

std::string Quoted(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

struct Installed : ::testing::Test {
    static inline TempDir* dir = nullptr;
    static fs::path Prefix() { return dir->Path() / "prefix"; }
    static std::string Program() { return (Prefix() / "bin/tarnwell-datalogger").string(); }
    // The installed program's words for shell completion (--complete KIND).
    static std::vector<std::string> Words(const std::string& kind) {
        return Lines(Output(Quoted(Program()) + " --complete " + kind));
    }
    static void SetUpTestSuite() {
        dir = new TempDir;
        ASSERT_EQ(Shell(std::string(TARNWELL_CMAKE) + " --install " + TARNWELL_BUILD_DIR +
                        " --prefix " + Prefix().string()),
                  0);
    }
    static void TearDownTestSuite() {
        delete dir;
        dir = nullptr;
    }
};

TEST_F(Installed, HoldsTheProgramItsDocumentsDesktopEntryAndIcon) {
    ASSERT_TRUE(fs::exists(Program()));
    EXPECT_NE(fs::status(Program()).permissions() & fs::perms::owner_exec, fs::perms::none);
    for (const char* file :
         {"share/applications/tarnwell-datalogger.desktop",
          "share/icons/hicolor/scalable/apps/tarnwell-datalogger.svg",
          "share/doc/tarnwell-datalogger/data_logger.html",
          "share/doc/tarnwell-datalogger/copyright", "share/doc/tarnwell-datalogger/changelog.gz",
          "share/man/man1/tarnwell-datalogger.1.gz",
          "share/bash-completion/completions/tarnwell-datalogger",
          // Below a prefix other than /usr, its etc: the package's is /etc.
          "etc/tarnwell-datalogger/machine.reg"})
        EXPECT_TRUE(fs::exists(Prefix() / file)) << file;
    const std::string desktop =
        ReadAll((Prefix() / "share/applications/tarnwell-datalogger.desktop").string());
    EXPECT_NE(desktop.find("\nExec=tarnwell-datalogger\n"), std::string::npos);
    EXPECT_NE(desktop.find("\nIcon=tarnwell-datalogger\n"), std::string::npos);
    EXPECT_NE(
        ReadAll((Prefix() / "share/icons/hicolor/scalable/apps/tarnwell-datalogger.svg").string())
            .find("<svg"),
        std::string::npos);
}

// The user unit and the template for a named user: each runs the installed
// program, passes systemd-analyze verify (its manual page found by man, its
// program there) without a word, and scores at most `exposure` with
// systemd-analyze security, the hardening of each in one figure.
TEST_F(Installed, UnitsRunTheInstalledProgramVerifyAndAreHardened) {
    const struct {
        const char* unit;
        bool user;
        const char* exposure;  // tenths, as --threshold takes it
    } cases[] = {{"lib/systemd/user/tarnwell-datalogger.service", true, "70"},
                 {"lib/systemd/system/tarnwell-datalogger@.service", false, "30"}};
    const bool analyze = Shell("command -v systemd-analyze") == 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.unit);
        const fs::path unit = Prefix() / c.unit;
        ASSERT_TRUE(fs::exists(unit));
        const std::string text = ReadAll(unit.string());
        EXPECT_NE(text.find("\nExecStart=" + Program() + " --headless\n"), std::string::npos)
            << text;
        EXPECT_FALSE(std::regex_search(text, std::regex("@[A-Z]+@"))) << "a placeholder is left";
        std::smatch doc;
        ASSERT_TRUE(std::regex_search(text, doc, std::regex("\nDocumentation=.* file://(\\S+)#")));
        EXPECT_TRUE(fs::exists(doc[1].str())) << doc[1];
        // Readiness and pings are what the program sends; the statuses it ends
        // with when trying again cannot help are not restarted.
        EXPECT_NE(text.find("\nType=notify\n"), std::string::npos);
        EXPECT_TRUE(std::regex_search(text, std::regex("\nWatchdogSec=[1-9]")));
        std::smatch prevent;
        ASSERT_TRUE(
            std::regex_search(text, prevent, std::regex("\nRestartPreventExitStatus=([^\n]*)")));
        for (int status : {kExitUsage, kExitAnotherCopy})
            EXPECT_TRUE(std::regex_search(prevent[1].str(),
                                          std::regex("\\b" + std::to_string(status) + "\\b")))
                << status;
        if (!c.user) {
            EXPECT_NE(text.find("\nUser=%i\n"), std::string::npos);
            EXPECT_NE(text.find("\nSupplementaryGroups=dialout\n"), std::string::npos);
        }

        if (!analyze) continue;
        // The user manager's checks need a runtime folder, not a running systemd.
        TempDir runtime;
        const std::string env = "XDG_RUNTIME_DIR=" + runtime.Path().string() +
                                " MANPATH=" + (Prefix() / "share/man").string() + " ";
        const std::string mode = c.user ? " --user " : " ";
        int status = -1;
        const std::string verify =
            Output(env + "systemd-analyze verify" + mode + Quoted(unit.string()), &status);
        EXPECT_EQ(status, 0) << verify;
        EXPECT_EQ(verify, "") << "no warnings either";
        const std::string security =
            Output(env + "systemd-analyze security --offline=yes --threshold=" + c.exposure + mode +
                       Quoted(unit.string()),
                   &status);
        std::smatch overall;
        ASSERT_TRUE(std::regex_search(security, overall,
                                      std::regex("Overall exposure level for [^:]+: ([0-9.]+)")))
            << security;
        RecordProperty(c.user ? "user_unit_exposure" : "template_exposure", overall[1].str());
        EXPECT_EQ(status, 0) << "exposure " << overall[1] << " above " << c.exposure << "/10\n"
                             << security;
    }
    if (!analyze) GTEST_SKIP() << "systemd-analyze missing: the units were not verified";
}

TEST_F(Installed, ProgramFindsItsHelpAndLogsWithTheUser) {
    const std::string bin = (Prefix() / "bin").string();
    EXPECT_EQ(HelpFilePath(bin),
              (Prefix() / "share/doc/tarnwell-datalogger/data_logger.html").string());
    ::setenv("XDG_DATA_HOME", (dir->Path() / "data").c_str(), 1);
    EXPECT_EQ(LogFolder(bin), (dir->Path() / "data/tarnwell-datalogger/Logs").string());
    ::unsetenv("XDG_DATA_HOME");
    ::setenv("HOME", "/home/someone", 1);
    EXPECT_EQ(LogFolder(bin), "/home/someone/.local/share/tarnwell-datalogger/Logs");
}

// The machine store as installed registers nothing, so it changes no
// machine's ports; its commented example line, once uncommented, registers
// its port.
TEST_F(Installed, MachineStoreRegistersItsExampleOnlyOnceUncommented) {
    const std::string installed = (Prefix() / "etc/tarnwell-datalogger/machine.reg").string();
    const std::string text = ReadAll(installed);
    std::smatch example;
    ASSERT_TRUE(std::regex_search(text, example, std::regex("\n;\"([^\"]+)\"=\"([^\"]+)\"\n")))
        << "a commented entry below the key";
    TempDir own;
    const std::string uncommented = own.File("machine.reg");
    WriteAll(uncommented, std::regex_replace(text, std::regex("\n;(\"[^\"]+\"=)"), "\n$1"));
    const auto ports = [&](const std::string& store) {
        return Output("TARNWELL_MACHINE_REG=" + Quoted(store) + " " + Quoted(Program()) +
                      " --complete ports");
    };
    const std::string none = ports(own.File("absent.reg"));
    EXPECT_EQ(ports(installed), none);
    // The port by its path, and by the name it is registered under.
    EXPECT_EQ(ports(uncommented), none + example[2].str() + "\n" + example[1].str() + "\n");
}

// The manual page is made from --help: every option and --set key that the
// program offers is on it, and man renders it without a warning.
TEST_F(Installed, ManualPageHoldsEveryOptionAndKeyOfTheHelp) {
    if (Shell("command -v man") != 0) GTEST_SKIP() << "man missing";
    const std::string page = (Prefix() / "share/man/man1/tarnwell-datalogger.1.gz").string();
    int status = -1;
    const std::string warnings = Output(
        "LANG=C.UTF-8 MANWIDTH=80 man --warnings -l " + Quoted(page) + " >/dev/null", &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(warnings, "");
    // No hyphenation and no justification: each word as typed.
    const std::string shown =
        Output("LANG=C.UTF-8 MANWIDTH=80 man --nh --nj -l " + Quoted(page) + " 2>/dev/null");
    std::set<std::string> words;
    std::istringstream in(shown);
    for (std::string w; in >> w;) words.insert(w);
    const auto onPage = [&](const std::string& word) {
        for (const std::string& w : words)
            if (w.find(word) != std::string::npos) return true;
        return false;
    };
    EXPECT_TRUE(onPage("--headless")) << shown;
    for (const std::string& option : Words("options")) EXPECT_TRUE(onPage(option)) << option;
    for (const std::string& line : Words("settings")) {
        const std::string key = line.substr(0, line.find(' '));
        EXPECT_TRUE(words.count(key)) << key;
    }
    EXPECT_NE(shown.find("tarnwell-datalogger - records everything arriving on serial ports"),
              std::string::npos)
        << "NAME says what it is, for whatis and apropos";
    EXPECT_NE(shown.find("tarnwell-datalogger@.service"), std::string::npos);
}

// The words --complete gives are the program's: every key with the choices
// its parser takes and none of the prose around them in --help.
TEST_F(Installed, CompletionWordsAreTheKeysChoicesAndOptionsOfTheProgram) {
    std::map<std::string, std::string> values;
    for (const std::string& line : Words("settings"))
        values[line.substr(0, line.find(' '))] =
            line.find(' ') == std::string::npos ? "" : line.substr(line.find(' ') + 1);
    const struct {
        const char* key;
        const char* values;
    } expected[] = {{"logging", "on off"},
                    {"file", ""},
                    {"parity", "none odd even mark space"},
                    {"stopbits", "1 1.5 2"},
                    {"databits", "5 6 7 8"},
                    {"flowctrl", "none xonxoff hardware"},
                    {"timeindex", "on off"},
                    {"rotatedaily", "on off"}};
    for (const auto& e : expected) EXPECT_EQ(values[e.key], e.values) << e.key;
    for (const char* wanted : {"9600", "115200"})
        EXPECT_NE((" " + values["baud"] + " ").find(std::string(" ") + wanted + " "),
                  std::string::npos)
            << values["baud"];
    for (const auto& [key, words] : values)
        for (const char* prose : {"the", "or", "default", "with", "a"})
            EXPECT_EQ((" " + words + " ").find(std::string(" ") + prose + " "), std::string::npos)
                << key << ": " << words;
    const std::vector<std::string> options = Words("options");
    for (const char* option : {"--set", "--enable", "--status", "--lines", "--clock", "-o"})
        EXPECT_NE(std::find(options.begin(), options.end(), option), options.end()) << option;
    EXPECT_EQ(Lines(Output(Quoted(Program()) + " --complete clock")),
              (std::vector<std::string>{"local", "utc", "elapsed", "delta"}));
    int status = -1;
    Output(Quoted(Program()) + " --complete nonsense", &status);
    EXPECT_EQ(status, kExitUsage);
}

// The installed bash completion, as bash runs it on Tab: each line up to the
// cursor, split into words as readline splits them, gives these words.
TEST_F(Installed, BashCompletesPortsKeysValuesFilesAndOptions) {
    const char* library = "/usr/share/bash-completion/bash_completion";
    if (!fs::exists(library)) GTEST_SKIP() << "bash-completion missing";
    TempDir own;
    const std::string port = own.File("ttyComp");
    WriteAll(own.File("machine.reg"),
             "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Hardware\\DeviceMap\\SerialComm]\n\"comp\"=\"" +
                 port + "\"\n");
    fs::create_directories(own.Path() / "logs/deep");
    const std::string script = own.File("complete.sh");
    // compopt only works inside a completion bash itself called.
    WriteAll(
        script,
        std::string("source ") + library + "\nsource " +
            Quoted((Prefix() / "share/bash-completion/completions/tarnwell-datalogger").string()) +
            "\ncompopt() { :; }\n"
            "COMP_LINE=$1; COMP_POINT=${#COMP_LINE}; shift\n"
            "COMP_WORDS=(\"$@\"); COMP_CWORD=$(( $# - 1 ))\n"
            "_tarnwell_datalogger\nprintf '%s\\n' \"${COMPREPLY[@]}\"\n");
    const std::string program = Program();
    const struct {
        std::vector<std::string> words;  // as readline splits them: "=" a word of its own
        std::vector<std::string> offered;
    } cases[] = {
        {{program, "--se"}, {"--set"}},
        {{program, "--set", ""}, {port, "comp"}},
        {{program, "--status", "co"}, {"comp"}},
        {{program, "--set", "comp", "pa"}, {"parity="}},
        {{program, "--set", "comp", "parity", "=", ""}, {"none", "odd", "even", "mark", "space"}},
        {{program, "--set", "comp", "baud", "=", "1152"}, {"115200"}},
        {{program, "--set", "comp", "baud", "=", "9600", "stop"}, {"stopbits="}},
        {{program, "--set", "comp", "file", "=", own.File("logs/de")}, {own.File("logs/deep")}},
        {{program, "--lines", "log", "--clock", "e"}, {"elapsed"}},
        {{program, "--collect", "--into", own.File("lo")}, {own.File("logs")}},
    };
    for (const auto& c : cases) {
        std::string line, args;
        for (size_t i = 0; i < c.words.size(); ++i) {
            const std::string& w = c.words[i];
            line += (i && w != "=" && c.words[i - 1] != "=" ? " " : "") + w;
            args += " " + Quoted(w);
        }
        SCOPED_TRACE(line);
        std::vector<std::string> got =
            Lines(Output("cd " + Quoted(own.Path().string()) +
                         " && TARNWELL_MACHINE_REG=" + Quoted(own.File("machine.reg")) + " bash " +
                         Quoted(script) + " " + Quoted(line) + args));
        std::erase(got, "");
        std::sort(got.begin(), got.end());
        std::vector<std::string> offered = c.offered;
        std::sort(offered.begin(), offered.end());
        if (c.words[1] == "--set" && c.words.size() == 3)
            // Every name of the port, and whatever ports this machine has besides.
            for (const std::string& name : offered)
                EXPECT_NE(std::find(got.begin(), got.end(), name), got.end()) << name;
        else
            EXPECT_EQ(got, offered);
    }
}

TEST(BuildTree, CopyWithItsHelpBesideItLogsBesideIt) {
    const std::string app = std::string(TARNWELL_BUILD_DIR) + "/app";
    EXPECT_EQ(HelpFilePath(app), app + "/data_logger.html");
    EXPECT_EQ(LogFolder(app), app + "/Logs");
    EXPECT_EQ(DefaultOutputFile(app + "/Logs", "ttyUSB0"), app + "/Logs/ttyUSB0port.txt");
    EXPECT_EQ(DefaultOutputFile("/L", "/tmp/demo/ttyV0"), "/L/ttyV0port.txt");
}

}  // namespace
}  // namespace tarnwell
