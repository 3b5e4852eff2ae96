// The accumulator alone, on made-up captures whose records the test knows:
// the average is the exact mean of the last N records, the envelope the
// per-sample extremes of the last N (or of all), and a settings change
// starts both afresh.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string_view>
#include <vector>

#include "accumulate.h"
#include "capture.h"
#include "units.h"

namespace qvx::api {
void set_detail(std::string_view) noexcept {}  // the library's detail, not under test here
}  // namespace qvx::api

namespace {

using qvx::api::Accumulator;
using qvx::api::Capture;
using qvx::api::kRecordLength;
using Record = std::vector<std::uint8_t>;

// A sine of 4 V peak-to-peak at 1 V/div (about 64 codes each way) whose
// phase drifts by `phase` radians, with a code of noise, on CH1 only.
Record drifting_sine(double phase, std::mt19937 &rng)
{
    std::normal_distribution<double> noise(0.0, 1.0);
    Record r(kRecordLength);
    for (std::size_t i = 0; i < r.size(); ++i)
        r[i] =
            std::uint8_t(std::clamp(std::lround(128 + 60 * std::sin(phase + double(i) * 0.01) + noise(rng)), 0L, 255L));
    return r;
}

// Loads the record into a capture made with `Capture c{}` (the public
// record's pointers start NULL); the pointers lead into c's own stores.
void load(Capture &c, const Record &r, double volts_per_div = 1.0)
{
    c.settings.channel[0] = {1, QVX_COUPLING_DC, volts_per_div, 0.5};
    c.settings.time_per_div = 1e-3;
    c.position[0] = 127;  // zero code 128
    c.code_store[0].assign(r.begin(), r.end());
    c.volt_store[0].resize(r.size());
    c.codes[0] = c.code_store[0].data();
    c.volts[0] = c.volt_store[0].data();
    c.length = kRecordLength;
}

TEST(Accumulator, AverageIsTheMeanOfTheLastNRecords)
{
    std::mt19937 rng(7);
    for (std::uint32_t n : {2u, 5u}) {
        Accumulator acc;
        ASSERT_EQ(acc.set(QVX_ACQUIRE_AVERAGE, n), QVX_OK);
        std::vector<Record> seen;
        for (int k = 0; k < 12; ++k) {
            seen.push_back(drifting_sine(0.3 * k, rng));
            Capture c{};
            load(c, seen.back());
            acc.fold(c);
            const std::size_t held = std::min<std::size_t>(seen.size(), n);
            EXPECT_EQ(c.acquisition.acquired, held);
            for (std::size_t i = 0; i < kRecordLength; i += 97) {
                double sum = 0;
                for (std::size_t j = seen.size() - held; j < seen.size(); ++j)
                    sum += seen[j][i];
                const double mean = sum / double(held);
                ASSERT_NEAR(c.volts[0][i], (mean - 128) / 32, 1e-12)
                    << "n " << n << " capture " << k << " sample " << i;
                ASSERT_EQ(c.codes[0][i], std::uint16_t(std::lround(mean)));
            }
        }
    }
}

TEST(Accumulator, EnvelopeHoldsTheExtremesOfEveryRecordInItsWindow)
{
    std::mt19937 rng(11);
    for (std::uint32_t n : {std::uint32_t(QVX_ACQUIRE_INFINITE), 3u, 8u}) {
        Accumulator acc;
        ASSERT_EQ(acc.set(QVX_ACQUIRE_ENVELOPE, n), QVX_OK);
        std::vector<Record> seen;
        for (int k = 0; k < 20; ++k) {
            seen.push_back(drifting_sine(0.7 * k, rng));
            Capture c{};
            load(c, seen.back());
            acc.fold(c);
            const std::size_t held = n == QVX_ACQUIRE_INFINITE ? seen.size() : std::min<std::size_t>(seen.size(), n);
            EXPECT_EQ(c.acquisition.acquired, held);
            ASSERT_EQ(c.low_code_store[0].size(), kRecordLength);
            for (std::size_t i = 0; i < kRecordLength; ++i) {
                std::uint8_t lo = 255, hi = 0;
                for (std::size_t j = seen.size() - held; j < seen.size(); ++j) {
                    lo = std::min(lo, seen[j][i]);
                    hi = std::max(hi, seen[j][i]);
                }
                ASSERT_EQ(c.codes[0][i], hi) << "n " << n << " capture " << k << " sample " << i;
                ASSERT_EQ(c.low_code_store[0][i], lo) << "n " << n << " capture " << k << " sample " << i;
                ASSERT_DOUBLE_EQ(c.volts[0][i], (double(hi) - 128) / 32);
                ASSERT_DOUBLE_EQ(c.low_volt_store[0][i], (double(lo) - 128) / 32);
            }
        }
    }
}

TEST(Accumulator, ASettingsChangeOrANewCountStartsAfresh)
{
    std::mt19937 rng(3);
    Accumulator acc;
    ASSERT_EQ(acc.set(QVX_ACQUIRE_AVERAGE, 4), QVX_OK);
    for (int k = 0; k < 3; ++k) {
        Capture c{};
        load(c, drifting_sine(0, rng));
        acc.fold(c);
    }
    const Record alone = drifting_sine(1, rng);
    Capture changed{};
    load(changed, alone, 2.0);  // another V/div
    acc.fold(changed);
    EXPECT_EQ(changed.acquisition.acquired, 1u);
    EXPECT_DOUBLE_EQ(changed.volts[0][100], (double(alone[100]) - 128) / 16);

    ASSERT_EQ(acc.set(QVX_ACQUIRE_AVERAGE, 8), QVX_OK);
    Capture after{};
    load(after, alone, 2.0);
    acc.fold(after);
    EXPECT_EQ(after.acquisition.acquired, 1u);
}

TEST(Accumulator, RefusesTypesAndCountsOutOfRange)
{
    struct Case {
        std::int32_t type;
        std::uint32_t count;
        bool ok;
    };
    const Case cases[] = {
        {QVX_ACQUIRE_AVERAGE, 2, true},
        {QVX_ACQUIRE_AVERAGE, 1024, true},
        {QVX_ACQUIRE_AVERAGE, 1, false},
        {QVX_ACQUIRE_AVERAGE, 1025, false},
        {QVX_ACQUIRE_AVERAGE, QVX_ACQUIRE_INFINITE, false},
        {QVX_ACQUIRE_ENVELOPE, QVX_ACQUIRE_INFINITE, true},
        {QVX_ACQUIRE_NORMAL, 16, true},
        {3, 16, false},
        {-1, 16, false},
    };
    for (const Case &c : cases) {
        Accumulator acc;
        EXPECT_EQ(acc.set(c.type, c.count) == QVX_OK, c.ok) << c.type << " " << c.count;
        if (!c.ok) {
            EXPECT_EQ(acc.type(), QVX_ACQUIRE_NORMAL);  // refused: nothing changed
        }
    }
}

}  // namespace
