// Gain command 0x07 and switch request 0xB5 for every vertical setting.
#include <gtest/gtest.h>

#include <array>

#include "fake_device.h"
#include "quarvex.h"
#include "wire_trace.h"

namespace {

using qvx::test::Bytes;
using qvx::test::FakeDevice;
using qvx::test::vendor_events;
using qvx::test::wire_trace;

// What each VoltIndex must put on the wire, written out by hand: gain code,
// then the two range switch bytes of channel 1 (bytes 1, 2) and channel 2
// (bytes 4, 5).
struct RangeRow {
    unsigned gain;
    // Each byte controls one bit, and the other seven are its inverse: bit 2 of channel 1's high
    // byte is either set alone, 0x04, or cleared alone, 0xFB. The remaining bytes follow the same
    // pattern with bits of their own.
    std::uint8_t ch1_high, ch1_mid, ch2_high, ch2_mid;
};
// The gain code runs 0, 1, 2 and repeats every three ranges, while the switch bytes change only
// between the groups 0-2, 3-5 and 6-8. Neighbouring ranges in a group therefore differ in the gain
// command alone.
constexpr RangeRow kRanges[9] = {
    {0, 0xFB, 0xF7, 0xDF, 0xBF}, {1, 0xFB, 0xF7, 0xDF, 0xBF}, {2, 0xFB, 0xF7, 0xDF, 0xBF},
    {0, 0xFB, 0x08, 0xDF, 0x40}, {1, 0xFB, 0x08, 0xDF, 0x40}, {2, 0xFB, 0x08, 0xDF, 0x40},
    {0, 0x04, 0x08, 0x20, 0x40}, {1, 0x04, 0x08, 0x20, 0x40}, {2, 0x04, 0x08, 0x20, 0x40},
};

// Channel 1's gain code takes bits 0 and 1 of byte 2 and channel 2's takes bits 2 and 3, over a
// fixed 0x30. Ranges 2 and 5 both have code 2, giving 0x30 | 2 | 8 = 0x3A. Both indexes must be 0
// to 8.
Bytes expected_gain(unsigned v1, unsigned v2)
{
    return {0x07, 0x0F, std::uint8_t(0x30 | kRanges[v1].gain | kRanges[v2].gain << 2), 0, 0, 0, 0, 0};
}

Bytes expected_switches(unsigned v1, unsigned c1, unsigned v2, unsigned c2, std::uint8_t trigger_byte)
{
    // Byte 0 and bytes 8 to 16 stay zero, and comparing the whole stage checks them as well.
    Bytes s(17, 0);
    s[1] = kRanges[v1].ch1_high;
    s[2] = kRanges[v1].ch1_mid;
    // The coupling bytes use the same one-bit scheme: bit 1 for channel 1 and bit 4 for channel 2,
    // each set alone for coupling 1 and cleared alone otherwise.
    s[3] = c1 == 1 ? 0x02 : 0xFD;
    s[4] = kRanges[v2].ch2_high;
    s[5] = kRanges[v2].ch2_mid;
    s[6] = c2 == 1 ? 0x10 : 0xEF;
    s[7] = trigger_byte;
    return s;
}

TEST(VoltageAndCoupling, EveryRangeAndCouplingOfEitherChannel)
{
    // The other channel holds a setting unlike the one under test, so a
    // byte landing in the wrong channel shows.
    constexpr unsigned kOtherVolt = 7, kOtherCoupling = 1;
    for (int channel = 1; channel <= 2; ++channel) {
        for (unsigned volt = 0; volt <= 8; ++volt) {
            for (unsigned coupling : {0u, 1u}) {
                SCOPED_TRACE(testing::Message()
                             << "channel " << channel << " volt " << volt << " coupling " << coupling);
                // A new fake for each combination, so that the counts of one write and one switch
                // request start from zero.
                FakeDevice dev;
                const unsigned v1 = channel == 1 ? volt : kOtherVolt;
                const unsigned c1 = channel == 1 ? coupling : kOtherCoupling;
                const unsigned v2 = channel == 2 ? volt : kOtherVolt;
                const unsigned c2 = channel == 2 ? coupling : kOtherCoupling;
                ASSERT_EQ(dsoSetVoltageAndCoupling(0, v1, v2, c1, c2, 0), 1);

                const auto writes = dev.bulk_writes();
                ASSERT_EQ(writes.size(), 1u);
                EXPECT_EQ(writes[0], expected_gain(v1, v2));
                const auto sw = vendor_events(dev, 0xB5);
                ASSERT_EQ(sw.size(), 1u);
                EXPECT_EQ(sw[0].data, expected_switches(v1, c1, v2, c2, 0x01));
                EXPECT_EQ(sw[0].direction, 0);
                EXPECT_EQ(sw[0].value, 0);
                EXPECT_EQ(dev.open_handles(), 0);
            }
        }
    }
}

TEST(VoltageAndCoupling, KnownGainBytes)
{
    FakeDevice dev;
    ASSERT_EQ(dsoSetVoltageAndCouplingFirst(0, 4, 7, 0, 0), 1);
    ASSERT_EQ(dsoSetVoltageAndCouplingFirst(0, 0, 0, 0, 0), 1);
    const auto writes = dev.bulk_writes();
    ASSERT_EQ(writes.size(), 2u);
    // Ranges 4 and 7 both have gain code 1, so the byte is 0x30 | 1 | 1 << 2 = 0x35. These
    // literals check the command without going through expected_gain.
    EXPECT_EQ(writes[0][2], 0x35);
    EXPECT_EQ(writes[1][2], 0x30);
}

TEST(VoltageAndCoupling, OnlyCouplingOneSetsTheCouplingBit)
{
    struct Case {
        std::uint32_t coupling;
        std::uint8_t ch1_byte, ch2_byte;
    };
    // The value is compared with 1 as a whole 16-bit number: 3 has bit 0 set and still counts as
    // off, whereas dsoSetFilt would take it as on.
    const Case cases[] = {
        {0, 0xFD, 0xEF},          {1, 0x02, 0x10},          {2, 0xFD, 0xEF}, {3, 0xFD, 0xEF},
        {0xFFFF, 0xFD, 0xEF},     {0x00010001, 0x02, 0x10},  // the upper half of the slot is ignored
        {0x00010000, 0xFD, 0xEF},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.coupling);
        FakeDevice dev;
        ASSERT_EQ(dsoSetVoltageAndCouplingSecond(0, 0, 0, c.coupling, c.coupling, 0), 1);
        const auto sw = vendor_events(dev, 0xB5);
        ASSERT_EQ(sw.size(), 1u);
        EXPECT_EQ(sw[0].data[3], c.ch1_byte);
        EXPECT_EQ(sw[0].data[6], c.ch2_byte);
    }
}

