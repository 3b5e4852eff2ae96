/*
 * Converts between volts or seconds and the grid the instrument works on: listed scales, vertical
 * codes and hundredths of the screen width. The lists are fetched from the qvx library once and
 * then shared. Functions that return an optional accept a value only when it lies on the grid
 * within a small tolerance, and give nullopt otherwise.
 */
#include "instrument_units.h"

#include <cmath>

namespace qvx::remote {

namespace {

// The tolerance scales with b, the listed value; below 1e-6 the fixed 1e-12 term is the larger
// part.
bool close_to(double a, double b) { return std::fabs(a - b) <= 1e-6 * std::fabs(b) + 1e-12; }

}  // namespace

const std::vector<double> &volts_per_div_list()
{
    static const std::vector<double> list = [] {
        std::size_t n = 0;
        // The first call only asks for the count, the second fills a vector of that size.
        qvx_list_volts_per_div(nullptr, 0, &n);
        std::vector<double> v(n);
        qvx_list_volts_per_div(v.data(), v.size(), &n);
        return v;
    }();
    return list;
}

const std::vector<qvx_time_base> &time_base_list()
{
    static const std::vector<qvx_time_base> list = [] {
        std::size_t n = 0;
        qvx_list_time_bases(nullptr, 0, &n);
        std::vector<qvx_time_base> v(n);
        qvx_list_time_bases(v.data(), v.size(), &n);
        return v;
    }();
    return list;
}

std::uint32_t record_length()
{
    std::uint32_t len = 0;
    std::size_t n = 0;
    qvx_list_record_lengths(&len, 1, &n);
    return len;
}

std::optional<double> listed(const std::vector<double> &list, double value)
{
    for (double v : list)
        if (close_to(value, v))
            return v;
    return std::nullopt;
}

// Returns the list's own value, not the caller's, so that exact comparisons such as the one in
// sample_interval() succeed.
std::optional<double> listed_time_base(double seconds)
{
    for (const auto &t : time_base_list())
        if (close_to(seconds, t.time_per_div))
            return t.time_per_div;
    return std::nullopt;
}

std::optional<long> near_integer(double value)
{
    if (!std::isfinite(value) || std::fabs(value) > 1e12)
        return std::nullopt;
    const double r = std::round(value);
    if (std::fabs(value - r) > 1e-6 * std::max(1.0, std::fabs(r)))
        return std::nullopt;
    return long(r);
}

int zero_code(double offset_fraction) { return int(std::lround(offset_fraction * kScreenCodes)); }

double centre_volts(double offset_fraction, double volts_per_div)
{
    return (kCentreCode - zero_code(offset_fraction)) * volts_per_div / kCodesPerDiv;
}

std::optional<double> offset_fraction_for(double centre, double volts_per_div)
{
    const auto steps = near_integer(centre * kCodesPerDiv / volts_per_div);
    if (!steps)
        return std::nullopt;
    // The inverse of centre_volts(): raising the centre by one division lowers the zero line by
    // kCodesPerDiv codes.
    const long z = kCentreCode - *steps;
    if (z < 0 || z > kTopCode)
        return std::nullopt;
    return double(z) / kScreenCodes;
}

std::optional<double> trigger_level_on_grid(double volts, double offset_fraction, double volts_per_div)
{
    const auto steps = near_integer(volts * kCodesPerDiv / volts_per_div);
    if (!steps)
        return std::nullopt;
    // The check is on the level's code on the screen, so the same voltage can pass or fail
    // depending on the offset.
    const long code = zero_code(offset_fraction) + *steps;
    if (code < 0 || code > kTopCode)
        return std::nullopt;
    return double(*steps) * volts_per_div / kCodesPerDiv;
}

double position_seconds(double fraction, double time_per_div) { return (0.5 - fraction) * 10 * time_per_div; }

std::optional<double> position_fraction_for(double seconds, double time_per_div)
{
    // At 1 ms per division, 2.5 ms gives (0.5 - 0.25) * 100 = 25 and so 0.25; 2.55 ms gives 24.5
    // and is refused.
    const auto percent = near_integer((0.5 - seconds / (10 * time_per_div)) * 100.0);
    if (!percent || *percent < 0 || *percent > 100)
        return std::nullopt;
    return double(*percent) / 100.0;
}

double sample_interval(const qvx_settings &s)
{
    const bool both = s.channel[0].enabled && s.channel[1].enabled;
    for (const auto &t : time_base_list())
        if (t.time_per_div == s.time_per_div)
            return 1.0 / (both ? t.sample_rate : t.sample_rate_single);
    // 0 means the time base is not in the list; callers must check for it before dividing.
    return 0;
}

}  // namespace qvx::remote
