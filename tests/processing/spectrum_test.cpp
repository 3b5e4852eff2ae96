// dsoFFT through the export: against a direct DFT in long double and the
// plain step-by-step algorithm, exact cases, and refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "quarvex.h"
#include "spectrum_reference.h"

namespace {

// Error bound, relative to the largest amplitude of the reference, for
// every bin.
constexpr double kRelTol = 1e-12;
constexpr double kSentinel = -12345.0;

std::vector<std::uint16_t> random_codes(std::size_t count, std::uint32_t seed)
{
    std::mt19937 rng(seed);
    std::vector<std::uint16_t> codes(count);
    for (auto &c : codes)
        c = static_cast<std::uint16_t>(rng() % 256);
    return codes;
}

FftSettings settings(unsigned kind, unsigned points, double vpd)
{
    FftSettings s{};
    s.Reserved0 = 0xAAAA;
    s.WindowKind = static_cast<std::uint16_t>(kind);
    s.Points = static_cast<std::uint16_t>(points);
    s.Reserved1 = 0x5555;
    s.VoltsPerDivision = vpd;
    return s;
}

// dsoFFT into an exactly sized spectrum with a guard entry behind it.
std::vector<double> spectrum(unsigned kind, unsigned points, double vpd, const std::vector<std::uint16_t> &codes,
                             std::uint32_t zero_level)
{
    const FftSettings s = settings(kind, points, vpd);
    std::vector<double> out(points + 1, kSentinel);
    EXPECT_EQ(dsoFFT(&s, codes.data(), zero_level, out.data()), 1);
    EXPECT_EQ(out.back(), kSentinel) << "wrote past bin n-1";
    out.pop_back();
    return out;
}

template <class Ref>
double max_abs(const std::vector<Ref> &v)
{
    double m = 0;
    for (const auto x : v)
        m = std::max(m, double(std::fabs(x)));
    return m;
}

// ---- Against the references ---------------------------------------------------

class SpectrumAgainstReference : public ::testing::TestWithParam<std::tuple<unsigned, unsigned>> {};

TEST_P(SpectrumAgainstReference, MatchesDirectDftAndPlainAlgorithm)
{
    const auto [points, kind] = GetParam();
    const auto codes = random_codes(2 * points, 1000 + points);
    const double vpd = 0.2;
    const unsigned zero = 120;
    const auto got = spectrum(kind, points, vpd, codes, zero);

    // Every bin up to 1500 points; beyond, every 13th bin and the last.
    std::vector<unsigned> bins;
    const unsigned step = points <= 1500 ? 1 : 13;
    for (unsigned k = 0; k < points; k += step)
        bins.push_back(k);
    bins.push_back(points - 1);
    const auto exact = qvx_test::direct_dft(kind, points, vpd, codes.data(), zero, bins);
    const double scale = max_abs(exact);
    ASSERT_GT(scale, 0.0);
    for (std::size_t b = 0; b < bins.size(); ++b)
        ASSERT_NEAR(got[bins[b]], double(exact[b]), kRelTol * scale) << "bin " << bins[b];

    const auto plain = qvx_test::plain_spectrum(kind, points, vpd, codes.data(), zero);
    for (unsigned k = 0; k < points; ++k)
        ASSERT_NEAR(got[k], plain[k], kRelTol * scale) << "bin " << k;
}

std::vector<std::tuple<unsigned, unsigned>> sizes_and_windows()
{
    std::vector<std::tuple<unsigned, unsigned>> cases;
    for (const unsigned points : {1u, 2u, 3u, 8u, 500u, 1024u, 1500u, 4096u})
        for (unsigned kind = 0; kind < 6; ++kind)
            // n = 1 with a window that vanishes at both ends has no
            // spectrum: OnePointWithVanishingWindowIsZeroNotNaN.
            if (!(points == 1 && (kind == 1 || kind == 3 || kind == 4)))
                cases.emplace_back(points, kind);
    return cases;
}

INSTANTIATE_TEST_SUITE_P(SizesAndWindows, SpectrumAgainstReference, ::testing::ValuesIn(sizes_and_windows()),
                         [](const auto &info) {
                             return "n" + std::to_string(std::get<0>(info.param)) + "_window" +
                                    std::to_string(std::get<1>(info.param));
                         });

TEST(Spectrum, LargestSizesMatchThePlainAlgorithm)
{
    // Sizes beyond the block of the transform's cache schedule, both with
    // L = 2n and with L < 2n.
    for (const unsigned points : {16384u, 40000u, 65535u}) {
        const auto codes = random_codes(2 * points, points);
        for (const unsigned kind : {0u, 5u}) {
            const auto got = spectrum(kind, points, 1.0, codes, 128);
            const auto plain = qvx_test::plain_spectrum(kind, points, 1.0, codes.data(), 128);
            const double scale = max_abs(plain);
            for (unsigned k = 0; k < points; ++k)
                ASSERT_NEAR(got[k], plain[k], kRelTol * scale) << "n " << points << " window " << kind << " bin " << k;
        }
    }
}

// ---- Exact cases -------------------------------------------------------------------

TEST(Spectrum, ConstantLevelReadsTwiceItsVoltsInBinZeroForEveryWindow)
{
    const unsigned zero = 100;  // 0 V at code 155
    const double vpd = 0.5;
    const std::uint16_t code = 187;
    const double volts = (187.0 - 155.0) * vpd / 32.0;
    for (const unsigned points : {8u, 1024u}) {
        const std::vector<std::uint16_t> codes(2 * points, code);
        for (unsigned kind = 0; kind < 6; ++kind) {
            const auto got = spectrum(kind, points, vpd, codes, zero);
            EXPECT_NEAR(got[0], 2 * volts, kRelTol * 2 * volts) << "n " << points << " window " << kind;
        }
    }
}

TEST(Spectrum, ZeroVoltCodeGivesZeroEverywhere)
{
    for (const unsigned points : {2u, 3u, 8u, 1500u}) {
        for (unsigned kind = 0; kind < 7; ++kind) {
            const std::vector<std::uint16_t> codes(2 * points, 255 - 37);
            const auto got = spectrum(kind, points, 2.0, codes, 37);
            for (unsigned k = 0; k < points; ++k)
                ASSERT_EQ(got[k], 0.0) << "n " << points << " window " << kind << " bin " << k;
        }
    }
}

TEST(Spectrum, OnePointRectangularIsTheMagnitudeOfTheSum)
{
    struct Pair {
        std::uint16_t a, b;
    };
    for (const Pair p : {Pair{200, 90}, Pair{0, 3}, Pair{255, 255}, Pair{10, 250}}) {
        const std::vector<std::uint16_t> codes{p.a, p.b};
        const double vpd = 0.1;
        const double x0 = (int(p.a) - 127) * vpd * 8.0 / 256.0, x1 = (int(p.b) - 127) * vpd * 8.0 / 256.0;
        EXPECT_DOUBLE_EQ(spectrum(0, 1, vpd, codes, 128)[0], std::fabs(x0 + x1));
    }
}

TEST(Spectrum, OnePointWithVanishingWindowIsZeroNotNaN)
{
    // Hann and triangular weights are 0 at both ends; Blackman's are 0 up
    // to rounding (its sum is a tiny negative number).
    const std::vector<std::uint16_t> codes{250, 10};
    for (const unsigned kind : {1u, 3u, 4u}) {
        const auto got = spectrum(kind, 1, 1.0, codes, 128);
        EXPECT_EQ(got[0], 0.0) << "window " << kind;
    }
    // Hamming and flat-top stay non-zero there and give |x0 + x1|.
    for (const unsigned kind : {2u, 5u}) {
        const auto got = spectrum(kind, 1, 1.0, codes, 128);
        EXPECT_NEAR(got[0], std::fabs((250.0 - 127 + 10.0 - 127) / 32.0), 1e-12) << "window " << kind;
    }
}

TEST(Spectrum, UnknownWindowKindsAreRectangular)
{
    const auto codes = random_codes(2 * 300, 5);
    const auto rectangular = spectrum(0, 300, 1.0, codes, 128);
    for (const unsigned kind : {6u, 7u, 255u, 0xFFFFu})
        EXPECT_EQ(spectrum(kind, 300, 1.0, codes, 128), rectangular) << "window " << kind;
}

TEST(Spectrum, BinCentredSinusoidReadsItsAmplitudeForEveryWindow)
{
    // Period 4: cos(2 pi i / 4) is exactly 1, 0, -1, 0, so the codes are
    // exact; its bin is N/4 = n/2. The windows are symmetric, so the image
    // at -N/4 leaks nothing into it.
    const double vpd = 0.05;
    const double amplitude = 100 * vpd / 32.0;
    for (const unsigned points : {8u, 1024u, 4096u}) {
        std::vector<std::uint16_t> codes(2 * points);
        const int pattern[4] = {100, 0, -100, 0};
        for (std::size_t i = 0; i < codes.size(); ++i)
            codes[i] = static_cast<std::uint16_t>(127 + pattern[i % 4]);
        for (unsigned kind = 0; kind < 6; ++kind) {
            const auto got = spectrum(kind, points, vpd, codes, 128);
            EXPECT_NEAR(got[points / 2], amplitude, kRelTol * amplitude) << "n " << points << " window " << kind;
            if (kind == 0) {
                // The rectangular window leaks nothing anywhere else.
                for (unsigned k = 0; k < points; ++k) {
                    if (k != points / 2) {
                        ASSERT_NEAR(got[k], 0.0, kRelTol * amplitude) << "bin " << k;
                    }
                }
            }
        }
    }
}

TEST(Spectrum, UpperBinsOfAShortenedTransformMirrorTheLowerOnes)
{
    // n = 1500: N = 3000, L = 2048; bin L - k is the image of bin k.
    const unsigned points = 1500, L = 2048;
    const auto codes = random_codes(2 * points, 77);
    for (const unsigned kind : {0u, 1u, 4u}) {
        const auto got = spectrum(kind, points, 1.0, codes, 128);
        const double scale = max_abs(got);
        for (unsigned k = L - points + 1; k < L / 2; ++k)
            ASSERT_NEAR(got[L - k], got[k], kRelTol * scale) << "bin " << k;
    }
}

TEST(Spectrum, ReadsOnlyTheLowHalfOfTheZeroLevelSlot)
{
    const auto codes = random_codes(2 * 64, 9);
    EXPECT_EQ(spectrum(1, 64, 1.0, codes, 0xABCD0000u + 140), spectrum(1, 64, 1.0, codes, 140));
}

// ---- Refusals ------------------------------------------------------------------------

TEST(Spectrum, RefusesZeroPointsAndNullArgumentsWithoutWriting)
{
    const auto codes = random_codes(16, 3);
    std::vector<double> out(8, kSentinel);
    FftSettings zero_points = settings(0, 0, 1.0);
    EXPECT_EQ(dsoFFT(&zero_points, codes.data(), 128, out.data()), 0);
    const FftSettings s = settings(0, 8, 1.0);
    EXPECT_EQ(dsoFFT(nullptr, codes.data(), 128, out.data()), 0);
    EXPECT_EQ(dsoFFT(&s, nullptr, 128, out.data()), 0);
    EXPECT_EQ(dsoFFT(&s, codes.data(), 128, nullptr), 0);
    // A scale that is not a finite number would make every bin NaN.
    for (const double scale : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                               -std::numeric_limits<double>::infinity()}) {
        const FftSettings bad = settings(0, 8, scale);
        EXPECT_EQ(dsoFFT(&bad, codes.data(), 128, out.data()), 0) << scale;
    }
    for (const double v : out)
        EXPECT_EQ(v, kSentinel);
}

}  // namespace
