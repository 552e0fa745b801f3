// The gap records of a collected log's index: the ranges they add up to,
// their text both ways, and what a reader says of them.
#include "gap_records.h"

#include <gtest/gtest.h>

#include <vector>

namespace tarnwell {
namespace {

ByteRanges Of(std::initializer_list<ByteRange> list) {
    ByteRanges r;
    for (const ByteRange& b : list) r.Add(b);
    return r;
}

TEST(ByteRanges, AddJoinsAndRemoveSplits) {
    const struct {
        const char* what;
        ByteRanges ranges;
        std::vector<ByteRange> expected;
    } cases[] = {
        {"apart, in any order", Of({{20, 30}, {0, 10}}), {{0, 10}, {20, 30}}},
        {"touching", Of({{0, 10}, {10, 20}}), {{0, 20}}},
        {"one across three", Of({{0, 5}, {10, 15}, {20, 25}, {3, 22}}), {{0, 25}}},
        {"inside", Of({{0, 100}, {10, 20}}), {{0, 100}}},
        {"empty ones", Of({{5, 5}, {7, 3}}), {}},
    };
    for (const auto& c : cases) EXPECT_EQ(c.ranges.Ranges(), c.expected) << c.what;

    ByteRanges r = Of({{0, 100}, {200, 300}});
    r.Remove({50, 250});
    EXPECT_EQ(r.Ranges(), (std::vector<ByteRange>{{0, 50}, {250, 300}}));
    r.Remove({0, 10});
    r.Remove({290, 400});
    EXPECT_EQ(r.Ranges(), (std::vector<ByteRange>{{10, 50}, {250, 290}}));
    EXPECT_EQ(r.Bytes(), 80u);
    EXPECT_EQ(r.Within({40, 260}).Ranges(), (std::vector<ByteRange>{{40, 50}, {250, 260}}));
    EXPECT_FALSE(r.Intersects({50, 250}));
}

TEST(GapRecords, TextBothWaysAndWhatIsNoGapText) {
    const GapNote notes[] = {{GapNote::State::Missing, 4096, 0},
                             {GapNote::State::Filled, 100, 2500},
                             {GapNote::State::Lost, 7, 0},
                             {GapNote::State::Before, 153000, 0}};
    for (const GapNote& n : notes) {
        const auto back = ParseGapText(GapText(n));
        ASSERT_TRUE(back) << GapText(n);
        EXPECT_EQ(back->state, n.state);
        EXPECT_EQ(back->count, n.count);
        EXPECT_EQ(back->span, n.span);
    }
    EXPECT_EQ(GapText(notes[1]), "filled 100 +2500");
    for (const char* bad : {"", "missing", "missing x", "filled 100", "gone 5", "lost 5 6"})
        EXPECT_FALSE(ParseGapText(bad)) << bad;
}

TEST(GapRecords, TheRecordsAddUpToWhatIsMissingAndLost) {
    const auto gap = [](uint64_t offset, std::string text) {
        TimeRecord r;
        r.kind = TimeRecordKind::Gap;
        r.offset = offset;
        r.text = std::move(text);
        return r;
    };
    TimeRecord data;
    data.offset = 0;
    data.count = 5000;
    const std::vector<TimeRecord> records = {
        gap(0, "before 90000"),    data, gap(100, "missing 900"), gap(2000, "missing 1000"),
        gap(100, "filled 400 +5"),  // part of the first
        gap(2500, "lost 1000"),     // only what was missing is lost
        gap(3000, "garbled"),
    };
    const LogGaps gaps = GapsOf(records);
    EXPECT_EQ(gaps.missing.Ranges(), (std::vector<ByteRange>{{500, 1000}, {2000, 2500}}));
    EXPECT_EQ(gaps.lost.Ranges(), (std::vector<ByteRange>{{2500, 3000}}));
    EXPECT_EQ(gaps.streamBegins, 90000u);
    EXPECT_EQ(DescribeGaps(gaps),
              "the log begins at byte 90000 of its stream: the bytes before were sent before it "
              "was collected\n"
              "bytes 500 to 1000 of the log have not arrived (zeros until they do)\n"
              "bytes 2000 to 2500 of the log have not arrived (zeros until they do)\n"
              "bytes 2500 to 3000 of the log are lost: the sender no longer had them (zeros)\n");
    EXPECT_EQ(DescribeGaps(GapsOf({data})), "");
}

}  // namespace
}  // namespace tarnwell
