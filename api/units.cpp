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

struct Table {
    std::array<TimeBase, kTimebases> rows{};
    std::array<double, kTimebases> seconds{};
    Table()
    {
        for (std::size_t i = 0; i < kTimebases; ++i) {
            double spd = 0;
            // The rate flags say which channels sample: both, or only one.
            const double dual = sdDisplaySampling(1, 1, 0, std::uint32_t(i), kRecordCode, &spd);
            const double single = sdDisplaySampling(1, 0, 0, std::uint32_t(i), kRecordCode, &spd);
            rows[i] = {spd, dual * 1e6, single * 1e6};
            seconds[i] = spd;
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

int timebase_index_of(double seconds_per_div)
{
    return index_in(table().seconds.data(), kTimebases, seconds_per_div);
}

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

std::uint32_t post_trigger_samples(std::uint16_t percent)
{
    // The instrument's preset: 2^19 - ceil((100 - p) * N / 100), and 2^19 - 2
    // for p = 100; it records 2^19 - preset samples from the trigger on.
    if (percent >= 100)
        return 2;
    return (std::uint32_t(100 - percent) * kRecordLength + 99) / 100;
}

std::uint16_t trigger_level_word(double volts, std::uint16_t position, double volts_per_div,
                                 double *applied)
{
    const double z = zero_code(position);
    const double code = std::clamp(std::round(z + volts * kCodesPerDiv / volts_per_div), 0.0, 255.0);
    if (applied)
        *applied = (code - z) * volts_per_div / kCodesPerDiv;
    return std::uint16_t(255 - int(code));
}

}  // namespace qvx::api
