// The port options as both windows' dialog shows them: the entries, what a
// typed amount stands for, what is refused, and the values that reach the
// logger. Built without any toolkit.
#include "port_options.h"

#include <gtest/gtest.h>

#include "queue_owner.h"

namespace tarnwell {
namespace {

TEST(PortOptions, SyncEntriesAreTheUsualChoicesAndAnUnusualStoredOne) {
    const std::vector<std::string> usual = {"At every block", "Within a second",
                                            "Within five seconds", "Left to the system"};
    EXPECT_EQ(SyncEntries(kDefaultSyncMs), usual);
    EXPECT_EQ(SyncEntries(kSyncOff), usual);
    std::vector<std::string> withOwn = usual;
    withOwn.push_back("Within 250 ms");
    EXPECT_EQ(SyncEntries(250), withOwn);
}

// Every stored interval, usual or not, and either index setting comes back
// unchanged from a form that the user left as it was: OK changes nothing.
TEST(PortOptions, AFormLeftAsItWasGivesTheSameOptions) {
    for (uint32_t ms : {0u, 1000u, 5000u, kSyncOff, 250u, 60000u}) {
        for (bool index : {true, false}) {
            const PortOptions stored{index, ms};
            const PortOptionsForm form = FormFromOptions(stored);
            EXPECT_EQ(form.timeIndex, index);
            EXPECT_EQ(SyncEntries(ms)[static_cast<size_t>(form.syncChoice)], SyncIntervalText(ms));
            const FormVerdict verdict = OptionsFromForm(form, stored);
            ASSERT_TRUE(verdict.options) << ms;
            EXPECT_EQ(*verdict.options, stored) << ms;
        }
    }
}

TEST(PortOptions, EachEntryStandsForItsInterval) {
    const PortOptions stored{true, 250};
    const struct {
        int choice;
        uint32_t ms;
    } cases[] = {{0, 0}, {1, 1000}, {2, 5000}, {3, kSyncOff}, {4, 250}};
    for (const auto& c : cases) {
        PortOptionsForm form = FormFromOptions(stored);
        form.syncChoice = c.choice;
        form.timeIndex = false;
        const FormVerdict verdict = OptionsFromForm(form, stored);
        ASSERT_TRUE(verdict.options) << c.choice;
        EXPECT_EQ(verdict.options->syncMs, c.ms) << c.choice;
        EXPECT_FALSE(verdict.options->timeIndex);
    }
    // Past the end, or no entry: refused, with the list to mark.
    for (int choice : {-1, 5}) {
        PortOptionsForm form = FormFromOptions(stored);
        form.syncChoice = choice;
        const FormVerdict verdict = OptionsFromForm(form, stored);
        EXPECT_FALSE(verdict.options);
        EXPECT_EQ(verdict.field, OptionsField::Sync);
        EXPECT_FALSE(verdict.refusal.empty());
    }
    // Without an unusual stored interval there is no fifth entry.
    PortOptionsForm form = FormFromOptions(PortOptions{});
    form.syncChoice = 4;
    EXPECT_FALSE(OptionsFromForm(form, PortOptions{}).options);
}

TEST(PortOptions, MegabytesAsTyped) {
    const struct {
        const char* text;
        std::optional<uint64_t> bytes;
    } cases[] = {
        {"", 0},
        {"  ", 0},
        {"0", 0},
        {"100", 100'000'000},
        {" 100 ", 100'000'000},
        {"0.5", 500'000},
        {"0,5", 500'000},
        {"1.000001", 1'000'001},
        {"0.000001", 1},
        {".25", 250'000},
        {"100000000", 100'000'000'000'000},
        {"100000000.000001", std::nullopt},
        {"100000001", std::nullopt},
        {"99999999999999999999999", std::nullopt},
        {"1.0000001", std::nullopt},
        {"1.2.3", std::nullopt},
        {".", std::nullopt},
        {"-5", std::nullopt},
        {"5 MB", std::nullopt},
        {"1e6", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(BytesFromMegabytes(c.text), c.bytes) << c.text;
}

TEST(PortOptions, EveryByteCountHasAnExactText) {
    const struct {
        uint64_t bytes;
        const char* text;
    } cases[] = {
        {0, ""},
        {1, "0.000001"},
        {500'000, "0.5"},
        {1'000'000, "1"},
        {1'000'001, "1.000001"},
        {123'450'000, "123.45"},
        {100'000'000'000'000, "100000000"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MegabytesText(c.bytes), c.text) << c.bytes;
        EXPECT_EQ(BytesFromMegabytes(c.text), c.bytes) << c.text;
    }
}

TEST(PortOptions, CountsAsTyped) {
    const struct {
        const char* text;
        std::optional<uint32_t> count;
    } cases[] = {
        {"", 0},
        {"0", 0},
        {" 7 ", 7},
        {"10000", 10000},
        {"10001", std::nullopt},
        {"-1", std::nullopt},
        {"2.5", std::nullopt},
        {"x", std::nullopt},
        {"99999999999999999999", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(CountFromText(c.text, 10000), c.count) << c.text;
}

TEST(PortOptions, ReadFromAndAppliedToALogger) {
    test::QueueOwner owner;
    PortLogger logger("ttyV0", true, owner, 0);
    EXPECT_EQ(OptionsOf(logger), PortOptions{});  // the defaults: index on, within a second
    ApplyOptions(logger, PortOptions{false, kSyncOff});
    EXPECT_FALSE(logger.TimeIndexOn());
    EXPECT_EQ(logger.SyncIntervalMs(), kSyncOff);
    EXPECT_EQ(OptionsOf(logger), (PortOptions{false, kSyncOff}));
}

TEST(PortOptions, CaptionNamesThePort) {
    EXPECT_EQ(PortOptionsCaption("COM5"), "Port options - COM5");
}

}  // namespace
}  // namespace tarnwell
