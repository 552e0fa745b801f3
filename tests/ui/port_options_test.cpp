// The port options as both windows' dialog shows them: the entries, what a
// typed amount stands for, what is refused, and the values that reach the
// logger. Built without any toolkit.
#include "port_options.h"

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

// What the store holds of a size: a DWORD of KiB, 2^32 - 1 of them.
const uint64_t kMaxSizeBytes = MaxBytesOf(PortSettingId::RotateSize);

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
            const PortOptions stored{index, ms, {}, {}};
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
    const PortOptions stored{true, 250, {}, {}};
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

TEST(PortOptions, RotationShownAndReadBack) {
    constexpr uint64_t M = uint64_t{1} << 20;
    const PortOptions stored{
        true, kDefaultSyncMs, RotationPolicy{100 * M, true, 30, 512 * 1024}, {}};
    const PortOptionsForm shown = FormFromOptions(stored);
    EXPECT_EQ(shown.rotateSize, "100");
    EXPECT_TRUE(shown.rotateDaily);
    EXPECT_EQ(shown.keepParts, "30");
    EXPECT_EQ(shown.keepSize, "512k");
    EXPECT_EQ(OptionsFromForm(shown, stored).options, stored) << "OK changes nothing";
    const PortOptionsForm none = FormFromOptions(PortOptions{});
    EXPECT_EQ(none.rotateSize, "") << "no rotation: the fields are empty";
    EXPECT_FALSE(none.rotateDaily);
    EXPECT_EQ(none.keepParts, "");
    EXPECT_EQ(none.keepSize, "");

    // Typed by the user: each field on its own, off again by emptying it.
    const struct {
        std::string size;
        bool daily;
        std::string parts, kept;
        RotationPolicy want;
    } cases[] = {
        {"", false, "", "", {}},
        {"2G", false, "", "", {2048 * M, false, 0, 0}},
        {"", true, "7", "", {0, true, 7, 0}},
        {" 50 ", true, "off", "1G", {50 * M, true, 0, 1024 * M}},
    };
    for (const auto& c : cases) {
        PortOptionsForm form = shown;
        form.rotateSize = c.size;
        form.rotateDaily = c.daily;
        form.keepParts = c.parts;
        form.keepSize = c.kept;
        const FormVerdict verdict = OptionsFromForm(form, stored);
        ASSERT_TRUE(verdict.options) << c.size << "|" << c.parts << "|" << c.kept;
        EXPECT_EQ(verdict.options->rotation, c.want) << c.size << "|" << c.parts << "|" << c.kept;
    }
}

// A field that is no amount keeps the dialog open on that field, says what
// was typed and what to type, and nothing is taken from the form.
TEST(PortOptions, RotationFieldsRefusedWithTheirText) {
    const struct {
        std::string size, parts, kept;
        OptionsField field;
        std::string refusal;
    } cases[] = {
        {"lots", "", "", OptionsField::RotateSize,
         "\"lots\" is no size: give megabytes (100), or 512k or 2G; leave it empty for no limit."},
        {"4194304", "", "", OptionsField::RotateSize,
         "\"4194304\" is no size: give megabytes (100), or 512k or 2G; leave it empty for no "
         "limit."},
        {"100", " -3 ", "", OptionsField::KeepParts,
         "\"-3\" is no number of parts: give 30, or leave it empty to keep all."},
        {"100", "1000000000", "", OptionsField::KeepParts,
         "\"1000000000\" is no number of parts: give 30, or leave it empty to keep all."},
        {"100", "30", "5T", OptionsField::KeepSize,
         "\"5T\" is no size: give megabytes (100), or 512k or 2G; leave it empty for no limit."},
        // The first field refused is the one named.
        {"x", "y", "z", OptionsField::RotateSize,
         "\"x\" is no size: give megabytes (100), or 512k or 2G; leave it empty for no limit."},
    };
    for (const auto& c : cases) {
        PortOptionsForm form = FormFromOptions(PortOptions{});
        form.rotateSize = c.size;
        form.keepParts = c.parts;
        form.keepSize = c.kept;
        const FormVerdict verdict = OptionsFromForm(form, PortOptions{});
        EXPECT_FALSE(verdict.options) << c.refusal;
        EXPECT_EQ(verdict.field, c.field) << c.refusal;
        EXPECT_EQ(verdict.refusal, c.refusal);
    }
}

