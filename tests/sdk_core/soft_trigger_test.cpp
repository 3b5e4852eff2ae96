// Software trigger search and window move on deep records.
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "pelorin.h"

namespace {

constexpr int kRecord = 32768;
constexpr int kWindow = 10240;

using Record = std::vector<uint16_t>;

// Heap record of exactly 32768 entries, so a read past its end is caught by
// the address sanitizer.
Record flat(uint16_t v) { return Record(kRecord, v); }

// 0 up to index 8900, one code per sample from there (100 at 9000), 255
// from 9155 on.
Record ramp_record()
{
    Record r(kRecord, 0);
    for (int i = 8900; i < kRecord; ++i)
        r[i] = uint16_t(std::min(255, i - 8900));
    return r;
}

// Distinct values to follow where each sample went.
Record numbered()
{
    Record r(kRecord);
    std::iota(r.begin(), r.end(), uint16_t(0));
    return r;
}

// What the window move must produce: W(T + m) = old(F + m).
void expect_window(const Record &after, const Record &before, int T, int F)
{
    for (int k = 0; k < kWindow; ++k)
        ASSERT_EQ(after[k], before[F - T + k]) << "window position " << k;
    for (int k = kWindow; k < kRecord; ++k)
        ASSERT_EQ(after[k], before[k]) << "beyond the window " << k;
}

TEST(SoftFindTriggerPoint, RisingEdgeOfTheRamp)
{
    Record r = ramp_record();
    const Record old = r;
    // level 155 -> code 100; first index within 10 codes with the +-40 samples apart
    EXPECT_EQ(sdSoftFindTriggerPoint(50, 0, 155, 0, r.data()), 8991);
    EXPECT_EQ(r[5120], old[8991]);
    EXPECT_EQ(r[5119], old[8990]);
    EXPECT_EQ(r[0], old[3871]);
    expect_window(r, old, 5120, 8991);
}

TEST(SoftFindTriggerPoint, FallingEdgeAndSlopeMismatch)
{
    Record r(kRecord, 255);
    for (int i = 12000; i < kRecord; ++i)
        r[i] = uint16_t(std::max(0, 255 - (i - 12000)));
    const Record old = r;
    // rising slope on a falling edge: nothing
    Record same = r;
    EXPECT_EQ(sdSoftFindTriggerPoint(50, 0, 155, 0, same.data()), 5120);
    EXPECT_EQ(same, old);
    // any nonzero slope is falling; code 100 at index 12155, first within 10 at 12146
    for (uint32_t slope : {1u, 2u, 0xFFFFu}) {
        Record f = old;
        EXPECT_EQ(sdSoftFindTriggerPoint(50, 0, 155, slope, f.data()), 12146) << slope;
        expect_window(f, old, 5120, 12146);
    }
    // slope is 16-bit: 0x10000 is rising
    Record g = old;
    EXPECT_EQ(sdSoftFindTriggerPoint(50, 0, 155, 0x10000, g.data()), 5120);
}

TEST(SoftFindTriggerPoint, FlatRecordFindsNothing)
{
    Record r = flat(100);
    EXPECT_EQ(sdSoftFindTriggerPoint(50, 0, 155, 0, r.data()), 5120);
    EXPECT_EQ(r, flat(100));
    // level 0 (L = 255) on a steady rise, searched for a falling edge
    Record n = numbered();
    const Record old = n;
    EXPECT_EQ(sdSoftFindTriggerPoint(30, 0, 0, 1, n.data()), 3072);
    EXPECT_EQ(n, old);
}

TEST(SoftFindTriggerPoint, IgnoredArgumentHasNoEffect)
{
    for (uint32_t ignored : {0u, 1u, 0xFFFFFFFFu}) {
        Record r = ramp_record();
        EXPECT_EQ(sdSoftFindTriggerPoint(50, ignored, 155, 0, r.data()), 8991);
    }
}

// A step from 0 to 200 at index `edge`: with level 155 (L = 100) no sample
// lies within 10 codes, so put one there.
Record edge_at(int edge)
{
    Record r(kRecord, 0);
    for (int i = edge; i < kRecord; ++i)
        r[i] = 200;
    r[edge] = 100;
    return r;
}

TEST(SoftFindTriggerPoint, SearchRangeAtTheEndsOfTheRecord)
{
    struct Case {
        uint32_t p;
        int edge;
        int found;  // expected result
    };
    const Case cases[] = {
        {0, 40, 40},        // p 0: T 0, the search starts at 40
        {0, 39, 0},         // before the start: nothing (F = T = 0)
        {0, 22527, 22527},  // last candidate for T 0
        {0, 22528, 0},
        {50, 5120 + 22527, 27647},
        {50, 5120 + 22528, 5120},
        {100, 10239, 10239},  // p 100: T 10239, E 32727
        {100, 32726, 32726},
        {100, 32727, 10239},                         // beyond the reduced end
        {101, 32726, 32726},                         // above 100 %: T limited to 10239
        {99, 10137 + 22528 - 1, 10137 + 22528 - 1},  // T 10137 keeps the full end (10240 - T >= 40)
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << "p " << c.p << " edge " << c.edge);
        Record r = edge_at(c.edge);
        const Record old = r;
        const uint16_t F = sdSoftFindTriggerPoint(c.p, 0, 155, 0, r.data());
        EXPECT_EQ(F, c.found);
        const int T = std::min<int>(uint16_t(int64_t(c.p * 102.4)), kWindow - 1);
        expect_window(r, old, T, F);
        if (F != T) {
            EXPECT_EQ(r[T], 100);  // the crossing lands at window position T
        }
    }
}

