// --set, --enable and --disable as a user types them: every key, refused
// values, unknown ports and keys, a store that is not there yet, and what the
// store keeps of what they do not change.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>

#include "port_setting_table.h"
#include "registry.h"
#include "spawned_program.h"

namespace tarnwell {
namespace {

using namespace test;
namespace fs = std::filesystem;

constexpr const char* kKey = "HKEY_CURRENT_USER\\Software\\Orvane\\Daxwell\\";

struct Configure : ::testing::Test {
    TempDir dir;
    std::map<std::string, std::string> env = PrivateEnvironment(dir);
    int spawned = 0;

    Configure() {
        WriteAll(dir.File("machine.reg"),
                 "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Hardware\\DeviceMap\\SerialComm]\n"
                 "\"vport0\"=\"" +
                     dir.File("v0") + "\"\n\"vport1\"=\"" + dir.File("v1") + "\"\n");
    }
    std::string StorePath() const { return dir.File("config/tarnwell-datalogger/user.reg"); }
    void WriteStore(const std::string& text) {
        fs::create_directories(fs::path(StorePath()).parent_path());
        WriteAll(StorePath(), text);
    }
    // The stored value `name` of the port at `path`, as the store's text shows it.
    RegDocument Store() const { return RegDocument::Parse(ReadAll(StorePath())); }
    std::string Value(const std::string& port, const std::string& name) const {
        const RegDocument doc = Store();
        const RegKeyData* key = doc.Find(kKey + port);
        if (!key) return "(no key)";
        for (const RegValue& v : key->values) {
            if (v.name != name) continue;
            if (v.type == REG_DWORD)
                return std::to_string(v.data[0] | (v.data[1] << 8) | (v.data[2] << 16) |
                                      (uint32_t(v.data[3]) << 24));
            return std::string(v.data.begin(), v.data.end() - 1);
        }
        return "(none)";
    }

