// Offset request 0xB4: positions interpolated between calibrated levels.
#include <gtest/gtest.h>

#include "fake_device.h"
#include "quarvex.h"
#include "wire_trace.h"

namespace {

using qvx::test::Bytes;
using qvx::test::FakeDevice;
using qvx::test::vendor_events;
using qvx::test::wire_trace;

// A small calibrated table. Channel 1 and channel 2 hold different pairs at
// each index, so reading the wrong half of the table shows.
ChannelLevelTable calibrated_table()
{
    // Each pair is (A, B): position 255 gives A, and position P gives A + (255 - P) * (B - A) /
    // 256 with the quotient truncated toward zero. Pairs with A above B, such as (1000, 0), run
    // downward, and a pair of two equal words gives that word at every position.
    const std::uint16_t ch1[9][2] = {
        {2048, 3072}, {1000, 0},  {0, 256},   {0x2345, 0x2345}, {100, 612},
        {0, 65535},   {600, 601}, {700, 701}, {800, 1056},
    };
    const std::uint16_t ch2[9][2] = {
        {3000, 3512}, {0x3456, 0x3456}, {10, 266},    {1000, 0},    {2048, 3072},
        {65535, 0},   {1300, 1301},     {1400, 1401}, {1500, 1756},
    };
    ChannelLevelTable t{};
    for (int k = 0; k < 9; ++k) {
        // Channel 1 fills words 0 to 17 and channel 2 words 18 to 35, so the pairs for k = 8 sit
        // at 16, 17 and at 34, 35.
        t.Level[2 * k] = ch1[k][0];
        t.Level[2 * k + 1] = ch1[k][1];
        t.Level[18 + 2 * k] = ch2[k][0];
        t.Level[19 + 2 * k] = ch2[k][1];
    }
    t.Level[36] = 0;  // trigger pair
    t.Level[37] = 254;
    return t;
}

// The data stage of the one offset request. A missing request and a repeated one both come back
// empty, so a caller's check for 17 bytes catches either.
Bytes offset_stage(const FakeDevice &dev)
{
    const auto r = vendor_events(dev, 0xB4);
    return r.size() == 1 ? r[0].data : Bytes{};
}

enum class Level { Ch1, Ch2, Trigger };

struct LevelCase {
    const char *what;
    Level level;
    // Range index of the channel under test. Trigger rows leave it at 0, since the table holds a
    // single trigger pair.
    std::uint16_t volt;
    std::uint16_t position;
    std::uint16_t word;  // the LevelWord before its tag
};

// For (1000, 0) at position 0 the step is 255 * -1000 / 256 = -996.09, cut to -996, so the word is
// 4; rounding down would give 3. Results wrap at 16 bits: the trigger at position 300 gives -45 *
// 254 / 256 = -44, sent as 0xFFD4. The row at 65534 multiplies -65279 by 65535, which a signed
// 32-bit integer cannot hold.
const LevelCase kLevelCases[] = {
    {"(2048,3072) top of range", Level::Ch1, 0, 0, 3068},
    {"(2048,3072) one step down", Level::Ch1, 0, 1, 3064},
    {"(2048,3072) middle", Level::Ch1, 0, 128, 2556},
    {"(2048,3072) last step", Level::Ch1, 0, 254, 2052},
    {"(2048,3072) position 255 is A exactly", Level::Ch1, 0, 255, 2048},
    {"(2048,3072) 256 extrapolates", Level::Ch1, 0, 256, 2044},
    {"(2048,3072) 300 extrapolates", Level::Ch1, 0, 300, 1868},
    {"(1000,0) downward, truncated toward zero", Level::Ch1, 1, 0, 4},
    {"(1000,0) middle", Level::Ch1, 1, 128, 504},
    {"(1000,0) position 255 is A", Level::Ch1, 1, 255, 1000},
    {"(1000,0) 300 extrapolates above A", Level::Ch1, 1, 300, 1175},
    {"(0,256) lands on 255 - P", Level::Ch1, 2, 0, 255},
    {"(0,256) lands on 255 - P", Level::Ch1, 2, 100, 155},
    {"(0,256) position 255 is A", Level::Ch1, 2, 255, 0},
    {"(100,612)", Level::Ch1, 4, 0, 610},
    {"(100,612)", Level::Ch1, 4, 77, 456},
    {"(0,65535) full span", Level::Ch1, 5, 0, 65279},
    {"(0,65535) product beyond 32 bits", Level::Ch1, 5, 65534, 0x01FF},
    {"(800,1056) last index", Level::Ch1, 8, 0, 1055},
    {"(800,1056) last index at A", Level::Ch1, 8, 255, 800},
    {"ch2 (3000,3512) first index", Level::Ch2, 0, 255, 3000},
    {"ch2 (3000,3512) first index", Level::Ch2, 0, 0, 3510},
    {"ch2 (10,266)", Level::Ch2, 2, 55, 210},
    {"ch2 (1000,0) downward", Level::Ch2, 3, 0, 4},
    {"ch2 (2048,3072) middle", Level::Ch2, 4, 128, 2556},
    {"ch2 (65535,0) downward full span", Level::Ch2, 5, 0, 256},
    {"ch2 (65535,0) at A", Level::Ch2, 5, 255, 65535},
    {"ch2 (1500,1756) last index", Level::Ch2, 8, 0, 1755},
    {"ch2 (1500,1756) last index at A", Level::Ch2, 8, 255, 1500},
    {"trigger (0,254) top", Level::Trigger, 0, 0, 253},
    {"trigger (0,254) middle", Level::Trigger, 0, 128, 126},
    {"trigger (0,254) at A", Level::Trigger, 0, 255, 0},
    {"trigger (0,254) 300 goes below zero", Level::Trigger, 0, 300, 0xFFD4},
};

TEST(ChannelOffset, InterpolatesEachLevelBetweenItsCalibratedPair)
{
    const ChannelLevelTable table = calibrated_table();
    for (const LevelCase &c : kLevelCases) {
        SCOPED_TRACE(testing::Message() << c.what << ", volt " << c.volt << ", position " << c.position);
        FakeDevice dev;
        // Levels not under test rest at position 255 and index 6. These are valid settings, so the
        // call is accepted, and their words are not compared here.
        OffsetSettings p{255, 255, 255, 255, 255};
        std::uint16_t ch1_volt = 6, ch2_volt = 6;
        // Each level takes two bytes, high byte first: channel 1 at 0, channel 2 at 2, trigger at
        // 4. Channel 1 and the trigger share tag 0x20; only channel 2 uses 0x30.
        std::size_t first = 0;
        std::uint8_t tag = 0x20;
        switch (c.level) {
        case Level::Ch1:
            p.Ch1Position = c.position;
            ch1_volt = c.volt;
            break;
        case Level::Ch2:
            p.Ch2Position = c.position;
            ch2_volt = c.volt;
            first = 2;
            tag = 0x30;
            break;
        case Level::Trigger:
            p.TriggerLevelCh1 = c.position;
            first = 4;
            break;
        }
        ASSERT_EQ(dsoSetOffset(0, &p, ch1_volt, ch2_volt, 0, &table), 1);
        const Bytes stage = offset_stage(dev);
        ASSERT_EQ(stage.size(), 17u);
        // For the word 3068 = 0x0BFC on channel 1 the bytes are 0x0B | 0x20 = 0x2B and then 0xFC.
        EXPECT_EQ(stage[first], std::uint8_t((c.word >> 8) | tag));
        EXPECT_EQ(stage[first + 1], std::uint8_t(c.word));
    }
}

TEST(ChannelOffset, ExactRequestBytes)
{
    const ChannelLevelTable table = calibrated_table();
    FakeDevice dev;
    // With source 0 the trigger position is the third field, 0. The other two, 77 and 200, would
    // give 176 and 54 instead of 253, so picking the wrong field changes byte 5.
    const OffsetSettings p{128, 128, 0, 77, 200};
    ASSERT_EQ(dsoSetOffset(0, &p, 0, 4, 0, &table), 1);
    // 2556 = 0x09FC for both channels (tags 0x20 and 0x30), trigger 253.
    const Bytes expected = {0x29, 0xFC, 0x39, 0xFC, 0x20, 0xFD, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(offset_stage(dev), expected);
    const auto r = vendor_events(dev, 0xB4);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].direction, 0);
    EXPECT_EQ(r[0].value, 0);
    EXPECT_EQ(r[0].length, 17u);
    // No mode request: one open, the request, the close.
    const std::vector<std::string> trace = {"open", "vendor B4 out", "close"};
    EXPECT_EQ(wire_trace(dev), trace);
}

