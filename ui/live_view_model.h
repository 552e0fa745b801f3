#pragma once
// LiveViewModel: what a live view of the shown port shows, for both windows.
//
// The model copies the newest bytes out of the shown logger's RecentBytes (it
// never reads the port) and lays them out in lines, either as hex with an
// ASCII column or as text. The windows only put its lines on the screen; what
// is kept, paused, cleared, copied, and when to refresh, is decided here.
//
// Hex: 16 bytes a line, "OFFSET  HH HH ... HH  HH ... HH  |ascii...........|",
// the offset counting every byte the port received since the logger was made;
// bytes outside 0x20..0x7E are '.' in the ASCII column.
// Scrolled back, the view keeps the lines the user reads: it takes new bytes
// only while they leave those lines in it, and says how far behind it is.
// Text: a line ends at LF, at CR LF and at a lone CR; the line ends themselves
// are not shown. Other control characters are shown by their ASCII names in
// angle brackets (<NUL>, <ESC>, <HT>, <DEL>), bytes 0x80..0xFF as two hex
// digits in angle brackets (<E9>); a line longer than kTextWrap bytes goes on
// in the next line, so a stream without line ends stays readable. As a
// choice, text decodes UTF-8: a whole, valid sequence is shown as its
// character, every other byte as above.
//
// Times: with the choice on, each text line begins with the local time of its
// first byte and each hex line with the time of the read (or, from the file,
// the index record) it begins in, "HH:MM:SS.mmm", as byte_times.h times a
// byte; a byte of no known time shows a blank column.
//
// Scrolled back past the ring's start, the view pages into the port's log:
// it finds the ring's first byte in the live file or a part (by the offset
// the ring kept and the bytes themselves), then reads backwards in pieces of
// kPage bytes, holding at most kHistoryWindow of one file at a time, back to
// the start of the live file and on into its parts, newest first; the file's
// index gives the times. Each page is read with the file opened and closed
// again, so the view never holds a file that rotation renames or the history
// limit deletes. Before each page the bytes the view holds at its edge are
// compared with the file: a file that changed under the view (emptied,
// rotated away, deleted) is looked for among the parts, and where it is gone
// the view says so and returns to the ring.
//
// Search: over the lines the view holds, as shown, letters in either case.
//
// Threads: the window's thread only.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "byte_times.h"
#include "recent_bytes.h"

namespace tarnwell {

enum class LiveViewMode { Hex, Text };

class LiveViewModel {
public:
    static constexpr size_t kBytesPerHexLine = 16;
    static constexpr size_t kTextWrap = 128;
    // The piece read from the log at a time, and the most held of it.
    static constexpr size_t kPage = 65536;
    static constexpr size_t kHistoryWindow = 4 * kPage;
    // "HH:MM:SS.mmm" and two spaces, or as many spaces.
    static constexpr size_t kTimeColumn = 14;

    // Shows another port's recent bytes at once (paused or not); the same
    // source again changes nothing. nullptr: no port, nothing shown.
    void Follow(const RecentBytes* source, std::string portName);
    // Takes in what arrived since the last update; nothing while paused.
    // True when the lines changed.
    bool Update();
    // What a refresh found for the screen: another port or a view emptied or
    // filled (start afresh), or lines that changed.
    struct Changes {
        bool reset = false;
        bool lines = false;
    };
    // A refresh's look at the shown port (none: nullptr): follows it and takes
    // what arrived.
    Changes Take(const RecentBytes* source, const std::string& portName);

    LiveViewMode Mode() const { return m_mode; }
    void SetMode(LiveViewMode mode) { m_mode = mode; }
    bool ShowsTimes() const { return m_times; }
    void SetShowTimes(bool on) { m_times = on; }
    bool DecodesUtf8() const { return m_utf8; }
    void SetDecodeUtf8(bool on);
    // The microseconds a character takes on the port's line now, for the
    // times of bytes after a read's first.
    void SetCharacterMicros(double micros) { m_charMicros = micros; }

