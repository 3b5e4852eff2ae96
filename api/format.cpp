// Measured values as text, rounded once here for every front end: to the
// step the record resolves, at most four significant digits, half away from
// zero, with an SI prefix.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "internal.h"

using namespace qvx::api;

namespace {

// The most significant figures any value shows.
constexpr int kMostDigits = 4;
// Converter codes between the clip limits (codes 0 and 255).
constexpr double kCodeSteps = 255;
// Rise and fall times are interpolated between samples: known to a tenth
// of the sample interval.
constexpr double kEdgeShare = 0.1;

// The decade of x: floor(log10(|x|)), exact at powers of ten.
int decade(double x)
{
    int e = int(std::floor(std::log10(std::fabs(x))));
    if (std::fabs(x) >= std::pow(10.0, e + 1))
        ++e;
    else if (std::fabs(x) < std::pow(10.0, e))
        --e;
    return e;
}

// "2.06 V": value rounded to a multiple of 10^step (half away from zero, at
// most kMostDigits figures unless `keep_zeros` is false, where trailing
// zeros after the point go), with the SI prefix of the rounded value.
std::string with_prefix(double value, int step, const char *unit, bool keep_zeros)
{
    if (value != 0)
        step = std::max(step, decade(value) - (kMostDigits - 1));
    // Half away from zero as the decimal value reads: value / 10^step is off
    // by far less than the nudge (at most 10^4 times the double's epsilon).
    auto rounded = [&](int at) {
        const double r = value / std::pow(10.0, at);
        return std::round(r + std::copysign(1e-9, r));
    };
    double n = rounded(step);
    if (n != 0 && std::fabs(n) >= std::pow(10.0, kMostDigits))  // 9999.6 -> 10000: one figure fewer
        n = rounded(++step);
    if (n == 0 && step < -12)
        return std::string("0 ") + unit;
    // The prefix's power of ten: by the rounded value's decade, but never
    // below the step (no zeros that were not measured: 0.45 V, not 450 mV).
    const int by_value = n != 0 ? int(std::floor(double(decade(n) + step) / 3)) * 3 : -300;
    const int by_step = int(std::ceil(double(step) / 3)) * 3;
    const int p = std::clamp(std::max(by_value, by_step), -12, 9);
    static const char *const kPrefixes[] = {"p", "n", "\xC2\xB5", "m", "", "k", "M", "G"};
    std::string digits = std::to_string(static_cast<long long>(std::fabs(n)));
    const int shift = step - p;  // decimal places: -shift
    if (shift >= 0) {
        if (n != 0)
            digits.append(std::size_t(shift), '0');
    } else {
        const std::size_t places = std::size_t(-shift);
        if (digits.size() <= places)
            digits.insert(0, places + 1 - digits.size(), '0');
        digits.insert(digits.size() - places, 1, '.');
        if (!keep_zeros) {
            while (digits.back() == '0')
                digits.pop_back();
            if (digits.back() == '.')
                digits.pop_back();
        }
    }
    return (n < 0 ? "-" : "") + digits + " " + kPrefixes[(p + 12) / 3] + unit;
}

// The decade of the step a measurement is known to on this record; a large
// negative number when only the figures limit it.
int resolution(const qvx_waveform *w, int measurement)
{
    constexpr int kUnlimited = -300;
    switch (measurement) {
    case QVX_MEAS_PEAK_TO_PEAK:
    case QVX_MEAS_AMPLITUDE:
    case QVX_MEAS_MAXIMUM:
    case QVX_MEAS_MINIMUM:
    case QVX_MEAS_MEAN:
    case QVX_MEAS_RMS: {
        // One converter code; an average of codes is not known more finely
        // (the codes' own error does not average away).
        const double code = w ? (w->clip_high - w->clip_low) / kCodeSteps : NAN;
        return std::isfinite(code) && code > 0 ? decade(code) : kUnlimited;
    }
    case QVX_MEAS_RISE_TIME:
    case QVX_MEAS_FALL_TIME: return w && std::isfinite(w->dx) && w->dx > 0 ? decade(w->dx * kEdgeShare) : kUnlimited;
    default: return kUnlimited;
    }
}

std::string text_of(const qvx_waveform *w, int measurement, int status, double value)
{
    switch (status) {
    case QVX_OK: break;
    case QVX_E_UNRESOLVED: return "< " + with_prefix(value, -300, qvx_measurement_unit(measurement), false);
    case QVX_E_CLIPPED: return "clipped";
    case QVX_E_NO_PERIOD: return "no period";
    case QVX_E_NO_EDGE: return "no edge";
    default: return "n/a";
    }
    if (measurement == QVX_MEAS_DUTY_CYCLE) {
        const double tenths = std::round(value * 1000);
        const std::string whole = std::to_string(static_cast<long long>(std::fabs(tenths) / 10));
        return (tenths < 0 ? "-" : "") + whole + "." + std::to_string(static_cast<long long>(std::fabs(tenths)) % 10) +
               " %";
    }
    return with_prefix(value, resolution(w, measurement), qvx_measurement_unit(measurement), true);
}

}  // namespace

extern "C" {

QVX_PUBLIC qvx_status qvx_format_measurement(const qvx_waveform *waveform, int32_t measurement, int32_t status,
                                             double value, char *text, size_t capacity)
{
    return guarded([&] {
        if (!text || capacity == 0)
            return fail(QVX_E_ARG, "NULL argument");
        text[0] = '\0';
        if (!qvx_measurement_unit(measurement))
            return fail(QVX_E_ARG, "measurement " + std::to_string(measurement) + " is unknown");
        const bool has_value = status == QVX_OK || status == QVX_E_UNRESOLVED;
        if (has_value && !(std::isfinite(value) && std::fabs(value) < 1e15))
            return fail(QVX_E_ARG, "the value is not a finite number of its unit");
        if (has_value && status == QVX_E_UNRESOLVED && !(value > 0))
            return fail(QVX_E_ARG, "a bound must be positive");
        const std::string s = text_of(waveform, measurement, status, value);
        if (s.size() >= capacity)
            return fail(QVX_E_ARG,
                        "the text needs " + std::to_string(s.size() + 1) + " bytes, not " + std::to_string(capacity));
        std::memcpy(text, s.c_str(), s.size() + 1);
        return ok();
    });
}

}  // extern "C"
