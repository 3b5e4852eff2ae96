// The refinement searches the continuous transform instead of fitting a
// curve to three bins: the result does not depend on the window that drew
// the bins, and a tone halfway between two bins reads its true amplitude.
#include "tone.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

namespace qvx::api {

namespace {

// |sum w(i) x(i) e^(-j 2 pi f i dt)| with the phasor advanced by one
// rotation per sample, renormalised every 256 samples against drift.
double magnitude_at(const std::vector<double> &weighted, double cycles_per_sample)
{
    const double step = -2 * std::numbers::pi * cycles_per_sample;
    const double c = std::cos(step), s = std::sin(step);
    double pr = 1, pi = 0, re = 0, im = 0;
    for (std::size_t i = 0; i < weighted.size(); ++i) {
        re += weighted[i] * pr;
        im += weighted[i] * pi;
        const double nr = pr * c - pi * s;
        pi = pr * s + pi * c;
        pr = nr;
        if ((i & 255) == 255) {
            const double r = std::hypot(pr, pi);
            pr /= r;
            pi /= r;
        }
    }
    return std::hypot(re, im);
}

}  // namespace

Tone refine_tone(std::span<const double> samples, double dt, double near_hz)
{
    const std::size_t n = samples.size();
    double mean = 0;
    for (double v : samples)
        mean += v;
    mean /= double(n);
    std::vector<double> weighted(n);
    double weight_sum = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double w = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * double(i) / double(n - 1));
        weighted[i] = w * (samples[i] - mean);
        weight_sum += w;
    }
    // Frequencies in cycles per sample; one bin is 1 / n.
    const double bin = 1.0 / double(n);
    double lo = std::max(0.0, near_hz * dt - bin), hi = std::min(0.5, near_hz * dt + bin);
    // Golden-section search: the Hann main lobe is four bins wide, so the
    // magnitude has one maximum within two bins of the tone.
    const double g = (std::sqrt(5.0) - 1) / 2;
    double a = hi - g * (hi - lo), b = lo + g * (hi - lo);
    double fa = magnitude_at(weighted, a), fb = magnitude_at(weighted, b);
    while (hi - lo > bin * 1e-9) {
        if (fa < fb) {
            lo = a;
            a = b;
            fa = fb;
            b = lo + g * (hi - lo);
            fb = magnitude_at(weighted, b);
        } else {
            hi = b;
            b = a;
            fb = fa;
            a = hi - g * (hi - lo);
            fa = magnitude_at(weighted, a);
        }
    }
    const double f = (lo + hi) / 2;
    return {f / dt, 2 * magnitude_at(weighted, f) / weight_sum};
}

}  // namespace qvx::api
