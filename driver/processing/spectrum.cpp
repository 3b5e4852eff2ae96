// Windowed amplitude spectrum (window, normalisation, output order) and
// the reduction of a channel record to a transform block. The butterflies
// are in transform_core.inc.
#include "spectrum.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdint>
#include <memory>

#include "transform.h"

namespace qvx::processing {
namespace {

unsigned reverse_bits(std::size_t x, unsigned bits)
{
    std::size_t r = 0;
    for (unsigned b = 0; b < bits; ++b, x >>= 1)
        r = (r << 1) | (x & 1);
    return unsigned(r);
}

// Work storage on a 4 KiB boundary, taken from the ordinary heap (so that
// large blocks are reused like any other, not mapped and unmapped by each
// call). Throws std::bad_alloc like new.
class PageAlignedDoubles {
public:
    explicit PageAlignedDoubles(std::size_t count) : block_(std::make_unique_for_overwrite<double[]>(count + kSlack))
    {
        const auto at = reinterpret_cast<std::uintptr_t>(block_.get());
        aligned_ = block_.get() + ((kPage - at % kPage) % kPage) / sizeof(double);
    }
    double *get() const { return aligned_; }

private:
    static constexpr std::size_t kPage = 4096;
    static constexpr std::size_t kSlack = kPage / sizeof(double);
    std::unique_ptr<double[]> block_;
    double *aligned_;
};

}  // namespace

WindowKind window_kind(std::uint16_t word) { return word <= 5 ? WindowKind(word) : WindowKind::Rectangular; }

double window_weights(WindowKind kind, std::span<double> weights)
{
    return baseline::window(kind, weights.size(), weights.data(), weights.size());
}

void running_twiddles(std::span<double> re, std::span<double> im)
{
    baseline::running_twiddles(re.data(), im.data(), std::min(re.size(), im.size()));
}

void bit_reverse_permute(const double *src, double *dst, unsigned bits)
{
    if (bits < 2) {
        dst[0] = src[0];
        if (bits == 1)
            dst[1] = src[1];
        return;
    }
    // k = (hi, mid, lo) with hi and lo tile_bits wide reverses to (rev lo,
    // rev mid, rev hi): for each mid a tile of T x T entries is permuted,
    // read from T source rows (rev lo) and written to T destination rows.
    // Large arrays copy the source rows into L1 first: they are a large
    // power of two apart and would share cache sets. The destination pairs
    // (hi, 2m), (hi, 2m + 1) and (hi + T/2, 2m), (hi + T/2, 2m + 1) come
    // from two adjacent entries of two source rows, which vectorises.
    constexpr unsigned kTileBits = 5;
    constexpr std::size_t kTile = std::size_t{1} << kTileBits;
    const unsigned tile_bits = std::min(bits / 2, kTileBits);
    const std::size_t T = std::size_t{1} << tile_bits, H = T / 2;
    const unsigned mid_bits = bits - 2 * tile_bits;
    const unsigned hi_shift = bits - tile_bits;
    const bool copy_rows = bits > 12;  // beyond 32 KiB
    std::size_t rev[kTile], row_offset[kTile / 2];
    for (std::size_t t = 0; t < T; ++t)
        rev[t] = reverse_bits(t, tile_bits);
    double block[kTile * kTile];
    for (std::size_t mid = 0; mid < (std::size_t{1} << mid_bits); ++mid) {
        const std::size_t src_mid = std::size_t{reverse_bits(mid, mid_bits)} << tile_bits;
        const double *rows = src + src_mid;
        std::size_t row_stride = std::size_t{1} << hi_shift;
        if (copy_rows) {  // T == kTile here
            for (std::size_t row = 0; row < kTile; ++row)
                std::memcpy(block + row * kTile, rows + row * row_stride, kTile * sizeof(double));
            rows = block;
            row_stride = kTile;
        }
        for (std::size_t m = 0; m < H; ++m)
            row_offset[m] = rev[2 * m] * row_stride;
        const std::size_t second_half = H * row_stride;
        const std::size_t dst_mid = mid << tile_bits;
        for (std::size_t hi = 0; hi < H; ++hi) {
            double *out0 = dst + ((hi << hi_shift) | dst_mid);
            double *out1 = dst + (((hi + H) << hi_shift) | dst_mid);
            const double *column = rows + rev[hi];
            for (std::size_t m = 0; m < H; ++m) {
                const double *a = column + row_offset[m];
                const double *b = a + second_half;
                out0[2 * m] = a[0];
                out0[2 * m + 1] = b[0];
                out1[2 * m] = a[1];
                out1[2 * m + 1] = b[1];
            }
        }
    }
}

void amplitude_spectrum(const SpectrumRequest &request, double *out)
{
    amplitude_spectrum(request, out, preferred_isa());
}

void amplitude_spectrum(const SpectrumRequest &request, double *out, Isa isa)
{
    const std::size_t n = request.points;
    const auto plan = spectrum_plan(2 * n, request.window, isa);
    const std::size_t L = plan->L;
    unsigned p = 1;
    while ((std::size_t{2} << p) <= L)
        ++p;
    const std::size_t half = L / 2;

    // Work storage, all of it taken before out is written: the transform's
    // real and imaginary parts (the real part later the odd magnitudes'
    // permutation) and the even and odd magnitudes.
    // The arrays are kept a few cache lines off a multiple of 4 KiB from
    // each other: loops that read one and write another at the same index
    // would otherwise see false store-to-load dependences.
    // The arena starts on a 4 KiB boundary so that these offsets, and with
    // them the transform's speed, are the same on every call.
    constexpr std::size_t kPad = 24;
    const std::size_t stride = L + kPad;
    const PageAlignedDoubles arena(3 * stride);
    double *const re = arena.get();
    double *const magnitudes = re + 2 * stride;

    if (!(plan->G > 0.0)) {
        std::fill(out, out + n, 0.0);
        return;
    }

    TransformJob job{};
    job.samples = request.samples;
    job.zero_code = 255 - int(request.zero_level);
    job.scale = request.volts_per_division * 8.0 / 256.0;
    job.weights = plan->weights.empty() ? nullptr : plan->weights.data();
    job.L = L;
    job.G = plan->G;
    job.odd_wanted = n > half;
    job.re = re;
    job.im = re + stride;
    job.tw_re = plan->tw_re.data();
    job.tw_im = plan->tw_im.data();
    job.even = magnitudes;
    job.odd = magnitudes + half;
    job.bins = out;
    const bool in_order = isa == Isa::Avx2 ? avx2::transform(job) : baseline::transform(job);
    if (in_order)
        return;

    // Bin k < L/2 sits at position reverse_p(k) = 2 reverse_{p-1}(k), bin
    // L/2 + m at 2 reverse_{p-1}(m) + 1.
    bit_reverse_permute(job.even, out, p - 1);
    if (job.odd_wanted) {
        bit_reverse_permute(job.odd, re, p - 1);
        std::copy(re, re + (n - half), out + half);
    }
}

std::size_t reduced_length(std::uint16_t points)
{
    if (points == 0 || points >= 32768)
        return 0;
    const std::size_t M = 2 * std::size_t{points};
    if (M < 4096)
        return kRecordLength / (kRecordLength / M);
    return M == 4096 ? 4096 : kMaxBlockLength;
}

std::size_t reduce_record(const std::uint16_t *record, std::uint16_t points, std::uint16_t *block)
{
    const std::size_t count = reduced_length(points);
    const std::size_t M = 2 * std::size_t{points};
    if (count == 0)
        return 0;
    if (M < 4096) {
        // Means of q consecutive samples. The integer quotient equals the
        // truncated floating-point one: sum < 2^32 and q <= 5120, so no
        // quotient lies within rounding of the next integer.
        const std::size_t q = kRecordLength / M;
        for (std::size_t b = 0; b < count; ++b) {
            const std::uint16_t *from = record + b * q;
            std::uint32_t sum = 0;
            for (std::size_t j = 0; j < q; ++j)
                sum += from[j];
            block[b] = static_cast<std::uint16_t>(sum / q);
        }
    } else {
        // Decimation without filtering: element i is sample i * 10240 / count.
        for (std::size_t i = 0; i < count; ++i)
            block[i] = record[i * kRecordLength / count];
    }
    return count;
}

}  // namespace qvx::processing