    std::unique_ptr<SpawnedProgram> Run(const std::vector<std::string>& args) {
        auto p = std::make_unique<SpawnedProgram>(TARNWELL_PROGRAM, args, env,
                                                  dir.File("run" + std::to_string(spawned++)));
        EXPECT_TRUE(p->Started());
        EXPECT_TRUE(p->WaitForExit());
        return p;
    }
    // The port at `path` as --list --json shows it.
    nlohmann::json Listed(const std::string& path) {
        const auto p = Run({"--list", "--json"});
        EXPECT_TRUE(p->Exited(0)) << p->Err();
        const auto doc = nlohmann::json::parse(p->Out(), nullptr, false);
        if (doc.is_object())
            for (const auto& port : doc["ports"])
                if (port["port"] == path) return port;
        ADD_FAILURE() << "no " << path << " in\n" << p->Out();
        return {};
    }
};

// A JSON value as one types it after "key=".
std::string Typed(const nlohmann::json& value) {
    return value.is_string() ? value.get<std::string>() : value.dump();
}

TEST_F(Configure, EveryKeyStoresWhatTheWindowWouldAndRefusesWhatItWouldNot) {
    const std::string v0 = dir.File("v0");
    const struct {
        std::vector<std::string> args;
        int status;
        const char* text;   // in the one line printed
        const char* value;  // the stored value of `store` afterwards
        const char* store;
    } cases[] = {
        {{"--set", "vport0", "baud=115200"}, 0, "baud 115200", "115200", "baudrate"},
        // Any rate: whether the device runs it is its driver's to say.
        {{"--set", "vport0", "baud=1234"}, 0, "baud 1234", "1234", "baudrate"},
        {{"--set", "vport0", "baud=921600"}, 0, "", "921600", "baudrate"},
        {{"--set", "vport0", "baud=3000000"}, 0, "", "3000000", "baudrate"},
        {{"--set", "vport0", "baud=56000"}, 0, "", "56000", "baudrate"},
        {{"--set", "vport0", "baud=0"},
         2,
         "baud: \"0\" is no baud rate: type the bits per second as a number (115200, 921600, "
         "...) or choose one of the list; the port keeps its rate.",
         "56000",
         "baudrate"},
        {{"--set", "vport0", "baud=9600x"}, 2, "no baud rate", "56000", "baudrate"},
        // What was typed comes back escaped: one line, and nothing for the terminal to obey.
        {{"--set", "vport0", "baud=96\n00\x1b[31m"},
         2,
         "baud: \"96\\n00\\x1b[31m\" is no baud rate",
         "56000",
         "baudrate"},
        {{"--set", "vport0", "spe\x1b]0;x\aed=1"},
         2,
         "unknown setting 'spe\\x1b]0;x\\x07ed'",
         "56000",
         "baudrate"},
        {{"--set", "vport0", "file=/tmp/" + std::string(5000, 'f')},
         2,
         "file: a part of the name is 5000 bytes long; the system takes at most 255 in one",
         "56000",
         "baudrate"},
        {{"--set", "vport0",
          "file=/tmp" +
              [] {
                  std::string deep;
                  for (int i = 0; i < 20; ++i) deep += "/" + std::string(250, 'd');
                  return deep;
              }()},
         2,
         "file: the name is 5024 bytes long as a full path; the system opens files of at most "
         "4095",
         "56000",
         "baudrate"},
        {{"--set", "vport0", "databits=7"}, 0, "", "2", "databits"},
        {{"--set", "vport0", "databits=9"}, 2, "5, 6, 7 or 8", "2", "databits"},
        {{"--set", "vport0", "parity=Mark"}, 0, "", "3", "parity"},
        {{"--set", "vport0", "parity=e"}, 0, "", "2", "parity"},
        {{"--set", "vport0", "parity=weird"}, 2, "none, odd, even, mark or space", "2", "parity"},
        {{"--set", "vport0", "stopbits=2"}, 0, "", "2", "stopbits"},
        {{"--set", "vport0", "stopbits=3"}, 2, "1, 1.5 or 2", "2", "stopbits"},
        // The channel's rule: 1.5 stop bits with 5 data bits only, 2 with 6 to 8.
        {{"--set", "vport0", "stopbits=1.5"},
         2,
         "stopbits: 1.5 stop bits do not go with 7 data bits",
         "2",
         "stopbits"},
        {{"--set", "vport0", "databits=5"},
         2,
         "2 stop bits do not go with 5 data bits",
         "2",
         "databits"},
        {{"--set", "vport0", "databits=5", "stopbits=1,5"}, 0, "", "1", "stopbits"},
        {{"--set", "vport0", "databits=8", "stopbits=2"}, 0, "", "3", "databits"},
        {{"--set", "vport0", "flowctrl=none"}, 0, "", "0", "flowctrl"},
        {{"--set", "vport0", "flowctrl=Xon\\Xoff"}, 0, "", "1", "flowctrl"},
        {{"--set", "vport0", "flowctrl=xonxoff"}, 0, "", "1", "flowctrl"},
        {{"--set", "vport0", "flowctrl=rts"}, 2, "none, xonxoff or hardware", "1", "flowctrl"},
        {{"--set", "vport0", "file=/var/log/a.txt"},
         0,
         "file /var/log/a.txt",
         "/var/log/a.txt",
         "file"},
        {{"--set", "vport0", "file="}, 2, "no file name", "", "file"},
        {{"--set", "vport0", "append=on"}, 0, "", "1", "append"},
        {{"--set", "vport0", "append=0"}, 0, "", "0", "append"},
        {{"--set", "vport0", "append=maybe"}, 2, "neither on nor off", "0", "append"},
        {{"--set", "vport0", "rotatesize=100M"}, 0, "rotatesize 100M", "102400", "rotatekb"},
        {{"--set", "vport0", "rotatesize=512"}, 0, "", "1", "rotatekb"},
        {{"--set", "vport0", "rotatesize=10X"}, 2, "no size", "1", "rotatekb"},
        // Past what 64 bits hold: refused, never wrapped round to a small size.
        {{"--set", "vport0", "rotatesize=999999999999999G"}, 2, "no size", "1", "rotatekb"},
        {{"--set", "vport0", "rotatesize=off"}, 0, "", "0", "rotatekb"},
        {{"--set", "vport0", "rotatedaily=on"}, 0, "", "1", "rotatedaily"},
        {{"--set", "vport0", "keepparts=30"}, 0, "", "30", "keepparts"},
        {{"--set", "vport0", "keepparts=-1"}, 2, "no number of parts", "30", "keepparts"},
        // Past what the stored value holds: refused, never wrapped round.
        {{"--set", "vport0", "keepparts=9999999999"}, 2, "no number of parts", "30", "keepparts"},
        {{"--set", "vport0", "keepsize=2G"}, 0, "", "2097152", "keepkb"},
        {{"--enable", "vport0"}, 0, "logging on", "1", "logging"},
        {{"--disable", v0}, 0, "logging off", "0", "logging"},
        {{"--set", "v0", "logging=yes"}, 0, "", "1", "logging"},
        {{"--set", "vport0", "timeindex=off"}, 0, "", "0", "timeindex"},
        {{"--set", "vport0", "timeindex=sometimes"}, 2, "neither on nor off", "0", "timeindex"},
        {{"--set", "vport0", "sync=2s"}, 0, "", "2000", "syncms"},
        {{"--set", "vport0", "sync=0"}, 0, "", "0", "syncms"},
        {{"--set", "vport0", "sync=250ms"}, 0, "", "250", "syncms"},
        {{"--set", "vport0", "sync=off"}, 0, "", "4294967295", "syncms"},
        {{"--set", "vport0", "sync=2h"}, 2, "no sync interval", "4294967295", "syncms"},
        {{"--set", "vport0", "sync=7200s"}, 2, "no sync interval", "4294967295", "syncms"},
        {{"--set", "vport0", "speed=9600"},
         2,
         "unknown setting 'speed': the settings are logging, file, append, baud",
         "56000",
         "baudrate"},
        {{"--set", "vport0", "baud"}, 2, "give key=value", "1", "logging"},
        {{"--set", "vport9", "baud=9600"}, 2, "unknown port 'vport9'", "1", "logging"},
        {{"--enable", "ttyNone"}, 2, "unknown port 'ttyNone'", "1", "logging"},
        // A refused value anywhere stores nothing of the others.
        {{"--set", "vport0", "logging=off", "baud=0"}, 2, "no baud rate", "1", "logging"},
        {{"--set", "vport0"}, 2, "needs settings after the port", "1", "logging"},
        {{"--enable"}, 2, "needs a port", "1", "logging"},
    };
    WriteStore("REGEDIT4\n");
    for (const auto& c : cases) {
        std::string shown;
        for (const auto& a : c.args) shown += " " + a;
        SCOPED_TRACE(shown);
        const std::string before = ReadAll(StorePath());
        const auto p = Run(c.args);
        ASSERT_TRUE(p->Exited(c.status)) << p->Status() << "\n" << p->Err();
        const std::string printed = c.status == 0 ? p->Out() : p->Err();
        // One line says it all; a command line that is wrong as such adds where
        // the help is.
        const std::string first = printed.substr(0, printed.find('\n') + 1);
        EXPECT_NE(first.find(c.text), std::string::npos) << printed;
        EXPECT_TRUE(printed == first || printed.substr(first.size()).starts_with("Try '"))
            << printed;
        if (c.status != 0) {
            EXPECT_EQ(ReadAll(StorePath()), before) << "nothing written";
        }
        if (std::string(c.value).empty()) continue;
        EXPECT_EQ(Value(v0, c.store), c.value);
    }
    EXPECT_EQ(Value(v0, "baudrate"), "56000") << "set once, kept through all the others";
    // No port but the one named got a key.
    EXPECT_EQ(Value(dir.File("v1"), "logging"), "(no key)");
}

// Each key set on its own comes back from --list --json under that key, and a
// port's settings as listed, fed back to --set, change nothing.
TEST_F(Configure, AListingFedBackToSetChangesNothing) {
    const std::string v0 = dir.File("v0");
    const struct {
        const char* key;
        std::string typed;
        nlohmann::json shown;
    } rounds[][15] = {
        {{"logging", "on", true},
         {"file", dir.File("meter.log"), dir.File("meter.log")},
         {"append", "yes", true},
         {"baud", "57600", 57600},
         {"databits", "7", 7},
         {"parity", "Even", "even"},
         {"stopbits", "2", "2"},
         {"flowctrl", "Xon\\Xoff", "xonxoff"},
         {"timeindex", "off", false},
         {"sync", "2s", 2000},
         {"rotatesize", "100M", uint64_t{100} << 20},
         {"rotatedaily", "on", true},
         {"keepparts", "30", 30},
         {"keepsize", "5G", uint64_t{5} << 30},
         {"framegap", "3.5 Chars", "3.5chars"}},
        {{"logging", "0", false},
         {"file", "rel/x.log", (fs::current_path() / "rel/x.log").string()},
         {"append", "false", false},
         {"baud", "256000", 256000},
         {"databits", "8", 8},
         {"parity", "s", "space"},
         {"stopbits", "1", "1"},
         {"flowctrl", "none", "none"},
         {"timeindex", "true", true},
         {"sync", "off", "off"},
         {"rotatesize", "off", 0},
         {"rotatedaily", "no", false},
         {"keepparts", "off", 0},
         {"keepsize", "512k", 512 * 1024},
         {"framegap", "1.750MS", "1.75ms"}},
    };
    for (const auto& round : rounds) {
        std::set<std::string> keys;
        for (const auto& c : round) {
            SCOPED_TRACE(std::string(c.key) + "=" + c.typed);
            keys.insert(c.key);
            const auto p = Run({"--set", "vport0", std::string(c.key) + "=" + c.typed});
            ASSERT_TRUE(p->Exited(0)) << p->Err();
            EXPECT_EQ(Listed(v0)["settings"][c.key], c.shown) << Listed(v0).dump();
        }
        for (const PortSetting& s : PortSettingTable())
            EXPECT_TRUE(keys.contains(s.key)) << s.key << " is never set";
    }
    // The port set above and one never set, whose settings are the defaults.
    for (const std::string& port : {v0, dir.File("v1")}) {
        SCOPED_TRACE(port);
        const std::string before = ReadAll(StorePath());
        const nlohmann::json listed = Listed(port);
        std::vector<std::string> args = {"--set", port};
        for (const auto& [key, value] : listed["settings"].items())
            args.push_back(key + "=" + Typed(value));
        EXPECT_EQ(args.size(), 2 + PortSettingTable().size());
        const auto p = Run(args);
        ASSERT_TRUE(p->Exited(0)) << p->Err();
        EXPECT_EQ(Listed(port), listed);
        if (port == v0) {
            EXPECT_EQ(ReadAll(StorePath()), before) << "the same values stored";
        }
    }
}

// Two registered ports whose names end alike: the short name is refused with
// both whole names, and each logs into a file of its own by default, the
// first into the one it always had.
TEST_F(Configure, ANameThatFitsTwoPortsIsRefusedAndEachHasItsOwnFile) {
    const std::string a = dir.File("dA/ttyDup"), b = dir.File("dB/ttyDup");
    WriteAll(dir.File("machine.reg"),
             "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Hardware\\DeviceMap\\SerialComm]\n"
             "\"vport0\"=\"" +
                 dir.File("v0") + "\"\n\"dupA\"=\"" + a + "\"\n\"dupB\"=\"" + b + "\"\n");
    WriteStore("REGEDIT4\n");
    const std::string before = ReadAll(StorePath());
    const auto refused = Run({"--set", "ttyDup", "baud=300"});
    EXPECT_TRUE(refused->Exited(2)) << refused->Err();
    EXPECT_EQ(refused->Err(), "tarnwell-datalogger: 'ttyDup' fits 2 ports: " + a + " and " + b +
                                  "; give the whole name\n");
    EXPECT_EQ(ReadAll(StorePath()), before) << "neither changed";

    for (const std::string& name : {b, std::string("dupB")}) {
        const auto p = Run({"--set", name, "baud=300"});
        EXPECT_TRUE(p->Exited(0)) << name << ": " << p->Err();
    }
    EXPECT_EQ(Value(b, "baudrate"), "300");
    EXPECT_EQ(Value(a, "baudrate"), "(no key)");

    const auto file = [&](const std::string& port) {
        return fs::path(Listed(port)["settings"]["file"].get<std::string>());
    };
    EXPECT_EQ(file(a).filename(), "ttyDupport.txt");
    EXPECT_EQ(file(b).filename(), "dB-ttyDupport.txt");
    EXPECT_EQ(file(dir.File("v0")).filename(), "v0port.txt");
    EXPECT_EQ(file(a).parent_path(), file(b).parent_path()) << "both in the log folder";
}

// Each refusal is one line: an empty port name is a name nobody has, and a
// store that cannot be written says what the system answered.
TEST_F(Configure, AnEmptyPortAndAStoreThatCannotBeWrittenSayWhyInOneLine) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--set", ""}, {"--set", "", "baud=9600"}, {"--enable", ""}}) {
        const auto p = Run(args);
        EXPECT_TRUE(p->Exited(2));
        EXPECT_EQ(p->Err(), "tarnwell-datalogger: unknown port '': --list shows the ports\n");
    }
    WriteStore("REGEDIT4\n");
    fs::create_directory(StorePath() + ".lock");  // the lock cannot be opened
    const auto p = Run({"--set", "vport0", "baud=300"});
    EXPECT_TRUE(p->Exited(1));
    EXPECT_EQ(p->Err(), "tarnwell-datalogger: cannot write the settings of " + dir.File("v0") +
                            " to " + StorePath() + ": cannot lock " + StorePath() +
                            ".lock: Is a directory\n");
    EXPECT_EQ(ReadAll(StorePath()), "REGEDIT4\n");
}

