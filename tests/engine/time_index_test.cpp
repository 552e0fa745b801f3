#include "time_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "line_stamp.h"
#include "temp_dir.h"
#include "time_index_reader.h"

namespace tarnwell {
namespace {

using test::ReadAll;
using test::TempDir;
using test::WriteAll;

// 2024-05-01T14:03:12.104233Z
constexpr UtcMicros kT0 = 1714572192104233;

TEST(TimeIndexFormat, TimesAreUtcWithMicrosecondsBothWays) {
    EXPECT_EQ(FormatUtc(kT0), "2024-05-01T14:03:12.104233Z");
    EXPECT_EQ(FormatUtc(0), "1970-01-01T00:00:00.000000Z");
    EXPECT_EQ(FormatUtc(951782400000001), "2000-02-29T00:00:00.000001Z");
    for (UtcMicros t : {kT0, UtcMicros{0}, UtcMicros{951782400000001}, UtcNow()})
        EXPECT_EQ(ParseUtc(FormatUtc(t)), t);
    for (const char* bad : {"2024-02-30T00:00:00.000000Z", "2024-05-01T14:03:12.104233",
                            "2024-05-01 14:03:12.104233Z", "2024-05-01T14:03:12Z", ""})
        EXPECT_FALSE(ParseUtc(bad)) << bad;
}

// The stamp of the lines people read names the same moment as the index, in
// the zone they live in: wall clock and offset, each part where a reader
// looks for it, to the millisecond (the past's too).
TEST(TimeIndexFormat, LocalStampsAreTheWallClockWithItsOffset) {
    // 2027-01-05T00:11:55.915Z, a winter evening in New York.
    constexpr UtcMicros kWinter = 1799107915915432;
    // Read back, a stamp is its moment to the millisecond, in any zone.
    const auto sameMoment = [](const char* zone) {
        for (UtcMicros t : {kT0, kWinter, UtcMicros{0}, UtcMicros{-1}, UtcNow()}) {
            const std::string stamp = FormatLocal(t);
            EXPECT_EQ(test::StampUtc(stamp), t / 1000 * 1000 - (t % 1000 < 0 ? 1000 : 0))
                << zone << ": " << stamp;
        }
    };
    sameMoment("the machine's");
#ifndef _WIN32
    // Zones as POSIX rules, so no zone database is needed.
    const char* const saved = std::getenv("TZ");
    const std::string was = saved ? saved : "";
    const struct {
        const char* zone;
        UtcMicros time;
        const char* stamp;
    } cases[] = {
        {"EST5EDT,M3.2.0,M11.1.0", kWinter, "2027-01-04T19:11:55.915-05:00"},
        {"EST5EDT,M3.2.0,M11.1.0", kT0, "2024-05-01T10:03:12.104-04:00"},
        {"IST-5:30", kT0, "2024-05-01T19:33:12.104+05:30"},
        {"UTC0", kT0, "2024-05-01T14:03:12.104+00:00"},
        {"UTC0", -1, "1969-12-31T23:59:59.999+00:00"},
        {"NZST-12NZDT,M9.5.0,M4.1.0/3", kWinter, "2027-01-05T13:11:55.915+13:00"},
    };
    for (const auto& c : cases) {
        ::setenv("TZ", c.zone, 1);
        ::tzset();
        EXPECT_EQ(FormatLocal(c.time), c.stamp) << c.zone;
        sameMoment(c.zone);
    }
    if (saved)
        ::setenv("TZ", was.c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();
#endif
}

TEST(TimeIndexFormat, EveryKindOfRecordReadsBackAsWritten) {
    const std::vector<TimeRecord> records = {
        {TimeRecordKind::Start, kT0, kT0, 0, 0, "115200,8,N,1,None"},
        {TimeRecordKind::Data, kT0 + 5, kT0 + 298'118, 0, 3456, ""},
        {TimeRecordKind::Data, kT0 + 400'000, kT0 + 400'000, 3456, 1, ""},
        {TimeRecordKind::Settings, kT0 + 1, kT0 + 1, 3457, 0, "9600,7,E,2,Hardware"},
        {TimeRecordKind::PortLost, kT0 + 2, kT0 + 2, 3457, 0, "Unable read port"},
        {TimeRecordKind::Waiting, kT0 + 3, kT0 + 3, 3457, 0, ""},
        {TimeRecordKind::Resumed, kT0 + 4, kT0 + 4, 3457, 0, ""},
        {TimeRecordKind::WriteFailed, kT0 + 5, kT0 + 5, 3457, 0, "Disk full while accessing a"},
        {TimeRecordKind::WriteRecovered, kT0 + 6, kT0 + 6, 3457, 0, ""},
        {TimeRecordKind::Emptied, kT0 + 7, kT0 + 7, 0, 0, "12345678901"},
        // Bytes a crash left without their record, timed by the repair's estimate.
        {TimeRecordKind::Data, kT0 + 9, kT0 + 900'000, 3457, 12, "", true},
        {TimeRecordKind::Stop, kT0 + 8, kT0 + 8, 18'446'744'073'709'551'615u, 0, ""},
    };
    for (const TimeRecord& r : records) {
        const std::string line = FormatRecord(r);
        ASSERT_EQ(line.back(), '\n');
        EXPECT_EQ(line.find('\n'), line.size() - 1);
        EXPECT_TRUE(line.starts_with(FormatUtc(r.time) + " " + std::string(KindName(r.kind))))
            << line;
        EXPECT_EQ(ParseRecord(line.substr(0, line.size() - 1)), r) << line;
    }
    // A reason with a line break stays one record.
    const TimeRecord broken{TimeRecordKind::PortLost, kT0, kT0, 7, 0, "first\nsecond\r"};
    const std::string line = FormatRecord(broken);
    EXPECT_EQ(line.find('\n'), line.size() - 1);
    EXPECT_EQ(ParseRecord(line.substr(0, line.size() - 1))->text, "first second ");
}

// Also from an index that went through a Windows editor, every line ended
// by CR LF: the same records, the events' texts without the CR.
TEST(TimeIndexFormat, ReadersSkipGarbledLinesAndATornLastLine) {
    const TimeRecord a{TimeRecordKind::Data, kT0, kT0 + 10, 0, 100, ""};
    const TimeRecord b{TimeRecordKind::Data, kT0 + 20, kT0 + 30, 100, 50, ""};
    const TimeRecord lost{TimeRecordKind::PortLost, kT0 + 40, kT0 + 40, 150, 0,
                          "the device went away"};
    for (const std::string eol : {"\n", "\r\n"}) {
        SCOPED_TRACE(eol.size() == 1 ? "LF" : "CR LF");
        const auto line = [&](const TimeRecord& r) {
            std::string text = FormatRecord(r);
            return text.substr(0, text.size() - 1) + eol;
        };
        const std::string text = std::string(kTimeIndexHeader) + eol + line(a) +
                                 "2024-05-01T14:03:12.104233Z data 100 twelve +3" + eol +
                                 // A data record says no more than its count and span.
                                 "2024-05-01T14:03:12.104233Z data 100 50 +10 more" + eol +
                                 "2024-05-01T14:03:12.104233Z data 100 50 +10 estimated no" + eol +
                                 "# a note someone added" + eol + eol + line(b) + line(lost) +
                                 "2024-05-01T14:03:12.104233Z data 150 7 +1";  // no newline yet
        const TimeIndex index = ParseTimeIndex(text);
        EXPECT_TRUE(index.hasHeader);
        EXPECT_EQ(index.records, (std::vector<TimeRecord>{a, b, lost}));
        EXPECT_EQ(index.skippedLines, 4u);
    }

    EXPECT_FALSE(ParseTimeIndex(FormatRecord(a)).hasHeader);
    EXPECT_TRUE(ParseTimeIndex("").records.empty());
}

// Index and log files of a test's own.
class TimeIndexFiles : public ::testing::Test {
protected:
    std::string Log() const { return m_dir.File("gps.log"); }
    std::string Index() const { return TimeIndexPath(Log()); }
    TempDir m_dir;
};

TEST_F(TimeIndexFiles, TheIndexIsNamedAfterTheLogAndHoldsWhatTheWorkerReported) {
    EXPECT_EQ(TimeIndexPath("/var/log/gps.log"), "/var/log/gps.log.times");
    WriteAll(Log(), std::string(1000, 'x'));
    TimeIndexWriter writer;
    ASSERT_TRUE(writer.Open(Log(), false));
    writer.Event(0, TimeRecordKind::Start, "115200,8,N,1,None", kT0);
    writer.Data(0, 600, kT0 + 1000, kT0 + 250'000);
    // What is being coalesced reaches the file when the line goes quiet.
    writer.Flush();
    EXPECT_EQ(ReadTimeIndex(Index()).records.size(), 2u);
    writer.Data(600, 400, kT0 + 900'000, kT0 + 910'000);
    writer.Sync();
    writer.Event(1000, TimeRecordKind::Stop, {}, kT0 + 2'000'000);
    writer.Close();
    EXPECT_FALSE(writer.Failed());

    const std::string text = ReadAll(Index());
    EXPECT_TRUE(text.starts_with(std::string(kTimeIndexHeader) + "\n"));
    EXPECT_NE(text.find("2024-05-01T14:03:12.105233Z data 0 600 +249000\n"), std::string::npos)
        << text;
    const TimeIndex index = ParseTimeIndex(text);
    EXPECT_EQ(index.skippedLines, 0u);
    ASSERT_EQ(index.records.size(), 4u);
    EXPECT_EQ(index.records[0].kind, TimeRecordKind::Start);
    EXPECT_EQ(index.records[0].text, "115200,8,N,1,None");
    EXPECT_EQ(index.records[2].offset, 600u);
    EXPECT_EQ(index.records[2].time, kT0 + 900'000);
    EXPECT_EQ(index.records[3].kind, TimeRecordKind::Stop);
    EXPECT_EQ(index.records[3].offset, 1000u);

    // A start with append continues the index; one without empties it with the log.
    ASSERT_TRUE(writer.Open(Log(), true));
    writer.Event(1000, TimeRecordKind::Start, "9600,8,N,1,None", kT0 + 3'000'000);
    writer.Close();
    EXPECT_EQ(ReadTimeIndex(Index()).records.size(), 5u);
    ASSERT_TRUE(writer.Open(Log(), false));
    writer.Event(0, TimeRecordKind::Emptied, "1000", kT0 + 4'000'000);
    writer.Close();
    EXPECT_EQ(ReadTimeIndex(Index()).records.size(), 1u);
    EXPECT_TRUE(ReadTimeIndex(Index()).hasHeader);
}

// Whatever the file of the index's name holds, the writer never empties what
// is not an index of its own, never opens a pipe (it would wait for ever),
// and says once what it did.
TEST_F(TimeIndexFiles, AFileNamedAsTheIndexThatIsNoIndexIsKeptAsideAndSaidOnce) {
    struct Case {
        const char* name;
        std::string log;
        std::function<void(const std::string&)> make;  // the file of the index's name
        bool opens;
        const char* note;    // what TakeNote says; nullptr: nothing
        const char* keptAs;  // where what it held is then; nullptr: nowhere
    };
    const auto holding = [](std::string text) {
        return [text](const std::string& path) { WriteAll(path, text); };
    };
    const Case cases[] = {
        {"a user's notes", "abc", holding("my notes on the GPS\n"), true,
         "was not a time index: kept as", ".bad-1"},
        {"another format", "abc", holding("# tarnwell-times 99\nsomething else\n"), true,
         "was not a time index", ".bad-1"},
        {"an empty index beside a log with bytes", "abc", holding(""), true,
         "was empty: the 3 bytes the log holds have no times", nullptr},
        // Nothing is lost where nothing was: logrotate's create makes both.
        {"an empty index beside an empty log", "", holding(""), true, nullptr, nullptr},
        {"a first line a crash cut short", "abc", holding("# tarnwell-ti"), true, nullptr, nullptr},
        {"a folder", "abc", [](const std::string& p) { std::filesystem::create_directory(p); },
         false, nullptr, nullptr},
#ifndef _WIN32
        {"a named pipe", "abc",
         [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, false, nullptr,
         nullptr},
#endif
    };
    for (const bool append : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (append ? ", appending" : ", emptying"));
            std::filesystem::remove_all(m_dir.Path());
            std::filesystem::create_directories(m_dir.Path());
            WriteAll(Log(), c.log);
            c.make(Index());
            const std::string held =
                std::filesystem::is_regular_file(Index()) ? ReadAll(Index()) : "";
            TimeIndexWriter writer;
            ASSERT_EQ(writer.Open(Log(), append), c.opens) << writer.FailureText();
            const std::string note = writer.TakeNote();
            EXPECT_TRUE(writer.TakeNote().empty()) << "said once";
            if (!c.opens) {
                EXPECT_NE(writer.FailureText().find("not a regular file"), std::string::npos)
                    << writer.FailureText();
                EXPECT_FALSE(std::filesystem::is_regular_file(Index()));
                continue;
            }
            writer.Event(c.log.size(), TimeRecordKind::Start, "115200,8,N,1,None", kT0);
            writer.Close();
            const bool noted = c.note && (append || c.keptAs);
            EXPECT_EQ(!note.empty(), noted) << note;
            if (noted) {
                EXPECT_NE(note.find(c.note), std::string::npos) << note;
            }
            if (c.keptAs) {
                EXPECT_EQ(ReadAll(Index() + c.keptAs), held);
                EXPECT_NE(note.find(Index() + c.keptAs), std::string::npos) << note;
            }
            const TimeIndex index = ReadTimeIndex(Index());
            EXPECT_TRUE(index.hasHeader);
            EXPECT_EQ(index.skippedLines, 0u);
            EXPECT_EQ(index.records.size(), 1u);
        }
    }
    // A second file that is no index goes beside the first, which stays.
    std::filesystem::remove(Index());
    WriteAll(Index() + ".bad-1", "first");
    WriteAll(Index(), "second");
    TimeIndexWriter writer;
    ASSERT_TRUE(writer.Open(Log(), true));
    EXPECT_NE(writer.TakeNote().find(".bad-2"), std::string::npos);
    EXPECT_EQ(ReadAll(Index() + ".bad-1"), "first");
    EXPECT_EQ(ReadAll(Index() + ".bad-2"), "second");
}

// A stream of blocks as the worker reads them: `block` bytes each, read over
// `readTime` each, one after the other for `seconds`.
struct Stream {
    const char* name;
    uint64_t block;
    UtcMicros readTime;
    int seconds;
};

class TimeIndexCoalescing : public TimeIndexFiles, public ::testing::WithParamInterface<Stream> {};

TEST_P(TimeIndexCoalescing, StaysUnderTwoPercentOfTheLogWithARecordPerTenthOfASecond) {
    const Stream s = GetParam();
    TimeIndexWriter writer;
    ASSERT_TRUE(writer.Open(Log(), false));
    // Far into an appended file, so offsets take their most digits.
    const uint64_t start = 40'000'000'000;
    uint64_t offset = start;
    UtcMicros t = kT0;
    writer.Event(offset, TimeRecordKind::Start, "115200,8,N,1,None", t);
    const int64_t blocks = s.seconds * 1'000'000LL / s.readTime;
    for (int64_t i = 0; i < blocks; ++i) {
        // The first byte is stamped when the wait ended, shortly after the read began.
        writer.Data(offset, s.block, t + 150, t + s.readTime);
        offset += s.block;
        t += s.readTime;
    }
    writer.Event(offset, TimeRecordKind::Stop, {}, t);
    writer.Close();
    ASSERT_FALSE(writer.Failed());

    const uint64_t logSize = offset - start;
    const auto indexSize = std::filesystem::file_size(Index());
    EXPECT_LT(indexSize * 50, logSize) << indexSize << " bytes of index for " << logSize;

    const TimeIndex index = ReadTimeIndex(Index());
    uint64_t next = start;
    UtcMicros previousEnd = 0;
    for (const TimeRecord& r : index.records) {
        if (r.kind != TimeRecordKind::Data) continue;
        EXPECT_EQ(r.offset, next);
        next = r.End();
        // A record holds one read, or reads that together span at most 100 ms.
        EXPECT_TRUE(r.count == s.block || r.readEnd - r.time <= TimeIndexWriter::kMaxRecordSpan)
            << FormatRecord(r);
        EXPECT_GE(r.time, previousEnd);
        previousEnd = r.readEnd;
    }
    EXPECT_EQ(next, offset);
    // At least one record per 100 ms of data, where reads are shorter than that.
    const double expected = s.seconds * 10.0 * std::min<double>(1.0, 100'000.0 / s.readTime);
    const double records = static_cast<double>(index.records.size() - 2);
    EXPECT_GE(records, 0.9 * expected);
    // ...and not many more: fast reads are coalesced.
    EXPECT_LE(records, 1.5 * expected);
}

INSTANTIATE_TEST_SUITE_P(Rates, TimeIndexCoalescing,
                         ::testing::Values(
                             // 115 200 baud: 11 520 B/s, reads end at their 300 ms time-out...
                             Stream{"Baud115200ByReadTimeOut", 3456, 300'000, 600},
                             // ...or at each of the kernel's 4 KiB receive buffers.
                             Stream{"Baud115200ByKernelBuffer", 4096, 355'556, 600},
                             // Full speed: 64 KiB blocks back to back, on a fast and a slow device.
                             Stream{"FullSpeedFast", 65536, 650, 60},
                             Stream{"FullSpeedSlow", 65536, 40'000, 60}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TimeIndexFiles, BurstsAfterAQuietLineEachGetARecordOfTheirOwn) {
    TimeIndexWriter writer;
    ASSERT_TRUE(writer.Open(Log(), false));
    // Three bursts of small reads 50 ms apart: close enough for one 100 ms
    // record, but each burst must keep its own time.
    uint64_t offset = 0;
    const std::vector<UtcMicros> bursts = {kT0, kT0 + 50'000, kT0 + 100'000};
    for (UtcMicros b : bursts)
        for (int i = 0; i < 3; ++i) {
            writer.Data(offset, 10, b + i * 1000, b + i * 1000 + 900);
            offset += 10;
        }
    writer.Close();
    const TimeIndex index = ReadTimeIndex(Index());
    ASSERT_EQ(index.records.size(), bursts.size());
    for (size_t i = 0; i < bursts.size(); ++i) {
        EXPECT_EQ(index.records[i].time, bursts[i]);
        EXPECT_EQ(index.records[i].readEnd, bursts[i] + 2900);
        EXPECT_EQ(index.records[i].count, 30u);
    }
}

// What the worker reports, read by read, and the records that come of it: a
// read joins the record before it only where it follows on in the log and
// in time, and no record's time runs backwards, whatever clock readings the
// worker handed over.
TEST_F(TimeIndexFiles, ARecordTakesOnlyTheReadsThatFollowItInTheLogAndInTime) {
    struct Read {
        uint64_t offset, count;
        UtcMicros first, last;  // after kT0
        BlockJoin join = BlockJoin::ByPause;
    };
    struct Case {
        const char* name;
        std::vector<Read> reads;
        std::vector<TimeRecord> records;
    };
    const auto data = [](uint64_t offset, uint64_t count, UtcMicros first, UtcMicros last) {
        return TimeRecord{TimeRecordKind::Data, kT0 + first, kT0 + last, offset, count, ""};
    };
    const Case cases[] = {
        {"one after the other", {{0, 10, 0, 900}, {10, 10, 1000, 1900}}, {data(0, 20, 0, 1900)}},
        // Bytes the log never got (a failed write) lie between them.
        {"a gap in the log",
         {{0, 10, 0, 900}, {15, 10, 1000, 1900}},
         {data(0, 10, 0, 900), data(15, 10, 1000, 1900)}},
        {"a pause on the line",
         {{0, 10, 0, 900}, {10, 10, 900 + TimeIndexWriter::kMaxPause + 1, 30'000}},
         {data(0, 10, 0, 900), data(10, 10, 900 + TimeIndexWriter::kMaxPause + 1, 30'000)}},
        {"longer than a record spans",
         {{0, 10, 0, 50'000}, {10, 10, 50'000, TimeIndexWriter::kMaxRecordSpan + 1}},
         {data(0, 10, 0, 50'000), data(10, 10, 50'000, TimeIndexWriter::kMaxRecordSpan + 1)}},
        {"a last byte stamped before the first", {{0, 10, 500, 0}}, {data(0, 10, 500, 500)}},
        {"a read that ends before the record did",
         {{0, 10, 0, 900}, {10, 10, 100, 200}},
         {data(0, 20, 0, 900)}},
        // With a frame gap the worker says where frames begin: the index's own
        // pause and span no longer split a frame, and nothing joins a new one.
        {"a frame's blocks far apart",
         {{0, 8, 0, 100, BlockJoin::NewFrame}, {8, 8, 60'000, 60'100, BlockJoin::SameFrame}},
         {data(0, 16, 0, 60'100)}},
        {"frames close together",
         {{0, 8, 0, 100, BlockJoin::NewFrame}, {8, 8, 200, 300, BlockJoin::NewFrame}},
         {data(0, 8, 0, 100), data(8, 8, 200, 300)}},
        {"a frame longer than a frame's record spans",
         {{0, 10, 0, 100, BlockJoin::NewFrame},
          {10, 10, 500'000, TimeIndexWriter::kMaxFrameSpan + 1, BlockJoin::SameFrame}},
         {data(0, 10, 0, 100), data(10, 10, 500'000, TimeIndexWriter::kMaxFrameSpan + 1)}},
        {"a frame's block after a gap in the log",
         {{0, 10, 0, 900, BlockJoin::NewFrame}, {15, 10, 1000, 1900, BlockJoin::SameFrame}},
         {data(0, 10, 0, 900), data(15, 10, 1000, 1900)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TimeIndexWriter writer;
        ASSERT_TRUE(writer.Open(Log(), false));
        for (const Read& r : c.reads)
            writer.Data(r.offset, r.count, kT0 + r.first, kT0 + r.last, r.join);
        writer.Close();
        EXPECT_EQ(ReadTimeIndex(Index()).records, c.records);
    }
}

// A record that spans as much as any later read could still join is in the
// index's file with its block, so a read later the sync has the block's whole
// interval left to put it on the disk; a shorter one waits to be joined.
TEST_F(TimeIndexFiles, ARecordNoLaterReadCanJoinReachesTheFileWithItsBlock) {
    const struct {
        const char* name;
        UtcMicros span;
        BlockJoin join;
        bool inFile;
    } cases[] = {
        {"a read's time-out long", 300'000, BlockJoin::ByPause, true},
        {"as long as a record spans", TimeIndexWriter::kMaxRecordSpan, BlockJoin::ByPause, true},
        {"shorter", TimeIndexWriter::kMaxRecordSpan - 1, BlockJoin::ByPause, false},
        {"a frame shorter than a frame's record", 300'000, BlockJoin::NewFrame, false},
        {"a frame as long as a frame's record", TimeIndexWriter::kMaxFrameSpan, BlockJoin::NewFrame,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TimeIndexWriter writer;
        ASSERT_TRUE(writer.Open(Log(), false));
        writer.Data(0, 100, kT0, kT0 + c.span, c.join);
        EXPECT_EQ(writer.HasPending(), !c.inFile);
        EXPECT_EQ(ReadTimeIndex(Index()).records.size(), c.inFile ? 1u : 0u);
        writer.Close();
        EXPECT_EQ(ReadTimeIndex(Index()).records.size(), 1u);
    }
}

// The records readers take: those of the log's bytes as they are now. An
// emptying, recorded or shown by data that starts again lower, ends what the
// records before it say of the bytes above its offset.
TEST_F(TimeIndexFiles, ReadersTakeTheRecordsOfTheBytesTheLogHoldsNow) {
    const auto data = [](uint64_t offset, uint64_t count, UtcMicros at) {
        return TimeRecord{TimeRecordKind::Data, kT0 + at, kT0 + at + 1000, offset, count, ""};
    };
    const auto event = [](TimeRecordKind kind, uint64_t offset, UtcMicros at) {
        return TimeRecord{kind, kT0 + at, kT0 + at, offset, 0, ""};
    };
    using K = TimeRecordKind;
    struct Case {
        const char* name;
        std::vector<TimeRecord> index, taken;
        uint64_t before;  // records before the run
    };
    const Case cases[] = {
        {"never emptied",
         {event(K::Start, 0, 0), data(0, 10, 1), data(10, 10, 2), event(K::Stop, 20, 3)},
         {event(K::Start, 0, 0), data(0, 10, 1), data(10, 10, 2), event(K::Stop, 20, 3)},
         0},
        {"emptied from outside, and recorded",
         {data(0, 10000, 1), event(K::Emptied, 0, 2), data(0, 5000, 3)},
         {event(K::Emptied, 0, 2), data(0, 5000, 3)},
         1},
        {"emptied from outside without a record: the offsets start again",
         {event(K::Start, 0, 0), data(0, 10000, 1), data(0, 5000, 3), data(5000, 10, 4)},
         {data(0, 5000, 3), data(5000, 10, 4)},
         2},
        {"cut to 500: the records of the first 500 bytes stay true",
         {data(0, 400, 1), data(400, 400, 2), data(800, 200, 3), event(K::Emptied, 500, 4),
          data(500, 50, 5)},
         {data(0, 400, 1), TimeRecord{K::Data, kT0 + 2, kT0 + 2 + 250, 400, 100, ""},
          event(K::Emptied, 500, 4), data(500, 50, 5)},
         0},
        {"cut to 800, then to 300",
         {data(0, 1000, 1), event(K::Emptied, 800, 2), data(800, 100, 3), event(K::Emptied, 300, 4),
          data(300, 10, 5)},
         {TimeRecord{K::Data, kT0 + 1, kT0 + 1 + 300, 0, 300, ""}, event(K::Emptied, 800, 2),
          event(K::Emptied, 300, 4), data(300, 10, 5)},
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = std::string(kTimeIndexHeader) + "\n";
        for (const TimeRecord& r : c.index) text += FormatRecord(r);
        WriteAll(Index(), text);
        TimeIndexReader reader;
        ASSERT_EQ(reader.Open(Index()), "");
        for (int pass = 0; pass < 2; ++pass) {  // and again, as a reader that follows
            reader.FindCurrentRun();
            std::vector<TimeRecord> taken;
            while (auto r = reader.Next()) taken.push_back(*r);
            EXPECT_EQ(taken, c.taken);
            EXPECT_EQ(reader.RecordsBeforeRun(), c.before);
            EXPECT_TRUE(reader.HasHeader());
            EXPECT_EQ(reader.SkippedLines(), 0u);
        }
    }
}

// The records readers take from an index after its repair, and the file.
struct Repaired {
    std::vector<TimeRecord> taken;
    std::string text;
};
Repaired Repair(const std::string& log) {
    EXPECT_TRUE(RepairTimeIndex(log));
    Repaired out;
    TimeIndexReader reader;
    EXPECT_EQ(reader.Open(TimeIndexPath(log)), "");
    reader.FindCurrentRun();
    while (auto r = reader.Next()) out.taken.push_back(*r);
    out.text = ReadAll(TimeIndexPath(log));
    return out;
}

// The repair before an index is continued adds what the index must say of the
// log as it is now, and keeps every whole record: none that holds is lost,
// and a second repair finds nothing to do.
TEST_F(TimeIndexFiles, RepairSaysWhatTheLogHoldsAndKeepsEveryRecord) {
    using K = TimeRecordKind;
    const auto data = [](uint64_t offset, uint64_t count, UtcMicros at, UtcMicros span = 1000) {
        return TimeRecord{K::Data, kT0 + at, kT0 + at + span, offset, count, ""};
    };
    const TimeRecord start{K::Start, kT0, kT0, 0, 0, "115200,8,N,1,None"};
    const auto write = [&](const std::vector<TimeRecord>& records, const std::string& torn = {}) {
        std::string text = std::string(kTimeIndexHeader) + "\n";
        for (const TimeRecord& r : records) text += FormatRecord(r);
        WriteAll(Index(), text + torn);
        return text;
    };

    // Killed while data flowed: the record being coalesced never reached the
    // index. The bytes get one, from the last time the index knew to the
    // log's last change.
    WriteAll(Log(), std::string(3000, 'x'));
    // A whole second: under Wine a file's time comes back in whole seconds.
    constexpr UtcMicros kChanged = 1714572193000000;
    const auto changed = std::filesystem::file_time_type::clock::from_sys(
        std::chrono::sys_time<std::chrono::microseconds>(std::chrono::microseconds(kChanged)));
    std::filesystem::last_write_time(Log(), changed);
    std::string before = write({start, data(0, 1000, 100'000), data(1000, 1000, 300'000, 50'000)},
                               "2024-05-01T14:03:13.104233Z data 2000 10");
    Repaired r = Repair(Log());
    EXPECT_TRUE(r.text.starts_with(before)) << "the whole records stay";
    ASSERT_EQ(r.taken.size(), 4u);
    EXPECT_EQ(r.taken.back(), (TimeRecord{K::Data, kT0 + 350'000, kChanged, 2000, 1000, "", true}));
    EXPECT_EQ(Repair(Log()).text, r.text);

    // A power cut kept less of the log than of the index, or another program
    // cut it while nothing was written: an emptying at the log's size.
    WriteAll(Log(), std::string(1500, 'x'));
    before = write({start, data(0, 1000, 100'000), data(1000, 1000, 300'000, 100'000),
                    data(2000, 1000, 600'000)},
                   "2024-05-01T14:03:13.104233Z data 3000 10");
    r = Repair(Log());
    EXPECT_TRUE(r.text.starts_with(before));
    EXPECT_EQ(r.text.back(), '\n');
    EXPECT_EQ(ParseTimeIndex(r.text).skippedLines, 0u) << "the torn line is gone";
    ASSERT_EQ(r.taken.size(), 4u);
    EXPECT_EQ(r.taken[1], data(0, 1000, 100'000));
    // The record the log holds half of keeps that half.
    EXPECT_EQ(r.taken[2], data(1000, 500, 300'000, 50'000));
    EXPECT_EQ(r.taken[3].kind, K::Emptied);
    EXPECT_EQ(r.taken[3].offset, 1500u);
    EXPECT_NE(r.taken[3].text.find("3000 bytes"), std::string::npos) << r.taken[3].text;
    EXPECT_EQ(Repair(Log()).text, r.text);

    // Emptied from outside while logging, and recorded: all is right already.
    // A first record past the log's end is no reason to drop those after it.
    for (const bool recorded : {true, false}) {
        SCOPED_TRACE(recorded ? "the emptying recorded" : "the offsets start again");
        WriteAll(Log(), std::string(5000, 'x'));
        std::vector<TimeRecord> records = {start, data(0, 10000, 100'000)};
        if (recorded) records.push_back({K::Emptied, kT0 + 2'000'000, kT0 + 2'000'000, 0, 0, ""});
        records.push_back(data(0, 3000, 2'000'000));
        records.push_back(data(3000, 2000, 2'500'000));
        before = write(records);
        r = Repair(Log());
        EXPECT_EQ(r.text, before);
        ASSERT_GE(r.taken.size(), 2u);
        EXPECT_EQ(r.taken.back(), data(3000, 2000, 2'500'000));
    }

    // The next start with append repairs by itself and goes on from there.
    WriteAll(Log(), std::string(800, 'x'));
    write({start, data(0, 1000, 100'000)});
    TimeIndexWriter writer;
    ASSERT_TRUE(writer.Open(Log(), true));
    writer.Event(800, TimeRecordKind::Start, "115200,8,N,1,None", kT0 + 5'000'000);
    writer.Data(800, 10, kT0 + 5'000'100, kT0 + 5'000'200);
    writer.Close();
    r = Repair(Log());
    ASSERT_EQ(r.taken.size(), 5u);
    EXPECT_EQ(r.taken[1].End(), 800u);
    EXPECT_EQ(r.taken[2].kind, K::Emptied);
    EXPECT_EQ(r.taken[4].offset, 800u);
}

TEST_F(TimeIndexFiles, AMissingIndexNeedsNoRepair) {
    WriteAll(Log(), "abc");
    EXPECT_TRUE(RepairTimeIndex(Log()));
    EXPECT_FALSE(std::filesystem::exists(Index()));
}

TEST_F(TimeIndexFiles, AnIndexThatCannotBeWrittenSaysSoOnceAndLoggingGoesOn) {
    TimeIndexWriter writer;
    EXPECT_FALSE(writer.Open(m_dir.File("no-such-folder/gps.log"), false));
    EXPECT_TRUE(writer.Failed());
    EXPECT_NE(writer.FailureText().find("no-such-folder"), std::string::npos);
    // Everything after is a no-op, not a fault.
    writer.Data(0, 10, kT0, kT0);
    writer.Event(10, TimeRecordKind::Stop);
    writer.Sync();
    writer.Close();
    EXPECT_TRUE(writer.Failed());

#ifndef _WIN32
    // A disk that is full: every write fails with ENOSPC.
    std::filesystem::create_symlink("/dev/full", Index());
    EXPECT_FALSE(writer.Open(Log(), false));
    EXPECT_TRUE(writer.Failed());
    EXPECT_NE(writer.FailureText().find(Index()), std::string::npos) << writer.FailureText();
    writer.Data(0, 10, kT0, kT0);
    writer.Close();
#endif
    // The next start tries again.
    std::filesystem::remove(Index());
    EXPECT_TRUE(writer.Open(Log(), false));
    EXPECT_FALSE(writer.Failed());
}

}  // namespace
}  // namespace tarnwell