// The high bytes here already contain the tag bits, which is the only way to tell the two
// operations apart: 0x23 | 0x20 stays 0x23 where a sum would be 0x43, and 0x34 | 0x30 stays 0x34
// where a sum would be 0x64.
TEST(ChannelOffset, TagIsOredIntoTheHighByteNotAdded)
{
    const ChannelLevelTable table = calibrated_table();
    FakeDevice dev;
    const OffsetSettings p{40, 90, 255, 255, 255};
    // Channel 1 at index 3 is 0x2345 throughout, channel 2 at index 1 0x3456.
    ASSERT_EQ(dsoSetOffset(0, &p, 3, 1, 0, &table), 1);
    const Bytes stage = offset_stage(dev);
    ASSERT_EQ(stage.size(), 17u);
    EXPECT_EQ(stage[0], 0x23);
    EXPECT_EQ(stage[1], 0x45);
    EXPECT_EQ(stage[2], 0x34);
    EXPECT_EQ(stage[3], 0x56);
}

TEST(ChannelOffset, TriggerSourceSelectsTheTriggerPosition)
{
    const ChannelLevelTable table = calibrated_table();
    // Positions 0, 128, 255 give 253, 126, 0 on the trigger pair (0, 254).
    const OffsetSettings p{255, 255, 0, 128, 255};
    // Only the low half of the source counts, so 0x00010001 acts as 1 and 0x00020000 as 0. The
    // listed sources other than 0 and 1 expect 0, the result of the last position, 255.
    const std::pair<std::uint32_t, std::uint8_t> cases[] = {
        {0, 253}, {1, 126}, {2, 0}, {3, 0}, {4, 0}, {0xFFFF, 0}, {0x00010001, 126}, {0x00020000, 253},
    };
    for (auto [source, low_byte] : cases) {
        SCOPED_TRACE(source);
        FakeDevice dev;
        ASSERT_EQ(dsoSetOffset(0, &p, 0, 0, source, &table), 1);
        const Bytes stage = offset_stage(dev);
        ASSERT_EQ(stage.size(), 17u);
        EXPECT_EQ(stage[4], 0x20);
        EXPECT_EQ(stage[5], low_byte);
    }
}

