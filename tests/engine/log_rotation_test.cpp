// Rotation: part names and history on their own, then loggers on real
// pseudo-terminals that rotate while bytes stream in. In every case the parts,
// in the order of their names, and the live file hold exactly what was sent.
#include "log_rotation.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <filesystem>
#include <optional>
#include <thread>

#include "collecting_channel.h"
#include "observed_logger.h"
#include "port_checks.h"
#include "port_logger.h"
#include "pty_pair.h"
#include "queue_owner.h"
#include "scoped_env.h"
#include "temp_dir.h"
#include "time_index.h"
#include "wait_until.h"

namespace tarnwell {
namespace {

using namespace test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

SystemTime Local(int year, int month, int day, int hour, int minute, int second) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

// Half a second into the second a test sets: a block's first byte is stamped
// a moment before the clock's reading, and stays in that second.
constexpr auto kInto = std::chrono::milliseconds(500);

// A clock the test sets; with a step, every reading moves it on, so each block
// of a flood arrives in a second of its own.
class TestClock {
public:
    explicit TestClock(SystemTime start) : m_nanos(start.time_since_epoch().count()) {}
    void Set(SystemTime t) { m_nanos.store(t.time_since_epoch().count()); }
    void Step(std::chrono::nanoseconds step) { m_step.store(step.count()); }
    RotationClock Clock() {
        return
            [this] { return SystemTime(SystemTime::duration(m_nanos.fetch_add(m_step.load()))); };
    }

private:
    std::atomic<int64_t> m_nanos;
    std::atomic<int64_t> m_step{0};
};

std::vector<std::string> Names(const std::vector<std::string>& paths) {
    std::vector<std::string> names;
    for (const auto& p : paths) names.push_back(fs::path(p).filename().string());
    return names;
}

// The parts in name order, then the live file.
std::string Joined(const std::string& log) {
    std::string all;
    for (const std::string& part : ListParts(log)) all += ReadAll(part);
    return all + ReadAll(log);
}

TEST(PartNames, StemStampExtensionInLocalTime) {
    const SystemTime t = Local(2024, 5, 1, 14, 3, 12) + 400ms;
    EXPECT_EQ(PartPath("/var/log/serial/port.txt", t), "/var/log/serial/port-20240501-140312.txt");
    EXPECT_EQ(PartPath("/logs/ttyUSB0", t), "/logs/ttyUSB0-20240501-140312");
    EXPECT_EQ(PartPath("/logs/a.tar.gz", t), "/logs/a.tar-20240501-140312.gz");

    struct Case {
        const char* log;
        const char* name;
        bool part;
    } cases[] = {
        {"/l/port.txt", "port-20240501-140312.txt", true},
        {"/l/port.txt", "port-20240501-140312.txt.times", false},  // an index goes with its part
        {"/l/port.txt", "port-20240501-1403.txt", false},
        {"/l/port.txt", "port-2024050a-140312.txt", false},
        {"/l/port.txt", "port-20240501-140312-1.txt", false},
        {"/l/port.txt", "port.txt", false},
        {"/l/port.txt", "xport-20240501-140312.txt", false},
        {"/l/port.txt", "port-20240501-140312.bin", false},
        {"/l/port", "port-20240501-140312", true},
        {"/l/port", "port-20240501-140312.txt", false},  // another log's part
    };
    for (const Case& c : cases)
        EXPECT_EQ(IsPartName(c.log, c.name), c.part) << c.log << " " << c.name;
}

// Berlin's clocks go back from 02:59:59 CEST to 02:00:00 CET at 01:00:00 UTC
// on 25 October 2026.
struct Berlin {
    struct Reread {
        ~Reread() { ::tzset(); }
    } after;  // once the zone is put back
    Env tz{"TZ", "Europe/Berlin"};
    Berlin() { ::tzset(); }
    static SystemTime Utc(int hour, int minute, int second) {
        // 2026-10-25T00:00:00Z
        return SystemTime(std::chrono::seconds(1792886400 + hour * 3600 + minute * 60 + second));
    }
};

// Whatever the clock does, each part's name sorts after the one before it:
// a part whose own stamp would sort too early takes the second after the
// newest part's, until the clock has caught up with the names.
TEST(PartNames, NameOrderIsArrivalOrderWhateverTheClockDoes) {
    Berlin berlin;
    struct Step {
        SystemTime firstByte;
        const char* name;
    } steps[] = {
        {Berlin::Utc(0, 59, 54), "log-20261025-025954.txt"},
        {Berlin::Utc(0, 59, 57), "log-20261025-025957.txt"},
        // The hour again.
        {Berlin::Utc(1, 0, 0), "log-20261025-025958.txt"},
        {Berlin::Utc(1, 0, 3), "log-20261025-025959.txt"},
        // A clock set back within it, and the second after a minute's end.
        {Berlin::Utc(-1, 30, 0), "log-20261025-030000.txt"},
        {Berlin::Utc(1, 59, 58), "log-20261025-030001.txt"},
        // Caught up.
        {Berlin::Utc(2, 0, 5), "log-20261025-030005.txt"},
    };
    std::string newest;
    for (const Step& step : steps) {
        const std::string name =
            fs::path(PartPath("/l/log.txt", step.firstByte, newest)).filename();
        EXPECT_EQ(name, step.name);
        EXPECT_GT(name, newest);
        newest = name;
    }
    // The calendar's own carries, whatever the zone: a day's and a year's end.
    EXPECT_EQ(fs::path(PartPath("/l/log", Berlin::Utc(1, 0, 0), "log-20261231-235959")).filename(),
              "log-20270101-000000");
}

TEST(PartNames, NextMidnightIsLocal) {
    EXPECT_EQ(NextLocalMidnight(Local(2024, 5, 1, 23, 59, 59)), Local(2024, 5, 2, 0, 0, 0));
    EXPECT_EQ(NextLocalMidnight(Local(2024, 5, 2, 0, 0, 0)), Local(2024, 5, 3, 0, 0, 0));
    EXPECT_EQ(NextLocalMidnight(Local(2024, 12, 31, 8, 0, 0)), Local(2025, 1, 1, 0, 0, 0));
}

// The time zone of one scope, as a user's TZ sets it.
struct Zone {
    struct ReadAgain {
        ~ReadAgain() { tzset(); }
    } readAgain;  // destroyed last, once TZ is put back
    Env tz;
    explicit Zone(const char* name) : tz("TZ", name) { tzset(); }
};

SystemTime Utc(int year, unsigned month, unsigned day, int hour, int minute, int second) {
    using namespace std::chrono;
    return sys_days{std::chrono::year{year} / month / day} + hours{hour} + minutes{minute} +
           seconds{second};
}

// Where the clocks change, the next midnight is where the clock first shows
// the next day: after summer time began or ended that day, at the jump when
// the clock skips 00:00 or goes back over it, and when a zone leaves out a day.
TEST(PartNames, NextMidnightWhereTheClocksChange) {
    struct Case {
        const char* zone;
        const char* what;
        SystemTime from, midnight;
    } cases[] = {
        {"Europe/Berlin", "an ordinary day", Utc(2024, 5, 1, 21, 59, 59),
         Utc(2024, 5, 1, 22, 0, 0)},
        {"Europe/Berlin", "at midnight itself", Utc(2024, 5, 1, 22, 0, 0),
         Utc(2024, 5, 2, 22, 0, 0)},
        {"Europe/Berlin", "summer time began at 02:00", Utc(2024, 3, 31, 0, 30, 0),
         Utc(2024, 3, 31, 22, 0, 0)},
        {"Europe/Berlin", "summer time ended at 03:00", Utc(2024, 10, 26, 23, 30, 0),
         Utc(2024, 10, 27, 23, 0, 0)},
        {"America/Sao_Paulo", "00:00 skipped, 01:00 next", Utc(2018, 11, 3, 15, 0, 0),
         Utc(2018, 11, 4, 3, 0, 0)},
        {"America/Sao_Paulo", "a second before the skip", Utc(2018, 11, 4, 2, 59, 59),
         Utc(2018, 11, 4, 3, 0, 0)},
        {"America/Sao_Paulo", "00:00 back to 23:00", Utc(2019, 2, 16, 14, 0, 0),
         Utc(2019, 2, 17, 3, 0, 0)},
        {"Pacific/Apia", "30 December left out", Utc(2011, 12, 29, 22, 0, 0),
         Utc(2011, 12, 30, 10, 0, 0)},
        {"UTC", "no offset at all", Utc(2024, 12, 31, 8, 0, 0), Utc(2025, 1, 1, 0, 0, 0)},
    };
    for (const Case& c : cases) {
        Zone zone(c.zone);
        EXPECT_EQ(NextLocalMidnight(c.from), c.midnight) << c.zone << ": " << c.what;
        EXPECT_EQ(NextLocalMidnight(c.from + 999ms), c.midnight) << c.zone << ": " << c.what;
    }
}

TEST(History, OldestGoFirstAndOnlyOurNames) {
    struct Case {
        const char* name;
        uint32_t keepParts;
        uint64_t keepBytes;
        std::vector<std::string> left;
    } cases[] = {
        {"no limits",
         0,
         0,
         {"log-20240501-000000.txt", "log-20240502-000000.txt", "log-20240503-000000.txt"}},
        {"two parts", 2, 0, {"log-20240502-000000.txt", "log-20240503-000000.txt"}},
        // 100 bytes a part, its index 10 more.
        {"bytes", 0, 220, {"log-20240502-000000.txt", "log-20240503-000000.txt"}},
        {"bytes below one part", 0, 50, {}},
        {"both, the stricter", 2, 150, {"log-20240503-000000.txt"}},
        // Two parts are 200 bytes, 220 with their indexes.
        {"bytes, the indexes counted", 0, 210, {"log-20240503-000000.txt"}},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const std::string log = dir.File("log.txt");
        for (const char* day : {"20240503", "20240501", "20240502"}) {
            WriteAll(dir.File(std::string("log-") + day + "-000000.txt"), std::string(100, 'x'));
            WriteAll(dir.File(std::string("log-") + day + "-000000.txt.times"),
                     std::string(10, 't'));
        }
        const std::vector<std::string> foreign = {"log.txt", "log-notes.txt",
                                                  "log-20240501-000000.txt.bak",
                                                  "other-20240501-000000.txt", "log-20240501.txt"};
        for (const auto& f : foreign) WriteAll(dir.File(f), "theirs");
        PruneParts(log, c.keepParts, c.keepBytes);
        EXPECT_EQ(Names(ListParts(log)), c.left) << c.name;
        for (const auto& f : foreign)
            EXPECT_EQ(ReadAll(dir.File(f)), "theirs") << c.name << " " << f;
        // No index outlives its part.
        size_t indexes = 0;
        for (const auto& e : fs::directory_iterator(dir.Path()))
            indexes += e.path().extension() == ".times";
        EXPECT_EQ(indexes, c.left.size()) << c.name;
    }
}

TEST(Sizes, AsPeopleTypeThemAndNothingPastSixtyFourBits) {
    struct Case {
        const char* text;
        uint64_t plainUnit;
        std::optional<uint64_t> bytes;
    };
    const Case cases[] = {
        {"512k", 1, 512 * 1024},
        {"100M", 1, 100ull << 20},
        {"2GiB", 1, 2ull << 30},
        {"7b", 1024, 7},
        {"OFF", 1, 0},
        {"10", 1, 10},
        {"10", 1 << 20, 10ull << 20},
        {"17179869183g", 1, (17179869183ull) << 30},  // the largest whole GiB
        {"17179869184g", 1, std::nullopt},
        {"999999999999999g", 1, std::nullopt},
        {"999999999999999", uint64_t{1} << 50, std::nullopt},
        {"1234567890123456", 1, std::nullopt},  // 16 digits
        {"", 1, std::nullopt},
        {"k", 1, std::nullopt},
        {"12 k", 1, std::nullopt},
        {"12t", 1, std::nullopt},
        {"-1", 1, std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ParseSize(c.text, c.plainUnit), c.bytes) << c.text << " in " << c.plainUnit;
}

struct Rotating : ::testing::Test {
    TempDir dir;
    PtyPair pty;
    QueueOwner owner;
    TestClock clock{Local(2024, 5, 1, 10, 0, 0) + kInto};
    std::string file = dir.File("log.txt");
    std::unique_ptr<PortLogger> logger = Make();

    std::unique_ptr<PortLogger> Make() {
        auto l = std::make_unique<ObservedLogger>(pty.SlavePath(), false, owner, 0);
        l->SetOutputFileName(file);
        l->SetRotationClock(clock.Clock());
        return l;
    }
    bool Start() {
        return logger->Start(LineSettings{115200, DataBits::Eight, Parity::None, StopBits::One,
                                          FlowControl::None}) == 1;
    }
    // Sends and waits until the logger has written it all, wherever it went.
    bool SendAll(const std::string& data) {
        return pty.Send(data) && WaitUntil([&] { return Joined(file).ends_with(data); });
    }
    // Of the reports after the first `from`.
    size_t StatusCount(intptr_t code, size_t from = 0) {
        const std::vector<intptr_t> codes = owner.StatusCodes();
        return static_cast<size_t>(
            std::count(codes.begin() + static_cast<std::ptrdiff_t>(std::min(from, codes.size())),
                       codes.end(), code));
    }
};

struct StreamCase {
    const char* name;
    RotationPolicy policy;
    size_t bytes;
    // Bytes a tenth of a second, as a serial line delivers them; 0: a flood.
    size_t pacedPerTick;
    bool realClock;
    size_t minParts;
    bool keepsAll;
};

struct RotatingStream : Rotating, ::testing::WithParamInterface<StreamCase> {};

TEST_P(RotatingStream, PartsAndLiveFileHoldEveryByteOnce) {
    const StreamCase& c = GetParam();
    if (c.realClock) logger->SetRotationClock([] { return std::chrono::system_clock::now(); });
    clock.Step(1s);
    logger->SetRotation(c.policy);
    WriteAll(dir.File("log-notes.txt"), "theirs");
    const std::string data = RandomBytes(c.bytes, 24);
    ASSERT_TRUE(Start());
    if (c.pacedPerTick == 0) {
        // Stop waits for the worker's last block: received is enough here.
        ASSERT_TRUE(pty.Send(data));
    } else {
        for (size_t at = 0; at < data.size(); at += c.pacedPerTick) {
            ASSERT_TRUE(pty.Send(data.substr(at, c.pacedPerTick)));
            std::this_thread::sleep_for(100ms);  // the line's pace, not a wait for the logger
        }
    }
    {
        ASSERT_TRUE(WaitUntil(
            [&] { return logger->BytesReceived() >= static_cast<int64_t>(data.size()); }));
    }
    logger->Stop();

    const std::vector<std::string> parts = ListParts(file);
    EXPECT_GE(parts.size(), c.minParts);
    const std::string all = Joined(file);
    if (c.keepsAll) {
        EXPECT_TRUE(all == data) << all.size() << " of " << data.size() << " bytes";
    } else {
        // The oldest parts went; what is left is the stream's end, whole.
        ASSERT_LE(all.size(), data.size());
        EXPECT_TRUE(all == data.substr(data.size() - all.size()));
    }
    uint64_t partBytes = 0;
    for (const auto& p : parts) {
        const auto size = fs::file_size(p);
        partBytes += size;
        EXPECT_GT(size, 0u) << p;
        // A part never grows past the limit by a block; at serial rates a
        // switch waits for the next second, so the limit is passed by what
        // that second brings.
        if (c.policy.maxBytes && !c.realClock) {
            EXPECT_LE(size, c.policy.maxBytes) << p;
        }
    }
    if (c.policy.keepParts) {
        EXPECT_LE(parts.size(), c.policy.keepParts);
    }
    if (c.policy.keepBytes) {
        EXPECT_LE(partBytes, c.policy.keepBytes);
    }
    EXPECT_EQ(ReadAll(dir.File("log-notes.txt")), "theirs");
    EXPECT_EQ(logger->StatusText(), "Logging stopped");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RotatingStream,
    ::testing::Values(
        StreamCase{"SizeFlood", {256 * 1024, false, 0, 0}, 8 << 20, 0, false, 20, true},
        StreamCase{"SizeSerialRate", {4096, false, 0, 0}, 34560, 1152, true, 2, true},
        StreamCase{"KeepParts", {128 * 1024, false, 3, 0}, 4 << 20, 0, false, 3, false},
        StreamCase{"KeepBytes", {128 * 1024, false, 0, 300 * 1024}, 4 << 20, 0, false, 2, false},
        StreamCase{"Never", {}, 2 << 20, 0, false, 0, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Rotating, DailyAtLocalMidnightByTheClock) {
    logger->SetRotation({0, true, 0, 0});
    clock.Set(Local(2024, 5, 1, 23, 59, 58) + kInto);
    ASSERT_TRUE(Start());
    ASSERT_TRUE(SendAll("first day\n"));
    clock.Set(Local(2024, 5, 1, 23, 59, 59) + 900ms);
    ASSERT_TRUE(SendAll("still the first\n"));
    clock.Set(Local(2024, 5, 2, 0, 0, 3) + kInto);
    ASSERT_TRUE(SendAll("second day\n"));
    clock.Set(Local(2024, 5, 2, 18, 0, 0) + kInto);
    ASSERT_TRUE(SendAll("evening\n"));
    // Quiet for a day and more: no empty part for the silent day.
    clock.Set(Local(2024, 5, 4, 9, 30, 0) + kInto);
    ASSERT_TRUE(SendAll("fourth day\n"));
    logger->Stop();
    EXPECT_EQ(Names(ListParts(file)),
              (std::vector<std::string>{"log-20240501-235958.txt", "log-20240502-000003.txt"}));
    EXPECT_EQ(ReadAll(dir.File("log-20240501-235958.txt")), "first day\nstill the first\n");
    EXPECT_EQ(ReadAll(dir.File("log-20240502-000003.txt")), "second day\nevening\n");
    EXPECT_EQ(ReadAll(file), "fourth day\n");
}

// The autumn night: parts made in the repeated hour sort after those
// of the hour before, `cat` of the parts in name order is the arrival order,
// and pruning keeps the newest.
TEST_F(Rotating, AcrossTheAutumnChangePartsKeepArrivalOrderAndPruningKeepsTheNewest) {
    Berlin berlin;
    logger->SetRotation({150, false, 2, 0});
    const SystemTime firstBytes[] = {Berlin::Utc(0, 59, 54), Berlin::Utc(0, 59, 57),
                                     Berlin::Utc(1, 0, 0), Berlin::Utc(1, 0, 3),
                                     Berlin::Utc(1, 0, 6)};
    clock.Set(firstBytes[0] + kInto);
    ASSERT_TRUE(Start());
    std::string sent;
    char fill = 'a';
    for (const SystemTime t : firstBytes) {
        clock.Set(t + kInto);
        const std::string block(100, fill++);
        ASSERT_TRUE(SendAll(block));
        sent += block;
    }
    logger->Stop();
    EXPECT_EQ(Names(ListParts(file)),
              (std::vector<std::string>{"log-20261025-025958.txt", "log-20261025-025959.txt"}));
    EXPECT_EQ(Joined(file), sent.substr(200));
}

TEST_F(Rotating, TimeIndexGoesWithItsPart) {
    logger->SetRotation({0, true, 0, 0});
    clock.Set(Local(2024, 5, 1, 23, 0, 0) + kInto);
    ASSERT_TRUE(Start());
    ASSERT_TRUE(SendAll("before"));
    clock.Set(Local(2024, 5, 2, 1, 0, 0) + kInto);
    ASSERT_TRUE(SendAll("after!"));
    logger->Stop();
    const std::string part = dir.File("log-20240501-230000.txt");
    EXPECT_EQ(ReadAll(part), "before");
    // Each index describes its own log: offsets from its start, nothing past its end.
    for (const auto& [log, size] : {std::pair{part, 6u}, std::pair{file, 6u}}) {
        const TimeIndex index = ReadTimeIndex(TimeIndexPath(log));
        EXPECT_TRUE(index.hasHeader) << log;
        ASSERT_FALSE(index.records.empty()) << log;
        EXPECT_EQ(index.records.front().kind, TimeRecordKind::Start) << log;
        uint64_t data = 0;
        for (const TimeRecord& r : index.records) {
            EXPECT_LE(r.End(), size) << log;
            if (r.kind == TimeRecordKind::Data) data += r.count;
        }
        EXPECT_EQ(data, size) << log;
    }
    EXPECT_EQ(ReadTimeIndex(TimeIndexPath(file)).records.back().kind, TimeRecordKind::Stop);
}

// The part's name or its index's taken by what is no part (a folder someone
// made, a link that leads nowhere): the switch is refused before or after the
// log's own rename, and the live file and its index go on as they were,
// neither one left under the part's name. (A file of a part's name counts as
// a part: the next one sorts after it.)
TEST_F(Rotating, ATakenNameKeepsLoggingAndSaysWhyOnce) {
    struct Case {
        const char* name;
        const char* taken;
        void (*take)(const std::string& path);
    };
    const Case cases[] = {
        {"the part's name", "log-20240501-100000.txt",
         [](const std::string& path) { fs::create_directory(path); }},
        {"its index's name", "log-20240501-100000.txt.times",
         [](const std::string& path) { fs::create_symlink("nowhere", path); }},
    };
    const std::string part = dir.File("log-20240501-100000.txt");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& e : fs::directory_iterator(dir.Path())) fs::remove(e.path());
        clock.Set(Local(2024, 5, 1, 10, 0, 0) + kInto);
        logger = Make();
        logger->SetRotation({150, false, 0, 0});
        const size_t seen = owner.StatusCodes().size();
        ASSERT_TRUE(Start());
        ASSERT_TRUE(SendAll(std::string(100, 'a')));
        const std::string taken = dir.File(c.taken);
        c.take(taken);
        const bool partThere = fs::exists(part);
        clock.Set(Local(2024, 5, 1, 10, 0, 5) + kInto);
        ASSERT_TRUE(SendAll(std::string(100, 'b')));
        ASSERT_TRUE(SendAll(std::string(100, 'c')));
        EXPECT_EQ(logger->StatusText(), std::string("Unable rotate file: ") + c.taken + " exists");
        EXPECT_EQ(StatusCount(kPortWriteError, seen), 1u);
        const std::string three =
            std::string(100, 'a') + std::string(100, 'b') + std::string(100, 'c');
        EXPECT_EQ(ReadAll(file), three);
        EXPECT_EQ(fs::exists(part), partThere);
        EXPECT_FALSE(fs::is_regular_file(part));

        // Once the name is free the switch goes through at the next block.
        fs::remove(taken);
        ASSERT_TRUE(SendAll(std::string(100, 'd')));
        EXPECT_EQ(logger->StatusText(), "Logging resumed");
        EXPECT_EQ(StatusCount(kPortResumed, seen), 1u);
        logger->Stop();
        EXPECT_EQ(ReadAll(part), three);
        EXPECT_EQ(ReadAll(file), std::string(100, 'd'));
        // The index went with it, whole: the refusals kept the live one.
        const TimeIndex index = ReadTimeIndex(TimeIndexPath(part));
        ASSERT_FALSE(index.records.empty());
        EXPECT_EQ(index.records.front().kind, TimeRecordKind::Start);
        uint64_t at = 0;
        for (const TimeRecord& r : index.records)
            if (r.kind == TimeRecordKind::Data) {
                EXPECT_EQ(r.offset, at);
                at = r.End();
            }
        EXPECT_EQ(at, 300u);
    }
}

// A start without append empties a log whose first byte came a month ago:
// its next part is named after this run's first byte, not the old one.
TEST_F(Rotating, AStartThatEmptiesTheLogNamesThePartAfterItsOwnFirstByte) {
    WriteAll(file, "last month's");
    {
        TimeIndexWriter old;
        ASSERT_TRUE(old.Open(file, false));
        const auto then = Local(2024, 4, 1, 8, 0, 0).time_since_epoch();
        old.Data(0, 12, std::chrono::duration_cast<std::chrono::microseconds>(then).count(),
                 std::chrono::duration_cast<std::chrono::microseconds>(then).count());
        old.Close();
    }
    logger->SetRotation({150, false, 0, 0});
    ASSERT_TRUE(Start());
    ASSERT_TRUE(SendAll(std::string(100, 'a')));
    clock.Set(Local(2024, 5, 1, 10, 0, 5) + kInto);
    ASSERT_TRUE(SendAll(std::string(100, 'b')));
    logger->Stop();
    EXPECT_EQ(Names(ListParts(file)), std::vector<std::string>{"log-20240501-100000.txt"});
    EXPECT_EQ(ReadAll(dir.File("log-20240501-100000.txt")), std::string(100, 'a'));
    EXPECT_EQ(ReadAll(file), std::string(100, 'b'));
}

TEST_F(Rotating, AReadOnlyFolderKeepsLoggingAndSaysWhy) {
    if (::geteuid() == 0) GTEST_SKIP() << "root writes into a read-only folder";
    logger->SetRotation({150, false, 0, 0});
    ASSERT_TRUE(Start());
    ASSERT_TRUE(SendAll(std::string(100, 'a')));
    ASSERT_EQ(::chmod(dir.Path().c_str(), 0555), 0);
    clock.Set(Local(2024, 5, 1, 10, 0, 5) + kInto);
    ASSERT_TRUE(SendAll(std::string(100, 'b')));
    ::chmod(dir.Path().c_str(), 0755);
    EXPECT_EQ(logger->StatusText().rfind(
                  "Unable rotate file: cannot rename to log-20240501-100000.txt", 0),
              0u)
        << logger->StatusText();
    logger->Stop();
    EXPECT_EQ(ReadAll(file), std::string(100, 'a') + std::string(100, 'b'));
    EXPECT_TRUE(ListParts(file).empty());
}

TEST_F(Rotating, AStartEmptiesOnlyTheLiveFileAndAResumeContinuesIt) {
    clock.Step(1s);
    logger->SetRotation({1000, false, 0, 0});
    const std::string first = RandomBytes(5000, 3);
    ASSERT_TRUE(Start());
    for (size_t at = 0; at < first.size(); at += 500) ASSERT_TRUE(SendAll(first.substr(at, 500)));
    logger->Stop();
    const std::vector<std::string> parts = ListParts(file);
    ASSERT_GE(parts.size(), 4u);
    ASSERT_EQ(Joined(file), first);
    std::string partsText;
    for (const auto& p : parts) partsText += ReadAll(p);
    const std::string live = ReadAll(file);
    ASSERT_FALSE(live.empty());

    // Far from the limit now: what follows shows what each start keeps.
    logger->SetRotation({1 << 20, false, 0, 0});
    struct Case {
        const char* name;
        bool append;
        bool resume;
        std::string liveAfter;
    } cases[] = {
        {"resume", false, true, live + "resumed"},
        {"append", true, false, live + "resumed" + "appended"},
        {"no append", false, false, "emptied"},
    };
    for (const Case& c : cases) {
        logger->SetAppend(c.append);
        ASSERT_TRUE(c.resume ? logger->ResumeWithSettings() == 1 : Start()) << c.name;
        const std::string text = c.resume ? "resumed" : c.append ? "appended" : "emptied";
        ASSERT_TRUE(SendAll(text)) << c.name;
        logger->Stop();
        EXPECT_EQ(ReadAll(file), c.liveAfter) << c.name;
        // The parts are as they were: a start never touches them.
        std::string after;
        for (const auto& p : ListParts(file)) after += ReadAll(p);
        EXPECT_EQ(after.substr(0, partsText.size()), partsText) << c.name;
    }
}

TEST_F(Rotating, ReopenAfterAnotherProgramRenamedTheFileWhileStreaming) {
    const std::string data = RandomBytes(3 << 20, 5);
    ASSERT_TRUE(Start());
    std::atomic<bool> sent{false};
    std::thread sender([&] {
        for (size_t at = 0; at < data.size(); at += 4096) pty.Send(data.substr(at, 4096));
        sent.store(true);
    });
    ASSERT_TRUE(WaitUntil([&] { return logger->BytesInFile() >= (1 << 20); }));
    // What logrotate's "create" does, then its postrotate signal.
    fs::rename(file, file + ".1");
    logger->RequestReopen();
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(file); }));
    sender.join();
    ASSERT_TRUE(
        WaitUntil([&] { return logger->BytesReceived() >= static_cast<int64_t>(data.size()); }));
    logger->Stop();
    const std::string before = ReadAll(file + ".1"), after = ReadAll(file);
    EXPECT_GE(before.size(), 1u << 20);
    EXPECT_FALSE(after.empty());
    EXPECT_TRUE(before + after == data) << before.size() << " + " << after.size();
    // The file made again has an index of its own: what the old index says
    // (its start among it) describes the renamed file.
    const TimeIndex index = ReadTimeIndex(TimeIndexPath(file));
    EXPECT_EQ(std::count_if(index.records.begin(), index.records.end(),
                            [](const TimeRecord& r) { return r.kind == TimeRecordKind::Start; }),
              1);
    uint64_t at = 0;
    for (const TimeRecord& r : index.records)
        if (r.kind == TimeRecordKind::Data) {
            EXPECT_EQ(r.offset, at);
            at = r.End();
        }
    EXPECT_EQ(at, after.size());
}

