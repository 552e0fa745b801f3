// The window's own rules, which both toolkits' windows take from the logic: the
// choice lists, the column width, how a baud entry and a counter read, where the
// file dialog opens. Built without any toolkit.
#include "data_logger_logic.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "resource.h"
#include "temp_dir.h"

namespace tarnwell {
namespace {

using namespace res;

TEST(ChoiceLists, EntriesInOrderAndTheStartEntry) {
    struct Expected {
        int id;
        std::vector<std::string> entries;
        int start;
    };
    const Expected expected[] = {
        {IDC_BAUDRATE,
         {"100", "300", "600", "1200", "2400", "4800", "9600", "14400", "19200", "38400", "56000",
          "57600", "115200", "128000", "256000"},
         6},
        {IDC_DATABITS, {"5", "6", "7", "8"}, 3},
        {IDC_PARITY, {"None", "Odd", "Even", "Mark", "Space"}, 0},
        {IDC_STOPBITS, {"1", "1,5", "2"}, 0},
        {IDC_FLOWCONTROL, {"None", "Xon\\Xoff", "Hardware"}, 2},
    };
    ASSERT_EQ(ChoiceLists().size(), std::size(expected));
    for (size_t i = 0; i < std::size(expected); ++i) {
        const ChoiceList& list = ChoiceLists()[i];
        EXPECT_EQ(list.id, expected[i].id);
        EXPECT_EQ(std::vector<std::string>(list.entries.begin(), list.entries.end()),
                  expected[i].entries)
            << list.id;
        EXPECT_EQ(list.start, expected[i].start) << list.id;
    }
}

TEST(PortListColumns, HalfLessAFifthOfTheTenth) {
    EXPECT_EQ(PortListColumnWidth(171), 76);
    EXPECT_EQ(PortListColumnWidth(100), 45);
    EXPECT_EQ(PortListColumnWidth(0), 0);
}

TEST(BaudEntries, LeadingDigitsOrZero) {
    EXPECT_EQ(BaudFromText("115200"), 115200);
    EXPECT_EQ(BaudFromText("9600 baud"), 9600);
    EXPECT_EQ(BaudFromText("fast"), 0);
    EXPECT_EQ(BaudFromText(""), 0);
}

TEST(Counters, InFullPastTwoGibibytes) {
    EXPECT_EQ(BytesText(0), "0 bytes");
    EXPECT_EQ(BytesText(2147483648LL), "2147483648 bytes") << "no 32-bit wrap to a negative count";
}

// A store edited by hand: what no line can run with, or no list holds, takes
// the default; a rate the list lacks is still a rate.
TEST(StoredSettings, OutOfRangeValuesTakeTheDefaults) {
    struct Case {
        PortSettings stored, used;
    };
    const Case cases[] = {
        {{-1, 4, 5, -1, 3}, {9600, 3, 0, 0, 2}},
        {{0, -1, -1, 3, -1}, {9600, 3, 0, 0, 2}},
        {{31250, 0, 4, 2, 0}, {31250, 0, 4, 2, 0}},
        {{1, 3, 0, 0, 2}, {1, 3, 0, 0, 2}},
        {{2147483647, 2, 3, 1, 1}, {2147483647, 2, 3, 1, 1}},
    };
    for (const Case& c : cases) {
        PortSettings s = c.stored;
        UseDefaultsOutOfRange(s);
        EXPECT_EQ(s.baudRate, c.used.baudRate) << c.stored.baudRate;
        EXPECT_EQ(s.dataBits, c.used.dataBits) << c.stored.dataBits;
        EXPECT_EQ(s.parity, c.used.parity) << c.stored.parity;
        EXPECT_EQ(s.stopBits, c.used.stopBits) << c.stored.stopBits;
        EXPECT_EQ(s.flowControl, c.used.flowControl) << c.stored.flowControl;
    }
}

TEST(FileDialogFolder, TheFilesFolderOrTheNearestAboveItThatExists) {
    test::TempDir dir;
    std::filesystem::create_directories(dir.Path() / "a");
    const std::string a = (dir.Path() / "a").string();
    EXPECT_EQ(StartFolder((dir.Path() / "a" / "log.txt").string(), "fallback"), a);
    EXPECT_EQ(StartFolder((dir.Path() / "a" / "gone" / "deeper" / "log.txt").string(), "x"), a);
    EXPECT_EQ(StartFolder("", a), a) << "no file yet: the log folder";
}

}  // namespace
}  // namespace tarnwell