TEST_F(Configure, RelativeFileNamesAreMadeAbsoluteFromTheCurrentFolder) {
    // The program runs with the test's folder as its current one only through
    // the path it is given, so a name relative to this process' folder is used.
    const auto p = Run({"--set", "vport0", "file=rel/b.bin"});
    ASSERT_TRUE(p->Exited(0)) << p->Err();
    EXPECT_EQ(Value(dir.File("v0"), "file"), (fs::current_path() / "rel/b.bin").string());
}

// A store that is not there yet is made; one that is there keeps every value,
// key and hand-written line the command does not change.
TEST_F(Configure, KeepsEverythingItDoesNotChange) {
    {
        const auto p = Run({"--enable", "vport1"});
        ASSERT_TRUE(p->Exited(0)) << p->Err();
        EXPECT_EQ(Value(dir.File("v1"), "logging"), "1");
        EXPECT_EQ(Store().keys.size(), 1u);
    }
    const std::string v0 = dir.File("v0");
    WriteStore("REGEDIT4\n; my ports\n\n[HKEY_CURRENT_USER\\Software\\Other]\n\"x\"=\"y\"\n\n[" +
               std::string(kKey) + v0 +
               "]\n\"logging\"=dword:00000000\n\"baudrate\"=dword:00004b00\n"
               "\"file\"=\"/srv/v0.log\"\nnot a value line\n\"future\"=dword:00000007\n");
    const auto p = Run({"--set", "vport0", "logging=on", "parity=odd"});
    ASSERT_TRUE(p->Exited(0)) << p->Err();
    const std::string text = ReadAll(StorePath());
    for (const char* kept :
         {"\n; my ports\n", "\"x\"=\"y\"\n", "\"baudrate\"=dword:00004b00\n",
          "\"file\"=\"/srv/v0.log\"\n", "\"future\"=dword:00000007\n", "\nnot a value line\n",
          "\"logging\"=dword:00000001\n", "\"parity\"=dword:00000001\n"})
        EXPECT_NE(text.find(kept), std::string::npos) << kept << " in\n" << text;
    // No half-written store or temporary file is left beside it.
    for (const auto& e : fs::directory_iterator(fs::path(StorePath()).parent_path())) {
        const std::string n = e.path().filename().string();
        EXPECT_TRUE(n == "user.reg" || n == "user.reg.lock") << n;
    }
}

