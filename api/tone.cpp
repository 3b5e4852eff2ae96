// The refinement fits a sinusoid to the samples instead of fitting a curve
// to three bins: the result does not depend on the window that drew the
// bins, a tone halfway between two bins reads its true amplitude, and the
// tone's own mirror image at the negative frequency, which pulls the
// maximum of a transform when the record holds only a few periods, is part
// of the fit.
#include "tone.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

namespace qvx::api {

namespace {

struct Fit {
    double energy = 0;     // weighted energy the sinusoid and offset explain
    double amplitude = 0;  // of the sinusoid
};

// Weighted least squares of x(i) ~ a cos(w i) + b sin(w i) + c, with the
// phasor advanced by one rotation per sample and renormalised every 256.
Fit fit_at(std::span<const double> x, const std::vector<double> &weight, double cycles_per_sample)
{
    const double step = 2 * std::numbers::pi * cycles_per_sample;
    const double rc = std::cos(step), rs = std::sin(step);
    double c = 1, s = 0;
    // Sums of w times: cc, ss, cs, c, s, 1, xc, xs, x.
    double cc = 0, ss = 0, cs = 0, c1 = 0, s1 = 0, w1 = 0, xc = 0, xs = 0, x1 = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double w = weight[i], wx = w * x[i];
        cc += w * c * c;
        ss += w * s * s;
        cs += w * c * s;
        c1 += w * c;
        s1 += w * s;
        w1 += w;
        xc += wx * c;
        xs += wx * s;
        x1 += wx;
        const double nc = c * rc - s * rs;
        s = c * rs + s * rc;
        c = nc;
        if ((i & 255) == 255) {
            const double r = std::hypot(c, s);
            c /= r;
            s /= r;
        }
    }
    // Solve [cc cs c1; cs ss s1; c1 s1 w1] (a b k) = (xc xs x1) by Cramer's rule.
    const double det = cc * (ss * w1 - s1 * s1) - cs * (cs * w1 - s1 * c1) + c1 * (cs * s1 - ss * c1);
    if (!(std::fabs(det) > 1e-12 * cc * ss * w1))
        return {};
    const double a = (xc * (ss * w1 - s1 * s1) - cs * (xs * w1 - s1 * x1) + c1 * (xs * s1 - ss * x1)) / det;
    const double b = (cc * (xs * w1 - x1 * s1) - xc * (cs * w1 - s1 * c1) + c1 * (cs * x1 - xs * c1)) / det;
    const double k = (cc * (ss * x1 - s1 * xs) - cs * (cs * x1 - xs * c1) + xc * (cs * s1 - ss * c1)) / det;
    return {a * xc + b * xs + k * x1, std::hypot(a, b)};
}

// A Hann weight keeps other tones' leakage out of the fit.
std::vector<double> hann_weight(std::size_t n)
{
    std::vector<double> weight(n);
    for (std::size_t i = 0; i < n; ++i)
        weight[i] = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * double(i) / double(n - 1));
    return weight;
}

}  // namespace

Tone refine_tone(std::span<const double> samples, double dt, double near_hz)
{
    const std::size_t n = samples.size();
    const std::vector<double> weight = hann_weight(n);
    // Frequencies in cycles per sample; one bin is 1 / n. Half a bin off 0
    // and off half the rate, where sine and cosine can no longer be told
    // from the offset or from each other.
    const double bin = 1.0 / double(n);
    double lo = std::max(bin / 2, near_hz * dt - bin), hi = std::min(0.5 - bin / 2, near_hz * dt + bin);
    if (!(lo < hi))
        return {};
    // Golden-section search: within a bin of the tone the explained energy
    // has one maximum.
    const double g = (std::sqrt(5.0) - 1) / 2;
    double a = hi - g * (hi - lo), b = lo + g * (hi - lo);
    double fa = fit_at(samples, weight, a).energy, fb = fit_at(samples, weight, b).energy;
    while (hi - lo > bin * 1e-5) {
        if (fa < fb) {
            lo = a;
            a = b;
            fa = fb;
            b = lo + g * (hi - lo);
            fb = fit_at(samples, weight, b).energy;
        } else {
            hi = b;
            b = a;
            fb = fa;
            a = hi - g * (hi - lo);
            fa = fit_at(samples, weight, a).energy;
        }
    }
    const double f = (lo + hi) / 2;
    return {f / dt, fit_at(samples, weight, f).amplitude};
}

Tone strongest_low_tone(std::span<const double> samples, double dt, double bins)
{
    const std::size_t n = samples.size();
    if (n < 4 || !(dt > 0))
        return {};
    const std::vector<double> weight = hann_weight(n);
    const double bin = 1.0 / double(n);  // cycles per sample
    double best = 0, best_energy = -1;
    for (double k = 0.5; k <= bins; k += 0.5) {
        const double e = fit_at(samples, weight, k * bin).energy;
        if (e > best_energy) {
            best_energy = e;
            best = k;
        }
    }
    return best > 0 ? refine_tone(samples, dt, best * bin / dt) : Tone{};
}

}  // namespace qvx::api