    // The log the shown port writes (or last wrote), which the view pages
    // back into; empty: none, the ring is all there is.
    void SetLogPath(std::string path);
    // What paging back found: lines added before the first (the window keeps
    // its place by LineOf(KeepSeq())), nothing more to read, or a notice.
    // Ring: the view went back to the ring (at the live file's end).
    enum class Paged { Added, AtStart, Unavailable, Ring };
    // Reads a piece of the log before the view's first line. The view is
    // held from then on, its lines from the file. `topSeq`: the first byte
    // of the window's top row, which KeptSeq() then gives as it is now.
    Paged PageBack(uint64_t topSeq);
    // Reads a piece after the view's last line; at the live file's end the
    // view goes back to the ring (FromLog() false again).
    Paged PageForward(uint64_t topSeq);
    // Back to the ring's newest bytes.
    void BackToRing();
    // What a window asks for past its lines: the log's piece before them,
    // the one after them, or the newest bytes; `reset` says the window's
    // lines start over (back in the ring, or left the log).
    enum class More { Back, Forward, Newest };
    Paged Page(More more, uint64_t topSeq, bool& reset);
    // The view shows a piece of the log, not the ring.
    bool FromLog() const { return m_fromLog; }
    const std::string& LogFile() const { return m_logFile; }
    // The top row's byte given to the last page, as it is numbered now: a
    // window keeps its place by it.
    uint64_t KeptSeq() const { return m_keptSeq; }
    // What the view says once about the log (no index beside it, changed
    // under the view); empty once taken.
    std::string TakeNotice();

    // The next line from `from` (exclusive; from the first or the last line
    // when `from` is none) whose shown text holds `needle`, forwards or
    // backwards, going round at the end; nothing when no line holds it.
    // `wrapped` says it went round.
    std::optional<size_t> Find(const std::string& needle, std::optional<size_t> from, bool forward,
                               bool* wrapped = nullptr) const;
    // Where a window's search starts: from the chosen lines (`first`..`last`,
    // when `chosen`), else from the top row `top`, so the top row is the
    // first searched forwards and the row below it the first backwards.
    std::optional<size_t> SearchFrom(bool chosen, size_t first, size_t last, size_t top,
                                     bool forward) const;
    // Where `needle` occurs in the shown text of `line`: byte offsets.
    std::vector<size_t> Matches(size_t line, const std::string& needle) const;
    bool Paused() const { return m_paused; }
    // Pausing freezes the view only; logging goes on. Resuming catches up
    // with the newest bytes at once.
    void SetPaused(bool paused);
    // Empties the view; later bytes appear as they arrive.
    void Clear();
    // The window shows lines scrolled back from the newest, the first of them
    // starting at byte `seq`; nothing: it follows the newest. While held, the
    // view takes only what keeps those lines in it, so a flood cannot carry
    // them off; what it leaves for later is counted in Behind().
    void HoldFrom(std::optional<uint64_t> seq) { m_hold = seq; }
    bool Held() const { return m_hold.has_value(); }
    // How many bytes the port has received past the view's newest.
    uint64_t Behind() const;

    size_t LineCount() const;
    std::string Line(size_t index) const;
    // The sequence number of the first byte of line `index`: the same line
    // keeps it from one update to the next, until it leaves the view.
    uint64_t LineStart(size_t index) const;
    // The line that holds the byte with sequence number `seq`: the first line
    // for a byte that has left the view, the last for one still to come.
    // Windows keep their place and their selection by it.
    size_t LineOf(uint64_t seq) const;
    // Lines first..last (inclusive, clamped), each ended by `lineEnd`.
    std::string CopyLines(size_t first, size_t last, const char* lineEnd = "\n") const;
    // Every line, each but the last ended by `lineEnd`.
    std::string Text(const char* lineEnd = "\n") const;

    const std::string& PortName() const { return m_portName; }
    // A line for the view's caption: the port, the mode and whether it is paused.
    std::string StateText() const;

private:
    void Take(uint64_t from, std::vector<uint8_t>& fresh);
    void SplitText();
    std::string HexLine(size_t index) const;
    std::string TextLine(size_t index) const;
    std::string TimeText(uint64_t seq, bool recordTime) const;
    void StampsFromRing(uint64_t from);
    // The log's piece [from, to) of m_logFile into the view; false when the
    // file cannot be read.
    void Show(uint64_t from, std::vector<uint8_t>&& bytes);
    bool LogStillHolds();
    void Relist();
    bool FindRingInLog(uint64_t& base, uint64_t& offset);
    void TimesFromLog();
    void LeaveLog(std::string why);

