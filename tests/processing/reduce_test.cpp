// dsoFFTGetSamples: how many codes each size writes, their values, refusals.
#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <vector>

#include "quarvex.h"

namespace {

// Samples in every record handed to dsoFFTGetSamples here. The expected counts derive from it: for
// 500 points q = 10240 / (2 * 500) = 10, which gives 10240 / 10 = 1024 codes. Changing it
// invalidates the whole LengthCase table.
constexpr std::size_t kRecord = 10240;
// Marks slots that were not written. No record here that goes through written() may produce this
// code, or the count would stop early.
constexpr std::uint16_t kCanary = 0xBEEF;
// The largest block plus 64 spare slots, so that a write past 8192 codes lands in canaries that
// written() can see.
constexpr std::size_t kBlockRoom = 8192 + 64;

std::vector<std::uint16_t> ramp_record()
{
    std::vector<std::uint16_t> r(kRecord);
    std::iota(r.begin(), r.end(), std::uint16_t{0});  // sample i holds i: shows which samples are used
    return r;
}

// Counts the codes up to the first canary, then requires canaries up to the end. With 20 codes and
// a stray write at index 25 it still returns 20, but the stray is reported as a failure.
std::size_t written(const std::vector<std::uint16_t> &block)
{
    std::size_t n = 0;
    while (n < block.size() && block[n] != kCanary)
        ++n;
    for (std::size_t i = n; i < block.size(); ++i)
        EXPECT_EQ(block[i], kCanary) << "gap in the block at " << n << ", written again at " << i;
    return n;
}

struct LengthCase {
    std::uint32_t points;
    std::size_t count;
};

class ReducedLength : public ::testing::TestWithParam<LengthCase> {};

TEST_P(ReducedLength, WritesExactlyTheBlockForItsSize)
{
    const auto [points, count] = GetParam();
    std::vector<std::uint16_t> record(kRecord, 200);
    std::vector<std::uint16_t> block(kBlockRoom, kCanary);
    ASSERT_EQ(dsoFFTGetSamples(record.data(), points, block.data()), 1);
    EXPECT_EQ(written(block), count);
    // Checks the table rather than the function: a block must hold at least two codes per point,
    // capped at 8192. For 1500 points that is 3413 >= 3000; the mask turns 0x10000 + 10 into 10.
    EXPECT_GE(count, std::min<std::size_t>(2 * (points & 0xFFFF), 8192));
}

INSTANTIATE_TEST_SUITE_P(Sizes, ReducedLength,
                         ::testing::Values(LengthCase{1, 2},        // q = 5120
                                           LengthCase{10, 20},      // q = 512
                                           LengthCase{500, 1024},   // q = 10
                                           LengthCase{1000, 2048},  // q = 5
                                           LengthCase{1500, 3413},  // q = 3
                                           LengthCase{2047, 5120},  // q = 2
                                           LengthCase{2048, 4096},  // every 2.5th
                                           LengthCase{2049, 8192},  // every 1.25th
                                           LengthCase{4096, 8192}, LengthCase{32767, 8192},
                                           LengthCase{0x10000 + 10, 20}));  // upper half ignored

TEST(ReduceRecord, AveragesBlocksOfQSamplesTruncating)
{
    // n = 500: q = 10. The ramp's block b averages to 10 b + 4.5, read 10 b + 4.
    const auto record = ramp_record();
    std::vector<std::uint16_t> block(kBlockRoom, kCanary);
    ASSERT_EQ(dsoFFTGetSamples(record.data(), 500, block.data()), 1);
    for (std::size_t b = 0; b < 1024; ++b)
        ASSERT_EQ(block[b], 10 * b + 4) << "block " << b;

    // Large sums: q = 5120 blocks of code 65535 must not wrap.
    const std::vector<std::uint16_t> full(kRecord, 0xFFFF);
    // The block is reused on purpose: its first two codes are 4 and 14 from the ramp, so 0xFFFF
    // can only come from this call. Each sum is 5120 * 65535 = 335539200, far beyond 16 bits.
    ASSERT_EQ(dsoFFTGetSamples(full.data(), 1, block.data()), 1);
    EXPECT_EQ(block[0], 0xFFFF);
    EXPECT_EQ(block[1], 0xFFFF);
}

TEST(ReduceRecord, ConstantRecordGivesConstantBlocks)
{
    const std::vector<std::uint16_t> record(kRecord, 255);
    std::vector<std::uint16_t> block(kBlockRoom, kCanary);
    ASSERT_EQ(dsoFFTGetSamples(record.data(), 10, block.data()), 1);
    ASSERT_EQ(written(block), 20u);
    for (std::size_t b = 0; b < 20; ++b)
        EXPECT_EQ(block[b], 255);
}

TEST(ReduceRecord, TakesEveryTwoAndAHalfthSampleForA4096Block)
{
    const auto record = ramp_record();
    std::vector<std::uint16_t> block(kBlockRoom, kCanary);
    ASSERT_EQ(dsoFFTGetSamples(record.data(), 2048, block.data()), 1);
    // Samples are picked, not averaged, at i * 2.5 rounded down: 0, 2, 5, 7, 10. The last is 4095
    // * 2.5 = 10237.5, read as 10237.
    for (std::size_t i = 0; i < 4096; ++i)
        ASSERT_EQ(block[i], i * 10240 / 4096) << i;
    EXPECT_EQ(block[1], 2);
    EXPECT_EQ(block[3], 7);
    EXPECT_EQ(block[4095], 10237);
}

TEST(ReduceRecord, TakesEveryOneAndAQuarterthSampleFor8192Blocks)
{
    const auto record = ramp_record();
    for (const std::uint32_t points : {2049u, 4096u, 30000u}) {
        // A fresh block for each size, so codes left by the previous size cannot satisfy the
        // checks.
        std::vector<std::uint16_t> block(kBlockRoom, kCanary);
        ASSERT_EQ(dsoFFTGetSamples(record.data(), points, block.data()), 1);
        for (std::size_t i = 0; i < 8192; ++i)
            ASSERT_EQ(block[i], i * 10240 / 8192) << i;
        // Index 3 still takes sample 3 (3.75 rounded down) and index 4 takes sample 5, so sample 4
        // is the first one skipped.
        EXPECT_EQ(block[4], 5);
        EXPECT_EQ(block[8191], 10238);
    }
}

TEST(ReduceRecord, RefusesSizesWithoutABlockAndNullBuffers)
{
    const auto record = ramp_record();
    std::vector<std::uint16_t> block(kBlockRoom, kCanary);
    // 32768 is the first size refused above 32767, which the length table accepts; 0x10000 has a
    // lower half of 0 and counts as zero points.
    for (const std::uint32_t points : {0u, 32768u, 40000u, 65535u, 0x10000u})
        EXPECT_EQ(dsoFFTGetSamples(record.data(), points, block.data()), 0) << points;
    EXPECT_EQ(dsoFFTGetSamples(nullptr, 10, block.data()), 0);
    EXPECT_EQ(dsoFFTGetSamples(record.data(), 10, nullptr), 0);
    // One block serves all the refused calls, so this single check shows that none of them wrote a
    // code.
    EXPECT_EQ(written(block), 0u);
}

}  // namespace