TEST(ChannelOffset, RangeAboveEightIsRefusedAndNothingIsSent)
{
    const ChannelLevelTable table = calibrated_table();
    const OffsetSettings p{128, 128, 128, 128, 128};
    // The table itself would not stop index 9: for channel 1 it falls on word 18, the first pair
    // of channel 2, and for channel 2 on word 36, the trigger pair. One bad index is enough to
    // refuse the call, even beside a valid one.
    const std::pair<std::uint32_t, std::uint32_t> cases[] = {{9, 0}, {0, 9}, {0xFFFF, 0xFFFF}, {8, 0x0001FFFF}};
    for (auto [v1, v2] : cases) {
        SCOPED_TRACE(testing::Message() << v1 << ", " << v2);
        FakeDevice dev;
        EXPECT_EQ(dsoSetOffset(0, &p, v1, v2, 0, &table), 0);
        EXPECT_EQ(dev.io_count(), 0);
        EXPECT_EQ(dev.opens(), 0);
    }
    // The upper half of a range slot is ignored: 0x00010008 is index 8.
    FakeDevice dev;
    EXPECT_EQ(dsoSetOffset(0, &p, 0x00010008, 0x00010008, 0, &table), 1);
}

TEST(ChannelOffset, MissingRecordsAreRefused)
{
    const ChannelLevelTable table = calibrated_table();
    const OffsetSettings p{128, 128, 128, 128, 128};
    // The fake instrument is present, so the zeros come from the null pointers and not from a
    // missing device.
    FakeDevice dev;
    EXPECT_EQ(dsoSetOffset(0, nullptr, 0, 0, 0, &table), 0);
    EXPECT_EQ(dsoSetOffset(0, &p, 0, 0, 0, nullptr), 0);
    EXPECT_EQ(dev.io_count(), 0);
    EXPECT_EQ(dev.opens(), 0);
}

TEST(ChannelOffset, FailedRequestYieldsZero)
{
    const ChannelLevelTable table = calibrated_table();
    const OffsetSettings p{128, 128, 128, 128, 128};
    FakeDevice dev;
    dev.fail_vendor = true;
    EXPECT_EQ(dsoSetOffset(0, &p, 0, 0, 0, &table), 0);
    // The fake logs a request even when it fails it, so a count of one shows a single attempt with
    // no retry. The handle must be closed on this path too.
    EXPECT_EQ(vendor_events(dev, 0xB4).size(), 1u);
    EXPECT_EQ(dev.open_handles(), 0);
}

}  // namespace
