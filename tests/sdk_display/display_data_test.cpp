// Reduction of records to 500 display points: the window that keeps the
// trigger at its share of the screen, and the min/max pairs in time order.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <ostream>
#include <string>
#include <vector>

#include "display/display.h"
#include "pelorin.h"

namespace {

constexpr std::size_t kShort = 10240;
constexpr std::size_t kDeep = 524288;

TriggerSettings settings(uint16_t code, uint16_t position)
{
    TriggerSettings t{};
    t.TriggerPosition = position;
    t.DeepMemory = code;
    return t;
}

// The reduction written out plainly: window offset from the trigger
// arithmetic, first occurrences of the extremes by strict comparisons.
std::vector<uint16_t> reference(uint16_t code, uint16_t position, const std::vector<uint16_t> &src)
{
    const bool short_record = code == 10;
    const std::int64_t length = short_record ? 10000 : 500000;
    const std::int64_t group = short_record ? 40 : 2000;
    std::int64_t t = std::int64_t(position * (short_record ? 102.4 : 5242.88));
    std::int64_t c = std::int64_t(position) * (short_record ? 100 : 5000);
    if (t >= 1)
        --t;
    if (c >= 1)
        --c;
    std::vector<uint16_t> out(500);
    for (int g = 0; g < 250; ++g) {
        const std::int64_t base = g * group + t - c;
        uint16_t lo = src[base], hi = src[base];
        int ilo = 0, ihi = 0;
        for (int j = 1; j < group; ++j) {
            const uint16_t v = src[base + j];
            if (v < lo) {
                lo = v;
                ilo = j;
            }
            if (v > hi) {
                hi = v;
                ihi = j;
            }
        }
        out[2 * g] = ihi > ilo ? lo : hi;
        out[2 * g + 1] = ihi > ilo ? hi : lo;
        (void)length;
    }
    return out;
}

std::vector<uint16_t> reduce(uint16_t code, uint16_t position, const std::vector<uint16_t> &src)
{
    std::vector<uint16_t> points(500, 0xDEAD);
    const TriggerSettings t = settings(code, position);
    EXPECT_EQ(sdGetDisplayData(&t, points.data(), src.data()), 1);
    return points;
}

// Sources are exactly as long as the documented minimum, so a read past the
// window's end shows up under AddressSanitizer.
std::vector<uint16_t> flat_source(uint16_t code, uint16_t value)
{
    return std::vector<uint16_t>(code == 10 ? kShort : kDeep, value);
}

struct WindowCase {
    uint16_t code;
    uint16_t position;
    std::size_t spike;    // source index of a single high sample
    int group;            // group it lands in, -1 when outside the window
    bool first_in_group;  // true: (200, 100); false: (100, 200)
    friend void PrintTo(const WindowCase &k, std::ostream *os)
    {
        *os << "code " << k.code << " p " << k.position << " spike at " << k.spike;
    }
};

class DisplayWindow : public ::testing::TestWithParam<WindowCase> {};

TEST_P(DisplayWindow, SpikeLandsInItsGroup)
{
    const WindowCase &k = GetParam();
    std::vector<uint16_t> src = flat_source(k.code, 100);
    src[k.spike] = 200;
    const std::vector<uint16_t> points = reduce(k.code, k.position, src);
    for (int g = 0; g < 250; ++g) {
        SCOPED_TRACE(g);
        if (g != k.group) {
            EXPECT_EQ(points[2 * g], 100);
            EXPECT_EQ(points[2 * g + 1], 100);
        } else if (k.first_in_group) {
            EXPECT_EQ(points[2 * g], 200);
            EXPECT_EQ(points[2 * g + 1], 100);
        } else {
            EXPECT_EQ(points[2 * g], 100);
            EXPECT_EQ(points[2 * g + 1], 200);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DisplayWindow,
    ::testing::Values(
        // Short record, p = 50: window(i) = source(i + 120).
        WindowCase{10, 50, 119, -1, false}, WindowCase{10, 50, 120, 0, true}, WindowCase{10, 50, 159, 0, false},
        WindowCase{10, 50, 160, 1, true}, WindowCase{10, 50, 10119, 249, false}, WindowCase{10, 50, 10120, -1, false},
        // p = 0: window(i) = source(i).
        WindowCase{10, 0, 0, 0, true}, WindowCase{10, 0, 9999, 249, false}, WindowCase{10, 0, 10000, -1, false},
        // p = 100: window(i) = source(i + 240), ending on the record's last sample.
        WindowCase{10, 100, 239, -1, false}, WindowCase{10, 100, 240, 0, true}, WindowCase{10, 100, 10239, 249, false},
        // p = 1: t = 101, c = 99.
        WindowCase{10, 1, 2, 0, true}, WindowCase{10, 1, 1, -1, false},
        // Positions beyond 100 percent keep the window inside the record.
        WindowCase{10, 101, 10239, 249, false}, WindowCase{10, 65535, 240, 0, true},
        // Deep buffer (any code but 10), groups of 2000.
        WindowCase{0, 0, 0, 0, true}, WindowCase{0, 0, 499999, 249, false}, WindowCase{512, 50, 12144, 0, true},
        WindowCase{512, 50, 12143, -1, false}, WindowCase{1, 50, 14143, 0, false}, WindowCase{1, 50, 14144, 1, true},
        WindowCase{0, 100, 24288, 0, true}, WindowCase{0, 100, 524287, 249, false},
        WindowCase{0, 100, 24287, -1, false}, WindowCase{0, 250, 524287, 249, false}),
    [](const auto &info) {
        const WindowCase &k = info.param;
        return "code" + std::to_string(k.code) + "_p" + std::to_string(k.position) + "_at" + std::to_string(k.spike);
    });

struct GroupCase {
    const char *name;
    std::vector<uint16_t> head;  // first samples of group 0, the rest repeat the last
    uint16_t first, second;
    friend void PrintTo(const GroupCase &k, std::ostream *os) { *os << k.name; }
};

class DisplayGroup : public ::testing::TestWithParam<GroupCase> {};

TEST_P(DisplayGroup, ExtremesInTimeOrder)
{
    const GroupCase &k = GetParam();
    for (uint16_t code : {uint16_t(10), uint16_t(0)}) {
        SCOPED_TRACE(code);
        const std::size_t group = code == 10 ? 40 : 2000;
        std::vector<uint16_t> src = flat_source(code, k.head.back());
        for (std::size_t j = 0; j < group; ++j)
            src[j] = j < k.head.size() ? k.head[j] : k.head.back();
        const std::vector<uint16_t> points = reduce(code, 0, src);
        EXPECT_EQ(points[0], k.first);
        EXPECT_EQ(points[1], k.second);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DisplayGroup,
    ::testing::Values(GroupCase{"rising", {10, 50, 120, 200}, 10, 200},
                      GroupCase{"falling", {200, 120, 50, 10}, 200, 10}, GroupCase{"flat", {77}, 77, 77},
                      // The first of two equal maxima counts: max at 1 before min at 2.
                      GroupCase{"repeated_max", {50, 200, 10, 200, 50}, 200, 10},
                      GroupCase{"repeated_min", {50, 10, 200, 10, 50}, 10, 200},
                      GroupCase{"late_extremes",
                                {60, 60, 60, 60, 60, 60, 60, 60, 60, 60, 60, 60, 60, 60, 60, 60, 60, 60, 60, 60,
                                 60, 60, 60, 60, 60, 60, 60, 60, 60, 60, 60, 60, 60, 60, 60, 60, 60, 70, 5,  60},
                                70,
                                5},
                      // Above-screen and no-data codes are carried through as values.
                      GroupCase{"above_screen", {128, 280, 128}, 128, 280},
                      GroupCase{"no_data", {300, 300, 310, 300}, 300, 310}),
    [](const auto &info) { return std::string(info.param.name); });

// Random records with few distinct values (many ties) against the plain
// reduction, for both codes and trigger positions across the range.
TEST(DisplayData, MatchesPlainReductionOnRandomRecords)
{
    std::mt19937 rng(12345);
    for (uint16_t code : {uint16_t(10), uint16_t(0), uint16_t(512)}) {
        for (int range : {3, 256, 400}) {
            std::uniform_int_distribution<int> value(0, range - 1);
            std::vector<uint16_t> src(code == 10 ? kShort : kDeep);
            for (auto &s : src)
                s = uint16_t(value(rng));
            const std::vector<uint16_t> positions =
                code == 10 ? std::vector<uint16_t>{0, 1, 7, 33, 50, 99, 100} : std::vector<uint16_t>{0, 33, 100};
            for (uint16_t p : positions) {
                SCOPED_TRACE(testing::Message() << "code " << code << " range " << range << " p " << p);
                ASSERT_EQ(reduce(code, p, src), reference(code, p, src));
            }
        }
    }
}

// Both instruction-set paths against the plain reduction on codes across
// the whole 16-bit range (the baseline path flips them to signed words),
// with long flat runs and the extremes at group edges.
TEST(DisplayData, BothInstructionSetsMatchThePlainReduction)
{
    using qvx::sdk::display::Isa;
    std::mt19937 rng(777);
    for (uint16_t code : {uint16_t(10), uint16_t(0)}) {
        std::vector<uint16_t> src(code == 10 ? kShort : kDeep);
        for (int round = 0; round < 4; ++round) {
            std::uniform_int_distribution<int> value(round < 2 ? 0 : 0x7FF0, round % 2 ? 0xFFFF : 0x8010);
            for (std::size_t i = 0; i < src.size(); ++i)
                src[i] = i % 97 < 60 ? uint16_t(0x8000 + round) : uint16_t(value(rng));
            for (uint16_t p : {uint16_t(0), uint16_t(50), uint16_t(100)}) {
                SCOPED_TRACE(testing::Message() << "code " << code << " round " << round << " p " << p);
                const auto expected = reference(code, p, src);
                for (const Isa isa : {Isa::Best, Isa::Baseline}) {
                    std::vector<uint16_t> points(500);
                    qvx::sdk::display::decimate_for_display(p, std::span<uint16_t, 500>(points.data(), 500),
                                                            std::span<const uint16_t>(src.data(), src.size()), code,
                                                            isa);
                    ASSERT_EQ(points, expected) << (isa == Isa::Best ? "fastest loops" : "baseline loops");
                }
            }
        }
    }
}

TEST(DisplayData, NullArgumentsWriteNothing)
{
    std::vector<uint16_t> src = flat_source(10, 5);
    std::vector<uint16_t> points(500, 0xDEAD);
    const TriggerSettings t = settings(10, 50);
    EXPECT_EQ(sdGetDisplayData(nullptr, points.data(), src.data()), 0);
    EXPECT_EQ(sdGetDisplayData(&t, points.data(), nullptr), 0);
    EXPECT_EQ(sdGetDisplayData(&t, nullptr, src.data()), 0);
    EXPECT_EQ(points, std::vector<uint16_t>(500, 0xDEAD));
}

}  // namespace
