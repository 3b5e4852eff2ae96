// Two references for the amplitude spectrum, written for clarity only:
//  - plain_spectrum: the algorithm step by step in double (volts, window by
//    the direct formulas, std::complex data, running-product twiddles,
//    radix-2 butterflies in their textbook loop order, the pairwise
//    exchange, G as one running sum);
//  - direct_dft: X(k) = sum_i x(i) w(i) e^(-j 2 pi k i / L) in long double
//    with exact twiddles, for selected bins.
#pragma once

#include <cmath>
#include <complex>
#include <cstdint>
#include <vector>

namespace qvx_test {

// Needs i below N and N of at least 2, since N - 1 divides. Kinds other than 1 to 5 weigh each
// sample 1. With N = 2 the angle is 0 or 2 pi, so kinds 1 and 4 vanish at both samples.
inline long double window_weight(unsigned kind, unsigned i, unsigned N)
{
    const long double pi = 3.14159265358979323846264338327950288L;
    const long double t = 2 * pi * i / (N - 1);
    switch (kind) {
    case 1: return 0.5L - 0.5L * cosl(t);
    case 2: return 0.54L - 0.46L * cosl(t);
    case 3: return 0.42L - 0.5L * cosl(t) + 0.08L * cosl(2 * t);
    // For an even N the peak falls between two samples: N = 8 gives 6/7 at both i = 3 and i = 4.
    case 4: return i < N / 2 ? 2.0L * i / (N - 1) : 2 - 2.0L * i / (N - 1);
    case 5: return (1 - 1.93L * cosl(t) + 1.29L * cosl(2 * t) - 0.388L * cosl(3 * t) + 0.0322L * cosl(4 * t)) / 2;
    default: return 1;
    }
}

// Largest power of two not above N: 3000 gives 2048. Since 2L exceeds N = 2n, L is above n, so the
// n output bins lie within the transform.
inline unsigned transform_length(unsigned N)
{
    unsigned L = 1;
    while (2 * L <= N)
        L *= 2;
    return L;
}

inline std::vector<double> plain_spectrum(unsigned kind, unsigned n, double vpd, const std::uint16_t *s,
                                          unsigned zero_level)
{
    const unsigned N = 2 * n, L = transform_length(N);
    unsigned p = 0;
    while ((1u << p) < L)
        ++p;
    std::vector<double> x(N), w(N);
    const double step = std::atan(1.0) * 8 / (N - 1);
    for (unsigned i = 0; i < N; ++i) {
        // Zero level 100 puts 0 V at code 155, so code 187 at 0.5 V per division is 32 * 0.5 / 32
        // = 0.5 V. Casting zero_level to int keeps the difference signed.
        x[i] = (int(s[i]) - (255 - int(zero_level))) * (vpd * 8.0 / 256.0);
        const double t = step * i;
        switch (kind) {
        case 1: w[i] = 0.5 - 0.5 * std::cos(t); break;
        case 2: w[i] = 0.54 - 0.46 * std::cos(t); break;
        case 3: w[i] = 0.42 - 0.5 * std::cos(t) + 0.08 * std::cos(2 * t); break;
        case 4: w[i] = i < N / 2 ? 2.0 * i / (N - 1) : 2 - 2.0 * i / (N - 1); break;
        case 5:
            w[i] =
                (1 - 1.93 * std::cos(t) + 1.29 * std::cos(2 * t) - 0.388 * std::cos(3 * t) + 0.0322 * std::cos(4 * t)) /
                2;
            break;
        default: w[i] = 1; break;
        }
    }
    std::vector<std::complex<double>> X(N);
    for (unsigned i = 0; i < N; ++i)
        X[i] = {x[i] * w[i], 0.0};
    std::vector<std::complex<double>> T(L / 2);
    T[0] = 1;
    const double phi = std::atan(1.0) * 4 / (L / 2);
    const std::complex<double> factor(std::cos(phi), -std::sin(phi));
    for (unsigned k = 1; k < L / 2; ++k)
        T[k] = T[k - 1] * factor;
    // For L = 8, h runs 4, 2, 1 while stride runs 1, 2, 4, so k * stride stays below L / 2, the
    // size of T.
    unsigned h = L, stride = 1;
    for (unsigned stage = 0; stage < p; ++stage) {
        h /= 2;
        for (unsigned k = 0; k < h; ++k)
            for (unsigned a = k; a < L; a += 2 * h) {
                // Both inputs are copied because X[a] is overwritten before the difference is
                // formed.
                const auto xa = X[a], xb = X[a + h];
                X[a] = xa + xb;
                X[a + h] = (xa - xb) * T[k * stride];
            }
        stride *= 2;
    }
    // The stages leave the bins in bit-reversed order, for L = 8 bin 1 at index 4. The done flags
    // stop the second visit to a pair from swapping it back.
    std::vector<bool> done(L, false);
    for (unsigned i = 0; i + 1 < L; ++i) {
        unsigned j = 0;
        for (unsigned b = 0; b < p; ++b)
            if (i & (1u << b))
                j |= 1u << (p - 1 - b);
        if (!done[i] && !done[j]) {
            std::swap(X[i], X[j]);
            done[i] = done[j] = true;
        }
    }
    // The sum takes all N weights even when only L samples were transformed. It must not be zero,
    // as G divides each bin.
    double sum = 0;
    for (unsigned i = 0; i < N; ++i)
        sum += w[i];
    const double G = sum / 2;
    std::vector<double> out(n);
    for (unsigned k = 0; k < n; ++k)
        out[k] = std::sqrt(X[k].real() * X[k].real() + X[k].imag() * X[k].imag()) / G;
    return out;
}

// Amplitudes of the given bins (each < n) by the direct sum.
inline std::vector<long double> direct_dft(unsigned kind, unsigned n, double vpd, const std::uint16_t *s,
                                           unsigned zero_level, const std::vector<unsigned> &bins)
{
    const unsigned N = 2 * n, L = transform_length(N);
    const long double pi = 3.14159265358979323846264338327950288L;
    std::vector<long double> xw(L), c(L), sn(L);
    long double G = 0;
    for (unsigned i = 0; i < N; ++i) {
        const long double w = window_weight(kind, i, N);
        G += w;
        if (i < L)
            xw[i] = (int(s[i]) - (255 - int(zero_level))) * (static_cast<long double>(vpd) / 32) * w;
    }
    G /= 2;
    for (unsigned m = 0; m < L; ++m) {
        c[m] = cosl(2 * pi * m / L);
        sn[m] = sinl(2 * pi * m / L);
    }
    std::vector<long double> out;
    for (const unsigned k : bins) {
        long double re = 0, im = 0;
        unsigned m = 0;  // k * i mod L
        // The mask equals mod L because L is a power of two: L = 8, k = 3 visits 0, 3, 6, 1, 4.
        // Table look-ups avoid the rounding a running product would pile up.
        for (unsigned i = 0; i < L; ++i, m = (m + k) & (L - 1)) {
            re += xw[i] * c[m];
            im -= xw[i] * sn[m];
        }
        // Results follow the order of bins, so entry b belongs to bin bins[b].
        out.push_back(sqrtl(re * re + im * im) / G);
    }
    return out;
}

}  // namespace qvx_test
