// dsoFFTBuffer: layouts, factors and trigger positions on a ramp and a step,
// coverage of the whole destination, source reads within the record,
// refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "quarvex.h"

namespace {

constexpr std::size_t kRecord = 10240;
constexpr std::uint16_t kCanary = 0xFFFF;  // above every code the sources here hold
constexpr std::size_t kGuard = 64;

TriggerSettings trigger(std::uint16_t timebase_field, std::uint16_t position, std::uint16_t mode,
                        std::uint16_t alternate)
{
    TriggerSettings t{};
    t.TriggerSource = 0;
    t.ChannelMode = mode;
    t.TimebaseIndex = timebase_field;
    t.TriggerPosition = position;
    t.DeepMemory = 0;
    t.AlternateTrigger = alternate;
    return t;
}

// The source sits inside a larger array whose neighbours hold codes far
// above the source's; any read outside the 10240 entries would carry them
// into the destination.
struct Source {
    std::vector<std::uint16_t> storage;
    explicit Source(std::vector<std::uint16_t> codes) : storage(kRecord + 2 * kGuard, 60000)
    {
        std::copy(codes.begin(), codes.end(), storage.begin() + kGuard);
    }
    const std::uint16_t *data() const { return storage.data() + kGuard; }
    std::uint16_t operator[](long i) const { return data()[std::clamp(i, 0L, long(kRecord) - 1)]; }
};

std::vector<std::uint16_t> ramp()
{
    std::vector<std::uint16_t> r(kRecord);
    for (std::size_t i = 0; i < kRecord; ++i)
        r[i] = static_cast<std::uint16_t>(5 * i);  // up to 51195, below the guard codes
    return r;
}

struct Layout {
    std::size_t D, s, d;
    double F;
};

// The layout each case should produce, worked out from the record's fields.
Layout expected_layout(const TriggerSettings &t)
{
    Layout l{};
    const unsigned P = t.TriggerPosition;
    l.D = t.TimebaseIndex < 5 ? 40000 : 10240;
    l.s = P == 100 ? 10239 : std::size_t(P * 102.4);
    l.d = t.TimebaseIndex < 5 ? (P == 100 ? 29999 : 10000 + 200 * P) : l.s;
    l.F = t.ChannelMode == 2 && t.AlternateTrigger != 1 ? 67.0 : 33.5;
    return l;
}

// Runs the stretch into a destination of D entries plus a guard, all
// canaries, and checks that exactly the D entries were written.
std::vector<std::uint16_t> stretch(const TriggerSettings &t, const Source &src, std::size_t D)
{
    std::vector<std::uint16_t> dst(D + kGuard, kCanary);
    EXPECT_EQ(dsoFFTBuffer(&t, 5, dst.data(), src.data()), 5);
    for (std::size_t k = 0; k < D; ++k)
        if (dst[k] == kCanary) {
            ADD_FAILURE() << "entry " << k << " not written";
            break;
        }
    for (std::size_t k = D; k < dst.size(); ++k)
        if (dst[k] != kCanary) {
            ADD_FAILURE() << "wrote past the destination at " << k;
            break;
        }
    dst.resize(D);
    return dst;
}

struct StretchCase {
    std::uint16_t timebase_field, position, mode, alternate;
};

class StretchLayouts : public ::testing::TestWithParam<StretchCase> {};

TEST_P(StretchLayouts, RampIsInterpolatedAroundTheTriggerPoint)
{
    const auto c = GetParam();
    const TriggerSettings t = trigger(c.timebase_field, c.position, c.mode, c.alternate);
    const Layout l = expected_layout(t);
    const Source src(ramp());
    const auto dst = stretch(t, src, l.D);

    EXPECT_EQ(dst[l.d], src[long(l.s)]);
    EXPECT_EQ(dst[0], dst[1]);
    // Each segment starts on its source sample, forwards and backwards,
    // the record's end samples repeated beyond it.
    for (std::size_t i = 0; l.d + std::size_t(i * l.F) < l.D; ++i)
        ASSERT_EQ(dst[l.d + std::size_t(i * l.F)], src[long(l.s + i)]) << "forward segment " << i;
    for (std::size_t h = 0; std::size_t(h * l.F) + 1 <= l.d; ++h)
        ASSERT_EQ(dst[l.d - std::size_t(h * l.F)], src[long(l.s) - long(h)]) << "backward segment " << h;
    // Linear in between: never decreasing on a rising ramp, and each entry
    // within one source step (5 codes) of its segment's start.
    for (std::size_t k = 1; k < l.D; ++k)
        ASSERT_LE(dst[k - 1], dst[k]) << "entry " << k;
    const std::uint16_t lowest = src[long(l.s) - long(std::ceil(l.d / l.F))];
    const std::uint16_t highest = src[long(l.s + std::size_t(std::ceil((l.D - l.d) / l.F)))];
    EXPECT_GE(dst.front(), lowest);
    EXPECT_LE(dst.back(), highest);
}

TEST_P(StretchLayouts, StepIsSpreadOverOneSegment)
{
    const auto c = GetParam();
    const TriggerSettings t = trigger(c.timebase_field, c.position, c.mode, c.alternate);
    const Layout l = expected_layout(t);
    // A step up just after the trigger point, and a step down just before
    // it (where there is a before).
    std::vector<std::uint16_t> codes(kRecord, 100);
    const std::size_t up = std::min<std::size_t>(l.s + 3, kRecord - 1);
    for (std::size_t i = up; i < kRecord; ++i)
        codes[i] = 200;
    const bool has_before = l.s >= 2 && l.d >= 2 * l.F;
    if (has_before)
        for (std::size_t i = 0; i + 2 <= l.s; ++i)
            codes[i] = 50;
    const Source src(codes);
    const auto dst = stretch(t, src, l.D);

    if (up > l.s) {
        // Forward segment up - s - 1 rises from 100 to 200.
        const std::size_t rise = l.d + std::size_t((up - l.s - 1) * l.F);
        const std::size_t top = l.d + std::size_t((up - l.s) * l.F);
        if (top < l.D) {
            EXPECT_EQ(dst[rise], 100);
            EXPECT_GT(dst[rise + 1], 100);
            EXPECT_EQ(dst[top], 200);
            for (std::size_t k = l.d; k < rise; ++k)
                ASSERT_EQ(dst[k], 100) << k;
            for (std::size_t k = top; k < l.D; ++k)
                ASSERT_EQ(dst[k], 200) << k;
        }
    }
    if (has_before) {
        // Backward segment 1 falls from 100 (source s - 1) to 50 (s - 2).
        const std::size_t start = l.d - std::size_t(l.F);
        const std::size_t bottom = l.d - std::size_t(2 * l.F);
        EXPECT_EQ(dst[start], 100);
        EXPECT_LT(dst[start - 1], 100);
        EXPECT_EQ(dst[bottom], 50);
        for (std::size_t k = 0; k <= bottom; ++k)
            ASSERT_EQ(dst[k], 50) << k;
    }
}

TEST_P(StretchLayouts, ConstantSourceGivesConstantDestination)
{
    const auto c = GetParam();
    const TriggerSettings t = trigger(c.timebase_field, c.position, c.mode, c.alternate);
    const Source src(std::vector<std::uint16_t>(kRecord, 77));
    const auto dst = stretch(t, src, expected_layout(t).D);
    for (std::size_t k = 0; k < dst.size(); ++k)
        ASSERT_EQ(dst[k], 77) << k;
}

std::vector<StretchCase> all_cases()
{
    std::vector<StretchCase> cases;
    for (const std::uint16_t field : {3, 5, 20})
        for (const std::uint16_t position : {0, 1, 50, 99, 100})
            for (const auto &[mode, alternate] :
                 {std::pair<std::uint16_t, std::uint16_t>{0, 0}, {2, 0}, {2, 1}, {3, 2}})
                cases.push_back({field, position, mode, alternate});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Layouts, StretchLayouts, ::testing::ValuesIn(all_cases()), [](const auto &info) {
    const auto c = info.param;
    return "field" + std::to_string(c.timebase_field) + "_pos" + std::to_string(c.position) + "_mode" +
           std::to_string(c.mode) + "_alt" + std::to_string(c.alternate);
});

TEST(Stretch, WorkedValuesOfBothFactors)
{
    const Source src(ramp());
    // Factor 67 (both channels, no alternate trigger), 10240 entries, P 50:
    // s = d = 5120, source 25600 rising by 5 per segment of 67 entries.
    auto dst = stretch(trigger(5, 50, 2, 0), src, 10240);
    EXPECT_EQ(dst[5120], 25600);
    EXPECT_EQ(dst[5120 + 13], 25600);  // 13 * 5 / 67 < 1
    EXPECT_EQ(dst[5120 + 14], 25601);  // 14 * 5 / 67 = 1.04
    EXPECT_EQ(dst[5120 + 66], 25604);
    EXPECT_EQ(dst[5120 + 67], 25605);
    EXPECT_EQ(dst[5120 - 14], 25598);  // 25600 - 1.04, truncated
    // Factor 33.5, 40000 entries, P 1: s = 102, d = 10200. Segments start
    // at d + 0, 33, 67, 100, ...; the backward half runs out of source
    // after 102 segments and repeats sample 0.
    dst = stretch(trigger(4, 1, 0, 0), src, 40000);
    EXPECT_EQ(dst[10200], 510);
    EXPECT_EQ(dst[10233], 515);
    EXPECT_EQ(dst[10267], 520);
    EXPECT_EQ(dst[10300], 525);
    EXPECT_EQ(dst[10200 - 3417], 0);  // segment 102 onwards: source 0
    EXPECT_EQ(dst[0], 0);
}

TEST(Stretch, RefusesOtherTimeBasesPositionsAboveTheRecordAndNull)
{
    const Source src(ramp());
    std::vector<std::uint16_t> dst(40000, kCanary);
    const TriggerSettings t = trigger(5, 50, 0, 0);
    for (const std::uint32_t timebase : {0u, 4u, 6u, 37u, 0x10004u})
        EXPECT_EQ(dsoFFTBuffer(&t, timebase, dst.data(), src.data()), 0) << timebase;
    for (const std::uint16_t position : {101, 200, 65535}) {
        const TriggerSettings beyond = trigger(3, position, 0, 0);
        EXPECT_EQ(dsoFFTBuffer(&beyond, 5, dst.data(), src.data()), 0) << position;
    }
    EXPECT_EQ(dsoFFTBuffer(nullptr, 5, dst.data(), src.data()), 0);
    EXPECT_EQ(dsoFFTBuffer(&t, 5, nullptr, src.data()), 0);
    EXPECT_EQ(dsoFFTBuffer(&t, 5, dst.data(), nullptr), 0);
    EXPECT_TRUE(std::all_of(dst.begin(), dst.end(), [](std::uint16_t v) { return v == kCanary; }));
    // The time base comes from the low half of its slot.
    EXPECT_EQ(dsoFFTBuffer(&t, 0x70005u, dst.data(), src.data()), 5);
}

}  // namespace