TEST(VoltageAndCoupling, OnlyTriggerSourceThreeClearsTheTriggerInputBit)
{
    struct Case {
        std::uint32_t source;
        std::uint8_t byte7;
    };
    // The source is also cut to its low half, so 0x00010003 acts as 3.
    const Case cases[] = {{0, 0x01}, {1, 0x01}, {2, 0x01}, {3, 0xFE}, {4, 0x01}, {0xFFFF, 0x01}, {0x00010003, 0xFE}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.source);
        FakeDevice dev;
        ASSERT_EQ(dsoSetVoltageAndCouplingSecond(0, 3, 8, 1, 0, c.source), 1);
        const auto sw = vendor_events(dev, 0xB5);
        ASSERT_EQ(sw.size(), 1u);
        // Comparing the full stage shows that the trigger source changes byte 7 and nothing else.
        EXPECT_EQ(sw[0].data, expected_switches(3, 1, 8, 0, c.byte7));
    }
}

TEST(VoltageAndCoupling, RangeIsReadFromTheLowHalfOfItsSlot)
{
    FakeDevice dev;
    // The low halves select instrument 0, range 4 and range 8. Taken whole, both ranges would be
    // above 8 and the call would return 0.
    ASSERT_EQ(dsoSetVoltageAndCoupling(0xABCD0000, 0x00050004, 0xFFFF0008, 1, 1, 0), 1);
    const auto writes = dev.bulk_writes();
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0], expected_gain(4, 8));
    const auto sw = vendor_events(dev, 0xB5);
    ASSERT_EQ(sw.size(), 1u);
    EXPECT_EQ(sw[0].data, expected_switches(4, 1, 8, 1, 0x01));
}

// A range above 8 has no gain code and no switch bits: every export refuses
// it before anything reaches the instrument, not even the mode request.
TEST(VoltageAndCoupling, RangeAboveEightIsRefusedAndNothingIsSent)
{
    // Each channel is checked separately: a valid range on one side does not save the call, and
    // 0x0001FFFF still fails after its upper half is dropped, leaving 65535.
    const std::pair<std::uint32_t, std::uint32_t> cases[] = {{9, 0}, {0, 9}, {9, 9}, {0xFFFF, 4}, {4, 0x0001FFFF}};
    for (auto [v1, v2] : cases) {
        SCOPED_TRACE(testing::Message() << v1 << ", " << v2);
        FakeDevice dev;
        EXPECT_EQ(dsoSetVoltageAndCouplingFirst(0, v1, v2, 0, 0), 0);
        EXPECT_EQ(dsoSetVoltageAndCouplingSecond(0, v1, v2, 0, 0, 0), 0);
        EXPECT_EQ(dsoSetVoltageAndCoupling(0, v1, v2, 0, 0, 0), 0);
        EXPECT_EQ(dev.io_count(), 0);
        EXPECT_EQ(dev.opens(), 0);
    }
}