// The frame gap's field: the setting's words with a space before the unit,
// empty for none; typed back it is the same gap, and a text that is no gap
// is refused on its field, before the rotation's.
TEST(PortOptions, TheFrameGapShownAndReadBack) {
    using Unit = FrameGap::Unit;
    const struct {
        FrameGap gap;
        const char* shown;
    } shown[] = {{{}, ""},
                 {{Unit::Characters, 3500}, "3.5 chars"},
                 {{Unit::Characters, 1000}, "1 char"},
                 {{Unit::Milliseconds, 1750}, "1.75 ms"}};
    for (const auto& c : shown) {
        PortOptions stored;
        stored.framing = c.gap;
        const PortOptionsForm form = FormFromOptions(stored);
        EXPECT_EQ(form.frameGap, c.shown);
        EXPECT_EQ(OptionsFromForm(form, stored).options, stored) << c.shown;
    }
    const struct {
        const char* typed;
        std::optional<FrameGap> gap;
    } typed[] = {{" ", FrameGap{}},
                 {"20ms", FrameGap{Unit::Milliseconds, 20000}},
                 {" 3.5 Chars ", FrameGap{Unit::Characters, 3500}},
                 {"off", FrameGap{}},
                 {"3.5", std::nullopt},
                 {"300 ms", std::nullopt}};
    for (const auto& c : typed) {
        PortOptionsForm form = FormFromOptions(PortOptions{});
        form.frameGap = c.typed;
        form.rotateSize = "lots";
        if (c.gap) {
            form.rotateSize.clear();
            const FormVerdict verdict = OptionsFromForm(form, PortOptions{});
            ASSERT_TRUE(verdict.options) << c.typed;
            EXPECT_EQ(verdict.options->framing, *c.gap) << c.typed;
            continue;
        }
        const FormVerdict verdict = OptionsFromForm(form, PortOptions{});
        EXPECT_FALSE(verdict.options) << c.typed;
        EXPECT_EQ(verdict.field, OptionsField::FrameGap) << c.typed;
        EXPECT_EQ(verdict.refusal, "\"" + std::string(c.typed) +
                                       "\" is no gap: give character times (3.5 chars) or "
                                       "milliseconds (20 ms), or leave it empty for none.");
    }
}

TEST(PortOptions, SizesAsTyped) {
    constexpr uint64_t k = 1024, M = k * k, G = M * k;
    const struct {
        const char* text;
        std::optional<uint64_t> bytes;
    } cases[] = {
        {"", 0},
        {"  ", 0},
        {"0", 0},
        {"off", 0},
        {"OFF", 0},
        {"100", 100 * M},
        {" 100 ", 100 * M},
        {"100M", 100 * M},
        {"100 MB", 100 * M},
        {"100mib", 100 * M},
        {"512k", 512 * k},
        {"512KB", 512 * k},
        {"2G", 2 * G},
        {"2gib", 2 * G},
        {"1000b", 1000},
        {"4194303", 4194303 * M},  // the largest whole megabytes the store holds
        {"4194304", std::nullopt},
        {"4294967295k", 4294967295 * k},
        {"4294967296k", std::nullopt},
        {"4096G", std::nullopt},
        {"99999999999999999999999", std::nullopt},
        {"1.5", std::nullopt},
        {"-5", std::nullopt},
        {"M", std::nullopt},
        {"5 T", std::nullopt},
        {"1e6", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(SizeFromText(c.text, kMaxSizeBytes), c.bytes) << c.text;
}

TEST(PortOptions, EverySizeHasAnExactText) {
    const struct {
        uint64_t bytes;
        const char* text;
    } cases[] = {
        {0, ""},
        {1, "1b"},
        {1000, "1000b"},
        {1024, "1k"},
        {1536 * 1024, "1536k"},
        {1 << 20, "1"},
        {uint64_t{100} << 20, "100"},
        {uint64_t{5} << 30, "5120"},
        {kMaxSizeBytes, "4294967295k"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SizeText(c.bytes), c.text) << c.bytes;
        EXPECT_EQ(SizeFromText(c.text, kMaxSizeBytes), c.bytes) << c.text;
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
    PortLogger logger("ttyV0");
    // The defaults: index on, within a second, no rotation.
    EXPECT_EQ(OptionsOf(logger), PortOptions{});
    EXPECT_FALSE(OptionsOf(logger).rotation.Rotates());
    const RotationPolicy rotation{uint64_t{100} << 20, true, 30, uint64_t{5} << 30};
    const FrameGap gap{FrameGap::Unit::Characters, 3500};
    ApplyOptions(logger, PortOptions{false, kSyncOff, rotation, gap});
    EXPECT_FALSE(logger.TimeIndexOn());
    EXPECT_EQ(logger.SyncIntervalMs(), kSyncOff);
    EXPECT_EQ(logger.Rotation(), rotation);
    EXPECT_EQ(logger.Framing(), gap);
    EXPECT_EQ(OptionsOf(logger), (PortOptions{false, kSyncOff, rotation, gap}));
}

TEST(PortOptions, CaptionNamesThePort) {
    EXPECT_EQ(PortOptionsCaption("COM5"), "Port options - COM5");
}

}  // namespace
}  // namespace tarnwell
