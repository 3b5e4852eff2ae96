// Amplitude spectrum of a block of sample codes, and the reduction of a
// channel record to such a block.
//
// Conventions of the transform: forward, X(k) = sum x(i) e^(-j 2 pi k i / L)
// over the first L windowed samples (L the largest power of two <= N = 2n),
// computed by radix-2 decimation-in-frequency butterflies whose twiddles are
// a running product. Amplitudes are |X(k)| / G with G half the sum of all N
// window weights, so a bin-centred sinusoid of amplitude A reads A and a
// constant v reads 2v in bin 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "spectrum_plan.h"
#include "transform.h"

namespace qvx::processing {

inline constexpr std::size_t kRecordLength = 10240;
inline constexpr std::size_t kMaxBlockLength = 8192;

// The window of a settings word; unknown kinds are rectangular.
WindowKind window_kind(std::uint16_t word);

// Window weights w(0..N-1), N = weights.size() (even, 2..131072). Cosine windows
// are evaluated once per mirror pair i, N-1-i (they are symmetric), with
// cos(i * step) formed by angle addition from two small tables (built from
// about log2 N library calls), so each weight is within about 1e-15 of the
// direct formula.
// Returns the normalisation G = (w(0) + ... + w(N-1)) / 2.
double window_weights(WindowKind kind, std::span<double> weights);

// Twiddles T(k) = e^(-j 2 pi k / L) for k < L/2 = re.size() = im.size(),
// made as the transform makes them: T(0) = 1, T(k) = T(k-1) (cos phi - j sin phi)
// with phi = atan(1) * 4 / (L/2).
void running_twiddles(std::span<double> re, std::span<double> im);

// dst[k] = src[reverse of the low `bits` bits of k] for k < 2^bits.
// src and dst must not overlap.
void bit_reverse_permute(const double *src, double *dst, unsigned bits);

struct SpectrumRequest {
    const std::uint16_t *samples;  // 2 * points sample codes
    std::uint16_t points;          // n >= 1
    WindowKind window;
    double volts_per_division;
    std::uint16_t zero_level;  // code 255 - zero_level is 0 V
};

// Writes the n amplitudes of bins 0..n-1 to out. All work storage is taken
// before out is written: std::bad_alloc leaves out untouched. When G is not
// positive (n = 1 with a window that vanishes at both ends) every bin is 0.
// The window and twiddles come from the plan of the size and window
// (spectrum_plan.h), made on the first call.
void amplitude_spectrum(const SpectrumRequest &request, double *out);
// The same on a chosen instruction set (Avx2 only where preferred_isa()
// offers it); the spectra are identical.
void amplitude_spectrum(const SpectrumRequest &request, double *out, Isa isa);

// Number of codes reduce_record writes for points n: 0 for n = 0 or
// n >= 32768 (2n does not fit 16 bits), else at most kMaxBlockLength.
std::size_t reduced_length(std::uint16_t points);

// Reduces a kRecordLength record to the block the transform of n points
// takes (block averages below 2n = 4096, decimation from there on).
// Returns the number of codes written (reduced_length(points)).
std::size_t reduce_record(const std::uint16_t *record, std::uint16_t points, std::uint16_t *block);

}  // namespace qvx::processing
