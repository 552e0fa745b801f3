// Loading and saving a port's settings in the real registry, under Wine (each
// run has a fresh prefix, so the keys are the test's own).
#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

#include "port_logger.h"
#include "port_settings_store.h"
#include "registry.h"
#include "wide_text.h"

// Last: <windows.h> defines names our headers use (EV_RXCHAR, REG_SZ,
// PostMessage, ...) as macros.
// clang-format off
#include <windows.h>
// clang-format on

namespace tarnwell {
namespace {

const std::wstring kRoot = L"Software\\Orvane\\Daxwell\\";

struct RegistryStore : ::testing::Test {
    HKEY key = nullptr;
    std::wstring port;

    // Every test has its own port key.
    void SetUp() override {
        static int next = 0;
        port = L"COM" + std::to_wstring(200 + next++);
    }
    void TearDown() override {
        if (key) RegCloseKey(key);
    }
    std::string Port() const { return Narrow(port); }
    HKEY Key() {
        if (!key)
            RegCreateKeyExW(HKEY_CURRENT_USER, (kRoot + port).c_str(), 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, &key, nullptr);
        return key;
    }
    void SetDword(const wchar_t* name, DWORD value) {
        RegSetValueExW(Key(), name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), 4);
    }
    void SetRaw(const wchar_t* name, DWORD type, const void* data, DWORD size) {
        RegSetValueExW(Key(), name, 0, type, static_cast<const BYTE*>(data), size);
    }
    void SetText(const wchar_t* name, const std::wstring& text, DWORD type = REG_SZ) {
        SetRaw(name, type, text.c_str(), static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
    }
    // The value as the registry holds it.
    bool Query(const wchar_t* name, DWORD& type, std::wstring& data) {
        DWORD size = 0;
        if (RegQueryValueExW(Key(), name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS)
            return false;
        std::wstring buf(size / sizeof(wchar_t) + 1, L'\0');
        if (RegQueryValueExW(Key(), name, nullptr, &type, reinterpret_cast<BYTE*>(buf.data()),
                             &size) != ERROR_SUCCESS)
            return false;
        buf.resize(size / sizeof(wchar_t));
        data = buf;
        return true;
    }
    DWORD QueryDword(const wchar_t* name) {
        DWORD v = 0, size = 4, type = 0;
        RegQueryValueExW(Key(), name, nullptr, &type, reinterpret_cast<BYTE*>(&v), &size);
        return type == REG_DWORD ? v : 0xDEADBEEF;
    }
};

TEST_F(RegistryStore, FirstRunWithoutAKeyKeepsDefaults) {
    PortLogger l(Port());
    EXPECT_EQ(PortSettingsStore().Load(l), 0);
    EXPECT_EQ(l.LoggingWanted(), 0);
    EXPECT_EQ(l.OutputFileName(), "");
    EXPECT_EQ(l.Settings().bitsPerSecond, 9600);
    EXPECT_EQ(l.Settings().flowControl, 2);
}

TEST_F(RegistryStore, SaveWritesAllEightValuesWithTheirTypesAndLoadsThemBack) {
    PortLogger out(Port());
    out.SetLoggingWanted(1);
    out.SetAppend(1);
    out.SetOutputFileName("C:\\Messwerte für Größe\\journal_日本.txt");
    out.Settings() = {256000, 0, 3, 2, 1};
    EXPECT_EQ(PortSettingsStore().Save(out), 1);

    DWORD type = 0;
    std::wstring text;
    ASSERT_TRUE(Query(L"file", type, text));
    EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
    EXPECT_EQ(
        text,
        std::wstring(L"C:\\Messwerte f\u00fcr Gr\u00f6\u00dfe\\journal_\u65e5\u672c.txt") + L'\0')
        << "UTF-16 with its terminating zero";
    EXPECT_EQ(QueryDword(L"logging"), 1u);
    EXPECT_EQ(QueryDword(L"append"), 1u);
    EXPECT_EQ(QueryDword(L"baudrate"), 256000u);
    EXPECT_EQ(QueryDword(L"databits"), 0u);
    EXPECT_EQ(QueryDword(L"parity"), 3u);
    EXPECT_EQ(QueryDword(L"stopbits"), 2u);
    EXPECT_EQ(QueryDword(L"flowctrl"), 1u);

    PortLogger in(Port());
    EXPECT_EQ(PortSettingsStore().Load(in), 1);
    EXPECT_EQ(in.LoggingWanted(), 1);
    EXPECT_EQ(in.Append(), 1);
    EXPECT_EQ(in.OutputFileName(), out.OutputFileName());
    EXPECT_EQ(in.Settings().bitsPerSecond, 256000);
    EXPECT_EQ(in.Settings().dataBits, 0);
    EXPECT_EQ(in.Settings().parity, 3);
    EXPECT_EQ(in.Settings().stopBits, 2);
    EXPECT_EQ(in.Settings().flowControl, 1);
}

// A key as every earlier version wrote it, no value at its default: taken
// whole, and written back under the same names, types and numbers, with a
// value that came since (the frame gap) at its default beside them.
TEST_F(RegistryStore, AKeyWrittenBeforeLoadsAndSavesAsItWas) {
    const struct {
        const wchar_t* name;
        DWORD number;
    } numbers[] = {{L"logging", 1},       {L"append", 1},      {L"baudrate", 115200},
                   {L"databits", 2},      {L"parity", 2},      {L"stopbits", 2},
                   {L"flowctrl", 1},      {L"timeindex", 0},   {L"syncms", 2000},
                   {L"rotatekb", 102400}, {L"rotatedaily", 1}, {L"keepparts", 30},
                   {L"keepkb", 5242880}};
    for (const auto& n : numbers) SetDword(n.name, n.number);
    SetText(L"file", L"C:\\Logs\\meter.txt");
    PortLogger l(Port());
    ASSERT_EQ(PortSettingsStore().Load(l), 1);
    EXPECT_EQ(l.LoggingWanted(), 1);
    EXPECT_EQ(l.Append(), 1);
    EXPECT_EQ(l.OutputFileName(), "C:\\Logs\\meter.txt");
    const PortSettings& s = l.Settings();
    EXPECT_EQ(std::vector<int>({s.bitsPerSecond, s.dataBits, s.parity, s.stopBits, s.flowControl}),
              std::vector<int>({115200, 2, 2, 2, 1}));
    EXPECT_FALSE(l.TimeIndexOn());
    EXPECT_EQ(l.SyncIntervalMs(), 2000u);
    EXPECT_EQ(l.Rotation(), (RotationPolicy{uint64_t{100} << 20, true, 30, uint64_t{5} << 30}));

    RegDeleteTreeW(HKEY_CURRENT_USER, (kRoot + port).c_str());
    RegCloseKey(key);
    key = nullptr;
    ASSERT_EQ(PortSettingsStore().Save(l), 1);
    DWORD values = 0;
    RegQueryInfoKeyW(Key(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr,
                     nullptr, nullptr, nullptr);
    EXPECT_EQ(values, std::size(numbers) + 2);
    for (const auto& n : numbers) EXPECT_EQ(QueryDword(n.name), n.number) << Narrow(n.name);
    DWORD type = 0;
    std::wstring text;
    ASSERT_TRUE(Query(L"file", type, text));
    EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
    EXPECT_EQ(text, std::wstring(L"C:\\Logs\\meter.txt") + L'\0');
    ASSERT_TRUE(Query(L"framegap", type, text));
    EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
    EXPECT_EQ(text, std::wstring(L"off") + L'\0');
}

TEST_F(RegistryStore, LoadTakesKnownNamesOfTheRightTypeAndSizeOnly) {
    struct Case {
        const char* name;
        void (*seed)(RegistryStore&);
        int32_t baud, logging;
        std::string file;
    };
    static const std::wstring longPath(1023, L'p');
    const Case cases[] = {
        {"only baudrate", [](RegistryStore& s) { s.SetDword(L"baudrate", 19200); }, 19200, 0, ""},
        {"baudrate as text", [](RegistryStore& s) { s.SetText(L"baudrate", L"19200"); }, 9600, 0,
         ""},
        {"capital L", [](RegistryStore& s) { s.SetDword(L"Logging", 1); }, 9600, 0, ""},
        {"any nonzero flag", [](RegistryStore& s) { s.SetDword(L"logging", 5); }, 9600, 1, ""},
        {"short dword",
         [](RegistryStore& s) {
             const BYTE one = 1;
             s.SetRaw(L"baudrate", REG_DWORD, &one, 1);
         },
         9600, 0, ""},
        {"1023-character file", [](RegistryStore& s) { s.SetText(L"file", longPath); }, 9600, 0,
         std::string(1023, 'p')},
        // Longer than the first buffer: read whole, never skipped for the default file.
        {"1024-character file", [](RegistryStore& s) { s.SetText(L"file", longPath + L"q"); }, 9600,
         0, std::string(1023, 'p') + "q"},
        {"file as expandable string",
         [](RegistryStore& s) { s.SetText(L"file", L"a", REG_EXPAND_SZ); }, 9600, 0, ""},
        {"file without its zero",
         [](RegistryStore& s) { s.SetRaw(L"file", REG_SZ, L"ab", 2 * sizeof(wchar_t)); }, 9600, 0,
         "ab"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RegDeleteTreeW(HKEY_CURRENT_USER, (kRoot + port).c_str());
        if (key) RegCloseKey(key);
        key = nullptr;
        c.seed(*this);
        SetDword(L"unknown", 1);
        PortLogger l(Port());
        EXPECT_EQ(PortSettingsStore().Load(l), 1);
        EXPECT_EQ(l.Settings().bitsPerSecond, c.baud);
        EXPECT_EQ(l.LoggingWanted(), c.logging);
        EXPECT_EQ(l.OutputFileName(), c.file);
        EXPECT_EQ(l.Settings().flowControl, 2);
    }
}

// (Value names are not case-sensitive in the real registry: "Logging" would be
// the "logging" that the store writes.)
TEST_F(RegistryStore, SaveKeepsAnotherProgramsValuesAndKeys) {
    SetDword(L"owner", 1);
    SetText(L"note", L"mine");
    HKEY other = nullptr;
    RegCreateKeyExW(HKEY_CURRENT_USER, (kRoot + L"COM9-other").c_str(), 0, nullptr, 0,
                    KEY_ALL_ACCESS, nullptr, &other, nullptr);
    const DWORD baud = 2400;
    RegSetValueExW(other, L"baudrate", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&baud), 4);
    RegCloseKey(other);

    PortLogger l(Port());
    EXPECT_EQ(PortSettingsStore().Save(l), 1);
    DWORD values = 0;
    RegQueryInfoKeyW(Key(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr,
                     nullptr, nullptr, nullptr);
    EXPECT_EQ(values, 17u) << "two of its own, the eight of every version, the two of the index, "
                              "four of rotation, the frame gap";
    DWORD type = 0;
    std::wstring text;
    ASSERT_TRUE(Query(L"note", type, text));
    EXPECT_EQ(text, std::wstring(L"mine") + L'\0');
    EXPECT_EQ(QueryDword(L"owner"), 1u);

    PortLogger o("COM9-other");
    EXPECT_EQ(PortSettingsStore().Load(o), 1);
    EXPECT_EQ(o.Settings().bitsPerSecond, 2400);
}

TEST_F(RegistryStore, EmptyFileNameIsOneZeroAndLoadsAsEmpty) {
    PortLogger out(Port());
    PortSettingsStore().Save(out);
    DWORD type = 0;
    std::wstring text;
    ASSERT_TRUE(Query(L"file", type, text));
    EXPECT_EQ(text, std::wstring(1, L'\0'));
    PortLogger in(Port());
    in.SetOutputFileName("stale");
    PortSettingsStore().Load(in);
    EXPECT_EQ(in.OutputFileName(), "");
}

TEST(RegistryApi, KeysOutsideTheHivesAreRefused) {
    RegistryFile nowhere("", "HKEY_NOWHERE");
    EXPECT_EQ(nowhere.OpenKey("Software"), nullptr);
    EXPECT_EQ(nowhere.CreateKey("Software"), nullptr);
    RegistryFile user("", "HKEY_CURRENT_USER");
    EXPECT_EQ(user.OpenKey("Software\\Tarnwell\\No such key"), nullptr);
    EXPECT_EQ(user.CreateKey(""), nullptr);
}

}  // namespace
}  // namespace tarnwell
