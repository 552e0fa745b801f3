// The live view's content after known streams, as both windows show it.
#include "live_view_model.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "comm_types.h"
#include "temp_dir.h"

namespace tarnwell {
namespace {

using namespace std::chrono_literals;
using Clock = RecentBytes::Clock;

struct Port {
    RecentBytes ring;
    void Send(const std::string& bytes) { ring.Append(bytes.data(), bytes.size(), Clock::now()); }
};

std::vector<std::string> Lines(const LiveViewModel& m) {
    std::vector<std::string> lines;
    for (size_t i = 0; i < m.LineCount(); ++i) lines.push_back(m.Line(i));
    return lines;
}

TEST(LiveViewModel, HexLinesHaveOffsetsSixteenBytesAndAnAsciiColumn) {
    Port port;
    port.Send(std::string("Hello, world\r\n\x00\x01\x7f\xff", 18));
    LiveViewModel m;
    m.Follow(&port.ring, "ttyS4");
    EXPECT_EQ(Lines(m), (std::vector<std::string>{
                            "00000000  48 65 6C 6C 6F 2C 20 77  6F 72 6C 64 0D 0A 00 01  "
                            "|Hello, world....|",
                            "00000010  7F FF                                             "
                            "|..              |"}));
    // Later bytes go on in the unfinished line.
    port.Send("ABCDEFGHIJKLMNOP");
    EXPECT_TRUE(m.Update());
    EXPECT_FALSE(m.Update());  // nothing new
    ASSERT_EQ(m.LineCount(), 3u);
    EXPECT_EQ(m.Line(1),
              "00000010  7F FF 41 42 43 44 45 46  47 48 49 4A 4B 4C 4D 4E  "
              "|..ABCDEFGHIJKLMN|");
    EXPECT_EQ(m.Line(2).substr(0, 15), "00000020  4F 50");
}

TEST(LiveViewModel, TextHonoursEachLineEndAndShowsControlCharacters) {
    struct Case {
        const char* name;
        std::string stream;
        std::vector<std::string> lines;
    } cases[] = {
        {"LF", "one\ntwo\n", {"one", "two"}},
        {"CR LF", "$GPGGA,1*5A\r\n$GPRMC,2*6B\r\n", {"$GPGGA,1*5A", "$GPRMC,2*6B"}},
        {"lone CR", "a\rb\r", {"a", "b"}},
        {"LF CR is two ends", "a\n\rb", {"a", "", "b"}},
        {"empty lines", "\n\r\n\n", {"", "", ""}},
        {"no end yet", "partial", {"partial"}},
        {"controls",
         std::string("\x02"
                     "A\tB\x1b[0m\x00\x7f\x03",
                     11),
         {"<STX>A<HT>B<ESC>[0m<NUL><DEL><ETX>"}},
        {"high bytes", "caf\xc3\xa9\xff", {"caf<C3><A9><FF>"}},
        // A line as long as the wrap ends at its own line end, not in an
        // empty line after it; one byte more goes on in the next line.
        {"a line of the wrap's length",
         std::string(128, 'A') + "\r\nB\r\n" + std::string(127, 'C') + "\r\n",
         {std::string(128, 'A'), "B", std::string(127, 'C')}},
        {"one byte past the wrap", std::string(129, 'D') + "\n", {std::string(128, 'D'), "D"}},
    };
    for (const Case& c : cases) {
        Port port;
        port.Send(c.stream);
        LiveViewModel m;
        m.SetMode(LiveViewMode::Text);
        m.Follow(&port.ring, "p");
        EXPECT_EQ(Lines(m), c.lines) << c.name;
    }
}

TEST(LiveViewModel, ACrLfSplitAcrossBlocksIsOneLineEnd) {
    Port port;
    LiveViewModel m;
    m.SetMode(LiveViewMode::Text);
    m.Follow(&port.ring, "p");
    port.Send("first\r");
    m.Update();
    EXPECT_EQ(Lines(m), std::vector<std::string>{"first"});
    port.Send("\nsecond");
    m.Update();
    EXPECT_EQ(Lines(m), (std::vector<std::string>{"first", "second"}));
    // The same bytes in hex, switched at any time.
    m.SetMode(LiveViewMode::Hex);
    EXPECT_EQ(m.LineCount(), 1u);
    EXPECT_EQ(m.Line(0).substr(0, 30), "00000000  66 69 72 73 74 0D 0A");
}

TEST(LiveViewModel, AStreamWithoutLineEndsWrapsAndTheViewKeepsTheNewest64KiB) {
    Port port;
    std::string stream;
    for (int i = 0; i < 70000; ++i) stream += static_cast<char>('a' + i % 26);
    LiveViewModel m;
    m.SetMode(LiveViewMode::Text);
    m.Follow(&port.ring, "p");
    // In blocks, so the view's own copy is trimmed, not only the ring.
    for (size_t at = 0; at < stream.size(); at += 1000) {
        port.Send(stream.substr(at, 1000));
        m.Update();
    }
    const std::string shown = m.Text("");
    EXPECT_GE(shown.size(), RecentBytes::kCapacity - LiveViewModel::kBytesPerHexLine);
    EXPECT_LE(shown.size(), RecentBytes::kCapacity);
    EXPECT_EQ(shown, stream.substr(stream.size() - shown.size()));
    EXPECT_EQ(m.Line(0).size(), LiveViewModel::kTextWrap);
    // Hex offsets count every byte the port received, lines stay aligned.
    m.SetMode(LiveViewMode::Hex);
    EXPECT_EQ(m.Line(m.LineCount() - 1).substr(0, 8), "00011160");  // 70000 = 0x11170
    EXPECT_EQ(m.Line(0)[7], '0') << m.Line(0);
}

// A flood carries bytes through the 64 KiB ring within milliseconds: lines a
// user scrolled back to stay in the view, which says how far behind it is,
// and following the newest again catches up at once.
TEST(LiveViewModel, ScrolledBackLinesStayThroughAFloodAndTheViewSaysHowFarBehind) {
    const auto line = [](int i) { return "$GPRMC," + std::to_string(i) + ",A*00"; };
    for (LiveViewMode mode : {LiveViewMode::Text, LiveViewMode::Hex}) {
        Port port;
        LiveViewModel m;
        m.SetMode(mode);
        m.Follow(&port.ring, "ttyUSB0");
        int sent = 0;
        const auto send = [&](int count) {
            std::string block;
            for (int i = 0; i < count; ++i) block += line(sent++) + "\r\n";
            port.Send(block);
        };
        send(1000);
        m.Update();
        const size_t top = m.LineCount() - 40;
        const uint64_t topSeq = m.LineStart(top);
        const std::string read = m.Line(top);
        m.HoldFrom(topSeq);
        EXPECT_EQ(m.StateText(), std::string("ttyUSB0, ") +
                                     (mode == LiveViewMode::Hex ? "hex" : "text") +
                                     ": scrolled back");
        // Ten times the ring, in blocks a refresh at a time.
        for (int round = 0; round < 100; ++round) {
            send(400);
            m.Update();
            ASSERT_EQ(m.Line(m.LineOf(topSeq)), read) << round;
            ASSERT_EQ(m.LineStart(m.LineOf(topSeq)), topSeq) << round;
        }
        EXPECT_GT(m.Behind(), 10 * RecentBytes::kCapacity);
        EXPECT_NE(m.StateText().find(GroupedDigits(m.Behind()) + " bytes behind the newest"),
                  std::string::npos)
            << m.StateText();
        m.HoldFrom(std::nullopt);
        EXPECT_TRUE(m.Update());
        EXPECT_EQ(m.Behind(), 0u);
        if (mode == LiveViewMode::Text) {
            EXPECT_EQ(m.Line(m.LineCount() - 1), line(sent - 1));
        }
        EXPECT_EQ(m.StateText().find("scrolled back"), std::string::npos);
    }
}

TEST(LiveViewModel, ASwitchOfPortShowsThatPortsBytesAtOnce) {
    Port a, b;
    a.Send("from a\n");
    b.Send("from b\nmore b\n");
    LiveViewModel m;
    m.SetMode(LiveViewMode::Text);
    m.Follow(&a.ring, "ttyS1");
    EXPECT_EQ(Lines(m), std::vector<std::string>{"from a"});
    m.Follow(&b.ring, "ttyS2");
    EXPECT_EQ(Lines(m), (std::vector<std::string>{"from b", "more b"}));
    EXPECT_EQ(m.StateText(), "ttyS2, text");
    // Bytes of the port no longer shown do not appear.
    a.Send("late a\n");
    EXPECT_FALSE(m.Update());
    m.Follow(nullptr, "");
    EXPECT_EQ(m.LineCount(), 0u);
    EXPECT_EQ(m.StateText(), "No port shown");
}

TEST(LiveViewModel, PauseFreezesTheViewAndResumeCatchesUp) {
    Port port;
    LiveViewModel m;
    m.SetMode(LiveViewMode::Text);
    m.Follow(&port.ring, "ttyUSB0");
    port.Send("one\n");
    m.Update();
    m.SetPaused(true);
    EXPECT_EQ(m.StateText(), "ttyUSB0, text: view paused, logging goes on");
    port.Send("two\nthree\n");
    EXPECT_FALSE(m.Update());
    EXPECT_EQ(Lines(m), std::vector<std::string>{"one"});
    m.SetPaused(false);
    EXPECT_EQ(Lines(m), (std::vector<std::string>{"one", "two", "three"}));
    // Paused through more than the ring holds: the view starts at what it keeps.
    m.SetPaused(true);
    port.Send(std::string(RecentBytes::kCapacity, 'x') + "\nlast\n");
    m.SetPaused(false);
    ASSERT_GE(m.LineCount(), 2u);
    EXPECT_EQ(m.Line(m.LineCount() - 1), "last");
    EXPECT_EQ(m.Text("").find("three"), std::string::npos);
}

TEST(LiveViewModel, ClearEmptiesTheViewAndCopyGivesTheChosenLines) {
    Port port;
    LiveViewModel m;
    m.SetMode(LiveViewMode::Text);
    m.Follow(&port.ring, "p");
    port.Send("a\nb\nc\nd\n");
    m.Update();
    EXPECT_EQ(m.CopyLines(1, 2), "b\nc\n");
    EXPECT_EQ(m.CopyLines(2, 99, "\r\n"), "c\r\nd\r\n");
    EXPECT_EQ(m.CopyLines(7, 9), "");
    EXPECT_EQ(m.Text("\r\n"), "a\r\nb\r\nc\r\nd");
    m.Clear();
    EXPECT_EQ(m.LineCount(), 0u);
    EXPECT_FALSE(m.Update());
    port.Send("e\n");
    m.Update();
    EXPECT_EQ(Lines(m), std::vector<std::string>{"e"});
    m.SetMode(LiveViewMode::Hex);
    EXPECT_EQ(m.Line(0).substr(0, 8), "00000000");  // offset 8 is in the first line
    EXPECT_EQ(m.Line(0).substr(10, 27), "                         65");
}

// The windows keep their top line and their selection on a byte's sequence
// number; the line that holds it must be found in both modes, also once the
// ring has dropped the bytes before it.
TEST(LiveViewModel, TheLineThatHoldsAByteIsFoundInBothModes) {
    Port port;
    port.Send(std::string(10, 'p'));  // cleared below
    LiveViewModel m;
    m.Follow(&port.ring, "ttyS4");
    m.Clear();
    // The view starts at byte 10, inside the first hex line; "x" is byte 17.
    port.Send("abcdef\nxy\r\n\rlong" + std::string(LiveViewModel::kTextWrap, 'w') + "\n");
    ASSERT_TRUE(m.Update());
    struct Case {
        LiveViewMode mode;
        uint64_t seq;
        size_t line;
    } cases[] = {
        {LiveViewMode::Text, 0, 0},   // before the view: its first line
        {LiveViewMode::Text, 10, 0},  // 'a'
        {LiveViewMode::Text, 16, 0},  // the LF ending "abcdef"
        {LiveViewMode::Text, 17, 1},  // 'x'
        {LiveViewMode::Text, 20, 1},  // the LF of CR LF
        {LiveViewMode::Text, 21, 2},  // the lone CR: an empty line
        {LiveViewMode::Text, 22, 3},  // "long..." wraps after kTextWrap bytes
        {LiveViewMode::Text, 22 + LiveViewModel::kTextWrap, 4},
        {LiveViewMode::Text, 1u << 30, 4},  // still to come: the last line
        {LiveViewMode::Hex, 10, 0},
        {LiveViewMode::Hex, 15, 0},
        {LiveViewMode::Hex, 16, 1},
        {LiveViewMode::Hex, 47, 2},
        {LiveViewMode::Hex, 1u << 30, 9},
    };
    for (const Case& c : cases) {
        m.SetMode(c.mode);
        SCOPED_TRACE((c.mode == LiveViewMode::Hex ? "hex " : "text ") + std::to_string(c.seq));
        EXPECT_EQ(m.LineOf(c.seq), c.line);
        // A line's own start leads back to it.
        EXPECT_EQ(m.LineOf(m.LineStart(c.line)), c.line);
    }
    m.SetMode(LiveViewMode::Text);
    EXPECT_EQ(m.Line(3).substr(0, 5), "longw");

    // Past the ring: the text's first line is cut, and the old start maps to it.
    port.Send(std::string(RecentBytes::kCapacity, 'z'));
    ASSERT_TRUE(m.Update());
    for (const LiveViewMode mode : {LiveViewMode::Text, LiveViewMode::Hex}) {
        m.SetMode(mode);
        EXPECT_EQ(m.LineOf(17), 0u);
        EXPECT_EQ(m.LineOf(m.LineStart(m.LineCount() - 1)), m.LineCount() - 1);
    }
}

TEST(LiveViewModel, RatesAndModemLinesReadAsShown) {
    EXPECT_EQ(RateText(0), "0 B/s");
    EXPECT_EQ(RateText(999), "999 B/s");
    EXPECT_EQ(RateText(11520), "11 520 B/s");
    EXPECT_EQ(RateText(1234567), "1 234 567 B/s");
    EXPECT_FALSE(ModemLinesOf(false, MS_CTS_ON).available);
    const ModemLines l = ModemLinesOf(true, MS_CTS_ON | MS_RLSD_ON);
    EXPECT_TRUE(l.available);
    EXPECT_TRUE(l.cts);
    EXPECT_FALSE(l.dsr);
    EXPECT_TRUE(l.dcd);
    EXPECT_FALSE(l.ri);
}

// A minute of seconds: `steady` in each of the last `busy`, and `burst` in
// the newest `bursts` of them.
RateSeconds Minute(uint64_t steady, size_t busy, uint64_t burst = 0, size_t bursts = 0) {
    RateSeconds rates{};
    for (size_t i = 0; i < busy; ++i) rates[rates.size() - 1 - i] = steady;
    for (size_t i = 0; i < bursts; ++i) rates[rates.size() - 1 - i] = burst;
    return rates;
}

TEST(RateGraph, TheScaleIsARoundRateThatOneBurstDoesNotFlatten) {
    struct Case {
        const char* what;
        RateSeconds rates;
        uint64_t top, peak;
        const char* scale;
        const char* peakText;
    };
    const Case cases[] = {
        {"quiet", Minute(0, 0), 0, 0, "", ""},
        {"a GPS receiver", Minute(139, 60), 200, 139, "200 B/s", ""},
        {"the same with a flood's second", Minute(139, 60, 20512768, 1), 200, 20512768, "200 B/s",
         "peak 20 512 768 B/s"},
        {"a burst on a quiet line", Minute(20512768, 3), 50000000, 20512768, "50 000 000 B/s", ""},
        {"nine busy seconds: the busiest is the scale", Minute(100, 9, 3000, 1), 5000, 3000,
         "5 000 B/s", ""},
        {"ten busy seconds: the burst is clipped", Minute(100, 10, 3000, 1), 100, 3000, "100 B/s",
         "peak 3 000 B/s"},
        {"a port at full speed", Minute(11520, 60), 20000, 11520, "20 000 B/s", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const RateScale scale = ScaleOf(c.rates);
        EXPECT_EQ(scale.top, c.top);
        EXPECT_EQ(scale.peak, c.peak);
        EXPECT_EQ(ScaleText(scale), c.scale);
        EXPECT_EQ(PeakText(scale), c.peakText);
    }
    const std::pair<uint64_t, uint64_t> round[] = {
        {0, 0}, {1, 1}, {3, 5}, {10, 10}, {11, 20}, {201, 500}, {501, 1000}, {11520, 20000}};
    for (const auto& [value, above] : round) EXPECT_EQ(RoundRateAbove(value), above) << value;
    EXPECT_EQ(RoundRateAbove(std::numeric_limits<uint64_t>::max()),
              std::numeric_limits<uint64_t>::max());

    const RateScale scale{200, 20512768};
    EXPECT_EQ(scale.BarHeight(0, 40), 0);
    EXPECT_EQ(scale.BarHeight(1, 40), 1) << "any traffic shows";
    EXPECT_EQ(scale.BarHeight(139, 40), 28);
    EXPECT_EQ(scale.BarHeight(20512768, 40), 40) << "clipped at the top";
}

// Two screens side by side, the first with a task bar along its bottom.
const std::vector<ViewRect> kScreens = {{0, 0, 1920, 1040}, {1920, 0, 1280, 1024}};

TEST(ViewPlace, AViewOpensWhereItWasIfItStillFitsThereOrElseWhereTheToolkitPutsIt) {
    struct Case {
        const char* what;
        ViewRect place;
        std::optional<ViewRect> opens;
    };
    const Case cases[] = {
        {"on the first screen", {100, 80, 700, 500}, ViewRect{100, 80, 700, 500}},
        {"on the second screen", {2000, 300, 640, 420}, ViewRect{2000, 300, 640, 420}},
        {"across both: onto the one it covers most",
         {1700, 100, 640, 420},
         ViewRect{1920, 100, 640, 420}},
        {"partly below the first: moved up", {100, 900, 640, 420}, ViewRect{100, 620, 640, 420}},
        {"on a screen that is gone", {3500, 100, 640, 420}, std::nullopt},
        {"above every screen", {100, -2000, 640, 420}, std::nullopt},
        {"larger than its screen", {1920, 0, 1400, 900}, std::nullopt},
        {"too small to use", {100, 100, 20, 10}, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(PlaceOnScreens(c.place, kScreens), c.opens) << c.what;
    EXPECT_EQ(PlaceOnScreens({100, 80, 700, 500}, {}), std::nullopt) << "no screen";
}

// Stored per user beside the open state and the mode; a place left of the
// first screen is a negative number.
TEST(ViewPlace, KeptInTheUsersStore) {
    test::TempDir dir;
    ::setenv("XDG_CONFIG_HOME", dir.File("config").c_str(), 1);
    EXPECT_EQ(LoadLiveViewState().place, std::nullopt) << "nothing stored yet";
    SaveLiveViewState({true, LiveViewMode::Text, ViewRect{-1200, 40, 700, 500}});
    LiveViewState loaded = LoadLiveViewState();
    EXPECT_TRUE(loaded.open);
    EXPECT_EQ(loaded.mode, LiveViewMode::Text);
    EXPECT_EQ(loaded.place, (ViewRect{-1200, 40, 700, 500}));
    SaveLiveViewState({false, LiveViewMode::Hex, std::nullopt});
    loaded = LoadLiveViewState();
    EXPECT_FALSE(loaded.open);
    EXPECT_EQ(loaded.place, (ViewRect{-1200, 40, 700, 500})) << "no place keeps the stored one";
    ::unsetenv("XDG_CONFIG_HOME");
}

TEST(RefreshGate, AtMostTenRefreshesASecondAndTheLastBytesAlwaysAppear) {
    RefreshGate gate;
    const auto t = Clock::time_point(std::chrono::seconds(100));
    EXPECT_TRUE(gate.OnData(t));
    gate.Refreshed(t);
    EXPECT_LT(gate.Deferred(t, false).count(), 0);  // quiet: nothing to come back for
    // A message inside the interval defers to the interval's end.
    EXPECT_FALSE(gate.OnData(t + 30ms));
    EXPECT_EQ(gate.Deferred(t + 30ms, true), 70ms);
    gate.Refreshed(t + 100ms);
    // With traffic on the graph, a redraw once a second lets the rate fall.
    EXPECT_EQ(gate.Deferred(t + 100ms, true), 1000ms);
    EXPECT_LT(gate.Deferred(t + 100ms, false).count(), 0);
    EXPECT_TRUE(gate.OnData(t + 200ms));
}

}  // namespace
}  // namespace tarnwell
