// The time-base table: seconds per division and the rate rules of every
// index, for every record-length code and rate-flag combination.
#include <gtest/gtest.h>

#include <cstdint>

#include "pelorin.h"

namespace {

// One time base of the expected table. Its position in kTable is the index passed to
// sdDisplaySampling, and the record-length code picks the rate column: 10, 512 or anything else.
struct Row {
    double seconds;
    double rate10, rate512, rate_other;  // -1: the fast rule
};

// Works as a marker because no real rate in the table is negative. expected_rate finds it with an
// exact ==, which holds since the same constant is stored and compared.
constexpr double F = -1;

// The instrument's time bases as the screen shows them.
const Row kTable[38] = {
    {4e-09, F, F, F},
    {1e-08, F, F, F},
    {2e-08, F, F, F},
    {4e-08, F, F, F},
    {1e-07, F, F, F},
    {2e-07, F, F, F},
    {4e-07, F, F, F},
    {1e-06, F, F, F},
    {2e-06, F, F, F},
    {4e-06, F, F, F},
    {1e-05, 100, 100, 100},
    {2e-05, 50, 50, 50},
    {4e-05, 25, 25, 25},
    {0.0001, 10, 10, 10},
    {0.0002, 5, 250, 500},
    {0.0004, 2.5, 125, 250},
    {0.001, 1, 50, 100},
    {0.002, 0.5, 25, 50},
    {0.004, 0.25, 12.5, 25},
    {0.01, 0.1, 5, 10},
    {0.02, 0.05, 2.5, 5},
    {0.04, 0.025, 1.25, 2.5},
    {0.1, 0.01, 0.5, 1},
    {0.2, 0.005, 0.25, 0.5},
    {0.4, 0.0025, 0.125, 0.25},
    {1, 20, 20, 20},
    {2, 10, 10, 10},
    {4, 33.3, 33.3, 33.3},
    {10, 16.67, 16.67, 16.67},
    {20, 0.83, 0.83, 0.83},
    {40, 0.83, 0.83, 0.83},
    {60, 0.33, 0.33, 0.33},
    {120, 0.33, 0.33, 0.33},
    {240, 0.167, 0.167, 0.167},
    {600, 0.056, 0.056, 0.056},
    {1200, 0.056, 0.056, 0.056},
    {2400, 0.028, 0.028, 0.028},
    {3600, 0.028, 0.028, 0.028},
};

struct Flags {
    uint32_t flag1, flag2, selector;
    double fast;  // rate of indexes 0..9
};

// The rate flags are bytes and the selector a 16-bit word: bits above them
// are ignored.
const Flags kFlags[] = {
    {0, 0, 0, 250},   {1, 1, 0, 125},     {1, 0, 0, 250},      {0, 1, 0, 250},       {1, 1, 2, 250}, {0, 0, 2, 250},
    {7, 200, 1, 125}, {0x100, 1, 0, 250}, {1, 0x0200, 0, 250}, {1, 1, 0x10002, 250}, {1, 1, 3, 125},
};

// 511 and 513 sit either side of 512 and must fall into the "other" column, so a range test in
// place of an exact match would show up.
const uint32_t kCodes[] = {10, 512, 0, 1, 32, 511, 513, 0xFFFF, 0x1000A /* low half 10 */};

// Mirrors the rule under test. At index 14, code 0x1000A narrows to 10 and gives 5, while 513
// gives 500; at index 3 each code yields the flags' fast rate.
double expected_rate(const Row &row, uint32_t code, const Flags &f)
{
    const uint16_t c = uint16_t(code);
    const double r = c == 10 ? row.rate10 : c == 512 ? row.rate512 : row.rate_other;
    return r == F ? f.fast : r;
}

// Runs 38 indexes x 9 codes x 11 flag rows, 3762 calls in all, with the trace naming the failing
// combination.
TEST(DisplaySampling, EveryIndexCodeAndFlagCombination)
{
    for (uint32_t index = 0; index < 38; ++index) {
        for (uint32_t code : kCodes) {
            for (const Flags &f : kFlags) {
                SCOPED_TRACE(testing::Message() << "index " << index << " code " << code << " flags " << f.flag1 << ","
                                                << f.flag2 << "," << f.selector);
                // No row has a negative time, so a call that leaves the output unwritten fails the
                // second comparison.
                double seconds = -1.0;
                const double rate = sdDisplaySampling(f.flag1, f.flag2, f.selector, index, code, &seconds);
                EXPECT_DOUBLE_EQ(rate, expected_rate(kTable[index], code, f));
                EXPECT_DOUBLE_EQ(seconds, kTable[index].seconds);
            }
        }
    }
}

// 0x50005 must act as index 5: 2e-07 s, with the fast rate of 125 for flags 1, 1, 0.
TEST(DisplaySampling, IndexReadFromLowHalf)
{
    double seconds = 0.0;
    EXPECT_DOUBLE_EQ(sdDisplaySampling(1, 1, 0, 0x50005, 10, &seconds), 125.0);
    EXPECT_DOUBLE_EQ(seconds, 2e-07);
}

// 38 is the first index past the table. The return is 0 and the preset 123.5 must survive.
TEST(DisplaySampling, IndexOutsideTableLeavesOutputAlone)
{
    for (uint32_t index : {38u, 39u, 100u, 0xFFFFu}) {
        SCOPED_TRACE(index);
        double seconds = 123.5;
        EXPECT_EQ(sdDisplaySampling(1, 1, 0, index, 10, &seconds), 0.0);
        EXPECT_EQ(seconds, 123.5);
    }
}

// With all flags 0 the fast rate would be 250, so 125 can only come from the 512 column of index
// 15.
TEST(DisplaySampling, NullOutputStillGivesRate)
{
    EXPECT_DOUBLE_EQ(sdDisplaySampling(0, 0, 0, 15, 512, nullptr), 125.0);
    EXPECT_EQ(sdDisplaySampling(0, 0, 0, 38, 512, nullptr), 0.0);
}

}  // namespace