TEST(SoftFindTriggerPointCopy, AlignsAnotherRecordAsTheSearchDid)
{
    for (uint32_t p : {0u, 1u, 37u, 50u, 100u}) {
        SCOPED_TRACE(p);
        Record searched = ramp_record();
        const uint16_t F = sdSoftFindTriggerPoint(p, 0, 155, 0, searched.data());
        Record other = ramp_record();
        EXPECT_EQ(sdSoftFindTriggerPointCopy(p, F, other.data()), 1);
        EXPECT_EQ(other, searched);
    }
}

TEST(SoftFindTriggerPointCopy, PositionsOutsideTheRecordKeepTheirContent)
{
    struct Case {
        uint32_t p;  // signed 16-bit in its slot
        uint32_t F;
        int T;
    };
    const Case cases[] = {
        {50, 100, 5120},           // F below T: the first 5020 positions have no source
        {50, 30000, 5120},         // past the end: positions from 7888 on have no source
        {0, 32767, 0},             // only the crossing itself
        {0, 40000, 0},             // F outside the record: nothing moves
        {0xFFFF, 20000, 10239},    // -1 %: -102 as 16 bits, limited to 10239
        {0xFF00, 20000, 10239},    // -256 %: -26214 as 16 bits (39322), limited
        {0xFFFFFDA8, 9000, 4096},  // -600 %: -61440 as 16 bits is 4096
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << "p " << c.p << " F " << c.F);
        Record r = numbered();
        const Record old = r;
        EXPECT_EQ(sdSoftFindTriggerPointCopy(c.p, c.F, r.data()), 1);
        const int shift = int(c.F) - c.T;
        for (int k = 0; k < kWindow; ++k) {
            const int src = k + shift;
            const uint16_t expected = src >= 0 && src < kRecord ? old[src] : old[k];
            ASSERT_EQ(r[k], expected) << k;
        }
        for (int k = kWindow; k < kRecord; ++k)
            ASSERT_EQ(r[k], old[k]);
    }
}

TEST(SoftFindTriggerPoint, NullRecordIsRefused)
{
    EXPECT_EQ(sdSoftFindTriggerPoint(50, 0, 155, 0, nullptr), 0);
    EXPECT_EQ(sdSoftFindTriggerPointCopy(50, 100, nullptr), 0);
}

}  // namespace
