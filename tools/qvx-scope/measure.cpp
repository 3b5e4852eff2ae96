// The demo's measurements come from the C API's measurement functions
// (libqvx, qvx.h), the same ones applications and the Python package use.
#include "measure.h"

#include <cmath>

#include "qvx.h"

namespace qvx::scope {

namespace {

std::optional<double> measured(std::span<const double> volts, double dt, qvx_measurement what)
{
    // The demo has no clip limits at hand: every sample counts as on screen.
    const qvx_waveform w{volts.data(), volts.size(), dt, -INFINITY, INFINITY};
    double value = 0;
    if (qvx_measure(&w, what, &value) != QVX_OK)
        return std::nullopt;
    return value;
}

}  // namespace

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
    s.minimum = measured(volts, 1, QVX_MEAS_MINIMUM).value_or(0);
    s.maximum = measured(volts, 1, QVX_MEAS_MAXIMUM).value_or(0);
    s.mean = measured(volts, 1, QVX_MEAS_MEAN).value_or(0);
    return s;
}

std::optional<double> frequency(std::span<const double> volts, double dt)
{
    return measured(volts, dt, QVX_MEAS_FREQUENCY);
}

}  // namespace qvx::scope
