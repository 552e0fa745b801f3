// --lines on logs and indexes of the test's own: which lines a log holds, the
// time each line's first byte arrived, the clocks and formats a user picks,
// and following a log while it is written and rotated.
#include "line_times.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "log_tools.h"
#include "spawned_program.h"
#include "temp_dir.h"
#include "time_index.h"

namespace tarnwell {
namespace {

using namespace std::chrono_literals;
using test::ReadAll;
using test::SpawnedProgram;
using test::TempDir;

// 2024-05-01T14:03:12.000000Z
constexpr UtcMicros kT0 = 1714572192000000;
// A character at 9600 baud, 8N1: ten bits.
constexpr double kChar = 10 * 1e6 / 9600;

// What a log holds and what its index says: blocks, each read at its time.
struct Block {
    std::string bytes;
    UtcMicros time;
    UtcMicros span = 50'000;  // the read ended this much later
};

void WriteLog(const std::string& path, const std::vector<Block>& blocks,
              const char* settings = "9600,8,N,1,None", bool append = false) {
    TimeIndexWriter index;
    ASSERT_TRUE(index.Open(path, append));
    std::ofstream log(path, std::ios::binary | (append ? std::ios::app : std::ios::trunc));
    uint64_t offset = append ? std::filesystem::file_size(path) : 0;
    if (settings) index.Event(offset, TimeRecordKind::Start, settings, blocks.front().time - 1000);
    for (const Block& b : blocks) {
        log << b.bytes;
        if (b.time != 0) index.Data(offset, b.bytes.size(), b.time, b.time + b.span);
        index.Flush();
        offset += b.bytes.size();
    }
    index.Close();
}

struct Line {
    std::string text;
    std::optional<UtcMicros> time;
    bool operator==(const Line&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Line& l) {
    return os << "{" << l.text << " @" << (l.time ? std::to_string(*l.time - kT0) : "?") << "}";
}

std::vector<Line> LinesOf(const std::vector<std::string>& files) {
    std::vector<Line> lines;
    const std::string why = ReadTimedLines(files, false, nullptr, [&](const TimedLine& l) {
        lines.push_back({l.text, l.time});
    });
    EXPECT_EQ(why, "");
    return lines;
}

UtcMicros At(double micros) {
    return kT0 + static_cast<UtcMicros>(micros);
}

TEST(LineTimes, EachLineHasItsTextAndTheTimeOfItsFirstByte) {
    TempDir dir;
    const std::string log = dir.File("port.txt");
    struct Case {
        const char* name;
        std::vector<Block> blocks;
        std::vector<Line> lines;
    } cases[] = {
        {"line ends of every kind",
         {{"one\ntwo\r\nthree\rfour", kT0}},
         {{"one", kT0},
          {"two", At(4 * kChar)},
          {"three", At(9 * kChar)},
          {"four", At(15 * kChar)}}},
        {"a line's time is its first byte's, in the block it began in",
         {{"$GPGGA,1", kT0}, {"*5A\r\n$GP", kT0 + 2'000'000}, {"RMC\n", kT0 + 3'000'000}},
         {{"$GPGGA,1*5A", kT0}, {"$GPRMC", kT0 + 2'000'000 + static_cast<UtcMicros>(5 * kChar)}}},
        {"CR LF split between two blocks is one line end",
         {{"a\r", kT0}, {"\nb\n", kT0 + 1'000'000}},
         {{"a", kT0}, {"b", kT0 + 1'000'000 + static_cast<UtcMicros>(kChar)}}},
        {"empty lines are lines",
         {{"\n\r\n\n", kT0}},
         {{"", kT0}, {"", At(kChar)}, {"", At(3 * kChar)}}},
        {"bytes that are not text are shown as the live view shows them",
         {{std::string("\x1b[0m caf\xc3\xa9\x00\x7f\n", 12), kT0}},
         {{"<ESC>[0m caf<C3><A9><NUL><DEL>", kT0}}},
        {"never past the end of the block's read",
         {{std::string(100, 'x') + "\nlate\n", kT0, 20'000}},
         {{std::string(100, 'x'), kT0}, {"late", kT0 + 20'000}}},
        {"bytes no record covers have no time",
         {{"timed\n", kT0}, {"lost\nto a crash\n", 0}},
         {{"timed", kT0}, {"lost", std::nullopt}, {"to a crash", std::nullopt}}},
        {"a stream without line ends goes on in the next line",
         {{std::string(kLineWrap, 'w') + "ww\n", kT0, 10'000'000}},
         {{std::string(kLineWrap, 'w'), kT0}, {"ww", At(kLineWrap * kChar)}}},
    };
    for (const Case& c : cases) {
        WriteLog(log, c.blocks);
        EXPECT_EQ(LinesOf({log}), c.lines) << c.name;
    }
}

TEST(LineTimes, WithoutLineSettingsEachLineHasItsRecordsTime) {
    // A collected log's index has no start record with the line's settings.
    TempDir dir;
    const std::string log = dir.File("collected.log");
    WriteLog(log, {{"a\nb\nc\n", kT0}}, nullptr);
    EXPECT_EQ(LinesOf({log}), (std::vector<Line>{{"a", kT0}, {"b", kT0}, {"c", kT0}}));
}

TEST(LineTimes, OnlyTheRecordsAfterTheLastEmptyingTimeTheLog) {
    TempDir dir;
    const std::string log = dir.File("port.txt");
    // Emptied by a start without append: the index says so.
    WriteLog(log, {{"old line\nold line 2\n", kT0}});
    {
        TimeIndexWriter index;
        ASSERT_TRUE(index.Open(log, true));
        index.Event(0, TimeRecordKind::Start, "9600,8,N,1,None", kT0 + 9'000'000);
        index.Event(0, TimeRecordKind::Emptied, "20 bytes", kT0 + 9'000'000);
        index.Data(0, 4, kT0 + 10'000'000, kT0 + 10'010'000);
        index.Close();
        std::ofstream(log, std::ios::binary | std::ios::trunc) << "new\n";
    }
    EXPECT_EQ(LinesOf({log}), (std::vector<Line>{{"new", kT0 + 10'000'000}}));
    // Emptied from outside, with no record of it: the offsets start again.
    WriteLog(log, {{"first run\n", kT0}});
    {
        TimeIndexWriter index;
        ASSERT_TRUE(index.Open(log, true));
        index.Data(0, 9, kT0 + 5'000'000, kT0 + 5'010'000);
        index.Close();
        std::ofstream(log, std::ios::binary | std::ios::trunc) << "truncate\n";
    }
    EXPECT_EQ(LinesOf({log}), (std::vector<Line>{{"truncate", kT0 + 5'000'000}}));
}

TEST(LineTimes, PartsAreReadInOrderAndALineGoesOnAcrossARotation) {
    TempDir dir;
    const std::string log = dir.File("gps.txt");
    WriteLog(dir.File("gps-20240501-140312.txt"), {{"first\nsplit ", kT0}});
    WriteLog(dir.File("gps-20240501-140400.txt"), {{"line\nsecond part\n", kT0 + 60'000'000}});
    WriteLog(log, {{"live\n", kT0 + 120'000'000}});
    EXPECT_EQ(LogAndParts(log),
              (std::vector<std::string>{dir.File("gps-20240501-140312.txt"),
                                        dir.File("gps-20240501-140400.txt"), log}));
    EXPECT_EQ(
        LinesOf(LogAndParts(log)),
        (std::vector<Line>{{"first", kT0},
                           {"split line", At(6 * kChar)},
                           {"second part", kT0 + 60'000'000 + static_cast<UtcMicros>(5 * kChar)},
                           {"live", kT0 + 120'000'000}}));
}

class LinesCommand : public ::testing::Test {
protected:
    std::unique_ptr<SpawnedProgram> Start(std::vector<std::string> args,
                                          std::map<std::string, std::string> extra = {}) {
        auto env = test::PrivateEnvironment(m_dir);
        env["TZ"] = "Europe/Berlin";
        env.insert(extra.begin(), extra.end());
        args.insert(args.begin(), "--lines");
        auto p = std::make_unique<SpawnedProgram>(TARNWELL_PROGRAM, args, env,
                                                  m_dir.File("run" + std::to_string(++m_runs)));
        EXPECT_TRUE(p->Started());
        return p;
    }
    std::string Run(std::vector<std::string> args, int expectedStatus = 0) {
        auto p = Start(std::move(args));
        EXPECT_TRUE(p->WaitForExit());
        EXPECT_TRUE(p->Exited(expectedStatus)) << p->Status() << ": " << p->Err();
        m_stderr = p->Err();
        return p->Out();
    }
    std::string Log() const { return m_dir.File("nmea.log"); }
    TempDir m_dir;
    std::string m_stderr;
    int m_runs = 0;
};

TEST_F(LinesCommand, ClocksFormatsAndTheTimeBaseOfAMatchingLine) {
    WriteLog(Log(), {{"boot rom\n", kT0},
                     {"U-Boot 2024.01\n", kT0 + 1'500'000},
                     {"Starting kernel, \"quoted\"\n", kT0 + 3'000'000}});
    struct Case {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{},
         "2024-05-01T16:03:12.000000+02:00  boot rom\n"
         "2024-05-01T16:03:13.500000+02:00  U-Boot 2024.01\n"
         "2024-05-01T16:03:15.000000+02:00  Starting kernel, \"quoted\"\n"},
        {{"--clock", "utc"},
         "2024-05-01T14:03:12.000000Z  boot rom\n"
         "2024-05-01T14:03:13.500000Z  U-Boot 2024.01\n"
         "2024-05-01T14:03:15.000000Z  Starting kernel, \"quoted\"\n"},
        {{"--clock", "elapsed"},
         "0.000000  boot rom\n1.500000  U-Boot 2024.01\n3.000000  Starting kernel, \"quoted\"\n"},
        {{"--clock", "delta"},
         "+0.000000  boot rom\n+1.500000  U-Boot 2024.01\n+1.500000  Starting kernel, "
         "\"quoted\"\n"},
        // The time base moves to the first line that matches, as when
        // measuring a board's boot from its boot loader.
        {{"--since", "^U-Boot [0-9.]+$"},
         "0.000000  boot rom\n0.000000  U-Boot 2024.01\n1.500000  Starting kernel, \"quoted\"\n"},
        {{"--from", "2024-05-01T14:03:13Z", "--to", "2024-05-01T16:03:14+02:00", "--clock", "utc"},
         "2024-05-01T14:03:13.500000Z  U-Boot 2024.01\n"},
        {{"--format", "csv", "--clock", "elapsed", "--to", "2024-05-01T14:03:12Z"},
         "time,utc,file,offset,text\n0.000000,2024-05-01T14:03:12.000000Z," + Log() +
             ",0,boot rom\n"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {Log()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        EXPECT_EQ(Run(args), c.out) << testing::PrintToString(c.args);
    }
    // CSV and JSON Lines parse, with the text as it was.
    std::istringstream json(Run({Log(), "--format", "json", "--clock", "elapsed"}));
    std::vector<nlohmann::json> objects;
    for (std::string line; std::getline(json, line);)
        objects.push_back(nlohmann::json::parse(line));
    ASSERT_EQ(objects.size(), 3u);
    EXPECT_EQ(objects[2]["text"], "Starting kernel, \"quoted\"");
    EXPECT_EQ(objects[2]["time"], "3.000000");
    EXPECT_EQ(objects[2]["utc"], "2024-05-01T14:03:15.000000Z");
    EXPECT_EQ(objects[2]["offset"], 24);
    const std::string csv = Run({Log(), "--format", "csv"});
    EXPECT_NE(csv.find(",24,\"Starting kernel, \"\"quoted\"\"\"\n"), std::string::npos) << csv;
}

TEST_F(LinesCommand, RefusalsSayWhy) {
    WriteLog(Log(), {{"x\n", kT0}});
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string says;
    } cases[] = {
        {{Log(), "--clock", "martian"}, 2, "--clock takes local, utc, elapsed or delta"},
        {{Log(), "--format", "xml"}, 2, "--format takes text, csv or json"},
        {{Log(), "--since", "(unclosed"}, 2, "is not a regular expression"},
        {{Log(), "--from", "2024-05-01", "--from", "2024-05-02"}, 2, "--from is given twice"},
        {{Log(), "-o", Log()}, 2, "would overwrite"},
        {{Log(), "-o", TimeIndexPath(Log())}, 2, "would overwrite"},
        // An interval that holds no line says so, with a status of its own.
        {{Log(), "--from", "2030-01-01Z"}, 3, "no line of " + Log() + " arrived from"},
        {{Log(), m_dir.File("other.log"), "--follow"}, 2, "--follow follows one log"},
        {{m_dir.File("missing.log")}, 1, "no such file"},
    };
    for (const Case& c : cases) {
        Run(c.args, c.status);
        EXPECT_NE(m_stderr.find(c.says), std::string::npos)
            << testing::PrintToString(c.args) << ": " << m_stderr;
    }
    // A folder where the index should be is no index: the lines come
    // without times, and the reader says why.
    std::filesystem::create_directory(m_dir.File("folder.log.times"));
    std::ofstream(m_dir.File("folder.log")) << "a\n";
    EXPECT_EQ(Run({m_dir.File("folder.log")}), "?  a\n");
    EXPECT_NE(m_stderr.find("folder.log.times is a folder, not a time index"), std::string::npos)
        << m_stderr;
}

// An administrator names the port, not its file.
TEST_F(LinesCommand, APortsNameReadsThatPortsLog) {
    test::WriteAll(m_dir.File("machine.reg"),
                   "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Hardware\\DeviceMap\\SerialComm]\n"
                   "\"vport0\"=\"" +
                       m_dir.File("v0") + "\"\n");
    const std::string file = m_dir.File("bench.log");
    {
        auto env = test::PrivateEnvironment(m_dir);
        SpawnedProgram p(TARNWELL_PROGRAM, {"--set", "vport0", "file=" + file}, env,
                         m_dir.File("set"));
        ASSERT_TRUE(p.WaitForExit());
        ASSERT_TRUE(p.Exited(0)) << p.Err();
    }
    WriteLog(file, {{"from the bench\n", kT0}});
    EXPECT_EQ(Run({"vport0", "--clock", "utc"}), "2024-05-01T14:03:12.000000Z  from the bench\n");
    // A file of that name wins over the port.
    WriteLog(m_dir.File("vport0"), {{"a file\n", kT0}});
    const std::string cwdFile = Run({m_dir.File("vport0"), "--clock", "utc"});
    EXPECT_EQ(cwdFile, "2024-05-01T14:03:12.000000Z  a file\n");
}

// A port's log as the logger writes it: the line, then its record; renamed
// by a rotation, the live name begun afresh.
TEST_F(LinesCommand, FollowingPrintsEachLineAsItIsLoggedThroughARotationUntilInterrupted) {
    WriteLog(Log(), {{"before\n", kT0}});
    auto p = Start({Log(), "--follow", "--clock", "utc"});
    const auto shows = [&](const std::string& text) {
        const auto until = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < until) {
            if (p->Out().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    };
    ASSERT_TRUE(shows("2024-05-01T14:03:12.000000Z  before\n")) << p->Out();
    WriteLog(Log(), {{"after\n", kT0 + 1'000'000}}, nullptr, true);
    ASSERT_TRUE(shows("2024-05-01T14:03:13.000000Z  after\n")) << p->Out();
    // A rotation: the live file and its index get a part's name, then the
    // live name holds what comes next.
    WriteLog(Log(), {{"last of the part, ", kT0 + 2'000'000}}, nullptr, true);
    std::filesystem::rename(Log(), m_dir.File("nmea-20240501-140312.log"));
    std::filesystem::rename(TimeIndexPath(Log()), m_dir.File("nmea-20240501-140312.log.times"));
    WriteLog(Log(), {{"its end\nnew file\n", kT0 + 3'000'000}});
    ASSERT_TRUE(
        shows("2024-05-01T14:03:14.000000Z  last of the part, its end\n"
              "2024-05-01T14:03:15.008333Z  new file\n"))
        << p->Out();
    p->Signal(SIGINT);
    ASSERT_TRUE(p->WaitForExit());
    EXPECT_TRUE(p->Exited(0)) << p->Status() << ": " << p->Err();
}

}  // namespace
}  // namespace tarnwell
