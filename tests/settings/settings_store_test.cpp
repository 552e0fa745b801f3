// Loading and saving a port's settings in the per-user store.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "port_logger.h"
#include "port_settings_store.h"
#include "registry.h"
#include "store_paths.h"
#include "temp_dir.h"

namespace tarnwell {
namespace {

using namespace test;

struct Store : ::testing::Test {
    TempDir dir;
    void SetUp() override { ::setenv("XDG_CONFIG_HOME", dir.Path().c_str(), 1); }
    void TearDown() override { ::unsetenv("XDG_CONFIG_HOME"); }

    std::string StorePath() { return UserStorePath(); }
    void WriteStore(const std::string& body) {
        std::filesystem::create_directories(std::filesystem::path(StorePath()).parent_path());
        WriteAll(StorePath(), "REGEDIT4\n\n" + body);
    }
    static std::string Key(const std::string& port) {
        return "[HKEY_CURRENT_USER\\Software\\Orvane\\Daxwell\\" + port + "]\n";
    }
};

TEST_F(Store, UserStoreFollowsXdgConfigHome) {
    EXPECT_EQ(StorePath(), dir.File("tarnwell-datalogger/user.reg"));
    ::setenv("XDG_CONFIG_HOME", "relative/ignored", 1);
    ::setenv("HOME", "/home/someone", 1);
    EXPECT_EQ(UserStorePath(), "/home/someone/.config/tarnwell-datalogger/user.reg");
}

TEST_F(Store, FirstRunWithoutAKeyKeepsDefaults) {
    PortLogger l("ttyS0");
    EXPECT_EQ(PortSettingsStore().Load(l), 0);
    EXPECT_EQ(l.LoggingWanted(), 0);
    EXPECT_EQ(l.OutputFileName(), "");
    EXPECT_EQ(l.Settings().bitsPerSecond, 9600);
    EXPECT_EQ(l.Settings().flowControl, 2);
}

TEST_F(Store, LoadTakesKnownNamesOfTheRightTypeOnly) {
    struct Case {
        const char* name;
        std::string values;
        int32_t baud, dataBits, logging;
        std::string file;
    };
    const std::string longPath(1023, 'p');
    const Case cases[] = {
        {"only baudrate", "\"baudrate\"=dword:00004b00\n", 19200, 3, 0, ""},
        {"baudrate as text", "\"baudrate\"=\"19200\"\n", 9600, 3, 0, ""},
        {"capital L", "\"Logging\"=dword:00000001\n", 9600, 3, 0, ""},
        {"any nonzero flag", "\"logging\"=dword:00000005\n", 9600, 3, 1, ""},
        {"no range check", "\"databits\"=dword:00000007\n", 9600, 7, 0, ""},
        {"1023-character file", "\"file\"=\"" + longPath + "\"\n", 9600, 3, 0, longPath},
        // Longer than the first buffer: read whole, never skipped for the default file.
        {"1024-character file", "\"file\"=\"" + longPath + "q\"\n", 9600, 3, 0, longPath + "q"},
        {"4095-character file", "\"file\"=\"" + std::string(4095, 'p') + "\"\n", 9600, 3, 0,
         std::string(4095, 'p')},
        {"file as expandable string", "\"file\"=hex(2):61,00\n", 9600, 3, 0, ""},
        {"file without its zero", "\"file\"=hex(1):61,62\n", 9600, 3, 0, "ab"},
        {"short dword", "\"baudrate\"=hex(4):01\n", 9600, 3, 0, ""},
        {"empty key", "", 9600, 3, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteStore(Key("COM1") + c.values + "\"unknown\"=dword:00000001\n");
        PortLogger l("COM1");
        EXPECT_EQ(PortSettingsStore().Load(l), 1);
        EXPECT_EQ(l.Settings().bitsPerSecond, c.baud);
        EXPECT_EQ(l.Settings().dataBits, c.dataBits);
        EXPECT_EQ(l.LoggingWanted(), c.logging);
        EXPECT_EQ(l.OutputFileName(), c.file);
        EXPECT_EQ(l.Settings().flowControl, 2);
    }
}

TEST_F(Store, SaveWritesAllEightValuesAndLoadsThemBack) {
    PortLogger out("/tmp/ttyV0");
    out.SetLoggingWanted(1);
    out.SetAppend(1);
    out.SetOutputFileName("/home/u/Logs/a \"quoted\" \\ name.txt");
    out.Settings() = {115200, 0, 3, 2, 1};
    EXPECT_EQ(PortSettingsStore().Save(out), 1);
    const std::string text = ReadAll(StorePath());
    const std::string want = Key("/tmp/ttyV0") +
                             "\"logging\"=dword:00000001\n"
                             "\"file\"=\"/home/u/Logs/a \\\"quoted\\\" \\\\ name.txt\"\n"
                             "\"append\"=dword:00000001\n"
                             "\"baudrate\"=dword:0001c200\n"
                             "\"databits\"=dword:00000000\n"
                             "\"parity\"=dword:00000003\n"
                             "\"stopbits\"=dword:00000002\n"
                             "\"flowctrl\"=dword:00000001\n";
    EXPECT_NE(text.find(want), std::string::npos) << text;

    PortLogger in("/tmp/ttyV0");
    EXPECT_EQ(PortSettingsStore().Load(in), 1);
    EXPECT_EQ(in.LoggingWanted(), 1);
    EXPECT_EQ(in.Append(), 1);
    EXPECT_EQ(in.OutputFileName(), out.OutputFileName());
    EXPECT_EQ(in.Settings().bitsPerSecond, 115200);
    EXPECT_EQ(in.Settings().parity, 3);
    EXPECT_EQ(in.Settings().stopBits, 2);
    EXPECT_EQ(in.Settings().flowControl, 1);
}

TEST_F(Store, EmptyFileNameRoundTripsAsEmpty) {
    PortLogger out("COM2");
    PortSettingsStore().Save(out);
    EXPECT_NE(ReadAll(StorePath()).find("\"file\"=\"\"\n"), std::string::npos);
    PortLogger in("COM2");
    in.SetOutputFileName("stale");
    PortSettingsStore().Load(in);
    EXPECT_EQ(in.OutputFileName(), "");
}

TEST_F(Store, SaveKeepsForeignValuesAndVanishedPorts) {
    WriteStore(Key("COM1") + "\"Logging\"=dword:00000001\n\"note\"=\"mine\"\n\n" + Key("COM9") +
               "\"baudrate\"=dword:00000960\n");
    PortLogger l("COM1");
    PortSettingsStore().Save(l);
    const RegDocument doc = RegDocument::Parse(ReadAll(StorePath()));
    const RegKeyData* k = doc.Find("HKEY_CURRENT_USER\\Software\\Orvane\\Daxwell\\COM1");
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(k->values.size(), 17u) << "two foreign, the eight of every version, the two of the "
                                        "index, the four of rotation, the frame gap";
    EXPECT_EQ(k->values[0].name, "Logging");
    EXPECT_NE(doc.Find("HKEY_CURRENT_USER\\Software\\Orvane\\Daxwell\\COM9"), nullptr);
}

TEST_F(Store, RotationRoundTripsAndIsOffWithoutItsValues) {
    PortLogger out("COM4");
    out.SetRotation({100 << 20, true, 30, 5ull << 30});
    PortSettingsStore().Save(out);
    const std::string text = ReadAll(StorePath());
    EXPECT_NE(text.find("\"rotatekb\"=dword:00019000\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\"keepkb\"=dword:00500000\n"), std::string::npos) << text;
    PortLogger in("COM4");
    PortSettingsStore().Load(in);
    EXPECT_EQ(in.Rotation(), (RotationPolicy{100 << 20, true, 30, 5ull << 30}));

    // Sizes under a KiB are rounded up, never stored as 0, which is off.
    out.SetRotation({500, false, 0, 1});
    PortSettingsStore().Save(out);
    PortSettingsStore().Load(in);
    EXPECT_EQ(in.Rotation(), (RotationPolicy{1024, false, 0, 1024}));

    // A key of an earlier version: no values, no rotation.
    WriteStore(Key("COM5") + "\"baudrate\"=dword:00000960\n");
    PortLogger old("COM5");
    PortSettingsStore().Load(old);
    EXPECT_FALSE(old.Rotation().Rotates());
    EXPECT_EQ(old.Rotation(), RotationPolicy{});
}

// The frame gap is stored in words, read as --set reads them; a value of no
// form or of another type (a store edited by hand) leaves the port without
// one, as a key of an earlier version does.
TEST_F(Store, TheFrameGapIsStoredInWordsAndAnyOtherValueIsNoGap) {
    PortLogger out("COM4");
    out.SetFraming(FrameGap{FrameGap::Unit::Characters, 3500});
    PortSettingsStore().Save(out);
    EXPECT_NE(ReadAll(StorePath()).find("\"framegap\"=\"3.5chars\"\n"), std::string::npos);
    const struct {
        const char* value;
        FrameGap gap;
    } cases[] = {
        {"\"framegap\"=\"3.5chars\"\n", {FrameGap::Unit::Characters, 3500}},
        {"\"framegap\"=\" 20 MS \"\n", {FrameGap::Unit::Milliseconds, 20000}},
        {"\"framegap\"=\"soon\"\n", {}},
        {"\"framegap\"=\"3.5\"\n", {}},
        {"\"framegap\"=dword:00000023\n", {}},
        {"\"baudrate\"=dword:00000960\n", {}},
    };
    for (const auto& c : cases) {
        WriteStore(Key("COM5") + c.value);
        PortLogger in("COM5");
        ASSERT_EQ(PortSettingsStore().Load(in), 1) << c.value;
        EXPECT_EQ(in.Framing(), c.gap) << c.value;
    }
}

TEST_F(Store, TwoPortsOfOneNameShareAKeyAndTheLaterWins) {
    PortLogger first("COM3"), second("COM3");
    first.Settings().bitsPerSecond = 300;
    second.Settings().bitsPerSecond = 600;
    PortSettingsStore().Save(first);
    PortSettingsStore().Save(second);
    PortLogger in("COM3");
    PortSettingsStore().Load(in);
    EXPECT_EQ(in.Settings().bitsPerSecond, 600);
}

TEST_F(Store, ProgramsSavingAtOnceKeepEachOthersPorts) {
    constexpr int kPrograms = 6, kSaves = 15;
    std::vector<pid_t> children;
    for (int p = 0; p < kPrograms; ++p) {
        pid_t pid = fork();
        if (pid == 0) {
            for (int i = 0; i < kSaves; ++i) {
                PortLogger l("port" + std::to_string(p));
                l.Settings().bitsPerSecond = 1000 * p + i;
                PortSettingsStore().Save(l);
            }
            _exit(0);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    for (int p = 0; p < kPrograms; ++p) {
        PortLogger in("port" + std::to_string(p));
        EXPECT_EQ(PortSettingsStore().Load(in), 1) << p;
        EXPECT_EQ(in.Settings().bitsPerSecond, 1000 * p + kSaves - 1);
    }
}

// Settings an earlier version stored under a kernel name (ttyUSB0) go to one
// adapter, once, even when several programs, each seeing another adapter under
// that name, read them at the same moment.
TEST_F(Store, AKernelNameKeyIsTakenByOneAdapterOnly) {
    constexpr int kPrograms = 6;
    WriteStore(Key("ttyUSB0") + "\"logging\"=dword:00000001\n\"baudrate\"=dword:0000e100\n\n" +
               Key("ttyS1") + "\"baudrate\"=dword:00000960\n");
    std::vector<pid_t> children;
    for (int p = 0; p < kPrograms; ++p) {
        pid_t pid = fork();
        if (pid == 0) {
            PortLogger l("adapter" + std::to_string(p));
            l.SetFormerName("ttyUSB0");
            PortSettingsStore().Load(l);
            _exit(l.LoggingWanted() == 1 && l.Settings().bitsPerSecond == 57600 ? 1 : 0);
        }
        children.push_back(pid);
    }
    int takers = 0;
    for (pid_t pid : children) {
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status));
        takers += WEXITSTATUS(status);
    }
    EXPECT_EQ(takers, 1);
    const RegDocument doc = RegDocument::Parse(ReadAll(StorePath()));
    int keys = 0;
    for (const auto& k : doc.keys) keys += k.path.find("Daxwell\\adapter") != std::string::npos;
    EXPECT_EQ(keys, 1) << "moved to the taker's key, and to no other";
    EXPECT_EQ(doc.Find("HKEY_CURRENT_USER\\Software\\Orvane\\Daxwell\\ttyUSB0"), nullptr);
    EXPECT_NE(doc.Find("HKEY_CURRENT_USER\\Software\\Orvane\\Daxwell\\ttyS1"), nullptr);

    // A store that cannot be written gives nothing away it cannot record.
    ::setenv("XDG_CONFIG_HOME", dir.File("elsewhere").c_str(), 1);
    WriteStore(Key("ttyUSB0") + "\"logging\"=dword:00000001\n");
    std::filesystem::permissions(
        std::filesystem::path(StorePath()).parent_path(),
        std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    if (::geteuid() != 0) {
        PortLogger l("adapter9");
        l.SetFormerName("ttyUSB0");
        EXPECT_EQ(PortSettingsStore().Load(l), 0);
        EXPECT_EQ(l.LoggingWanted(), 0);
    }
    std::filesystem::permissions(std::filesystem::path(StorePath()).parent_path(),
                                 std::filesystem::perms::owner_all);
}

TEST_F(Store, UnwritableStoreFailsQuietly) {
    WriteAll(dir.File("tarnwell-datalogger"), "a file where the folder should be");
    PortLogger l("COM1");
    EXPECT_EQ(PortSettingsStore().Save(l), 0);
    EXPECT_EQ(PortSettingsStore().Load(l), 0);
}

}  // namespace
}  // namespace tarnwell
