// The settings table: a store written before it loads and saves as it was,
// every shown value reads back as the value it shows, each setting's default
// is what a logger starts with, and refused values keep their messages.
#include "port_setting_table.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <span>
#include <tuple>

#include "port_logger.h"
#include "port_settings_store.h"
#include "queue_owner.h"
#include "store_paths.h"
#include "temp_dir.h"

namespace tarnwell {
namespace {

using namespace test;

struct SettingTable : ::testing::Test {
    TempDir dir;
    QueueOwner owner;
    void SetUp() override { ::setenv("XDG_CONFIG_HOME", dir.Path().c_str(), 1); }
    void TearDown() override { ::unsetenv("XDG_CONFIG_HOME"); }
};

// Every value a port's key held before the table, none at its default.
constexpr const char* kEarlierStore =
    "REGEDIT4\n"
    "\n"
    "[HKEY_CURRENT_USER\\Software\\Orvane\\Daxwell\\COM7]\n"
    "\"logging\"=dword:00000001\n"
    "\"file\"=\"/srv/logs/meter.txt\"\n"
    "\"append\"=dword:00000001\n"
    "\"baudrate\"=dword:0001c200\n"
    "\"databits\"=dword:00000002\n"
    "\"parity\"=dword:00000002\n"
    "\"stopbits\"=dword:00000002\n"
    "\"flowctrl\"=dword:00000001\n"
    "\"timeindex\"=dword:00000000\n"
    "\"syncms\"=dword:000007d0\n"
    "\"rotatekb\"=dword:00019000\n"
    "\"rotatedaily\"=dword:00000001\n"
    "\"keepparts\"=dword:0000001e\n"
    "\"keepkb\"=dword:00500000\n";

TEST_F(SettingTable, AStoreWrittenBeforeLoadsAndSavesAsItWas) {
    std::filesystem::create_directories(std::filesystem::path(UserStorePath()).parent_path());
    WriteAll(UserStorePath(), kEarlierStore);
    PortLogger l("COM7");
    ASSERT_EQ(PortSettingsStore().Load(l), 1);
    EXPECT_EQ(l.LoggingWanted(), 1);
    EXPECT_EQ(l.OutputFileName(), "/srv/logs/meter.txt");
    EXPECT_EQ(l.Append(), 1);
    const PortSettings& s = l.Settings();
    EXPECT_EQ(std::vector<int>({s.bitsPerSecond, s.dataBits, s.parity, s.stopBits, s.flowControl}),
              std::vector<int>({115200, 2, 2, 2, 1}));
    EXPECT_FALSE(l.TimeIndexOn());
    EXPECT_EQ(l.SyncIntervalMs(), 2000u);
    EXPECT_EQ(l.Rotation(), (RotationPolicy{uint64_t{100} << 20, true, 30, uint64_t{5} << 30}));

    // The same names, types and numbers, in the same order; a setting that
    // came after the table follows them at its default.
    ASSERT_EQ(PortSettingsStore().Save(l), 1);
    EXPECT_EQ(ReadAll(UserStorePath()), std::string(kEarlierStore) + "\"framegap\"=\"off\"\n");

    // What the JSON shows of them, in --set's words.
    std::vector<std::string> shown;
    for (const PortSetting& setting : PortSettingTable())
        shown.push_back(std::string(setting.key) + "=" + TypedText(setting.show(l)));
    EXPECT_EQ(shown, (std::vector<std::string>{
                         "logging=on", "file=/srv/logs/meter.txt", "append=on", "baud=115200",
                         "databits=7", "parity=even", "stopbits=2", "flowctrl=xonxoff",
                         "timeindex=off", "sync=2000", "rotatesize=104857600", "rotatedaily=on",
                         "keepparts=30", "keepsize=5368709120", "framegap=off"}));
}

// What a setting shows, typed back, is the value it showed: for each entry at
// its default, at values of its own and at the ends of its range.
TEST_F(SettingTable, EveryShownValueReadsBackAsTheValueItShows) {
    const std::map<PortSettingId, std::vector<StoredValue>> values = {
        {PortSettingId::Logging, {{0, {}}, {1, {}}}},
        {PortSettingId::File, {{std::nullopt, "/var/log/port one.txt"}}},
        {PortSettingId::Append, {{0, {}}, {1, {}}}},
        {PortSettingId::Baud, {{100, {}}, {256000, {}}}},
        {PortSettingId::DataBits, {{0, {}}, {3, {}}}},
        {PortSettingId::Parity, {{0, {}}, {1, {}}, {2, {}}, {3, {}}, {4, {}}}},
        {PortSettingId::StopBits, {{0, {}}, {1, {}}, {2, {}}}},
        {PortSettingId::FlowControl, {{0, {}}, {1, {}}, {2, {}}}},
        {PortSettingId::TimeIndex, {{0, {}}, {1, {}}}},
        {PortSettingId::Sync, {{0, {}}, {250, {}}, {3'600'000, {}}, {kSyncOff, {}}}},
        {PortSettingId::RotateSize, {{0, {}}, {1, {}}, {UINT32_MAX, {}}}},
        {PortSettingId::RotateDaily, {{0, {}}, {1, {}}}},
        {PortSettingId::KeepParts, {{0, {}}, {1, {}}, {999'999'999, {}}}},
        {PortSettingId::KeepSize, {{0, {}}, {1, {}}, {UINT32_MAX, {}}}},
        {PortSettingId::FrameGap,
         {{std::nullopt, "off"},
          {std::nullopt, "3.5chars"},
          {std::nullopt, "100chars"},
          {std::nullopt, "0.001ms"},
          {std::nullopt, "1.75ms"},
          {std::nullopt, "250ms"}}},
    };
    for (const PortSetting& setting : PortSettingTable()) {
        SCOPED_TRACE(setting.key);
        ASSERT_TRUE(values.contains(setting.id)) << "a setting without a case";
        std::vector<StoredValue> cases = values.at(setting.id);
        if (!setting.storedAsText) cases.push_back({setting.defaultValue, {}});
        for (const StoredValue& value : cases) {
            PortLogger l("COM1");
            setting.write(l, value);
            ASSERT_EQ(setting.read(l), value);
            const std::string typed = TypedText(setting.show(l));
            SCOPED_TRACE(typed);
            const std::optional<StoredValue> back = setting.parse(setting, typed);
            ASSERT_TRUE(back.has_value());
            EXPECT_EQ(*back, value);
        }
    }
}

TEST_F(SettingTable, ALoggerStartsWithEachSettingsDefault) {
    PortLogger fresh("COM1");
    std::vector<std::string> defaults;
    for (const PortSetting& setting : PortSettingTable()) {
        if (!setting.storedAsText) {
            EXPECT_EQ(setting.read(fresh).number, setting.defaultValue) << setting.key;
        }
        defaults.push_back(DefaultText(setting));
    }
    EXPECT_EQ(defaults,
              (std::vector<std::string>{"off", "", "off", "9600", "8", "none", "1", "hardware",
                                        "on", "1000", "0", "off", "0", "0", "off"}));
}

// The words of a refusal are the table's, the value typed in them; a value
// past a setting's range is refused as one of no form is.
TEST(SettingWords, RefusedValuesKeepTheirMessages) {
    const char* const notOnOff = "is neither on nor off";
    const struct {
        const char* key;
        const char* typed;
        std::string message;
    } cases[] = {
        {"baud", "9600x",
         "\"9600x\" is no baud rate: type the bits per second as a number (115200, 921600, "
         "...) or choose one of the list; the port keeps its rate."},
        {"baud", "0",
         "\"0\" is no baud rate: type the bits per second as a number (115200, 921600, ...) "
         "or choose one of the list; the port keeps its rate."},
        {"baud", "2147483648",
         "\"2147483648\" is no baud rate: type the bits per second as a number (115200, "
         "921600, ...) or choose one of the list; the port keeps its rate."},
        {"baud", "-9600",
         "\"-9600\" is no baud rate: type the bits per second as a number (115200, 921600, "
         "...) or choose one of the list; the port keeps its rate."},
        {"databits", "9", "\"9\" is no choice of data bits: 5, 6, 7 or 8"},
        {"parity", "weird", "\"weird\" is no choice of parity: none, odd, even, mark or space"},
        {"stopbits", "3", "\"3\" is no choice of stop bits: 1, 1.5 or 2"},
        {"flowctrl", "rts", "\"rts\" is no choice of flow control: none, xonxoff or hardware"},
        {"file", "", "\"\" is no file name the port can log to"},
        {"append", "maybe", std::string("\"maybe\" ") + notOnOff},
        {"logging", "2", std::string("\"2\" ") + notOnOff},
        {"timeindex", "sometimes", std::string("\"sometimes\" ") + notOnOff},
        {"sync", "2h",
         "\"2h\" is no sync interval: milliseconds (0 = every block), seconds as 2s, or off"},
        {"sync", "3601s",
         "\"3601s\" is no sync interval: milliseconds (0 = every block), seconds as 2s, or off"},
        {"rotatesize", "10X", "\"10X\" is no size: give bytes, 512k, 100M, 2G or off"},
        {"rotatesize", "4096G", "\"4096G\" is no size: give bytes, 512k, 100M, 2G or off"},
        {"rotatedaily", "weekly", std::string("\"weekly\" ") + notOnOff},
        {"keepparts", "-1", "\"-1\" is no number of parts: give 30 or off"},
        {"keepparts", "1000000000", "\"1000000000\" is no number of parts: give 30 or off"},
        {"keepsize", "5T", "\"5T\" is no size: give bytes, 512k, 100M, 2G or off"},
        {"framegap", "3.5",
         "\"3.5\" is no frame gap: give character times as 3.5chars, milliseconds as 20ms, or off"},
        {"framegap", "0ms",
         "\"0ms\" is no frame gap: give character times as 3.5chars, milliseconds as 20ms, or off"},
        {"framegap", "251ms",
         "\"251ms\" is no frame gap: give character times as 3.5chars, milliseconds as 20ms, or "
         "off"},
    };
    std::set<std::string> refusedKeys;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + "=" + c.typed);
        const PortSetting* setting = FindSetting(c.key);
        ASSERT_NE(setting, nullptr);
        EXPECT_FALSE(setting->parse(*setting, c.typed).has_value());
        EXPECT_EQ(RefusalText(setting->refused, c.typed), c.message);
        refusedKeys.insert(c.key);
    }
    for (const PortSetting& setting : PortSettingTable())
        EXPECT_TRUE(refusedKeys.contains(setting.key)) << setting.key << " has no refused case";
    // Just inside the ranges, and rates beyond the window's list: the driver decides.
    for (const auto& [key, typed, stored] :
         {std::tuple{"baud", "1", uint32_t{1}}, std::tuple{"baud", "1234", uint32_t{1234}},
          std::tuple{"baud", "230400", uint32_t{230400}},
          std::tuple{"baud", "3000000", uint32_t{3'000'000}},
          std::tuple{"baud", "2147483647", uint32_t{INT32_MAX}},
          std::tuple{"sync", "3600s", uint32_t{3'600'000}},
          std::tuple{"keepparts", "999999999", uint32_t{999'999'999}},
          std::tuple{"rotatesize", "4294967295k", UINT32_MAX}}) {
        const PortSetting* setting = FindSetting(key);
        EXPECT_EQ(setting->parse(*setting, typed), (StoredValue{stored, {}})) << key;
    }
}