// The coupling arguments are both 1 here, yet no 0xB5 request follows; the couplings reach the
// instrument only through the second export or the combined one.
TEST(VoltageAndCoupling, FirstSendsModeRequestThenTheGainCommand)
{
    FakeDevice dev;
    ASSERT_EQ(dsoSetVoltageAndCouplingFirst(0, 2, 5, 1, 1), 1);
    const std::vector<std::string> expected = {"open", "vendor B3 out", "vendor B2 in", "close",
                                               "open", "bulk-write",    "close"};
    EXPECT_EQ(wire_trace(dev), expected);
    const auto mode = vendor_events(dev, 0xB3);
    ASSERT_EQ(mode.size(), 1u);
    EXPECT_EQ(mode[0].data, (Bytes{0x0F, 0x03, 0x03, 0x03, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(dev.bulk_writes().at(0), expected_gain(2, 5));
}

TEST(VoltageAndCoupling, SecondSendsOnlyTheSwitchRequest)
{
    FakeDevice dev;
    ASSERT_EQ(dsoSetVoltageAndCouplingSecond(0, 2, 5, 1, 0, 1), 1);
    const std::vector<std::string> expected = {"open", "vendor B5 out", "close"};
    EXPECT_EQ(wire_trace(dev), expected);
    const auto sw = vendor_events(dev, 0xB5);
    ASSERT_EQ(sw.size(), 1u);
    EXPECT_EQ(sw[0].length, 17u);
    EXPECT_EQ(sw[0].value, 0);
    // From the start the stage reads 00 FB F7 02 DF 40 EF 01: range 2 with coupling 1, range 5
    // with coupling 0, and trigger source 1.
    EXPECT_EQ(sw[0].data, expected_switches(2, 1, 5, 0, 0x01));
}

TEST(VoltageAndCoupling, CombinedSendsFirstThenSecond)
{
    FakeDevice dev;
    ASSERT_EQ(dsoSetVoltageAndCoupling(0, 6, 1, 0, 1, 3), 1);
    // Three separate open and close pairs: the mode request, the gain command and the switch
    // request. The order matters to a caller, since the gain has already been sent when the switch
    // request goes out.
    const std::vector<std::string> expected = {"open",       "vendor B3 out", "vendor B2 in", "close",         "open",
                                               "bulk-write", "close",         "open",         "vendor B5 out", "close"};
    EXPECT_EQ(wire_trace(dev), expected);
    EXPECT_EQ(dev.bulk_writes().at(0), expected_gain(6, 1));
    // Range 6 with coupling 0 gives 04 08 FD, range 1 with coupling 1 gives DF BF 10, and source 3
    // gives FE.
    EXPECT_EQ(vendor_events(dev, 0xB5).at(0).data, expected_switches(6, 0, 1, 1, 0xFE));
}

TEST(VoltageAndCoupling, ResultsFollowTheirOwnTransfer)
{
    {
        FakeDevice dev;
        dev.fail_bulk_writes = true;
        EXPECT_EQ(dsoSetVoltageAndCouplingFirst(0, 1, 1, 0, 0), 0);
        // The gain command's failure is not part of the combined result.
        EXPECT_EQ(dsoSetVoltageAndCoupling(0, 1, 1, 0, 0, 0), 1);
    }
    {
        FakeDevice dev;
        // Returning false makes the fake fail that request. Only 0xB5 is failed, so the mode
        // request before the gain command still succeeds.
        dev.on_vendor = [](const qvx::test::Event &e, std::span<std::uint8_t>) { return e.request != 0xB5; };
        EXPECT_EQ(dsoSetVoltageAndCouplingSecond(0, 1, 1, 0, 0, 0), 0);
        EXPECT_EQ(dsoSetVoltageAndCoupling(0, 1, 1, 0, 0, 0), 0);
        EXPECT_EQ(dev.bulk_writes().size(), 1u);  // the gain command still went out
        EXPECT_EQ(dev.open_handles(), 0);
    }
}

}  // namespace
