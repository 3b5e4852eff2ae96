// The sample-rate command (0x01) as it reaches the instrument.
#include <gtest/gtest.h>

#include <array>
#include <cmath>

#include "fake_device.h"
#include "quarvex.h"
#include "wire.h"

namespace qvx::test {
namespace {

using Lines = std::vector<std::string>;

// The parameters run in a different order from the fields of TriggerSettings, with the time base
// first because the tests vary it most. The defaults form a record the export accepts, and the
// last field, the alternate word, stays 0.
TriggerSettings settings(std::uint16_t timebase, std::uint16_t source = 0, std::uint16_t channels = 2,
                         std::uint16_t position = 50, std::uint16_t deep = 0)
{
    return {source, channels, timebase, position, deep, 0};
}

// Sends the record and returns the one bulk write.
Bytes command_of(const TriggerSettings &s, std::uint32_t flag = 0)
{
    FakeDevice fake;
    EXPECT_EQ(dsoSetTriggerAndSampleRate(0, flag, &s), 1);
    const auto writes = fake.bulk_writes();
    EXPECT_EQ(writes.size(), 1u);
    // EXPECT_EQ doesn't stop the test, so a missing write yields twelve zero bytes and callers can
    // still index the command without running past its end.
    return writes.empty() ? Bytes(12) : writes[0];
}

// The preset is 19 bits wide: byte 6 is lowest, byte 7 next, and the low three bits of byte 10 are
// on top. Bytes 00, EC and 07 give 0x7EC00.
std::uint32_t preset_of(const Bytes &c) { return c[6] | c[7] << 8 | (c[10] & 7) << 16; }

TEST(SampleRateCommand, WholeCommandForRepresentativeRecords)
{
    struct Case {
        TriggerSettings s;
        std::uint32_t flag;
        // The hex is spaced for reading, and the spaces are erased before the comparison. In the
        // second row byte 2 is 0x04, memory mode 1 with source code 0 and clock select 0. Byte 3
        // is 0x0E: channel code 2, plus 4 for interleave and 8 for the slope.
        const char *command;
        bool mode4;
    };
    const Case cases[] = {
        // fast, both channels, CH1 rising, mid-record
        {settings(0, 0, 2, 50, 0), 0, "010005020000 00ec 0000 0700", false},
        // interleaved by TriggerSource 2, falling slope, trigger at the start
        {settings(9, 2, 2, 0, 0), 1, "0100040e0000 00d8 0000 0700", false},
        // deep memory exception at 14: clock 3 with divider 0; external input; end of record
        {settings(14, 3, 3, 100, 1), 0, "01006a010000 feff 0000 0700", false},
        // last fast time base; TriggerFlag 3 sets the slope bit
        {settings(24, 1, 0, 99, 0), 3, "01008408f1d8 99ff 0000 0700", false},
        // first slow time base: no preset, then the mode-4 request
        {settings(25, 4, 2, 30, 0), 0, "01008202edff 0000 0000 0000", true},
        {settings(37, 0, 3, 0, 1), 1, "01008109edff 0000 0000 0000", true},
        // deep memory exception at 12: clock select 0, not 1
        {settings(12, 0, 0, 50, 1), 0, "010009000000 00c0 0000 0700", false},
        // deep memory exception at 19: -99; TriggerFlag 2 leaves the slope clear
        {settings(19, 1, 2, 100, 1), 2, "010088029dff feff 0000 0700", false},
    };
    for (const Case &c : cases) {
        std::string expected = c.command;
        std::erase(expected, ' ');
        SCOPED_TRACE(expected);
        FakeDevice fake;
        EXPECT_EQ(dsoSetTriggerAndSampleRate(0, c.flag, &c.s), 1);
        Lines lines{kMode1, kStatus, "W " + expected};
        // Slow time bases, index 25 and up, add a second mode request and status query after the
        // command.
        if (c.mode4)
            lines.insert(lines.end(), {kMode4, kStatus});
        EXPECT_EQ(wire(fake), lines);
        EXPECT_EQ(fake.open_handles(), 0);
    }
}

TEST(SampleRateCommand, ClockAndMemoryModeFollowTheTimeBaseTable)
{
    struct Row {
        std::uint8_t select;
        std::uint16_t divider;
        std::uint8_t deep_select;
        std::uint16_t deep_divider;
    };
    // Indices 0 to 10 keep the zeros set here: clock select 0 and divider 0 for both record
    // lengths.
    std::array<Row, 38> table{};
    table[11] = {1, 0, 0, 0};
    table[12] = {2, 0, 0, 0};
    table[13] = {3, 0xFFFF, 2, 0xFFFF};
    table[14] = {4, 0xFFFC, 3, 0x0000};
    const std::uint16_t column[] = {0xFFF7, 0xFFE8, 0xFFCE, 0xFF9C, 0xFF07, 0xFE0D, 0xFC19, 0xF63D, 0xEC79, 0xD8F1};
    // From index 15 on, a deep divider equals the normal one of the index before it, so 16 deep is
    // 0xFFF7 like 15 normal. Index 19 breaks the pattern with 0xFF9D where 18 has 0xFF9C, so the
    // column can't be replaced by a shifted lookup.
    const std::uint16_t deep_column[] = {0xFFFC, 0xFFF7, 0xFFE8, 0xFFCE, 0xFF9D,
                                         0xFF07, 0xFE0D, 0xFC19, 0xF63D, 0xEC79};
    for (int i = 15; i <= 24; ++i)
        table[i] = {4, column[i - 15], 4, deep_column[i - 15]};
    // Slow time bases share one divider, and deep memory makes no difference to it.
    for (int i = 25; i <= 37; ++i)
        table[i] = {4, 0xFFED, 4, 0xFFED};

    for (std::uint16_t index = 0; index <= 37; ++index) {
        // 0x8000 shows that any nonzero word selects deep memory, not just 1 or a set low bit.
        for (std::uint16_t deep : {0, 1, 0x8000}) {
            SCOPED_TRACE(testing::Message() << "index " << index << " deep " << deep);
            const Row &r = table[index];
            FakeDevice fake;
            const TriggerSettings s = settings(index, 0, 2, 50, deep);
            ASSERT_EQ(dsoSetTriggerAndSampleRate(0, 0, &s), 1);
            const Bytes c = fake.bulk_writes().at(0);
            ASSERT_EQ(c.size(), 12u);
            EXPECT_EQ(c[2] >> 5, deep ? r.deep_select : r.select);
            // The divider is sent low byte first, so 0xD8F1 travels as F1 D8.
            EXPECT_EQ(c[4] | c[5] << 8, deep ? r.deep_divider : r.divider);
            // The slow time base is tested first and wins over deep memory: index 30 with deep set
            // gives mode 0, not 2.
            const int memory_mode = index > 24 ? 0 : deep ? 2 : 1;
            EXPECT_EQ(c[2] >> 2 & 7, memory_mode);
            if (index > 24) {
                EXPECT_EQ(preset_of(c), 0u);
            }
            for (int unassigned : {1, 8, 9, 11})
                EXPECT_EQ(c[unassigned], 0);
            // Bits outside the known fields must stay clear: byte 10 holds just the top three
            // preset bits, and byte 3 uses its low four.
            EXPECT_EQ(c[10] & 0xF8, 0);
            EXPECT_EQ(c[3] & 0xF0, 0);
            const auto modes = fake.events(Event::Vendor);
            EXPECT_EQ(modes.size(), index > 24 ? 4u : 2u);  // mode request + status, once or twice
            if (index > 24) {
                // Entry 2 is the second mode request, because entries 0 and 1 are the first
                // request and its status query.
                EXPECT_EQ(hex(modes[2].data), "0f010101000000000000");
            }
        }
    }
}

TEST(SampleRateCommand, SlowTimeBaseSwitchesModeBeforeTheCommandHandleCloses)
{
    FakeDevice fake;
    const TriggerSettings s = settings(25);
    ASSERT_EQ(dsoSetTriggerAndSampleRate(0, 0, &s), 1);
    std::vector<Event::Kind> kinds;
    for (const Event &e : fake.events())
        kinds.push_back(e.kind);
    using K = Event::Kind;
    // The mode-4 request opens a second handle while the command's handle is still open, so two
    // opens occur with no close between them and the last close belongs to the command. Closing
    // the command handle earlier would change this order.
    EXPECT_EQ(kinds, (std::vector<K>{K::Open, K::Vendor, K::Vendor, K::Close,  // mode 1
                                     K::Open, K::BulkWrite,                    // command
                                     K::Open, K::Vendor, K::Vendor, K::Close,  // mode 4
                                     K::Close}));
}

TEST(SampleRateCommand, PostTriggerPresetForBothRecordLengths)
{
    struct Case {
        std::uint16_t position;
        std::uint16_t deep;
        std::uint32_t preset;
    };
    // The preset is 0x80000 less the samples still to come after the trigger, truncated. At
    // position 50 of 10240 samples that is 524288 - 5120 = 519168, or 0x7EC00. At 99 it is
    // 524185.6, cut to 0x7FF99. Position 100 would give 0x80000, which needs a twentieth bit, and
    // 0x7FFFE is sent instead.
    const Case cases[] = {
        {0, 0, 0x7D800},
        {50, 0, 0x7EC00},
        {99, 0, 0x7FF99},
        {100, 0, 0x7FFFE},
        {0, 1, 0x78000},
        {50, 1, 0x7C000},
        {99, 1, 0x7FEB8},
        {100, 1, 0x7FFFE},
        // past the end of the record: taken as 100
        {101, 0, 0x7FFFE},
        {0xFFFF, 1, 0x7FFFE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "position " << c.position << " deep " << c.deep);
        EXPECT_EQ(preset_of(command_of(settings(5, 0, 2, c.position, c.deep))), c.preset);
    }
}

TEST(SampleRateCommand, PresetMatchesTheTruncatedDoubleFormulaAtEveryPosition)
{
    for (std::uint16_t deep : {0, 1})
        for (std::uint16_t p = 0; p < 100; ++p) {
            // One percent of the record length, 32768 or 10240 samples.
            const double step = deep ? 327.68 : 102.4;
            const auto reference = std::uint32_t(std::trunc(524288.0 - (100 - p) * step));
            // Time base 20 is a fast one; from 25 up the preset is zero and there would be nothing
            // to compare.
            EXPECT_EQ(preset_of(command_of(settings(20, 0, 2, p, deep))), reference) << p << ' ' << deep;
        }
}

TEST(SampleRateCommand, SourceChannelAndSlopeCodes)
{
    struct Case {
        std::uint16_t source, channels;
        std::uint32_t flag;
        int source_code, channel_code, slope;
    };
    // Sources 0, 1 and 2, 3 and 4 map to codes 1, 0 and 2 in turn, and channel words 0, 2 and 3 to
    // codes 0, 2 and 1. Neither code equals its input throughout, so the words can't be copied
    // straight into the command.
    const Case cases[] = {
        {0, 2, 0, 1, 2, 0},
        {1, 2, 0, 0, 2, 0},
        {2, 2, 0, 0, 2, 0},
        {3, 2, 0, 2, 2, 0},
        {4, 2, 0, 2, 2, 0},
        {0, 0, 1, 1, 0, 1},
        {0, 3, 2, 1, 1, 0},
        {1, 3, 3, 0, 1, 1},
        // only bit 0 of the slot's low half counts
        {0, 2, 0xFFFF0000, 1, 2, 0},
        {0, 2, 0xFFFFFFFF, 1, 2, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.source << ' ' << c.channels << ' ' << c.flag);
        const Bytes cmd = command_of(settings(15, c.source, c.channels), c.flag);
        EXPECT_EQ(cmd[2] & 3, c.source_code);
        EXPECT_EQ(cmd[3] & 3, c.channel_code);
        EXPECT_EQ(cmd[3] >> 3 & 1, c.slope);
    }
}

TEST(SampleRateCommand, InterleaveBitOnTheFastestTimeBases)
{
    struct Case {
        std::uint16_t timebase, source, channels;
        int interleave;
    };
    // The bit is set up to time base 9 when the channel word is not 2 or the source is 2. Index 9
    // with channels 2 and source 0 gives 0, while source 2 gives 1. From index 10 on it stays
    // clear.
    const Case cases[] = {
        {9, 0, 3, 1}, {9, 0, 2, 0},  {9, 2, 2, 1},  {9, 1, 0, 1},  {0, 0, 0, 1},
        {0, 1, 2, 0}, {10, 0, 3, 0}, {10, 2, 2, 0}, {10, 0, 0, 0}, {11, 0, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.timebase << ' ' << c.source << ' ' << c.channels);
        EXPECT_EQ(command_of(settings(c.timebase, c.source, c.channels))[3] >> 2 & 1, c.interleave);
    }
}

TEST(SampleRateCommand, RecordsWithoutAnEncodingAreRefusedWithNothingSent)
{
    // Valid records have a time base up to 37, a source up to 4 and a channel word of 0, 2 or 3;
    // channel word 1 is refused although it lies inside the range. An oversized trigger position
    // is not refused but taken as 100.
    const TriggerSettings refused[] = {
        settings(38),      settings(0xFFFF),  settings(5, 5),         settings(5, 0xFFFF),
        settings(5, 0, 1), settings(5, 0, 4), settings(5, 0, 0xFFFF),
    };
    for (const TriggerSettings &s : refused) {
        FakeDevice fake;
        EXPECT_EQ(dsoSetTriggerAndSampleRate(0, 0, &s), 0);
        EXPECT_TRUE(fake.events().empty());
    }
    FakeDevice fake;
    EXPECT_EQ(dsoSetTriggerAndSampleRate(0, 0, nullptr), 0);
    EXPECT_TRUE(fake.events().empty());
}

TEST(SampleRateCommand, IssuedIsOneWhateverTheWriteAndModeRequestsGive)
{
    FakeDevice fake;
    fake.fail_bulk_writes = true;
    fake.fail_vendor = true;
    // A slow time base brings the mode-4 request into the test as well, so both mode changes and
    // the command fail in one call.
    const TriggerSettings s = settings(30);
    // The result tells that the record was accepted and the command attempted, not that the
    // instrument received it.
    EXPECT_EQ(dsoSetTriggerAndSampleRate(0, 0, &s), 1);
    EXPECT_EQ(fake.bulk_writes().size(), 1u);
    EXPECT_EQ(fake.open_handles(), 0);
}

}  // namespace
}  // namespace qvx::test