// Sixteen ports that switch about once a second each while a flood goes on,
// for twenty seconds: long enough for hundreds of switches.
TEST(RotatingPorts, SixteenUnderLoadLoseNothingAndLeaveNothingOpen) {
    constexpr int kPorts = 16;
    constexpr auto kRun = 20s;
    TempDir dir;
    QueueOwner owner;
    std::vector<std::unique_ptr<PtyPair>> ptys;
    for (int i = 0; i < kPorts; ++i) ptys.push_back(std::make_unique<PtyPair>());
    const size_t fdsBefore = Descriptors(), threadsBefore = Threads();

    std::vector<std::unique_ptr<PortLogger>> loggers;
    for (int i = 0; i < kPorts; ++i) {
        auto l = std::make_unique<ObservedLogger>(ptys[i]->SlavePath(), false, owner, i);
        l->SetOutputFileName(dir.File("port" + std::to_string(i) + ".txt"));
        l->SetRotation({64 * 1024, false, 0, 0});
        ASSERT_EQ(l->Start(LineSettings{115200, DataBits::Eight, Parity::None, StopBits::One,
                                        FlowControl::None}),
                  1);
        loggers.push_back(std::move(l));
    }
    std::vector<std::string> sent(kPorts);
    const auto end = std::chrono::steady_clock::now() + kRun;
    unsigned seed = 1;
    while (std::chrono::steady_clock::now() < end) {
        for (int i = 0; i < kPorts; ++i) {
            const std::string chunk = RandomBytes(2048, seed++);
            ASSERT_TRUE(ptys[i]->Send(chunk));
            sent[i] += chunk;
        }
        std::this_thread::sleep_for(5ms);  // the senders' pace
    }
    for (int i = 0; i < kPorts; ++i)
        ASSERT_TRUE(WaitUntil(
            [&] { return loggers[i]->BytesReceived() >= static_cast<int64_t>(sent[i].size()); }));
    for (auto& l : loggers) l->Stop();
    size_t parts = 0;
    for (int i = 0; i < kPorts; ++i) {
        const std::string log = dir.File("port" + std::to_string(i) + ".txt");
        parts += ListParts(log).size();
        EXPECT_TRUE(Joined(log) == sent[i]) << "port " << i;
        EXPECT_EQ(loggers[i]->StatusText(), "Logging stopped");
    }
    EXPECT_GE(parts, static_cast<size_t>(kPorts) * 10);
    loggers.clear();
    EXPECT_EQ(Descriptors(), fdsBefore);
    EXPECT_EQ(Threads(), threadsBefore);
}

}  // namespace
}  // namespace tarnwell
