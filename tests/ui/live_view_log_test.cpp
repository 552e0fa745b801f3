// The live view's times, UTF-8, search and its pages back into the log, on
// logs and indexes made by the real LogWriter and a ring fed as the logger
// feeds it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "byte_times.h"
#include "live_view_model.h"
#include "log_rotation.h"
#include "log_writer.h"
#include "temp_dir.h"
#include "time_index.h"

namespace tarnwell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::TempDir;

constexpr UtcMicros kT0 = 1'800'000'000'000'000;  // 2027-01-15
constexpr const char* kSettings = "9600,8,N,1,None";

std::string Clock(UtcMicros t) {
    return FormatLocal(t).substr(11, 12) + "  ";
}

// A port's log as the logger makes it: each block into the log, then into the
// ring with its read's times and where it went.
struct LoggedPort {
    explicit LoggedPort(std::string path, uint64_t rotateAt = 0) : path(std::move(path)) {
        writer.SetRotationClock([this] { return now; });
        if (rotateAt) writer.SetRotation({.maxBytes = rotateAt});
        EXPECT_TRUE(
            writer.Open(this->path, {.index = true, .empty = false, .startText = kSettings}));
        writer.BeginOnce();
    }
    ~LoggedPort() { writer.Close(true); }
    void Send(const std::string& block, UtcMicros first, UtcMicros last) {
        now = SystemTime(std::chrono::microseconds(first));
        ASSERT_TRUE(writer.Write(block.data(), uint32_t(block.size()), first, last));
        ring.Append(block.data(), block.size(), RecentBytes::Clock::now(), first, last,
                    writer.Size() - int64_t(block.size()));
        writer.Settle(true, std::chrono::steady_clock::now());
    }
    std::string path;
    SystemTime now{};
    LogWriter writer;
    RecentBytes ring;
};

std::vector<std::string> Lines(const LiveViewModel& m) {
    std::vector<std::string> lines;
    for (size_t i = 0; i < m.LineCount(); ++i) lines.push_back(m.Line(i));
    return lines;
}