    // A stretch of bytes from one read or index record, by sequence number
    // (the ring's, or the log's offset in the view of a log).
    struct Span {
        uint64_t seq = 0, count = 0;
        UtcMicros first = 0, end = 0;
        double micros = 0;
        int64_t fileOffset = -1;  // the ring's: where the read went in the log
    };
    void TakeStamps(const std::vector<RecentBytes::Stamp>& stamps);
    const Span* SpanOf(uint64_t seq) const;
    std::vector<Span> m_spans;
    mutable int64_t m_stampSecond = INT64_MIN;  // TimeText's second, and its text
    mutable std::string m_stamp;
    bool m_times = false;
    bool m_utf8 = false;
    double m_charMicros = 0;
    std::string m_logPath;
    bool m_fromLog = false;
    std::string m_logFile;                // the file the view's piece is from
    std::vector<std::string> m_logFiles;  // parts, oldest first, then the live file
    size_t m_logAt = 0;                   // m_logFiles[m_logAt] == m_logFile
    uint64_t m_keptSeq = 0;
    ByteTimes m_logTimes;
    std::string m_logTimesFile;
    bool m_timesKnown = false;
    std::string m_notice;
    bool m_saidNoIndex = false;

    const RecentBytes* m_source = nullptr;
    std::string m_portName;
    LiveViewMode m_mode = LiveViewMode::Hex;
    bool m_paused = false;
    std::vector<uint8_t> m_bytes;    // what is shown, at most RecentBytes::kCapacity
    uint64_t m_first = 0;            // sequence number of m_bytes[0]
    uint64_t m_next = 0;             // the next sequence number to take
    std::optional<uint64_t> m_hold;  // see HoldFrom
    // Text mode: [begin, end) of each line's shown bytes in m_bytes.
    std::vector<std::pair<size_t, size_t>> m_textLines;
};

// "11 520": digits grouped in threes by spaces.
std::string GroupedDigits(uint64_t value);
// "11 520 B/s".
std::string RateText(uint64_t bytesPerSecond);

// The rate graph's vertical scale for a minute of seconds. Its top is a round
// rate (1, 2 or 5 times a power of ten) at or above the 90th percentile of
// the seconds that had traffic: a minute of steady bars keeps its height
// beside a burst, whose bars are clipped at the top and marked, with the
// busiest second's rate said beside the scale. With fewer than ten busy
// seconds the percentile is the busiest, so a lone burst is drawn whole.
// Linear, so that a bar twice as high is twice the bytes.
using RateSeconds = std::array<uint64_t, RecentBytes::kRateSeconds>;
struct RateScale {
    uint64_t top = 0;   // the rate of the graph's full height; 0: nothing to draw
    uint64_t peak = 0;  // the busiest second
    bool Clips() const { return peak > top; }
    // The height of the bar of `rate` in a graph `height` pixels high: above
    // 0 for any traffic, the full height for a clipped second.
    int BarHeight(uint64_t rate, int height) const;
};
RateScale ScaleOf(const RateSeconds& rates);
// The smallest 1, 2 or 5 times a power of ten at or above `value`.
uint64_t RoundRateAbove(uint64_t value);
// What the graph writes above its bars: its top ("200 B/s"), and, when bars
// are clipped, how high they went ("peak 20 512 768 B/s").
std::string ScaleText(const RateScale& scale);
std::string PeakText(const RateScale& scale);
// Behind the text searched for, wherever it shows, in both windows (0xRRGGBB).
inline constexpr uint32_t kMatchColour = 0xFFD54F;
// Clipped bars and the peak's text, in both windows (0xRRGGBB).
inline constexpr uint32_t kClippedBarColour = 0xC05800;

// What the window shows of a port's modem lines; "not available" where the
// device has none (a pseudo-terminal) or the port is not open.
struct ModemLines {
    bool available = false;
    bool cts = false, dsr = false, dcd = false, ri = false;
    bool operator==(const ModemLines&) const = default;
};
ModemLines ModemLinesOf(bool available, uint32_t status);
inline constexpr const char* kModemLinesUnavailable = "Modem lines: not available";
// A lamp of a modem line that is on, and one that is off (0xRRGGBB), in the
// lamps and in their legend beside them.
inline constexpr uint32_t kLampOnColour = 0x30C030;
inline constexpr uint32_t kLampOffColour = 0x606060;
inline constexpr const char* kLampOnText = "on";
inline constexpr const char* kLampOffText = "off";

class PortLogger;

// What one refresh of a view reads of the shown port (none: nullptr): the
// model takes its new bytes; the rest is for the labels and the graph.
struct PortLook {
    LiveViewModel::Changes changes;
    RateSeconds rates{};
    ModemLines modem;
    // The graph still has something to show: traffic in the last minute, or
    // bytes of the second under way, which reach the graph once it has ended
    // (so a burst shorter than a second still asks for that redraw).
    bool graphBusy = false;
};
PortLook LookAt(LiveViewModel& model, PortLogger* logger,
                std::chrono::steady_clock::time_point now);

// The lines a user chose in a view, held by the byte sequence numbers at the
// starts of the anchor's and the cursor's line, so that they stay on the same
// bytes while the model's line indices move. Both windows' views keep one.
class LineChoice {
public:
    bool Any() const { return m_anchor != kNone; }
    void Clear() { m_anchor = m_cursor = kNone; }
    // Chooses lines anchor..cursor, each kept below `count` (the lines the view
    // took from the model); false, and nothing chosen, when there are none.
    bool Choose(const LiveViewModel& model, size_t count, size_t& anchor, size_t& cursor);
    // The chosen lines, first <= last; false when none are chosen or they have
    // all left the ring.
    bool Range(const LiveViewModel& model, size_t count, size_t& first, size_t& last) const;
    // The anchor's and the cursor's line now; only when Any().
    size_t AnchorLine(const LiveViewModel& model) const { return model.LineOf(m_anchor); }
    size_t CursorLine(const LiveViewModel& model) const { return model.LineOf(m_cursor); }
    // Where a choice that moves its cursor to `line` starts: its anchor when
    // it extends one (Shift), else the line itself.
    size_t AnchorFor(const LiveViewModel& model, size_t line, bool extend) const {
        return extend && Any() ? AnchorLine(model) : line;
    }

private:
    static constexpr uint64_t kNone = std::numeric_limits<uint64_t>::max();
    uint64_t m_anchor = kNone, m_cursor = kNone;
};

// When the view may redraw: at most once every kInterval while data arrive,
// nothing while the line is quiet. A data message inside the interval asks
// for one deferred refresh at the interval's end, so the last bytes of a
// burst always appear; while the last minute's graph still shows traffic the
// view redraws once a second, so the rate falls to zero on screen.
class RefreshGate {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds kInterval{100};
    static constexpr std::chrono::milliseconds kGraphStep{1000};

