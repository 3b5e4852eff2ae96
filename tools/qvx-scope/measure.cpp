#include "measure.h"

#include <algorithm>
#include <numeric>

namespace qvx::scope {

std::vector<double> codes_to_volts(std::span<const std::uint16_t> codes, std::uint16_t position,
                                   double volts_per_division)
{
    std::vector<double> v(codes.size());
    const double zero = 255.0 - position;
    const double scale = volts_per_division / 32.0;
    for (std::size_t i = 0; i < codes.size(); ++i)
        v[i] = (double(codes[i]) - zero) * scale;
    return v;
}

Summary summarise(std::span<const double> volts)
{
    Summary s;
    if (volts.empty())
        return s;
    auto [lo, hi] = std::minmax_element(volts.begin(), volts.end());
    s.minimum = *lo;
    s.maximum = *hi;
    s.mean = std::accumulate(volts.begin(), volts.end(), 0.0) / double(volts.size());
    return s;
}

std::optional<double> frequency(std::span<const double> volts, double dt)
{
    if (volts.size() < 3 || dt <= 0)
        return std::nullopt;
    const Summary s = summarise(volts);
    const double mid = (s.maximum + s.minimum) / 2;
    const double band = s.peak_to_peak() * 0.1;
    if (s.peak_to_peak() <= 0)
        return std::nullopt;
    // Rising crossings of the mid level, armed only after the signal has been
    // below mid - band, timed by linear interpolation between samples.
    std::vector<double> rising;
    bool armed = false;
    for (std::size_t i = 1; i < volts.size(); ++i) {
        if (volts[i] < mid - band)
            armed = true;
        if (armed && volts[i - 1] < mid && volts[i] >= mid) {
            const double frac = (mid - volts[i - 1]) / (volts[i] - volts[i - 1]);
            rising.push_back((double(i - 1) + frac) * dt);
            armed = false;
        }
    }
    if (rising.size() < 2)
        return std::nullopt;
    const double period = (rising.back() - rising.front()) / double(rising.size() - 1);
    return 1.0 / period;
}

}  // namespace qvx::scope
