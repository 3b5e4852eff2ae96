// The readback decoder on its own: a hand-made image of the sample stream
// in, the channel records out, no device involved.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "acquisition/readback.h"

namespace qvx::acq {
namespace {

constexpr std::uint32_t kN = 10240;

// Pair p of the image carries p's low byte for CH2 and its high byte for
// CH1, so that each entry names the pair it came from.
std::vector<std::uint8_t> image(std::size_t bytes)
{
    std::vector<std::uint8_t> raw(bytes);
    for (std::size_t p = 0; p < bytes / 2; ++p) {
        raw[2 * p] = std::uint8_t(p);
        raw[2 * p + 1] = std::uint8_t(p >> 8);
    }
    return raw;
}

TEST(ReadbackDecoder, TwoChannelStreamRotatedToTheCaptureAddress)
{
    struct Case {
        const char *name;
        std::uint32_t a;
        std::uint32_t entry;
        std::uint32_t pair;  // the pair that entry holds
    };
    const Case cases[] = {
        {"address at the end: no rotation, first entry", kN - 1, 0, 0},
        {"address at the end: no rotation, middle", kN - 1, 4660, 4660},
        {"address 0: the record opens with pair 1", 0, 0, 1},
        {"address 0: entry N-2 is the last pair", 0, kN - 2, kN - 1},
        {"address 5000: opens with pair 5001", 5000, 0, 5001},
        {"address 5000: wraps to pair 0", 5000, kN - 5001, 0},
    };
    const auto raw = image(2 * kN);
    const TriggerSettings s{0, 2, 12, 50, 0, 0};
    ASSERT_EQ(choose_layout(s), Layout::TwoChannel);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint16_t> ch1(kN, 0xBEEF), ch2(kN, 0xBEEF);
        distribute(Layout::TwoChannel, raw.data(), kN, c.a, s, 0, {ch1.data(), ch2.data()});
        EXPECT_EQ(ch2[c.entry], c.pair & 0xFF);
        EXPECT_EQ(ch1[c.entry], c.pair >> 8);
        // The last entry repeats the one before it.
        EXPECT_EQ(ch1[kN - 1], ch1[kN - 2]);
        EXPECT_EQ(ch2[kN - 1], ch2[kN - 2]);
    }
}

TEST(ReadbackDecoder, ShortReadFillsTheFirst256EntriesUnrotated)
{
    const auto raw = image(kShortReadBytes);
    const TriggerSettings s{0, 2, 30, 50, 0, 0};
    ASSERT_EQ(choose_layout(s), Layout::Short);
    std::vector<std::uint16_t> ch1(kN, 0xBEEF), ch2(kN, 0xBEEF);
    distribute(Layout::Short, raw.data(), kN, 77, s, 0, {ch1.data(), ch2.data()});
    EXPECT_EQ(ch2[0], 0);
    EXPECT_EQ(ch2[200], 200);
    EXPECT_EQ(ch1[255], 0);
    EXPECT_EQ(ch2[255], 255);
    EXPECT_EQ(ch1[256], 0xBEEF) << "nothing past the 256 pairs is written";
    EXPECT_EQ(ch2[kN - 1], 0xBEEF);
}

}  // namespace
}  // namespace qvx::acq
