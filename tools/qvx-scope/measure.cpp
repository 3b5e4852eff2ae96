// The demo's measurements come from the C API's measurement functions
// (libqvx, qvx.h), the same ones applications and the Python package use.
#include "measure.h"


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

Reading measure(std::span<const double> volts, double dt, double clip_low, double clip_high,
                qvx_measurement what)
{
    const qvx_waveform w{volts.data(), volts.size(), dt, clip_low, clip_high};
    double value = 0;
    const qvx_status status = qvx_measure(&w, what, &value);
    if (status != QVX_OK)
        return Reading{std::nullopt, status};
    return Reading{value, QVX_OK};
}

std::pair<double, double> clip_limits(std::uint16_t position, double volts_per_division)
{
    const double zero = 255.0 - position;
    const double scale = volts_per_division / 32.0;
    return {(0.0 - zero) * scale, (255.0 - zero) * scale};
}

}  // namespace qvx::scope
