#include "units.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "pelorin.h"

namespace qvx::api {

namespace {

int index_in(const double *table, std::size_t n, double value)
{
    if (!std::isfinite(value) || value <= 0)
        return -1;
    for (std::size_t i = 0; i < n; ++i)
        if (std::fabs(value - table[i]) <= table[i] * 1e-6)
            return int(i);
    return -1;
}

// Samples per division from index 10 on: the clock the sample-rate command
// selects there runs 1000 samples per division of its time base.
constexpr double kSamplesPerDiv = 1000;
// Indexes 0 to 10 all select the fastest clock, index 10's. Below index 10 a
// capture of one channel interleaves both converters on it, at twice the rate.
constexpr std::size_t kFastestClockIndex = 10;

struct Table {
    std::array<TimeBase, kTimebases> rows{};
    std::array<double, kTimebases> seconds{};
    Table()
    {
        for (std::size_t i = 0; i < kTimebases; ++i) {
            double spd = 0;
            sdDisplaySampling(1, 1, 0, std::uint32_t(i), kRecordCode, &spd);  // its rate is the display's
            seconds[i] = spd;
        }
        const double fastest = kSamplesPerDiv / seconds[kFastestClockIndex];
        for (std::size_t i = 0; i < kTimebases; ++i) {
            const double clock = i <= kFastestClockIndex ? fastest : kSamplesPerDiv / seconds[i];
            rows[i] = {seconds[i], clock, i < kFastestClockIndex ? 2 * clock : clock};
        }
    }
};

const Table &table()
{
    static const Table t;
    return t;
}

}  // namespace

const TimeBase &time_base(std::size_t index) { return table().rows[index < kTimebases ? index : 0]; }

int volt_index_of(double volts_per_div) { return index_in(kVoltsPerDiv, kVoltSteps, volts_per_div); }

int timebase_index_of(double seconds_per_div) { return index_in(table().seconds.data(), kTimebases, seconds_per_div); }

std::uint16_t position_of_offset(double offset)
{
    const double z = std::clamp(std::round(offset * kScreenCodes), 0.0, 255.0);
    return std::uint16_t(255 - int(z));
}

double offset_of_position(std::uint16_t position) { return zero_code(position) / kScreenCodes; }

std::uint16_t percent_of_position(double position)
{
    return std::uint16_t(std::clamp(std::round(position * 100.0), 0.0, 100.0));
}

std::uint32_t trigger_sample(std::uint16_t timebase, std::uint16_t channel_mode, std::uint16_t percent)
{
    const std::uint32_t n = kRecordLength;
    const std::uint32_t p = std::min<std::uint32_t>(percent, 100);
    // The instrument writes `post` sample pairs from the trigger on: its
    // preset is 2^19 - ceil((100 - p) N / 100), and 2^19 - 2 for p = 100.
    const std::uint32_t post = p == 100 ? 2 : ((100 - p) * n + 99) / 100;
    if (timebase >= kFastestClockIndex || channel_mode == 2)
        return n - post;  // the newest pair ends the record
    // Interleaved: a pair is two samples of the one channel, so the trigger
    // sits at 2N - 2 post of the 2N samples, and the readback delivers N of
    // them from T2 - T1 on (T1 = p N / 100, T2 = p 2N / 100, each rounded down
    // and less one when at least 1).
    const auto less_one = [](std::uint32_t t) { return t >= 1 ? t - 1 : t; };
    const std::uint32_t t1 = less_one(p * n / 100), t2 = less_one(p * 2 * n / 100);
    return 2 * n - 2 * post - (t2 - t1);
}

std::uint16_t channel_mode(bool ch1, bool ch2) { return ch1 && ch2 ? 2 : ch1 ? 0 : 3; }

TimeAxis time_axis(std::uint16_t timebase, std::uint16_t channel_mode, std::uint16_t percent)
{
    const TimeBase &tb = time_base(timebase);
    const double dx = 1.0 / (channel_mode == 2 ? tb.rate_dual : tb.rate_single);
    return {-double(trigger_sample(timebase, channel_mode, percent)) * dx, dx};
}

std::uint16_t trigger_level_word(double volts, std::uint16_t position, double volts_per_div, std::uint16_t pair_low,
                                 std::uint16_t pair_high, double *applied)
{
    const double z = zero_code(position);
    const double want = z + volts * kCodesPerDiv / volts_per_div;
    // The instrument compares the source's codes with the word the offset
    // request carries for screen level L: A + (255 - L) (B - A) / 256 over
    // the trigger pair (A, B), the quotient truncated. The level whose word
    // comes closest to the code asked for, the first of equals.
    const std::int64_t a = pair_low, span = std::int64_t(pair_high) - a;
    int best = 0;
    double best_word = 0, best_error = INFINITY;
    for (int level = 0; level <= 255; ++level) {
        const double word = double(a + (255 - level) * span / 256);
        if (std::fabs(word - want) < best_error) {
            best = level;
            best_word = word;
            best_error = std::fabs(word - want);
        }
    }
    if (applied)
        *applied = (best_word - z) * volts_per_div / kCodesPerDiv;
    return std::uint16_t(best);
}

}  // namespace qvx::api
