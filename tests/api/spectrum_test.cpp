// The spectrum readouts: a sinusoid read between the bins from sampled
// records whose answer is known, and the window table against the driver's
// own windows, measured through its transform.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "quarvex.h"
#include "qvx.h"
#include "tone.h"
#include "spectrum_windows.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

// Repeatable noise in -1..1.
double noise(std::size_t i)
{
    std::uint32_t x = std::uint32_t(i) * 2654435761u + 12345u;
    x ^= x >> 13;
    x *= 0x5bd1e995u;
    x ^= x >> 15;
    return double(x) / 2147483648.0 - 1.0;
}

struct ToneCase {
    const char *what;
    double bins;       // the tone's frequency in bins of the record
    double amplitude;  // volts
    double offset;     // volts of DC under it
    double square;     // amplitude of its odd harmonics as a square wave has them (0: none)
    double noise;      // volts of noise
    double step;       // converter step in volts (0: not rounded)
    double bin_tolerance;
    double amplitude_tolerance;  // relative
};

TEST(RefineTone, ReadsASinusoidBetweenTheBins)
{
    const ToneCase cases[] = {
        {"on a bin centre", 12.0, 1.0, 0.0, 0, 0, 0, 1e-4, 1e-4},
        {"half way between two bins", 12.5, 1.0, 0.0, 0, 0, 0, 1e-4, 1e-4},
        {"a quarter bin off", 40.25, 0.3, 0.0, 0, 0, 0, 1e-4, 1e-4},
        {"over a large DC offset", 7.3, 0.2, 1.5, 0, 0, 0, 1e-3, 1e-3},
        {"a square wave's fundamental", 9.37, 1.0, 0.0, 1.0, 0, 0, 2e-3, 2e-3},
        {"in noise", 30.6, 1.0, 0.0, 0, 0.2, 0, 1e-2, 3e-2},
        {"rounded to converter steps", 21.8, 1.0, 0.25, 0, 0, 1.0 / 32, 2e-3, 2e-3},
        {"near half the sample rate", 250.4, 0.5, 0.0, 0, 0, 0, 1e-3, 1e-3},
        {"two periods in the record", 2.05, 1.0, 0.1, 0, 0, 0, 1e-4, 1e-4},
        {"little more than one period", 1.3, 1.0, 0.0, 0, 0, 0, 1e-4, 1e-4},
        {"few periods, rounded to converter steps", 4.1, 1.0, 0.0, 0, 0, 1.0 / 32, 2e-3, 2e-3},
    };
    constexpr std::size_t n = 512;
    constexpr double dt = 1e-5;
    for (const ToneCase &c : cases) {
        const double f = c.bins / (n * dt);
        std::vector<double> v(n);
        for (std::size_t i = 0; i < n; ++i) {
            const double t = double(i) * dt;
            double x = c.offset + c.amplitude * std::sin(2 * kPi * f * t + 0.3);
            // A square wave of amplitude a: 4a/pi (sin x + sin 3x / 3 + ...).
            if (c.square > 0) {
                x = c.offset;
                for (int h = 1; h * f < 0.5 / dt; h += 2)
                    x += c.square * 4 / kPi / h * std::sin(2 * kPi * h * f * t + 0.3);
            }
            x += c.noise * noise(i);
            if (c.step > 0)
                x = std::round(x / c.step) * c.step;
            v[i] = x;
        }
        const double expected_amplitude = c.square > 0 ? 4 / kPi * c.square : c.amplitude;
        // Start the search from the nearest bin, as the spectrum finds it.
        const qvx::api::Tone tone = qvx::api::refine_tone(v, dt, std::round(c.bins) / (n * dt));
        EXPECT_NEAR(tone.frequency * n * dt, c.bins, c.bin_tolerance) << c.what;
        EXPECT_NEAR(tone.amplitude / expected_amplitude, 1.0, c.amplitude_tolerance) << c.what;
    }
}

TEST(RefineTone, AFlatRecordHasNoAmplitude)
{
    const std::vector<double> flat(256, 0.75);
    EXPECT_NEAR(qvx::api::refine_tone(flat, 1e-3, 10.0).amplitude, 0.0, 1e-12);
}