// Where --set and --mqtt keep what they store, from the environment alone: a
// copy run as nobody under env -i, in a current folder it may write. The XDG
// folders, else HOME's; with neither (and nobody's home in the password
// database is no folder) both give one reason in the same words, exit 1 and
// write nothing, least of all into the current folder.
TEST_F(Configure, EachEnvironmentStoresInItsFoldersAndWithoutAHomeNothingIsWritten) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as a user without a home";
    const passwd* nobody = ::getpwnam("nobody");
    std::error_code ec;
    if (!nobody || !nobody->pw_dir || fs::is_directory(nobody->pw_dir, ec))
        GTEST_SKIP() << "nobody has a home on this machine";
    const uid_t uid = nobody->pw_uid;
    const gid_t gid = nobody->pw_gid;
    const std::string reason =
        "tarnwell-datalogger: cannot tell where this user's files go: neither XDG_CONFIG_HOME "
        "nor HOME is set to an absolute path, and the home folder in the password database, " +
        std::string(nobody->pw_dir) + ", is not a folder; set HOME\n";
    const std::string program = ProgramForOthers(dir, TARNWELL_PROGRAM);
    fs::permissions(dir.File("machine.reg"), fs::perms::owner_read | fs::perms::owner_write |
                                                 fs::perms::group_read | fs::perms::others_read);
    // Folders of nobody's own for the environments to name.
    for (const char* own : {"x", "h"}) {
        fs::create_directories(dir.File(own));
        ASSERT_EQ(::chown(dir.File(own).c_str(), uid, gid), 0);
    }
    const struct {
        const char* what;
        std::vector<std::string> vars;
        std::string config;  // empty: no folder, the reason
    } cases[] = {
        {"XDG folders",
         {"XDG_CONFIG_HOME=" + dir.File("x/config"), "XDG_DATA_HOME=" + dir.File("x/data")},
         dir.File("x/config/tarnwell-datalogger")},
        {"only HOME", {"HOME=" + dir.File("h")}, dir.File("h/.config/tarnwell-datalogger")},
        {"a relative HOME", {"HOME=h"}, ""},
        {"neither", {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path here = dir.Path() / ("here" + std::to_string(spawned));
        fs::create_directories(here);
        ASSERT_EQ(::chown(here.c_str(), uid, gid), 0);
        const auto run = [&](const std::vector<std::string>& args) {
            std::vector<std::string> all = AsNobody();
            for (const std::string& a :
                 {std::string("/usr/bin/env"), std::string("-i"), std::string("-C"), here.string(),
                  "TARNWELL_MACHINE_REG=" + dir.File("machine.reg")})
                all.push_back(a);
            all.insert(all.end(), c.vars.begin(), c.vars.end());
            all.push_back(program);
            all.insert(all.end(), args.begin(), args.end());
            auto p = std::make_unique<SpawnedProgram>("/usr/bin/setpriv", all,
                                                      std::map<std::string, std::string>{},
                                                      dir.File("run" + std::to_string(spawned++)));
            EXPECT_TRUE(p->Started());
            EXPECT_TRUE(p->WaitForExit());
            return p;
        };
        const auto mqtt = run({"--mqtt", "host=broker.example"});
        const auto set = run({"--set", "vport0", "baud=9600"});
        if (c.config.empty()) {
            EXPECT_TRUE(mqtt->Exited(1)) << mqtt->Status();
            EXPECT_TRUE(set->Exited(1)) << set->Status();
            EXPECT_EQ(mqtt->Err(), reason);
            EXPECT_EQ(set->Err(), reason);
        } else {
            EXPECT_TRUE(mqtt->Exited(0)) << mqtt->Err();
            EXPECT_TRUE(set->Exited(0)) << set->Err();
            EXPECT_NE(ReadAll(c.config + "/mqtt.conf").find("broker.example"), std::string::npos);
            EXPECT_NE(ReadAll(c.config + "/user.reg").find("\"baudrate\"=dword:00002580"),
                      std::string::npos);
        }
        for (const auto& e : fs::recursive_directory_iterator(here))
            ADD_FAILURE() << "written into the current folder: " << e.path();
    }
}

}  // namespace
}  // namespace tarnwell