TEST(LiveViewTimes, EachLineHasItsFirstBytesTimeAsTheIndexHasItInRingAndLog) {
    TempDir dir;
    LoggedPort port(dir.File("gps.txt"));
    // A burst of two lines, its read ending 20 ms after it began; a second
    // burst after a quiet second, its line begun in the first.
    port.Send("alpha\nbeta\nga", kT0, kT0 + 20'000);
    port.Send("mma\n", kT0 + 1'000'000, kT0 + 1'004'000);
    port.writer.Close(true);
    const double micros = *CharacterMicros(kSettings);
    const UtcMicros beta = kT0 + UtcMicros(6 * micros);
    const UtcMicros gamma = kT0 + UtcMicros(11 * micros);

    LiveViewModel m;
    m.SetMode(LiveViewMode::Text);
    m.SetShowTimes(true);
    m.SetCharacterMicros(micros);
    m.SetLogPath(port.path);
    m.Follow(&port.ring, "ttyS4");
    const std::vector<std::string> expected = {Clock(kT0) + "alpha", Clock(beta) + "beta",
                                               Clock(gamma) + "gamma"};
    EXPECT_EQ(Lines(m), expected);
    // What --lines says of the same bytes, from the index.
    ByteTimes times;
    ASSERT_EQ(times.Open(port.path), "");
    for (const auto& [offset, line] : {std::pair{0u, 0u}, {6u, 1u}, {11u, 2u}}) {
        UtcMicros t = 0;
        ASSERT_EQ(times.TimeOf(offset, t), ByteTimes::Answer::Known);
        EXPECT_EQ(expected[line].substr(0, LiveViewModel::kTimeColumn), Clock(t));
    }
    // Paged in from the log, the same lines with the same times.
    ASSERT_EQ(m.PageBack(m.LineStart(0)), LiveViewModel::Paged::Added);
    EXPECT_TRUE(m.FromLog());
    EXPECT_EQ(Lines(m), expected);
    EXPECT_EQ(m.TakeNotice(), "");
    // Hex rows: the time of the record (the read) a row begins in.
    m.SetMode(LiveViewMode::Hex);
    ASSERT_EQ(m.LineCount(), 2u);
    EXPECT_EQ(m.Line(0).substr(0, 22), Clock(kT0) + "00000000");
    // Byte 16 came in the second burst.
    EXPECT_EQ(m.Line(1).substr(0, 22), Clock(kT0 + 1'000'000) + "00000010");
    m.BackToRing();
    EXPECT_FALSE(m.FromLog());
    EXPECT_EQ(Lines(m)[1].substr(0, 22), Clock(kT0 + 1'000'000) + "00000010");
    // Turned off, the column goes.
    m.SetShowTimes(false);
    EXPECT_EQ(m.Line(0).substr(0, 8), "00000000");
}

TEST(LiveViewTimes, Utf8IsDecodedAsAChoiceAndInvalidBytesShownAsBytes) {
    struct Case {
        const char* name;
        std::string bytes, decoded;
    } cases[] = {
        {"two bytes", "caf\xc3\xa9", "caf\xc3\xa9"},
        {"three and four bytes", "\xe2\x82\xac \xf0\x9f\x98\x80", "\xe2\x82\xac \xf0\x9f\x98\x80"},
        {"a lone continuation", "a\x80z", "a<80>z"},
        {"a lead without its continuation", "\xc3(", "<C3>("},
        {"overlong", "\xc0\xaf\xe0\x80\xaf", "<C0><AF><E0><80><AF>"},
        {"a surrogate", "\xed\xa0\x80", "<ED><A0><80>"},
        {"past U+10FFFF", "\xf4\x90\x80\x80", "<F4><90><80><80>"},
        {"cut by the line's end", "\xe2\x82\n", "<E2><82>"},
        {"controls stay named", "\x1b\xc3\xa9", "<ESC>\xc3\xa9"},
    };
    for (const Case& c : cases) {
        RecentBytes ring;
        ring.Append(c.bytes.data(), c.bytes.size(), RecentBytes::Clock::now());
        LiveViewModel m;
        m.SetMode(LiveViewMode::Text);
        m.Follow(&ring, "p");
        m.SetDecodeUtf8(true);
        ASSERT_EQ(m.LineCount(), 1u) << c.name;
        EXPECT_EQ(m.Line(0), c.decoded) << c.name;
        m.SetDecodeUtf8(false);
        EXPECT_EQ(m.Line(0).find('\xc3'), std::string::npos) << c.name;
    }
    // A long line wraps between characters, never inside one.
    std::string long_;
    for (int i = 0; i < 100; ++i) long_ += "\xc3\xa9";
    RecentBytes ring;
    ring.Append(long_.data(), long_.size(), RecentBytes::Clock::now());
    LiveViewModel m;
    m.SetMode(LiveViewMode::Text);
    m.SetDecodeUtf8(true);
    m.Follow(&ring, "p");
    ASSERT_EQ(m.LineCount(), 2u);
    EXPECT_EQ(m.Line(0) + m.Line(1), long_);
}

TEST(LiveViewSearch, NextPreviousWrapAndNotFound) {
    RecentBytes ring;
    const std::string text = "$GPGGA,1\n$GPRMC,2\nnoise\n$gpgga,3\n";
    ring.Append(text.data(), text.size(), RecentBytes::Clock::now(), kT0, kT0);
    LiveViewModel m;
    m.SetMode(LiveViewMode::Text);
    m.SetShowTimes(true);
    m.Follow(&ring, "p");
    bool wrapped = true;
    // From no line: the first (forwards) or the last (backwards); either case.
    EXPECT_EQ(m.Find("GPGGA", std::nullopt, true, &wrapped), 0u);
    EXPECT_FALSE(wrapped);
    EXPECT_EQ(m.Find("gpgga", 0u, true, &wrapped), 3u);
    EXPECT_FALSE(wrapped);
    EXPECT_EQ(m.Find("gpgga", 3u, true, &wrapped), 0u);
    EXPECT_TRUE(wrapped);
    EXPECT_EQ(m.Find("GPGGA", 0u, false, &wrapped), 3u);
    EXPECT_TRUE(wrapped);
    EXPECT_EQ(m.Find("GPGGA", std::nullopt, false, &wrapped), 3u);
    // The only match, found again from itself, and a text no line holds.
    EXPECT_EQ(m.Find("noise", 2u, true, &wrapped), 2u);
    EXPECT_TRUE(wrapped);
    EXPECT_EQ(m.Find("absent", 1u, true), std::nullopt);
    // The time column is not searched; matches are where the text shows them.
    EXPECT_EQ(m.Find(Clock(kT0).substr(0, 5), std::nullopt, true), std::nullopt);
    EXPECT_EQ(m.Matches(1, "gp"), (std::vector<size_t>{LiveViewModel::kTimeColumn + 1}));
    // Hex rows are searched as shown too.
    m.SetMode(LiveViewMode::Hex);
    EXPECT_EQ(m.Find("24 47 50", std::nullopt, true), 0u);
}

// A day's log as parts and the live file: paged back from the ring through
// the live file into the part, in bounded pieces, and forward to the ring.
TEST(LiveViewScrollback, PagesBackThroughTheLiveFileIntoItsPartsAndForwardToTheRing) {
    TempDir dir;
    const std::string log = dir.File("meter.txt");
    std::vector<std::string> sent;
    {
        LoggedPort port(log, 150'000);
        UtcMicros t = kT0;
        std::string block;
        for (int i = 0; i < 12000; ++i) {
            sent.push_back("reading " + std::to_string(i) + " V");
            block += sent.back() + "\r\n";
            if (block.size() > 2000) {
                port.Send(block, t, t + 1000);
                t += 2'000'000;
                block.clear();
            }
        }
        port.Send(block, t, t + 1000);
        ASSERT_EQ(ListParts(log).size(), 1u);

        LiveViewModel m;
        m.SetMode(LiveViewMode::Text);
        m.SetLogPath(log);
        m.Follow(&port.ring, "ttyUSB0");
        // Every line met on the way back, newest first, joins up with the ring's.
        std::vector<std::string> seen = Lines(m);
        const std::string firstShown = seen.front();
        size_t pages = 0;
        for (;;) {
            const std::string top = m.Line(0);
            const LiveViewModel::Paged paged = m.PageBack(m.LineStart(0));
            if (paged == LiveViewModel::Paged::AtStart) break;
            ASSERT_EQ(paged, LiveViewModel::Paged::Added) << m.TakeNotice();
            ASSERT_LT(++pages, 100u);
            EXPECT_LE(m.Text("").size(), LiveViewModel::kHistoryWindow);
            // The line that was on top is where the window keeps its place.
            const size_t kept = m.LineOf(m.KeptSeq());
            if (m.LineStart(kept) == m.KeptSeq()) {
                EXPECT_EQ(m.Line(kept), top);
            }
            for (size_t i = kept; i-- > 0;) seen.insert(seen.begin(), m.Line(i));
        }
        EXPECT_EQ(m.LogFile(), ListParts(log).front());
        EXPECT_EQ(m.Line(0), "reading 0 V");
        // A rotation splits a line between two files: each shows its piece.
        std::string joined;
        for (const std::string& s : seen) joined += s + "\n";
        std::string all;
        for (const std::string& s : sent) all += s + "\n";
        EXPECT_GE(seen.size(), sent.size());
        EXPECT_EQ(seen.front(), sent.front());
        EXPECT_NE(firstShown, sent.front());
        // Forward again to the end of the live file and into the ring.
        LiveViewModel::Paged paged;
        size_t forward = 0;
        while ((paged = m.PageForward(m.LineStart(0))) == LiveViewModel::Paged::Added)
            ASSERT_LT(++forward, 100u);
        EXPECT_EQ(paged, LiveViewModel::Paged::Ring);
        EXPECT_FALSE(m.FromLog());
        EXPECT_EQ(m.Line(m.LineCount() - 1), sent.back());
    }
}

struct LogUnderView : ::testing::Test {
    void SetUp() override {
        port = std::make_unique<LoggedPort>(log);
        std::string block;
        for (int i = 0; i < 30000; ++i) block += "line " + std::to_string(i) + "\n";
        for (size_t at = 0; at < block.size(); at += 4000)
            port->Send(block.substr(at, 4000), kT0 + UtcMicros(at) * 100,
                       kT0 + UtcMicros(at) * 100);
        m.SetMode(LiveViewMode::Text);
        m.SetShowTimes(true);
        m.SetLogPath(log);
        m.Follow(&port->ring, "ttyS1");
        ASSERT_EQ(m.PageBack(m.LineStart(0)), LiveViewModel::Paged::Added);
        ASSERT_TRUE(m.FromLog());
    }
    TempDir dir;
    std::string log = dir.File("port.txt");
    std::unique_ptr<LoggedPort> port;
    LiveViewModel m;
};

TEST_F(LogUnderView, ATruncatedLogSendsTheViewBackToTheRingAndSaysSo) {
    port->writer.Close(true);
    fs::resize_file(log, 100);
    EXPECT_TRUE(m.Update());
    EXPECT_FALSE(m.FromLog());
    EXPECT_NE(m.TakeNotice().find("changed under the view"), std::string::npos);
    EXPECT_EQ(m.Line(m.LineCount() - 1).substr(LiveViewModel::kTimeColumn), "line 29999");
}

TEST_F(LogUnderView, ARotationUnderTheViewIsFollowedIntoThePart) {
    port->writer.Close(true);
    const std::string part = PartPath(log, SystemTime(std::chrono::microseconds(kT0)));
    fs::rename(log, part);
    fs::rename(TimeIndexPath(log), TimeIndexPath(part));
    std::ofstream(log) << "new\n";
    EXPECT_FALSE(m.Update());
    EXPECT_TRUE(m.FromLog());
    EXPECT_EQ(m.LogFile(), part);
    EXPECT_EQ(m.PageBack(m.LineStart(0)), LiveViewModel::Paged::Added);
    EXPECT_EQ(m.LogFile(), part);
    EXPECT_NE(m.Line(0).substr(0, 1), " ");  // its index went with it
}

TEST_F(LogUnderView, APartDeletedWhileReadIsLeftWithANotice) {
    port->writer.Close(true);
    fs::remove(log);
    EXPECT_EQ(m.PageBack(m.LineStart(0)), LiveViewModel::Paged::Unavailable);
    EXPECT_FALSE(m.FromLog());
    EXPECT_NE(m.TakeNotice().find(log), std::string::npos);
    EXPECT_GT(m.LineCount(), 0u);  // the ring's lines again
}

TEST_F(LogUnderView, WithoutAnIndexTheBytesComeWithoutTimesAndTheViewSaysSoOnce) {
    port->writer.Close(true);
    m.BackToRing();
    fs::remove(TimeIndexPath(log));
    ASSERT_EQ(m.PageBack(m.LineStart(0)), LiveViewModel::Paged::Added);
    EXPECT_NE(m.TakeNotice().find("without times"), std::string::npos);
    EXPECT_EQ(m.Line(0), std::string(LiveViewModel::kTimeColumn, ' ') + m.Line(0).substr(14));
    EXPECT_EQ(m.PageBack(m.LineStart(0)), LiveViewModel::Paged::Added);
    EXPECT_EQ(m.TakeNotice(), "");
}

// The history limit deletes the part the view reads: it says so and goes
// back to the ring.
TEST(LiveViewScrollback, APartDeletedWhileItIsReadSendsTheViewBackToTheRing) {
    TempDir dir;
    const std::string log = dir.File("kept.txt");
    LoggedPort port(log, 40'000);
    std::string block;
    for (int i = 0; i < 1500; ++i) block += "value " + std::to_string(i) + "\n";
    for (int k = 0; k < 8; ++k) port.Send(block, kT0 + k * 2'000'000, kT0 + k * 2'000'000 + 10);
    LiveViewModel m;
    m.SetMode(LiveViewMode::Text);
    m.SetLogPath(log);
    m.Follow(&port.ring, "ttyS3");
    const std::string part = ListParts(log).back();
    for (int i = 0; i < 20 && m.LogFile() != part; ++i)
        ASSERT_EQ(m.PageBack(m.LineStart(0)), LiveViewModel::Paged::Added) << m.TakeNotice();
    ASSERT_EQ(m.LogFile(), part);
    fs::remove(part);
    fs::remove(TimeIndexPath(part));
    EXPECT_TRUE(m.Update());
    EXPECT_FALSE(m.FromLog());
    EXPECT_NE(m.TakeNotice().find(part), std::string::npos);
    EXPECT_EQ(m.Line(m.LineCount() - 1), "value 1499");
}

TEST(LiveViewScrollback, AStoppedPortsLogIsPagedFromItsEnd) {
    TempDir dir;
    const std::string log = dir.File("idle.txt");
    {
        LoggedPort port(log);
        port.Send("before the program started\n", kT0, kT0);
    }
    RecentBytes empty;  // this run has received nothing
    LiveViewModel m;
    m.SetMode(LiveViewMode::Text);
    m.SetLogPath(log);
    m.Follow(&empty, "ttyS2");
    EXPECT_EQ(m.LineCount(), 0u);
    ASSERT_EQ(m.PageBack(0), LiveViewModel::Paged::Added);
    EXPECT_EQ(Lines(m), std::vector<std::string>{"before the program started"});
    EXPECT_EQ(m.PageBack(0), LiveViewModel::Paged::AtStart);
    // A log that is a pipe or missing gives nothing to page into.
    m.BackToRing();
    m.SetLogPath(dir.File("missing.txt"));
    EXPECT_NE(m.PageBack(0), LiveViewModel::Paged::Added);
}

}  // namespace
}  // namespace tarnwell