// Bin 0 of a block with every sample at +100 codes is 100 scale sum(w) / G;
// taking sample i back to 0 V removes 100 scale w(i) / G. The difference
// is w(i) up to one factor, with its sign (the flat top dips below 0).
std::vector<double> measured_weights(qvx_window window, std::uint16_t points)
{
    const std::uint16_t zero_level = 128;  // 0 V is code 127
    const std::size_t n = 2u * points;
    const FftSettings fs{0, std::uint16_t(window), points, 0, 1.0};
    std::vector<double> spectrum(points);
    std::vector<std::uint16_t> block(n, 227);
    EXPECT_EQ(dsoFFT(&fs, block.data(), zero_level, spectrum.data()), 1);
    const double all = spectrum[0];
    std::vector<double> w(n);
    for (std::size_t i = 0; i < n; ++i) {
        block.assign(n, 227);
        block[i] = 127;
        EXPECT_EQ(dsoFFT(&fs, block.data(), zero_level, spectrum.data()), 1);
        w[i] = all - spectrum[0];
    }
    return w;
}

TEST(WindowTable, NoiseBandwidthAndDcLobeMatchTheDriversWindows)
{
    constexpr std::uint16_t points = 256;
    for (const qvx::api::WindowRow &row : qvx::api::kWindows) {
        const std::vector<double> w = measured_weights(row.value, points);
        double sum = 0, squares = 0;
        for (double x : w) {
            sum += x;
            squares += x * x;
        }
        const double enbw = double(w.size()) * squares / (sum * sum);
        EXPECT_NEAR(enbw, row.noise_bandwidth, 0.01 * row.noise_bandwidth) << row.name;

        // A constant block: the lobe around 0 Hz ends at lobe_bins (first
        // bin below 1 % of bin 0), not earlier.
        std::vector<std::uint16_t> block(2u * points, 200);
        std::vector<double> spectrum(points);
        const FftSettings fs{0, std::uint16_t(row.value), points, 0, 1.0};
        ASSERT_EQ(dsoFFT(&fs, block.data(), 128, spectrum.data()), 1);
        EXPECT_LT(spectrum[row.lobe_bins], 0.01 * spectrum[0]) << row.name;
        EXPECT_GT(spectrum[row.lobe_bins - 1], 0.01 * spectrum[0]) << row.name;
    }
}

TEST(WindowNames, EveryNameAndOldSpellingFindsItsWindow)
{
    const std::pair<const char *, qvx_window> names[] = {
        {"rectangular", QVX_WINDOW_RECTANGULAR},
        {"rect", QVX_WINDOW_RECTANGULAR},
        {"hann", QVX_WINDOW_HANN},
        {"Hanning", QVX_WINDOW_HANN},
        {"hamming", QVX_WINDOW_HAMMING},
        {"BLACKMAN", QVX_WINDOW_BLACKMAN},
        {"triangular", QVX_WINDOW_TRIANGULAR},
        {"bartlett", QVX_WINDOW_TRIANGULAR},
        {"flat_top", QVX_WINDOW_FLAT_TOP},
        {"flattop", QVX_WINDOW_FLAT_TOP},
    };
    for (const auto &[name, window] : names) {
        int32_t w = -1;
        EXPECT_EQ(qvx_window_from_name(name, &w), QVX_OK) << name;
        EXPECT_EQ(w, window) << name;
    }
    for (int32_t w = QVX_WINDOW_RECTANGULAR; w <= QVX_WINDOW_FLAT_TOP; ++w) {
        int32_t back = -1;
        ASSERT_NE(qvx_window_name(w), nullptr);
        EXPECT_EQ(qvx_window_from_name(qvx_window_name(w), &back), QVX_OK);
        EXPECT_EQ(back, w) << "a shown name reads back";
    }
    EXPECT_EQ(qvx_window_name(-1), nullptr);
    EXPECT_EQ(qvx_window_name(6), nullptr);
}

}  // namespace
