// Internals of the spectrum: window weights, the twiddles, the
// bit-reversal permutation, the instruction-set variants, and dsoFFT when
// its work storage cannot be allocated.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdlib>
#include <new>
#include <random>
#include <vector>

#include "processing/spectrum.h"
#include "processing/spectrum_plan.h"
#include "processing/transform.h"
#include "quarvex.h"
#include "spectrum_reference.h"

// ---- Allocation failure on demand ----------------------------------------------
// Every allocation of this binary goes through these; while armed, each one
// fails as the system would.

namespace {
// Raised only around the dsoFFT call under test. While it is true, anything else that allocates
// through operator new, such as a vector or a GoogleTest message, throws as well.
bool g_fail_allocations = false;
}

void *operator new(std::size_t size)
{
    if (g_fail_allocations)
        throw std::bad_alloc();
    // A request for zero bytes must still yield a non-null pointer, and malloc(0) may return null,
    // so it asks for one byte.
    if (void *p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}
// Forwards to the single-object form, so array allocations obey the same flag.
void *operator new[](std::size_t size) { return operator new(size); }
// Memory comes from malloc above, so every replaced form of delete has to end in free; the sized
// forms have no use for the size.
void operator delete(void *p) noexcept { std::free(p); }
void operator delete[](void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }
void operator delete[](void *p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace qvx::processing;

// With an even N no sample falls on the peak, so the two middle weights are equal and stay below
// 1. For N = 4 the weights are 0, 2/3, 2/3, 0.
TEST(Window, TriangularHalvesMeetAtTheCentre)
{
    for (const std::size_t N : {4u, 10u, 1000u, 3000u, 8192u}) {
        std::vector<double> w(N);
        window_weights(WindowKind::Triangular, w);
        const double centre = double(N - 2) / double(N - 1);
        EXPECT_DOUBLE_EQ(w[N / 2 - 1], centre) << N;
        EXPECT_DOUBLE_EQ(w[N / 2], centre) << N;
        EXPECT_EQ(w[0], 0.0);
        EXPECT_EQ(w[N - 1], 0.0);
    }
}

TEST(Window, WeightsFollowTheirFormulasAndAreSymmetric)
{
    // Absolute bound of the weights' error (angle addition and table
    // products, a few units in the last place of numbers up to 1).
    constexpr double kWeightTol = 4e-15;
    // The order matters: the index into this array is also the kind number passed to the reference
    // window_weight, so a reordered entry would be compared with another window's formula.
    const WindowKind kinds[] = {WindowKind::Rectangular, WindowKind::Hann,       WindowKind::Hamming,
                                WindowKind::Blackman,    WindowKind::Triangular, WindowKind::FlatTop};
    for (const std::size_t N : {2u, 6u, 1000u, 3000u, 65536u, 131070u}) {
        for (unsigned kind = 0; kind < 6; ++kind) {
            std::vector<double> w(N);
            const double G = window_weights(kinds[kind], w);
            long double sum = 0;
            for (std::size_t i = 0; i < N; ++i)
                sum += w[i];
            // The value returned by window_weights is half the sum of the weights, for example 500
            // for a rectangular window of 1000. The tolerance is relative because the sum grows
            // with N.
            EXPECT_NEAR(G, double(sum / 2), 1e-14 * std::fabs(double(sum / 2))) << "N " << N << " kind " << kind;
            // Large windows: every 7th weight against the formula.
            const std::size_t stride = N > 4096 ? 7 : 1;
            for (std::size_t i = 0; i < N; i += stride) {
                const long double exact = qvx_test::window_weight(kind, unsigned(i), unsigned(N));
                ASSERT_NEAR(w[i], double(exact), kWeightTol) << "N " << N << " kind " << kind << " i " << i;
                // Mirrored weights must be equal to the last bit, not merely within kWeightTol.
                ASSERT_EQ(w[i], w[N - 1 - i]) << "N " << N << " kind " << kind << " i " << i;
            }
        }
    }
}

TEST(Window, KindsBeyondFlatTopAreRectangular)
{
    EXPECT_EQ(window_kind(5), WindowKind::FlatTop);
    for (const std::uint16_t word : {6, 7, 100, 0xFFFF})
        EXPECT_EQ(window_kind(word), WindowKind::Rectangular);
}

TEST(Twiddles, LieOnTheUnitCircleAtTheirAngles)
{
    // Against e^(-j pi k / half) in long double. The table is a running
    // product, whose error grows with k: a few ulps per step, 1e-12 at the
    // far end of the longest table.
    constexpr double kTwiddleTol = 1e-12;
    const long double pi = 3.14159265358979323846264338327950288L;
    for (const std::size_t half : {1u, 2u, 3u, 5u, 512u, 5120u, 32768u}) {
        std::vector<double> re(half), im(half);
        running_twiddles(re, im);
        // The starting point of the running product has to be exact, since every later entry
        // builds on it.
        EXPECT_EQ(re[0], 1.0) << half;
        EXPECT_EQ(im[0], 0.0) << half;
        double worst = 0;
        for (std::size_t k = 0; k < half; ++k) {
            // The table holds cos and minus sin of this angle, which is why the imaginary part is
            // checked by adding the sine. The third term of the maximum catches a drift of the
            // modulus away from 1.
            const long double angle = pi * (long double)k / (long double)half;
            worst = std::max({worst, std::fabs(double(re[k] - cosl(angle))), std::fabs(double(im[k] + sinl(angle))),
                              std::fabs(std::hypot(re[k], im[k]) - 1)});
        }
        EXPECT_LE(worst, kTwiddleTol) << "half " << half;
        // Only an even half has an entry at exactly a quarter turn: for half = 2 it is k = 1, at
        // pi / 2.
        if (half % 2 == 0) {  // a quarter turn: -j
            EXPECT_NEAR(re[half / 2], 0.0, kTwiddleTol) << half;
            EXPECT_NEAR(im[half / 2], -1.0, kTwiddleTol) << half;
        }
    }
}

TEST(BitReversal, PermutesEverySize)
{
    for (unsigned bits = 0; bits <= 16; ++bits) {
        const std::size_t count = std::size_t{1} << bits;
        // The destination starts at -1, which no source value equals, so a slot that was skipped
        // shows up.
        std::vector<double> src(count), dst(count, -1);
        for (std::size_t i = 0; i < count; ++i)
            src[i] = double(i);
        bit_reverse_permute(src.data(), dst.data(), bits);
        for (std::size_t k = 0; k < count; ++k) {
            // Builds the reversed index bit by bit as an independent reference. With bits = 3, k =
            // 1 (001) gives 4 (100) and k = 3 (011) gives 6 (110). With bits = 0 the loop does not
            // run and the single element stays in place.
            std::size_t r = 0;
            for (unsigned b = 0; b < bits; ++b)
                if (k & (std::size_t{1} << b))
                    r |= std::size_t{1} << (bits - 1 - b);
            ASSERT_EQ(dst[k], double(r)) << "bits " << bits << " k " << k;
        }
    }
}

TEST(InstructionSets, BaselineAndAvx2GiveIdenticalSpectra)
{
#if defined(__x86_64__) || defined(__i386__)
    // Leaves the test before any AVX2 code runs, which would be an illegal instruction on a
    // processor without it.
    if (!__builtin_cpu_supports("avx2"))
        GTEST_SKIP() << "no AVX2 on this processor";
#endif
    // A fixed seed with a plain modulo gives the same codes on every run and with every standard
    // library, so a mismatch can be reproduced.
    std::mt19937 rng(11);
    for (const std::size_t L : {2u, 8u, 16u, 2048u, 4096u, 65536u}) {
        // For L = 8 this gives N = 10: the window is asked for with length 10 while only 8 weights
        // and 8 transform points are used. At L = 2 the division yields 0 and both lengths agree.
        const std::size_t N = L + L / 3;  // also a shortened transform
        std::vector<std::uint16_t> codes(N);
        for (auto &c : codes)
            c = static_cast<std::uint16_t>(rng() % 256);
        for (const WindowKind kind : {WindowKind::Rectangular, WindowKind::Blackman, WindowKind::FlatTop}) {
            std::vector<double> spectra[2];
            for (int isa = 0; isa < 2; ++isa) {
                // Allocated anew in each pass, so neither instruction set can pick up results the
                // other left behind. The job below only points into these vectors, which therefore
                // have to outlive the transform call.
                std::vector<double> w(L), re(L), im(L), tr(L), ti(L), even(L / 2), odd(L / 2);
                const double G = isa ? avx2::window(kind, N, w.data(), L) : baseline::window(kind, N, w.data(), L);
                if (isa)
                    avx2::twiddles(tr.data(), ti.data(), L);
                else
                    baseline::twiddles(tr.data(), ti.data(), L);
                // Filled by position, so the values must keep the order of TransformJob's members.
                // The rectangular window is passed as a null weight pointer, though its G is still
                // supplied.
                TransformJob job{codes.data(),
                                 127,
                                 0.01,
                                 kind == WindowKind::Rectangular ? nullptr : w.data(),
                                 L,
                                 G,
                                 true,
                                 re.data(),
                                 im.data(),
                                 tr.data(),
                                 ti.data(),
                                 even.data(),
                                 odd.data()};
                if (isa)
                    avx2::transform(job);
                else
                    baseline::transform(job);
                // Even half, odd half and G go into one vector, so a single comparison covers
                // everything a pass produced.
                spectra[isa] = even;
                spectra[isa].insert(spectra[isa].end(), odd.begin(), odd.end());
                spectra[isa].push_back(G);
            }
            // Exact equality of doubles, without a tolerance. A fused multiply-add used in only
            // one variant would already break it, as it rounds once where separate operations
            // round twice.
            EXPECT_EQ(spectra[0], spectra[1]) << "L " << L << " window " << int(kind);
        }
    }
}

// The whole spectrum on both instruction sets: the baseline writes the bins
// of a single-block transform straight in bin order, AVX2 permutes them.
TEST(InstructionSets, BaselineAndAvx2GiveIdenticalSpectraInBinOrder)
{
#if defined(__x86_64__) || defined(__i386__)
    if (!__builtin_cpu_supports("avx2"))
        GTEST_SKIP() << "no AVX2 on this processor";
#endif
    std::mt19937 rng(5);
    // Mostly powers of two from 1 upward; 1000 adds a size that is not one.
    for (const unsigned points : {1u, 4u, 8u, 16u, 32u, 64u, 128u, 256u, 512u, 1000u, 1024u, 2048u, 4096u}) {
        std::vector<std::uint16_t> codes(2 * points);
        for (auto &c : codes)
            c = static_cast<std::uint16_t>(rng() % 256);
        for (const WindowKind kind : {WindowKind::Rectangular, WindowKind::Hann, WindowKind::FlatTop}) {
            const SpectrumRequest request{codes.data(), static_cast<std::uint16_t>(points), kind, 0.37, 131};
            std::vector<double> spectra[2];
            for (int isa = 0; isa < 2; ++isa) {
                // A bin that only one instruction set fails to write stays at -1.0 on that side,
                // whereas a zero fill could pass for a bin that is really zero.
                spectra[isa].assign(points, -1.0);
                amplitude_spectrum(request, spectra[isa].data(), isa ? Isa::Avx2 : Isa::Baseline);
            }
            EXPECT_EQ(spectra[0], spectra[1]) << "n " << points << " window " << int(kind);
        }
    }
}

TEST(AllocationFailure, LeavesTheSpectrumUntouchedAndReturnsZero)
{
    // Sized for the largest case, two codes per point; the smaller cases read from the same
    // buffer.
    std::vector<std::uint16_t> codes(2 * 4096, 200);
    for (const unsigned points : {1u, 1024u, 4096u}) {
        for (const std::uint16_t kind : {0, 1}) {
            FftSettings s{};
            s.WindowKind = kind;
            s.Points = static_cast<std::uint16_t>(points);
            s.VoltsPerDivision = 1.0;
            std::vector<double> out(points, -7.0);
            // Nothing but the dsoFFT call stands between arming and disarming. The checks come
            // afterwards because GoogleTest may allocate when it reports.
            g_fail_allocations = true;
            const auto result = dsoFFT(&s, codes.data(), 128, out.data());
            g_fail_allocations = false;
            EXPECT_EQ(result, 0) << points;
            for (const double v : out)
                ASSERT_EQ(v, -7.0) << points;
            // And with memory the same call works.
            EXPECT_EQ(dsoFFT(&s, codes.data(), 128, out.data()), 1);
            EXPECT_NE(out[0], -7.0);
        }
    }
}

}  // namespace
