// The window's own rules, which both toolkits' windows take from the logic: the
// choice lists, the column width, how a baud entry and a counter read, where the
// file dialog opens; and the logic itself on real ports, with recorded controls
// in place of a window: the baud field, Enter, the console question, and what
// a stop under way does to the commands that arrive meanwhile. Built without
// any toolkit.
#include "data_logger_logic.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>

#include "gated_device.h"
#include "port_settings_store.h"
#include "pty_pair.h"
#include "recording_controls.h"
#include "resource.h"
#include "temp_dir.h"
#include "trace_capture.h"
#include "wait_until.h"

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
         {"100",    "300",    "600",    "1200",   "2400",    "4800",    "9600",
          "14400",  "19200",  "38400",  "56000",  "57600",   "115200",  "128000",
          "230400", "256000", "460800", "921600", "1000000", "2000000", "3000000"},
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

TEST(Counters, InFullPastTwoGibibytesInGroupsOfThree) {
    const std::pair<int64_t, const char*> cases[] = {
        {0, "0 bytes"},
        {999, "999 bytes"},
        {1000, "1 000 bytes"},
        {2147483648LL, "2 147 483 648 bytes"},  // no 32-bit wrap to a negative count
        {3040870400LL, "3 040 870 400 bytes"},
    };
    for (const auto& [count, text] : cases) EXPECT_EQ(BytesText(count), text) << count;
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
        EXPECT_EQ(s.bitsPerSecond, c.used.bitsPerSecond) << c.stored.bitsPerSecond;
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

TEST(Texts, EveryPlaceholderFilledAndTheValueTakenAsItIs) {
    struct Case {
        const char* text;
        std::string value, filled;
    };
    const Case cases[] = {
        {"%1 is the console. Start on %1?", "ttyS0", "ttyS0 is the console. Start on ttyS0?"},
        {"no placeholder", "x", "no placeholder"},
        {"%1", "%1%1", "%1%1"},
        {"at the end: %1", "", "at the end: "},
    };
    for (const Case& c : cases) EXPECT_EQ(FillIn(c.text, c.value), c.filled) << c.text;
    EXPECT_EQ(ConsoleQuestionText("ttyTW0").find("ttyTW0 is the system's console"), 0u);
}

// Answers the stop's dispatch as a window's event loop would.
class DispatchingOwner : public PortOwner {
public:
    std::function<void()> onDispatch;
    int dispatches = 0;
    void PostMessage(uint32_t, uintptr_t, intptr_t) override {}
    void DispatchMessages() override {
        ++dispatches;
        if (onDispatch) std::exchange(onDispatch, nullptr)();
    }
};

namespace fs = std::filesystem;

// The logic on ports of its own: registered virtual ports and kernel ports
// whose device nodes lead to pseudo-terminals, every logger on a device whose
// stop the test can hold.
struct LogicOnPorts : ::testing::Test {
    test::TempDir dir;
    std::vector<std::unique_ptr<test::PtyPair>> ptys;
    DiscoveryRoots roots{dir.File("sys/class/tty"), dir.File("machine.reg"), dir.File("dev")};
    test::RecordingControls controls;
    DispatchingOwner owner;
    std::shared_ptr<test::GatedDevice::Gates> gates = std::make_shared<test::GatedDevice::Gates>();
    std::unique_ptr<DataLoggerLogic> logic;

    void SetUp() override {
        ::setenv("XDG_CONFIG_HOME", dir.File("config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", dir.File("data").c_str(), 1);
        fs::create_directories(roots.sysClassTty);
        fs::create_directories(roots.dev);
        std::string store = "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Hardware\\DeviceMap\\SerialComm]\n";
        test::WriteAll(roots.machineStore, store);
    }
    void TearDown() override {
        logic.reset();
        ::unsetenv("XDG_CONFIG_HOME");
        ::unsetenv("XDG_DATA_HOME");
    }
    // A kernel port `name` on a pseudo-terminal.
    void KernelPort(const std::string& name) {
        ptys.push_back(std::make_unique<test::PtyPair>());
        fs::create_directories(dir.Path() / "devices" / name);
        fs::create_directories(fs::path(roots.sysClassTty) / name);
        fs::create_directory_symlink(dir.Path() / "devices" / name,
                                     fs::path(roots.sysClassTty) / name / "device");
        fs::create_symlink(ptys.back()->SlavePath(), fs::path(roots.dev) / name);
    }
    void Console(const std::string& name) {
        fs::create_directories(fs::path(roots.sysClassTty) / "console");
        test::WriteAll((fs::path(roots.sysClassTty) / "console" / "active").string(),
                       "tty0 " + name + "\n");
    }
    void Open() {
        logic = std::make_unique<DataLoggerLogic>(
            controls, owner, roots, [this](const std::string& name, PortObserver& row) {
                return std::make_unique<PortLogger>(name, row,
                                                    std::make_unique<test::GatedDevice>(gates));
            });
        logic->DoDataExchange(true);
        logic->FillChoiceLists();
        logic->BuildPortList();
    }
    PortLogger& Logger(int i) { return *logic->Loggers()[static_cast<size_t>(i)]; }
    void SetFileName(const std::string& path) {
        controls.texts[IDC_FILENAME] = path;
        logic->OnFileNameChange();
    }
};

// A rate the device's driver does not run: the field says so with the
// driver's words, the port logs on at its rate, and nothing is stored; a
// start with it says why it could not open.
TEST_F(LogicOnPorts, ARateTheDriverRefusesIsSaidWithItsReasonAndThePortKeepsItsRate) {
    KernelPort("ttyTW0");
    Open();
    SetFileName(dir.File("log.txt"));
    gates->refusedRate = 250000;
    logic->OnEnter(IDC_PORTLIST);
    ASSERT_TRUE(Logger(0).IsOpen());
    controls.texts[IDC_BAUDRATE] = "250000";
    logic->OnEnter(IDC_BAUDRATE);
    EXPECT_EQ(controls.invalid[IDC_BAUDRATE],
              "The port does not run at 250000 baud: Invalid argument. It keeps its rate.");
    EXPECT_EQ(Logger(0).Settings().bitsPerSecond, 9600);
    EXPECT_EQ(ptys[0]->State().baud, 9600u);
    EXPECT_EQ(controls.texts[IDC_BAUDRATE], "9600") << "the field shows the rate it runs at";
    EXPECT_TRUE(Logger(0).IsOpen());
    PortLogger stored(Logger(0).PortName());
    PortSettingsStore().Load(stored);
    EXPECT_EQ(stored.Settings().bitsPerSecond, 9600);

    logic->OnEnter(IDC_PORTLIST);  // stop
    controls.texts[IDC_BAUDRATE] = "250000";
    logic->OnEnter(IDC_BAUDRATE);  // a closed port takes it for its next start
    EXPECT_EQ(controls.invalid[IDC_BAUDRATE], "");
    logic->OnEnter(IDC_PORTLIST);
    EXPECT_FALSE(Logger(0).IsOpen());
    EXPECT_EQ(StatusWithReason(Logger(0).StatusText(), Logger(0)),
              "Unable open port: line settings refused: Invalid argument");
}

TEST_F(LogicOnPorts, TheBaudFieldTakesAnyRateStoresItAtOnceAndEnterThereNeverStarts) {
    KernelPort("ttyTW0");
    Open();
    ASSERT_EQ(controls.rows.size(), 1u);
    SetFileName(dir.File("log.txt"));
    const auto storedRate = [&] {
        PortLogger stored(Logger(0).PortName());
        PortSettingsStore().Load(stored);
        return stored.Settings().bitsPerSecond;
    };

    controls.texts[IDC_BAUDRATE] = " 19200 ";
    logic->OnEnter(IDC_BAUDRATE);
    EXPECT_EQ(controls.selection[IDC_BAUDRATE], 8);
    EXPECT_EQ(controls.texts[IDC_BAUDRATE], "19200");
    EXPECT_EQ(Logger(0).Settings().bitsPerSecond, 19200);
    EXPECT_EQ(controls.invalid[IDC_BAUDRATE], "");
    EXPECT_EQ(storedRate(), 19200) << "stored when confirmed, not at the quit";
    EXPECT_FALSE(Logger(0).IsOpen()) << "Enter in the baud field does not start";

    // A rate the list lacks is a rate all the same: the driver decides.
    for (const char* rate : {"12345", "921600", "3000000"}) {
        controls.texts[IDC_BAUDRATE] = rate;
        logic->OnEnter(IDC_BAUDRATE);
        EXPECT_EQ(controls.invalid[IDC_BAUDRATE], "") << rate;
        EXPECT_EQ(controls.texts[IDC_BAUDRATE], rate);
        EXPECT_EQ(Logger(0).Settings().bitsPerSecond, std::stoi(rate));
        EXPECT_EQ(storedRate(), std::stoi(rate));
    }
    EXPECT_EQ(controls.selection[IDC_BAUDRATE], 20) << "3000000 is in the list";
    controls.texts[IDC_BAUDRATE] = "12345";
    logic->OnEnter(IDC_BAUDRATE);
    EXPECT_EQ(controls.selection[IDC_BAUDRATE], -1) << "12345 is not";

    for (const char* typed : {"12x", "0", "-5", "99999999999"}) {
        controls.texts[IDC_BAUDRATE] = typed;
        logic->OnEnter(IDC_BAUDRATE);
        EXPECT_EQ(controls.invalid[IDC_BAUDRATE], FillIn(kBaudRateInvalid, typed));
        EXPECT_EQ(Logger(0).Settings().bitsPerSecond, 12345) << "nothing changes";
        EXPECT_EQ(storedRate(), 12345);
    }
    logic->OnBaudFieldLeft();
    EXPECT_EQ(controls.texts[IDC_BAUDRATE], "12345") << "the port's rate again";
    EXPECT_EQ(controls.invalid[IDC_BAUDRATE], "");

    logic->OnEnter(IDC_PORTLIST);  // anywhere else Enter starts
    EXPECT_TRUE(Logger(0).IsOpen());
    EXPECT_EQ(controls.rows[0].state, kRowStarted);
    logic->OnEnter(0);
    EXPECT_FALSE(Logger(0).IsOpen());
}

TEST_F(LogicOnPorts, TheConsoleStartsOnlyOnYesAndOnlyIfTheWindowStayedOnIt) {
    KernelPort("ttyTW0");
    KernelPort("ttyTW1");
    Console("ttyTW0");
    Open();
    ASSERT_EQ(controls.rows.size(), 2u);
    EXPECT_TRUE(controls.rows[0].console);
    EXPECT_FALSE(controls.rows[1].console);
    SetFileName(dir.File("console.txt"));

    logic->ToggleLogging();  // No
    ASSERT_EQ(controls.consoleQuestions.size(), 1u);
    EXPECT_EQ(controls.consoleQuestions[0], ConsoleQuestionText(Logger(0).PortName()));
    EXPECT_FALSE(Logger(0).IsOpen());
    EXPECT_EQ(controls.rows[0].state, kRowStopped);

    // Yes, but the user chose another port while the question was open.
    controls.consoleAnswer = true;
    controls.whileAsking = [&] { logic->OnPortListItemChanged(1); };
    logic->ToggleLogging();
    EXPECT_EQ(controls.consoleQuestions.size(), 2u);
    EXPECT_FALSE(Logger(0).IsOpen());
    EXPECT_FALSE(Logger(1).IsOpen());

    logic->OnPortListItemChanged(0);
    controls.whileAsking = nullptr;
    logic->ToggleLogging();
    EXPECT_TRUE(Logger(0).IsOpen());
    EXPECT_EQ(controls.rows[0].state, kRowStarted);

    logic->OnPortListItemChanged(1);
    SetFileName(dir.File("other.txt"));
    logic->ToggleLogging();
    EXPECT_EQ(controls.consoleQuestions.size(), 3u) << "another port is not asked about";
    EXPECT_TRUE(Logger(1).IsOpen());
}

// A stop waits for its worker while the window goes on dispatching: a second
// Start/Stop, the quit question and a quit without asking that arrive then are
// not taken; the quit without asking is tried again later.
TEST_F(LogicOnPorts, CommandsDuringAStopAreNotTaken) {
    KernelPort("ttyTW0");
    Open();
    SetFileName(dir.File("log.txt"));
    // The worker's wait ends only with the stop, and then holds it.
    gates->deaf = true;
    gates->holdEnd = true;
    logic->ToggleLogging();
    ASSERT_TRUE(Logger(0).IsOpen());
    ASSERT_TRUE(test::WaitUntil([&] { return gates->Waiting(); }));

    bool reentered = false;
    owner.onDispatch = [&] {
        reentered = true;
        EXPECT_TRUE(Logger(0).IsClosing());
        logic->ToggleLogging();
        logic->ConfirmQuit();
        logic->QuitWithoutAsking();
        gates->Release();
    };
    logic->ToggleLogging();
    ASSERT_TRUE(reentered) << "the stop dispatched while it waited";
    EXPECT_EQ(controls.quitQuestions, 0);
    EXPECT_EQ(controls.quitRetries, 1);
    EXPECT_EQ(controls.dialogsEnded, 0);
    EXPECT_FALSE(logic->Quitting());
    EXPECT_FALSE(Logger(0).IsOpen());
    EXPECT_EQ(Logger(0).LoggingWanted(), 0);
    EXPECT_EQ(controls.rows[0].state, kRowStopped);
    EXPECT_EQ(controls.texts[IDC_STARTSTOP], kStartLogging);

    // Once the stop is over, the quit is taken.
    controls.quitAnswer = true;
    logic->ConfirmQuit();
    EXPECT_EQ(controls.quitQuestions, 1);
    EXPECT_EQ(controls.dialogsEnded, 1);
    EXPECT_TRUE(logic->Quitting());
}

// Once the quit has begun, nothing reaches the loggers: a command that a
// question's loop delivers then is dropped.
TEST_F(LogicOnPorts, NothingIsTakenOnceTheQuitHasBegun) {
    KernelPort("ttyTW0");
    Open();
    SetFileName(dir.File("log.txt"));
    controls.quitAnswer = true;
    controls.whileAsking = [&] { logic->ConfirmQuit(); };  // a second Esc
    logic->ConfirmQuit();
    EXPECT_EQ(controls.quitQuestions, 1) << "one question";
    EXPECT_EQ(controls.dialogsEnded, 1);
    ASSERT_TRUE(logic->Quitting());
    logic->QuitWithoutAsking();
    logic->OnPortStatus(0, kPortOpenError);
    EXPECT_EQ(controls.dialogsEnded, 1);
}

// Beside the file's size, the bytes received are this run's: a start that
// empties the file counts from 0, one that appends counts on. A port that
// does not log shows the size its file has, from the launch on.
TEST_F(LogicOnPorts, TheCountersAreThoseOfTheFileAndOfThisRun) {
    KernelPort("ttyTW0");
    KernelPort("ttyTW1");
    const std::string file = dir.File("kept.txt");
    test::WriteAll(file, std::string(68000, 'k'));
    const std::string store = dir.File("config/tarnwell-datalogger/user.reg");
    fs::create_directories(fs::path(store).parent_path());
    test::WriteAll(store, "REGEDIT4\n\n[HKEY_CURRENT_USER\\Software\\Orvane\\Daxwell\\" +
                              roots.dev + "/ttyTW0]\n\"file\"=\"" + file + "\"\n");
    Open();
    EXPECT_EQ(controls.texts[IDC_BYTESINFILE], "68 000 bytes");
    EXPECT_EQ(controls.texts[IDC_BYTESRECEIVED], "0 bytes");

    const auto run = [&](bool append, size_t bytes) {
        controls.checked[IDC_APPEND] = append;
        logic->OnAppendChange();
        logic->ToggleLogging();
        ASSERT_TRUE(Logger(0).IsOpen());
        const int64_t before = Logger(0).BytesReceived();
        ptys[0]->Send(std::string(bytes, 'x'));
        ASSERT_TRUE(test::WaitUntil(
            [&] { return Logger(0).BytesReceived() == before + static_cast<int64_t>(bytes); }));
        logic->OnPortData();
        logic->ToggleLogging();
    };
    struct Case {
        bool append;
        size_t bytes;
        const char* received;
        const char* inFile;
    };
    const Case cases[] = {
        {false, 1530, "1 530 bytes", "1 530 bytes"},
        {false, 100, "100 bytes", "100 bytes"},
        {true, 20, "120 bytes", "120 bytes"},
        {false, 7, "7 bytes", "7 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.bytes) + (c.append ? " appended" : ""));
        ASSERT_NO_FATAL_FAILURE(run(c.append, c.bytes));
        EXPECT_EQ(controls.texts[IDC_BYTESRECEIVED], c.received);
        EXPECT_EQ(controls.texts[IDC_BYTESINFILE], c.inFile);
    }
    // Emptied by someone else while the port is stopped: shown once the port is.
    test::WriteAll(file, "");
    logic->OnPortListItemChanged(1);
    logic->OnPortListItemChanged(0);
    EXPECT_EQ(controls.texts[IDC_BYTESINFILE], "0 bytes");
    EXPECT_EQ(controls.texts[IDC_BYTESRECEIVED], "7 bytes") << "the last run's, kept";
}

// The quit asks every logging port to stop before it waits for any, so their
// drains and last syncs overlap (the trace shows the order), and each still
// ends with its file complete.
TEST_F(LogicOnPorts, TheQuitStopsEveryPortTogether) {
    constexpr int kPorts = 3;
    for (int i = 0; i < kPorts; ++i) KernelPort("ttyTW" + std::to_string(i));
    Open();
    for (int i = 0; i < kPorts; ++i) {
        logic->OnPortListItemChanged(i);
        SetFileName(dir.File("log" + std::to_string(i) + ".txt"));
        logic->ToggleLogging();
        ASSERT_TRUE(Logger(i).IsOpen());
    }
    for (int i = 0; i < kPorts; ++i) ASSERT_TRUE(ptys[static_cast<size_t>(i)]->Send("bytes"));
    test::TraceCapture trace(true);
    logic->QuitWithoutAsking();
    const std::vector<std::string> lines = trace.Lines();
    std::vector<size_t> stopping, stopped;
    for (size_t at = 0; at < lines.size(); ++at) {
        if (lines[at].ends_with(": stopping\n")) stopping.push_back(at);
        if (lines[at].ends_with(": stopped\n")) stopped.push_back(at);
    }
    ASSERT_EQ(stopping.size(), static_cast<size_t>(kPorts));
    ASSERT_EQ(stopped.size(), static_cast<size_t>(kPorts));
    EXPECT_LT(stopping.back(), stopped.front());
    for (int i = 0; i < kPorts; ++i)
        EXPECT_EQ(test::ReadAll(dir.File("log" + std::to_string(i) + ".txt")), "bytes");
}

// The options dialog runs its own loop: what it gives back goes to the port it
// was opened for, and only while the window still shows that port.
TEST_F(LogicOnPorts, PortOptionsGoToThePortTheDialogWasOpenedFor) {
    KernelPort("ttyTW0");
    KernelPort("ttyTW1");
    Open();
    ASSERT_EQ(controls.rows.size(), 2u);
    std::vector<std::string> asked;
    const PortOptions chosen{false, kSyncOff, RotationPolicy{uint64_t{1} << 30, true, 14, 0}, {}};
    const auto answer = [&](bool ok, std::function<void()> meanwhile = nullptr) {
        return [&asked, &chosen, ok, meanwhile](const std::string& name, PortOptions& options) {
            asked.push_back(name);
            EXPECT_EQ(options, PortOptions{}) << "the port's own, the defaults here";
            if (meanwhile) meanwhile();
            options = chosen;
            return ok;
        };
    };

    logic->EditPortOptions(answer(false));  // Cancel
    EXPECT_EQ(OptionsOf(Logger(0)), PortOptions{});

    logic->EditPortOptions(answer(true, [&] { logic->OnPortListItemChanged(1); }));
    EXPECT_EQ(OptionsOf(Logger(0)), PortOptions{}) << "the window moved on";
    EXPECT_EQ(OptionsOf(Logger(1)), PortOptions{});

    logic->EditPortOptions(answer(true));
    EXPECT_EQ(OptionsOf(Logger(1)), chosen);
    EXPECT_EQ(OptionsOf(Logger(0)), PortOptions{});
    EXPECT_EQ(asked, (std::vector<std::string>{"ttyTW0", "ttyTW0", "ttyTW1"}));

    logic->QuitWithoutAsking();
    logic->EditPortOptions(answer(true));
    EXPECT_EQ(asked.size(), 3u) << "not asked once the quit has begun";
}

}  // namespace
}  // namespace tarnwell
