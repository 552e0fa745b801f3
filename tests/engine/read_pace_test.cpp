// A read's time-out arithmetic, its nap rule and the device's pace, on a clock
// the test sets: what a pseudo-terminal at one speed cannot show.
#include "read_pace.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include "read_timeout.h"

namespace tarnwell {
namespace {

using namespace std::chrono_literals;
using Clock = ReadTimeout::Clock;
const Clock::time_point t0 = Clock::time_point{} + 1000s;

double Millis(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

TEST(ReadTimeout, TheRecordsCases) {
    const struct {
        const char* what;
        COMMTIMEOUTS t;
        uint32_t count;
        bool immediate, any, mayNap, hasDeadline;
        std::chrono::milliseconds deadline;
    } cases[] = {
        {"the logger's", {0, 0, 300, 0, 300}, 65536, false, false, true, true, 300ms},
        {"immediate", {MAXDWORD, 0, 0, 0, 0}, 100, true, false, false, false, 0ms},
        {"as soon as any", {MAXDWORD, MAXDWORD, 500, 0, 0}, 100, false, true, false, true, 500ms},
        {"multiplier and constant", {0, 10, 100, 0, 0}, 50, false, false, true, true, 600ms},
        {"interval only", {20, 0, 0, 0, 0}, 10, false, false, false, false, 0ms},
        {"interval and total", {20, 0, 300, 0, 0}, 10, false, false, false, true, 300ms},
        {"none: for ever", {0, 0, 0, 0, 0}, 10, false, false, true, false, 0ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const ReadTimeout r(c.t, c.count, t0);
        EXPECT_EQ(r.Immediate(), c.immediate);
        EXPECT_EQ(r.ReturnOnAny(), c.any);
        EXPECT_EQ(r.MayNap(), c.mayNap);
        EXPECT_EQ(r.HasDeadline(), c.hasDeadline);
        if (c.hasDeadline) {
            EXPECT_EQ(r.Deadline(), t0 + c.deadline);
        }
        EXPECT_EQ(r.RemainingMs(t0, false, t0), c.hasDeadline ? int(c.deadline.count()) : -1);
    }
}

TEST(ReadTimeout, WhatIsLeftOfTheWait) {
    const ReadTimeout total({0, 0, 300, 0, 0}, 100, t0);
    EXPECT_EQ(total.RemainingMs(t0 + 100ms, true, t0), 200);
    EXPECT_EQ(total.RemainingMs(t0 + 299500us, true, t0), 1) << "rounded up, not to 0";
    EXPECT_EQ(total.RemainingMs(t0 + 400ms, true, t0), 0) << "past the deadline";
    EXPECT_EQ(total.Limit(t0 + 5s), t0 + 300ms);
    EXPECT_EQ(total.Limit(t0 + 100ms), t0 + 100ms);

    // The interval counts once a byte arrived, and the nearer end wins.
    const ReadTimeout gap({20, 0, 300, 0, 0}, 100, t0);
    EXPECT_EQ(gap.RemainingMs(t0 + 10ms, false, t0), 290);
    EXPECT_EQ(gap.RemainingMs(t0 + 60ms, true, t0 + 50ms), 10);
    EXPECT_EQ(gap.RemainingMs(t0 + 295ms, true, t0 + 290ms), 5);
    const ReadTimeout gapOnly({20, 0, 0, 0, 0}, 100, t0);
    EXPECT_EQ(gapOnly.RemainingMs(t0 + 60ms, false, t0), -1);
    EXPECT_EQ(gapOnly.RemainingMs(t0 + 60ms, true, t0 + 50ms), 10);
    EXPECT_EQ(gapOnly.Limit(t0 + 5s), t0 + 5s) << "no deadline to cap a sleep";
}

DCB Line(uint32_t baud, uint8_t bytes, uint8_t parity, uint8_t stop) {
    DCB d;
    d.BaudRate = baud;
    d.ByteSize = bytes;
    d.Parity = parity;
    d.StopBits = stop;
    return d;
}

// A start bit, the data bits, the parity bit and the stop bits per character.
TEST(ReadPace, LineRateFromBaudAndBitsPerCharacter) {
    const struct {
        DCB line;
        double bytesPerSecond;
    } cases[] = {
        {Line(9600, 8, NOPARITY, ONESTOPBIT), 960.0},
        {Line(115200, 8, NOPARITY, ONESTOPBIT), 11520.0},
        {Line(9600, 7, EVENPARITY, ONESTOPBIT), 960.0},
        {Line(9600, 8, ODDPARITY, ONESTOPBIT), 9600.0 / 11},
        {Line(9600, 8, NOPARITY, TWOSTOPBITS), 9600.0 / 11},
        {Line(9600, 8, MARKPARITY, TWOSTOPBITS), 800.0},
        {Line(300, 5, NOPARITY, ONE5STOPBITS), 40.0},
        {Line(256000, 6, SPACEPARITY, TWOSTOPBITS), 25600.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.line.BaudRate << " baud, " << int(c.line.ByteSize) << " bits, parity "
                     << int(c.line.Parity) << ", stop " << int(c.line.StopBits));
        EXPECT_NEAR(LineBytesPerSecond(c.line), c.bytesPerSecond, 1e-6);
    }
}

// A nap lasts the line's time for what the read still wants, for at most
// kNapBytes (short of the kernel's buffer, so a UART cannot overrun it), and
// never past the read's deadline.
TEST(ReadPace, NapLastsTheLinesTimeWithinTheBufferAndTheDeadline) {
    static_assert(kNapBytes < kFullMark && kFullMark < kKernelReceiveBuffer);
    const COMMTIMEOUTS logger{0, 0, 300, 0, 300}, slow{0, 0, 10000, 0, 0};
    const struct {
        const char* what;
        COMMTIMEOUTS t;
        Clock::duration at;
        double rate;
        uint32_t wanted;
        std::optional<Clock::duration> end;  // from t0
    } cases[] = {
        {"a few bytes: the line's time for them", slow, 10ms, 960.0, 96, 110ms},
        {"a whole block: no more than the buffer takes", slow, 10ms, 960.0, 65530, 10ms + 4000ms},
        {"a whole block at 115200", slow, 0ms, 11520.0, 65530, std::chrono::milliseconds(333)},
        {"a whole block at 9600 with the logger's time-out", logger, 10ms, 960.0, 65530, 300ms},
        {"a few bytes, sooner than the time-out", logger, 10ms, 960.0, 48, 60ms},
        {"too short to save a wake-up", slow, 0ms, 11520.0, 10, std::nullopt},
        {"the deadline almost reached", logger, 299ms, 960.0, 4000, std::nullopt},
        {"no line rate", slow, 0ms, 0.0, 100, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const ReadTimeout timeout(c.t, 65536, t0);
        const auto end = NapEnd(t0 + c.at, c.rate, c.wanted, timeout);
        ASSERT_EQ(end.has_value(), c.end.has_value());
        if (!end) continue;
        EXPECT_NEAR(Millis(*end - t0), Millis(*c.end), 0.5);
        const double arriving = std::chrono::duration<double>(*end - (t0 + c.at)).count() * c.rate;
        EXPECT_LE(arriving, kNapBytes + 0.5) << "the buffer could overrun during the nap";
    }
}

// A device faster than its line is seen after a read that found the buffer
// full, or after a nap that let it fill; it is taken back to its line rate only
// by a read that took the line's time for what it got.
TEST(ReadPace, FasterThanTheLineAndBack) {
    enum Step { Read, Nap, Begin, EndAtLineTime, EndFast, EndAborted };
    const struct {
        const char* what;
        std::vector<std::pair<Step, uint32_t>> steps;
        bool outpaced;
    } cases[] = {
        {"a fresh port", {}, false},
        {"a read that found the buffer full", {{Read, kFullMark}}, true},
        {"a read short of it", {{Read, kFullMark - 1}}, false},
        {"a nap that let the buffer fill", {{Nap, kFullMark}}, true},
        {"a nap short of it", {{Nap, kFullMark - 1}}, false},
        {"a read at the line's time afterwards",
         {{Read, kFullMark}, {Begin, 0}, {EndAtLineTime, 0}},
         false},
        {"a read that got more than the line carries",
         {{Read, kFullMark}, {Begin, 0}, {EndFast, 0}},
         true},
        {"an aborted read says nothing", {{Nap, kFullMark}, {Begin, 0}, {EndAborted, 0}}, true},
        {"the read that found it fast keeps it so",
         {{Begin, 0}, {Read, kFullMark}, {EndAtLineTime, 0}},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ReadPace pace;
        for (const auto& [step, n] : c.steps) {
            switch (step) {
                case Read:
                    pace.AfterRead(n);
                    break;
                case Nap:
                    EXPECT_EQ(pace.AfterNap(n), n >= kFullMark) << "held behind the nap";
                    break;
                case Begin:
                    pace.BeginRead();
                    break;
                case EndAtLineTime:  // 288 bytes at 960 a second take 300 ms
                    pace.EndRead(false, 960.0, 288, 300ms);
                    break;
                case EndFast:  // ten times the line rate
                    pace.EndRead(false, 960.0, 2880, 300ms);
                    break;
                case EndAborted:
                    pace.EndRead(true, 960.0, 10, 300ms);
                    break;
            }
        }
        EXPECT_EQ(pace.Outpaced(), c.outpaced);
        pace.Reset();
        EXPECT_FALSE(pace.Outpaced()) << "a new open starts at the line rate";
    }
}

// A read that carried about the line's worth for its time found the line busy
// to its end, and the bytes a nap then found began as late as the line could
// have carried them, never before the nap.
TEST(ReadPace, ABusyLineAndWhenItsNextBytesBegan) {
    const struct {
        const char* what;
        uint32_t done;
        Clock::duration took;
        double rate;
        bool busy;
    } reads[] = {
        {"a line's worth in a time-out", 3456, 300ms, 11520.0, true},
        {"a little short of it", 3200, 300ms, 11520.0, true},
        {"a burst and a pause", 1700, 300ms, 11520.0, false},
        {"more than the line carries", 20000, 300ms, 11520.0, true},
        {"too short a read to tell", 400, 30ms, 11520.0, false},
        {"no line rate", 3456, 300ms, 0.0, false},
    };
    for (const auto& r : reads) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(LineBusyThroughout(r.rate, r.done, r.took), r.busy);
    }
    const struct {
        const char* what;
        uint32_t queued;
        double rate;
        Clock::duration expected;  // after the nap's start
    } arrivals[] = {
        {"the line went on at once", 3456, 11520.0, 0ms},
        {"more than the line carries: from the nap's start", 9000, 11520.0, 0ms},
        {"a third of it: began two thirds in", 1152, 11520.0, 200ms},
        {"no line rate: from the nap's start", 10, 0.0, 0ms},
    };
    for (const auto& a : arrivals) {
        SCOPED_TRACE(a.what);
        EXPECT_NEAR(Millis(ArrivalOf(a.queued, a.rate, t0, t0 + 300ms) - t0), Millis(a.expected),
                    0.5);
    }
}

}  // namespace
}  // namespace tarnwell