    // A data message: true to refresh now. Otherwise Deferred() says when.
    bool OnData(Clock::time_point now);
    // The window refreshed (for any reason) at `now`.
    void Refreshed(Clock::time_point now);
    // How long until the deferred refresh asked for, or a negative duration
    // when none is wanted. `graphBusy`: the graph shows traffic of the last minute.
    std::chrono::milliseconds Deferred(Clock::time_point now, bool graphBusy) const;
    // A data message as a window takes it: zero to refresh now, else how long
    // until the refresh it asks for. Inside the interval that deadline replaces
    // a later one the graph asked for, so new bytes appear at the interval's
    // end, not a second later with the graph.
    std::chrono::milliseconds DataArrived(Clock::time_point now) {
        if (OnData(now)) return std::chrono::milliseconds(0);
        return std::max(std::chrono::milliseconds(0), Deferred(now, false));
    }

private:
    Clock::time_point m_last{};
    bool m_pending = false;
};

// A rectangle on the desktop, in pixels: a window's, or a screen's work area.
struct ViewRect {
    int left = 0, top = 0, width = 0, height = 0;
    bool operator==(const ViewRect&) const = default;
};
// Where a view left at `place` opens again, on screens whose work areas are
// `screens`: where it was when it lies on one of them; moved onto the screen
// it overlaps most when it lies partly off it and fits there; nothing (the
// toolkit's own size and place) when it is off every screen, larger than the
// screen it is on, or smaller than a usable view.
std::optional<ViewRect> PlaceOnScreens(const ViewRect& place, const std::vector<ViewRect>& screens);
inline constexpr int kMinViewWidth = 200, kMinViewHeight = 150;

// Whether the view was open, in which mode, and where, per user: in the user
// store, beside the port keys (never one of them), so no port name can collide.
struct LiveViewState {
    bool open = false;
    LiveViewMode mode = LiveViewMode::Hex;
    // Its rectangle as its toolkit places it; none before it was first shown
    // (and saving none keeps the stored one).
    std::optional<ViewRect> place;
    // The time column, and text decoded as UTF-8.
    bool times = true;
    bool utf8 = false;
};
inline constexpr const char* kLiveViewKey = "Software\\Orvane\\Daxwell Live View";
LiveViewState LoadLiveViewState();
void SaveLiveViewState(const LiveViewState& state);

}  // namespace tarnwell
