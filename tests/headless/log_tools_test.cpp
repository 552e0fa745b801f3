// --times, --slice and --pcap on logs with indexes of the test's own, run as
// the program a user starts; the capture is read back by tshark.
#include "log_tools.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "log_writer.h"
#include "spawned_program.h"
#include "temp_dir.h"
#include "time_index.h"

namespace tarnwell {
namespace {

using test::RandomBytes;
using test::ReadAll;
using test::SpawnedProgram;
using test::TempDir;
using test::WriteAll;

// 2024-05-01T14:03:12.000000Z
constexpr UtcMicros kT0 = 1714572192000000;
constexpr UtcMicros kSecond = 1'000'000;

// A burst the line delivered: its bytes, read from `first` to `last`.
struct Burst {
    UtcMicros first, last;
    size_t size;
};

class LogTools : public ::testing::Test {
protected:
    // Writes the log and its index as the logger does, each burst its own
    // record: bursts one second apart, burst i lasting i * 10 ms.
    void WriteLog(const std::vector<Burst>& bursts) {
        TimeIndexWriter writer;
        ASSERT_TRUE(writer.Open(Log(), false));
        writer.Event(0, TimeRecordKind::Start, "115200,8,N,1,None", kT0 - kSecond);
        std::ofstream log(Log(), std::ios::binary);
        uint64_t offset = 0;
        for (size_t i = 0; i < bursts.size(); ++i) {
            const std::string bytes = RandomBytes(bursts[i].size, static_cast<uint32_t>(i + 1));
            log.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
            m_bursts.push_back(bytes);
            writer.Data(offset, bytes.size(), bursts[i].first, bursts[i].last);
            writer.Flush();
            offset += bytes.size();
        }
        log.flush();
        writer.Event(offset, TimeRecordKind::Stop, {}, bursts.back().last + kSecond);
        writer.Close();
        ASSERT_FALSE(writer.Failed());
    }
    std::vector<Burst> EverySecond(size_t count, size_t size) {
        std::vector<Burst> bursts;
        for (size_t i = 0; i < count; ++i)
            bursts.push_back({kT0 + static_cast<UtcMicros>(i) * kSecond,
                              kT0 + static_cast<UtcMicros>(i) * (kSecond + 10'000), size});
        return bursts;
    }

    std::unique_ptr<SpawnedProgram> Run(std::vector<std::string> args,
                                        std::map<std::string, std::string> extra = {}) {
        auto env = test::PrivateEnvironment(m_dir);
        env.insert(extra.begin(), extra.end());
        auto p = std::make_unique<SpawnedProgram>(TARNWELL_PROGRAM, args, env,
                                                  m_dir.File("run" + std::to_string(++m_runs)));
        EXPECT_TRUE(p->Started());
        EXPECT_TRUE(p->WaitForExit());
        return p;
    }

    std::string Log() const { return m_dir.File("gps.log"); }
    std::string Bursts(size_t first, size_t last) const {
        std::string out;
        for (size_t i = first; i <= last; ++i) out += m_bursts[i];
        return out;
    }

    TempDir m_dir;
    std::vector<std::string> m_bursts;
    int m_runs = 0;
};

TEST_F(LogTools, SliceWritesExactlyTheRecordsReceivedInTheInterval) {
    WriteLog(EverySecond(6, 700));
    // Burst i: from 14:03:(12+i).000000 to i * 10 ms later.
    struct Case {
        const char* from;
        const char* to;  // nullptr: to the end
        size_t first, last;
        std::map<std::string, std::string> env;
    };
    const std::vector<Case> cases = {
        {"2024-05-01T14:03:13Z", "2024-05-01T14:03:15Z", 1, 3, {}},
        // Whole records: touching a record anywhere takes all of it.
        {"2024-05-01T14:03:14.019999Z", "2024-05-01T14:03:15.000000Z", 2, 3, {}},
        {"2024-05-01T14:03:14.020001Z", "2024-05-01T14:03:14.999999Z", 1, 0, {}},
        {"2024-05-01T14:03:15.5Z", nullptr, 4, 5, {}},
        {"2024-05-01", nullptr, 0, 5, {{"TZ", "UTC"}}},
        // Another zone, and local time.
        {"2024-05-01T16:03:13+02:00", "2024-05-01T16:03:13.5+0200", 1, 1, {}},
        {"2024-05-01T10:03:16", "2024-05-01T10:03:17", 4, 5, {{"TZ", "America/New_York"}}},
        {"2024-05-01 14:03:12", "2024-05-01 14:03:12", 0, 0, {{"TZ", "UTC"}}},
        {"2024-05-01T15:00Z", nullptr, 1, 0, {}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"--slice", Log(), "--from", c.from};
        if (c.to) args.insert(args.end(), {"--to", c.to});
        const std::string expected = c.first <= c.last ? Bursts(c.first, c.last) : "";
        // An interval without bytes says so, with a status of its own.
        const int status = expected.empty() ? kExitNothing : kExitOk;
        auto p = Run(args, c.env);
        EXPECT_TRUE(p->Exited(status)) << c.from << ": " << p->Err();
        EXPECT_EQ(p->Err().find("nothing in " + Log() + " was received from") != std::string::npos,
                  expected.empty())
            << p->Err();
        EXPECT_TRUE(p->Out() == expected) << c.from << " to " << (c.to ? c.to : "the end") << ": "
                                          << p->Out().size() << " bytes, not " << expected.size();
        // The same into a file.
        args.insert(args.end(), {"-o", m_dir.File("slice.bin")});
        p = Run(args, c.env);
        EXPECT_TRUE(p->Exited(status)) << p->Err();
        EXPECT_TRUE(ReadAll(m_dir.File("slice.bin")) == expected) << c.from;
    }
}

TEST_F(LogTools, ALogStillBeingWrittenGivesWhatItHoldsAndATornLineIsIgnored) {
    WriteLog(EverySecond(3, 100));
    // The logger is between the log's write and the index's line: the log
    // has bytes the index does not name yet, and the index a half line.
    {
        std::ofstream(Log(), std::ios::binary | std::ios::app) << std::string(50, 'n');
        std::ofstream(TimeIndexPath(Log()), std::ios::binary | std::ios::app)
            << "2024-05-01T14:03:20.000000Z data 300 5";
    }
    auto p = Run({"--slice", Log(), "--from", "2024-05-01T14:03:13Z"});
    EXPECT_TRUE(p->Exited(kExitOk)) << p->Err();
    EXPECT_TRUE(p->Out() == Bursts(1, 2));
    // After a crash the index may name more than the log holds.
    std::filesystem::resize_file(Log(), 250);
    p = Run({"--slice", Log(), "--from", "2024-05-01T14:03:13Z"});
    EXPECT_TRUE(p->Exited(kExitOk)) << p->Err();
    EXPECT_TRUE(p->Out() == Bursts(1, 2).substr(0, 150));
    p = Run({"--times", Log()});
    EXPECT_TRUE(p->Exited(kExitOk)) << p->Err();
    EXPECT_NE(p->Out().find("1 line could not be read"), std::string::npos) << p->Out();
    EXPECT_NE(p->Out().find("1 data record points past the end"), std::string::npos) << p->Out();
}

TEST_F(LogTools, TimesPrintsEveryRecordAsARowOfTheTable) {
    WriteLog(EverySecond(3, 1234));
    auto p = Run({"--times", Log()});
    ASSERT_TRUE(p->Exited(kExitOk)) << p->Err();
    std::vector<std::string> rows;
    std::istringstream in(p->Out());
    for (std::string line; std::getline(in, line);) rows.push_back(line);
    ASSERT_EQ(rows.size(), 1u + 5u + 1u) << p->Out();
    EXPECT_TRUE(rows[0].starts_with("Time (UTC)")) << rows[0];
    auto fields = [](const std::string& row) {
        std::vector<std::string> f;
        std::istringstream s(row);
        for (std::string w; s >> w;) f.push_back(w);
        return f;
    };
    EXPECT_EQ(fields(rows[1]), (std::vector<std::string>{"2024-05-01", "14:03:11.000000", "start",
                                                         "0", "115200,8,N,1,None"}));
    EXPECT_EQ(fields(rows[3]), (std::vector<std::string>{"2024-05-01", "14:03:13.000000", "data",
                                                         "1234", "1234", "14:03:13.010000"}));
    EXPECT_EQ(fields(rows[5]),
              (std::vector<std::string>{"2024-05-01", "14:03:15.020000", "stop", "3702"}));
    EXPECT_EQ(rows[6], "5 records, 3 of data with 3702 bytes; the log holds 3702 bytes");
}

// A collected log with a gap that never filled: both tools name it, and the
// slice holds its zeros at their place.
TEST_F(LogTools, TimesAndSliceNameTheBytesACollectedLogIsMissing) {
    LogWriter writer;
    ASSERT_TRUE(writer.Open(Log(), {.index = true, .empty = false, .startText = std::nullopt}));
    writer.BeginOnce();
    const std::string before = RandomBytes(300, 1), after = RandomBytes(200, 2);
    ASSERT_TRUE(writer.Write(before.data(), 300, kT0, kT0 + 10));
    ASSERT_TRUE(writer.Leave(100, kT0 + 10, kT0 + kSecond));
    ASSERT_TRUE(writer.Write(after.data(), 200, kT0 + kSecond, kT0 + kSecond + 10));
    writer.Close(false);
    auto p = Run({"--times", Log()});
    ASSERT_TRUE(p->Exited(kExitOk)) << p->Err();
    EXPECT_NE(
        p->Out().find("\nbytes 300 to 400 of the log have not arrived (zeros until they do)\n"),
        std::string::npos)
        << p->Out();
    p = Run({"--slice", Log(), "--from", "2024-05-01T14:03:12.5Z"});
    ASSERT_TRUE(p->Exited(kExitOk)) << p->Err();
    EXPECT_TRUE(p->Out() == std::string(100, '\0') + after) << p->Out().size();
    EXPECT_EQ(p->Err(), Log() +
                            ": in the slice, bytes 300 to 400 of the log have not arrived "
                            "(zeros until they do)\n");
}

TEST_F(LogTools, ToolsRefuseWhatTheyCannotDoWithAReason) {
    WriteLog(EverySecond(1, 10));
    WriteAll(m_dir.File("plain.log"), "no index beside me");
    const std::string before = ReadAll(Log());
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* says;
    };
    const std::vector<Case> cases = {
        {{"--slice", Log()}, kExitUsage, "needs --from"},
        {{"--slice", Log(), "--from", "yesterday"}, kExitUsage, "is not a time"},
        {{"--slice", Log(), "--from", "2024-02-30T00:00Z"}, kExitUsage, "is not a time"},
        {{"--slice", Log(), "--from", "2024-05-02Z", "--to", "2024-05-01Z"}, kExitUsage, "before"},
        {{"--slice", Log(), "--from", "2024-05-01Z", "--from", "2024-05-02Z"},
         kExitUsage,
         "--from is given twice"},
        {{"--pcap", Log()}, kExitUsage, "needs -o"},
        {{"--times", Log(), "--from", "2024-05-01Z"}, kExitUsage, "for --slice"},
        {{"--times", Log(), "--pcap", Log()}, kExitUsage, "cannot be used together"},
        {{"--times"}, kExitUsage, "needs a value"},
        {{"--times", Log(), "--headless"}, kExitUsage, "unknown option"},
        {{"--times", m_dir.File("plain.log")}, kExitFailure, "no time index"},
        {{"--times", m_dir.File("missing.log")}, kExitFailure, "no time index"},
        // The output may not overwrite what it reads.
        {{"--slice", Log(), "--from", "2024-05-01Z", "-o", Log()}, kExitFailure, "overwrite"},
        {{"--pcap", Log(), "-o", TimeIndexPath(Log())}, kExitFailure, "overwrite"},
    };
    for (const Case& c : cases) {
        auto p = Run(c.args);
        EXPECT_TRUE(p->Exited(c.status)) << c.args[0] << " " << p->Err();
        EXPECT_NE(p->Err().find(c.says), std::string::npos) << p->Err();
    }
    EXPECT_EQ(ReadAll(Log()), before);
    EXPECT_TRUE(ReadTimeIndex(TimeIndexPath(Log())).hasHeader);
    // --help answers as everywhere, and names the tools.
    auto p = Run({"--slice", Log(), "--help"});
    EXPECT_TRUE(p->Exited(kExitOk));
    for (const char* tool : {"--times LOG", "--slice LOG", "--pcap LOG"})
        EXPECT_NE(p->Out().find(tool), std::string::npos) << tool;
}

TEST(LogToolTimes, IsoTimesInUtcInAZoneAndInLocalTime) {
    const char* oldTz = getenv("TZ");
    const std::string saved = oldTz ? oldTz : "";
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    struct Case {
        const char* text;
        UtcMicros expected;
    };
    const std::vector<Case> cases = {
        {"2024-05-01T14:03:12Z", kT0},
        {"2024-05-01T14:03:12.5Z", kT0 + 500'000},
        {"2024-05-01T14:03:12,000001z", kT0 + 1},
        {"2024-05-01T14:03Z", kT0 - 12 * kSecond},
        {"2024-05-01T16:03:12+02:00", kT0},
        {"2024-05-01T09:03:12-0500", kT0},
        {"2024-05-01T15:03:12+01", kT0},
        // Summer time in May, winter time in January.
        {"2024-05-01T16:03:12", kT0},
        {"2024-01-01 01:00:00", 1704067200 * kSecond},
        {"2024-01-01", 1704063600 * kSecond},
        {"2000-02-29T00:00:00Z", 951782400 * kSecond},
    };
    for (const Case& c : cases) EXPECT_EQ(ParseTimeArgument(c.text), c.expected) << c.text;
    for (const char* bad : {"", "14:03", "2024-5-1", "2024-05-01T25:00Z", "2024-05-01T14:03:12Q",
                            "2024-05-01T14:03:12+2", "2024-05-01T14:03:12.Z", "2100-02-29",
                            "2023-02-29T00:00:00Z", "2024-04-31"})
        EXPECT_FALSE(ParseTimeArgument(bad)) << bad;
#ifndef _WIN32
    // The hour the clocks go back comes twice, the one they go forward never:
    // neither is a moment until an offset says which.
    const struct {
        const char* text;
        const char* says;
    } local[] = {
        {"2026-10-25T02:30", "happens twice in the local time zone, at +02:00 and again at +01:00"},
        {"2026-10-25 02:59:59.5", "(2026-10-25 02:59:59.5+02:00 or 2026-10-25 02:59:59.5+01:00)"},
        {"2026-03-29T02:30",
         "does not exist in the local time zone (the clocks went from +01:00 to "
         "+02:00"},
    };
    for (const auto& c : local) {
        std::string why;
        EXPECT_FALSE(ParseTimeArgument(c.text, &why)) << c.text;
        EXPECT_NE(why.find(c.says), std::string::npos) << why;
    }
    // 2026-10-25T00:30:00Z and an hour later.
    EXPECT_EQ(ParseTimeArgument("2026-10-25T02:30+02:00"), 1792888200 * kSecond);
    EXPECT_EQ(ParseTimeArgument("2026-10-25T02:30+01:00"), 1792891800 * kSecond);
    EXPECT_EQ(ParseTimeArgument("2026-10-25T01:59:59"), 1792886399 * kSecond);
    EXPECT_EQ(ParseTimeArgument("2026-10-25T03:00"), 1792893600 * kSecond);
#endif
    if (oldTz)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

// What a reader refuses to take for an index, whichever reader: never a
// crash, never a wait for a writer that does not come.
TEST_F(LogTools, EveryReaderRefusesAnIndexThatIsNoFileWithAReason) {
    WriteLog(EverySecond(2, 10));
    const std::string index = TimeIndexPath(Log());
    struct Odd {
        const char* name;
        std::function<void()> make;
        const char* says;
    };
    const std::vector<Odd> odd = {
        {"a folder", [&] { std::filesystem::create_directory(index); },
         "is a folder, not a time index"},
        {"a named pipe", [&] { ASSERT_EQ(::mkfifo(index.c_str(), 0600), 0); },
         "is not a regular file, not a time index"},
        {"a device", [&] { std::filesystem::create_symlink("/dev/zero", index); },
         "is not a regular file, not a time index"},
        {"a link to nothing", [&] { std::filesystem::create_symlink(m_dir.File("gone"), index); },
         "no time index"},
    };
    const std::string kept = m_dir.File("kept.times");
    std::filesystem::rename(index, kept);
    for (const Odd& o : odd) {
        std::filesystem::remove_all(index);
        o.make();
        for (const std::vector<std::string>& args : {std::vector<std::string>{"--times", Log()},
                                                     {"--slice", Log(), "--from", "2024-05-01Z"},
                                                     {"--pcap", Log(), "-o", m_dir.File("o.pcap")},
                                                     {"--lines", Log()}}) {
            SCOPED_TRACE(std::string(o.name) + ", " + args[0]);
            auto p = Run(args);
            // --lines shows the lines all the same, without times.
            const bool lines = args[0] == "--lines";
            EXPECT_TRUE(p->Exited(lines ? kExitOk : kExitFailure)) << p->Err();
            if (!lines || std::string_view(o.says) != "no time index") {
                EXPECT_NE(p->Err().find(o.says), std::string::npos) << p->Err();
            }
        }
    }
}

// No reader writes into what it reads, whichever way its output was named,
// and a full disk is the output's fault, not the log's.
TEST_F(LogTools, OutputIntoTheLogOrItsIndexIsRefusedAndAFailedWriteSaysSo) {
    WriteLog(EverySecond(2, 1000));
    const std::string log = ReadAll(Log()), index = ReadAll(TimeIndexPath(Log()));
    const std::string program = TARNWELL_PROGRAM;
    const std::vector<std::string> tools = {"--slice '" + Log() + "' --from 2024-05-01Z",
                                            "--pcap '" + Log() + "' -o -",
                                            "--times '" + Log() + "'", "--lines '" + Log() + "'"};
    for (const std::string& tool : tools)
        for (const std::string& into : {Log(), TimeIndexPath(Log())}) {
            const std::string err = m_dir.File("err");
            const std::string command =
                "'" + program + "' " + tool + " >> '" + into + "' 2> '" + err + "'";
            const int status = std::system(command.c_str());
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << command;
            EXPECT_NE(ReadAll(err).find("standard output is " + into + ", which this reads"),
                      std::string::npos)
                << command << ": " << ReadAll(err);
        }
    EXPECT_TRUE(ReadAll(Log()) == log);
    EXPECT_EQ(ReadAll(TimeIndexPath(Log())), index);

    for (const std::string& tool : tools) {
        const std::string err = m_dir.File("err");
        const std::string command = "'" + program + "' " + tool + " > /dev/full 2> '" + err + "'";
        const int status = std::system(command.c_str());
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == kExitFailure) << command;
        EXPECT_NE(ReadAll(err).find("cannot write the output: No space left on device"),
                  std::string::npos)
            << command << ": " << ReadAll(err);
    }
    auto p = Run({"--slice", Log(), "--from", "2024-05-01Z", "-o", "/dev/full"});
    EXPECT_TRUE(p->Exited(kExitFailure));
    EXPECT_NE(p->Err().find("cannot write /dev/full: No space left on device"), std::string::npos)
        << p->Err();
}

// Lines of tshark's fields output: time, event type, payload in hex.
struct Packet {
    std::string time, event, data;
};

std::string Hex(const std::string& bytes) {
    std::string out;
    char two[3];
    for (unsigned char c : bytes) {
        std::snprintf(two, sizeof two, "%02x", c);
        out += two;
    }
    return out;
}

TEST_F(LogTools, PcapReadByTsharkHoldsEveryBlockAtItsTimeAndTheLogWhole) {
    if (std::system("tshark --version >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "tshark is not installed (scripts/deps.sh installs it)";
    // A block larger than a packet among small ones.
    std::vector<Burst> bursts = EverySecond(4, 300);
    bursts[2].size = 150'000;
    WriteLog(bursts);
    const std::string pcap = m_dir.File("gps.pcap");
    auto p = Run({"--pcap", Log(), "-o", pcap});
    ASSERT_TRUE(p->Exited(kExitOk)) << p->Err();

    const std::string fields = m_dir.File("fields.txt");
    const std::string command = "tshark -r '" + pcap +
                                "' -T fields -E separator=/t -e frame.time_epoch "
                                "-e rtacser.eventtype -e data.data > '" +
                                fields + "' 2>/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    std::vector<Packet> packets;
    std::istringstream in(ReadAll(fields));
    for (std::string line; std::getline(in, line);) {
        Packet pk;
        std::istringstream l(line);
        std::getline(l, pk.time, '\t');
        std::getline(l, pk.event, '\t');
        std::getline(l, pk.data, '\t');
        packets.push_back(pk);
    }
    // The start, four blocks (the one of 150 000 bytes in three packets), the stop.
    ASSERT_EQ(packets.size(), 1u + 6u + 1u);
    EXPECT_EQ(packets.front().event, "0x00");
    EXPECT_EQ(packets.front().time, "1714572191.000000000");
    EXPECT_EQ(packets.back().event, "0x06");
    std::string payload;
    std::vector<std::string> dataTimes;
    for (size_t i = 1; i + 1 < packets.size(); ++i) {
        EXPECT_EQ(packets[i].event, "0x02");
        payload += packets[i].data;
        dataTimes.push_back(packets[i].time);
    }
    EXPECT_TRUE(payload == Hex(ReadAll(Log()))) << payload.size() / 2 << " bytes";
    // Each block at its first byte's time; the parts of the large one spread
    // over its 20 ms.
    EXPECT_EQ(dataTimes,
              (std::vector<std::string>{"1714572192.000000000", "1714572193.000000000",
                                        "1714572194.000000000", "1714572194.008736000",
                                        "1714572194.017472000", "1714572195.000000000"}));
}

}  // namespace
}  // namespace tarnwell