// A choice added to a line setting's list is one --help and the refusals name.
TEST(SettingWords, TheLineSettingsNameEveryChoiceTheirListsHave) {
    const struct {
        PortSettingId id;
        std::span<const ChoiceWords> choices;
    } lists[] = {{PortSettingId::DataBits, kDataBitsChoices},
                 {PortSettingId::Parity, kParityChoices},
                 {PortSettingId::StopBits, kStopBitsChoices},
                 {PortSettingId::FlowControl, kFlowControlChoices}};
    for (const auto& list : lists) {
        const PortSetting& setting = Setting(list.id);
        EXPECT_EQ(setting.maxValue + 1, list.choices.size()) << setting.key;
        for (const ChoiceWords& c : list.choices) {
            EXPECT_NE(std::string(setting.takes).find(c.typed), std::string::npos) << c.typed;
            EXPECT_NE(std::string(setting.refused).find(c.typed), std::string::npos) << c.typed;
        }
    }
    // The fast rates people look for are named; any other is taken too.
    for (const char* rate : {"230400", "460800", "921600", "1000000", "3000000"})
        EXPECT_NE(std::string(Setting(PortSettingId::Baud).takes).find(rate), std::string::npos);
}

// A name the system cannot open is refused when typed, with why: stored, it
// would fail every start (or, cut short by a reader, log into another file).
TEST(SettingWords, AFileNameLongerThanTheSystemOpensIsRefusedWithItsLength) {
    const PortSetting& file = Setting(PortSettingId::File);
    const std::string folder = "/tmp/" + std::string(200, 'd');
    std::string longest = folder;
    while (longest.size() + 201 < PATH_MAX) longest += "/" + std::string(200, 'd');
    longest += "/" + std::string(PATH_MAX - 2 - longest.size(), 'f');  // PATH_MAX - 1 bytes
    ASSERT_EQ(longest.size(), size_t{PATH_MAX - 1});
    const struct {
        std::string typed;
        bool taken;
        std::string why;
    } cases[] = {
        {folder + "/" + std::string(1100, 'x').replace(255, 1, "/"), false,
         "a part of the name is 844 bytes long; the system takes at most 255 in one"},
        {folder + "/" + std::string(255, 'n'), true, ""},
        {longest, true, ""},
        {longest + "f", false,
         "the name is " + std::to_string(PATH_MAX) +
             " bytes long as a full path; the system opens files of at most " +
             std::to_string(PATH_MAX - 1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed.size());
        EXPECT_EQ(file.parse(file, c.typed).has_value(), c.taken);
        EXPECT_EQ(file.refusal(c.typed), c.why);
    }
}

TEST(SettingWords, KeysAndStoreNamesNameOneSettingEach) {
    std::set<std::string> keys, stored;
    for (const PortSetting& setting : PortSettingTable()) {
        EXPECT_TRUE(keys.insert(setting.key).second) << setting.key;
        EXPECT_TRUE(stored.insert(setting.storeName).second) << setting.storeName;
        EXPECT_EQ(FindSetting(setting.key), &setting);
        EXPECT_EQ(FindStoredSetting(setting.storeName), &setting);
        EXPECT_EQ(&Setting(setting.id), &setting);
    }
    // The letter case of a key counts, as a stored value's name does.
    EXPECT_EQ(FindSetting("Baud"), nullptr);
    EXPECT_EQ(FindStoredSetting("Logging"), nullptr);
}

}  // namespace
}  // namespace tarnwell
