// The numerical part of the spectrum: window weights, conversion, the radix-2
// decimation-in-frequency stages with running-product twiddles, and the
// magnitudes. Built once for the baseline instruction set and once for
// AVX2 (chosen at run time); both perform the same IEEE operations in the
// same order without fused multiply-adds, so their results are identical.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qvx::processing {

enum class WindowKind : std::uint8_t { Rectangular, Hann, Hamming, Blackman, Triangular, FlatTop };

struct TransformJob {
    const std::uint16_t *samples;  // at least L sample codes
    int zero_code;                 // the code of 0 V, 255 - zero level
    double scale;                  // volts per code, volts per division * 8 / 256
    const double *weights;         // the first L window weights; nullptr: rectangular
    std::size_t L;                 // transform length, a power of two >= 2
    double G;                      // normalisation, positive
    bool odd_wanted;               // also the magnitudes of the odd positions
    double *re, *im;               // L entries each
    const double *tw_re, *tw_im;   // L entries each: the twiddle rows of every stage (twiddles())
    // L/2 entries each: |X(2t)| / G and |X(2t + 1)| / G. They may share
    // storage with the weights, which are spent before they are written.
    double *even, *odd;
    // When set, and when the transform can (n = L/2 bins, no odd positions
    // wanted), the bins |X(k)| / G, k < L/2, are written here in bin order
    // instead of to even; transform() then returns true.
    double *bins = nullptr;
};

// Each instruction set offers:
//   double window(WindowKind kind, std::size_t N, double *w, std::size_t stored)
//     the first `stored` (N/2 <= stored <= N, N even, 2 <= N <= 131072)
//     weights of the window of N samples; returns G, half the sum of all N.
//   void twiddles(double *tw_re, double *tw_im, std::size_t L)
//     the twiddle rows the transform of length L reads (L entries each)
//   bool transform(const TransformJob &job)
//     true when it wrote job.bins, false when it wrote even (and odd)
namespace baseline {
double window(WindowKind kind, std::size_t N, double *w, std::size_t stored);
void twiddles(double *tw_re, double *tw_im, std::size_t L);
bool transform(const TransformJob &job);
// T(k) = e^(-j 2 pi k / L) for k < half = L/2 by the running product.
void running_twiddles(double *re, double *im, std::size_t half);
}  // namespace baseline

namespace avx2 {
double window(WindowKind kind, std::size_t N, double *w, std::size_t stored);
void twiddles(double *tw_re, double *tw_im, std::size_t L);
bool transform(const TransformJob &job);
}  // namespace avx2

}  // namespace qvx::processing
