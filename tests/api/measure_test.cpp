// Measurements on synthetic records whose answers are known in closed form.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <iterator>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "qvx.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
// No finite sample reaches an infinite clip limit, so a record counts as unclipped unless its
// builder lowers a limit.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kDx = 1e-6;  // 1 MS/s
// At 1 us per sample this is 10 ms, ten whole periods of the 1 kHz signals. Whole periods matter
// for the mean and rms, which a partial period would shift.
constexpr std::size_t kCount = 10000;

struct Record {
    std::vector<double> volts;
    double dx = kDx;
    double clip_low = -kInf, clip_high = kInf;
    // The result borrows the samples and copies the rest. The Record must outlive it, volts must
    // not be resized meanwhile, and a later change to dx or a clip limit needs a new call.
    qvx_waveform waveform() const { return {volts.data(), volts.size(), dx, clip_low, clip_high}; }
};

// f takes seconds from the start of the record, not a sample index.
Record sample(std::function<double(double)> f, std::size_t n = kCount)
{
    Record r;
    r.volts.resize(n);
    for (std::size_t i = 0; i < n; ++i)
        r.volts[i] = f(double(i) * kDx);
    return r;
}

// 1 kHz, 2 Vpp around +0.5 V: ten periods.
Record sine()
{
    return sample([](double t) { return 0.5 + std::sin(2 * kPi * 1000 * t); });
}

// Repeatable noise in -1..1 without a global generator.
double noise(std::size_t i)
{
    // The value depends on the index alone, so a record is the same on each run. The unsigned
    // products wrap modulo 2^64, which is well defined.
    std::uint64_t x = i * 0x9E3779B97F4A7C15ull;
    x ^= x >> 29;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 32;
    // The remainder runs from 0 to 20000, which maps to -1..1 in steps of 0.0001. Index 0 hashes
    // to 0 and so gives exactly -1.
    return double(x % 20001) / 10000.0 - 1.0;
}

Record noisy_sine()
{
    Record r = sine();
    // Near its middle level the sine moves about 0.006 V per sample, while the noise can swing by
    // up to 0.1 V, which is what turns one edge into many crossings.
    for (std::size_t i = 0; i < r.volts.size(); ++i)
        r.volts[i] += 0.05 * noise(i);  // crosses the middle level many times per edge
    return r;
}

// A 1 kHz pulse between 0 and 3.3 V: ramps of 20 us up and 40 us down, high
// for 250 us between the ramps' midpoints, and a one-sample 0.5 V overshoot
// at the top of each rise.
Record pulse()
{
    return sample([](double t) {
        // u runs from -100 to 900, so the record starts on the low level and its first rise is
        // complete. The ramp midpoints are at u = 10 and u = 260, which makes the duty cycle 250 /
        // 1000 = 0.25.
        const double u = std::fmod(t, 1e-3) * 1e6 - 100;  // us into the period, first rise at 100 us
        double v;
        if (u < 0)
            v = 0;
        else if (u < 20)
            v = 3.3 * u / 20;
        else if (u < 240)
            v = 3.3;
        else if (u < 280)
            v = 3.3 * (280 - u) / 40;
        else
            v = 0;
        // Samples are 1 us apart, so this window holds one of them per period. It lifts the
        // maximum to 3.8 V while the high level stays at 3.3 V.
        if (u >= 20 && u < 21)
            v += 0.5;
        return v;
    });
}

// A 1 kHz triangle from -1 to 1 V: no flat levels.
Record triangle()
{
    return sample([](double t) {
        // p is the phase within the period. The two branches meet at 1 V for p = 0.5 and pass 0 V
        // at p = 0.25 and p = 0.75.
        const double p = std::fmod(t * 1000, 1.0);
        return p < 0.5 ? -1 + 4 * p : 3 - 4 * p;
    });
}

Record clipped_sine()
{
    Record r = sine();
    // The sine peaks at 1.5 V, so its tops are cut to exactly the limit, which marks them as
    // clipped. clip_low stays infinite and the -0.5 V minimum remains measurable.
    r.clip_high = 1.2;  // the converter's top code stands for 1.2 V here
    for (double &v : r.volts)
        v = std::min(v, 1.2);
    return r;
}

Record flat()
{
    return sample([](double) { return 0.25; });
}

// Noise alone: it crosses its middle level, but at random intervals.
Record noise_only()
{
    // Scaled to 0.01 V, the noise spans at most 20 mV around 0.25 V. A measurement has to reject
    // its crossings as a period or an edge, though its mean is still meaningful.
    Record r = flat();
    for (std::size_t i = 0; i < r.volts.size(); ++i)
        r.volts[i] += 0.01 * noise(i);
    return r;
}

// Half a period of a 1 kHz sine.
Record half_period()
{
    return sample([](double t) { return std::sin(2 * kPi * 1000 * t); }, 500);
}

// 0 to 99 V in 1 V steps: one rising edge, no falling one.
Record ramp()
{
    return sample([](double t) { return std::round(t / kDx); }, 100);
}

// A 1 kHz square from 0 to 1 V whose edges take `ramp` sample intervals
// (0: a step between two samples), starting 0.3 of a sample after a sample
// so no sample sits on a level.
Record square_with_edges(double ramp)
{
    return sample([ramp](double t) {
        const double u = std::fmod(t / kDx + 0.7, 1000.0);  // samples into the period
        auto edge = [ramp](double x) { return ramp <= 0 ? (x >= 0 ? 1.0 : 0.0) : std::clamp(x / ramp, 0.0, 1.0); };
        return u < 500 ? edge(u - 100) : 1.0 - edge(u - 600);
    });
}
Record step_edges() { return square_with_edges(0); }
Record two_sample_edges() { return square_with_edges(1.25); }  // one sample lies between 10 % and 90 %
Record eight_sample_edges() { return square_with_edges(10); }

struct Case {
    const char *name;
    // A plain function pointer, so the table holds no samples and a record is built when its test
    // runs.
    Record (*make)();
    qvx_measurement what;
    qvx_status status;
    double expected;
    // Compared only when status is QVX_OK; the failing rows put 0 here and in expected.
    double tolerance;  // absolute
};

// Rise time of a sine from 10 % to 90 % of its span: (asin 0.8 - asin -0.8) / (2 pi f).
const double kSineRise = 2 * std::asin(0.8) / (2 * kPi * 1000);

const Case kCases[] = {
    {"sine frequency", sine, QVX_MEAS_FREQUENCY, QVX_OK, 1000, 0.5},
    {"sine period", sine, QVX_MEAS_PERIOD, QVX_OK, 1e-3, 1e-6},
    {"sine peak-to-peak", sine, QVX_MEAS_PEAK_TO_PEAK, QVX_OK, 2.0, 1e-3},
    {"sine amplitude near its peaks", sine, QVX_MEAS_AMPLITUDE, QVX_OK, 2.0, 0.04},
    {"sine maximum", sine, QVX_MEAS_MAXIMUM, QVX_OK, 1.5, 1e-3},
    {"sine minimum", sine, QVX_MEAS_MINIMUM, QVX_OK, -0.5, 1e-3},
    {"sine mean over whole periods", sine, QVX_MEAS_MEAN, QVX_OK, 0.5, 1e-3},
    {"sine rms with its dc part", sine, QVX_MEAS_RMS, QVX_OK, std::sqrt(0.25 + 0.5), 1e-3},
    {"sine duty cycle", sine, QVX_MEAS_DUTY_CYCLE, QVX_OK, 0.5, 0.005},
    {"sine rise time", sine, QVX_MEAS_RISE_TIME, QVX_OK, kSineRise, 0.03 * kSineRise},
    {"sine fall time", sine, QVX_MEAS_FALL_TIME, QVX_OK, kSineRise, 0.03 * kSineRise},
    {"noisy sine keeps one crossing per period", noisy_sine, QVX_MEAS_FREQUENCY, QVX_OK, 1000, 5},
    {"noisy sine duty cycle", noisy_sine, QVX_MEAS_DUTY_CYCLE, QVX_OK, 0.5, 0.02},
    {"pulse frequency", pulse, QVX_MEAS_FREQUENCY, QVX_OK, 1000, 0.5},
    {"pulse duty cycle between mid-level crossings", pulse, QVX_MEAS_DUTY_CYCLE, QVX_OK, 0.25, 0.002},
    {"pulse amplitude ignores the overshoot", pulse, QVX_MEAS_AMPLITUDE, QVX_OK, 3.3, 0.04},
    {"pulse peak-to-peak includes the overshoot", pulse, QVX_MEAS_PEAK_TO_PEAK, QVX_OK, 3.8, 1e-9},
    {"pulse rise time is 80 % of its ramp", pulse, QVX_MEAS_RISE_TIME, QVX_OK, 16e-6, 1e-6},
    {"pulse fall time is 80 % of its ramp", pulse, QVX_MEAS_FALL_TIME, QVX_OK, 32e-6, 1e-6},
    {"triangle amplitude falls back to its extremes", triangle, QVX_MEAS_AMPLITUDE, QVX_OK, 2.0, 1e-2},
    {"triangle duty cycle", triangle, QVX_MEAS_DUTY_CYCLE, QVX_OK, 0.5, 0.005},
    {"clipped sine keeps its frequency", clipped_sine, QVX_MEAS_FREQUENCY, QVX_OK, 1000, 0.5},
    {"clipped sine keeps its minimum", clipped_sine, QVX_MEAS_MINIMUM, QVX_OK, -0.5, 1e-3},
    {"clipped sine has no maximum", clipped_sine, QVX_MEAS_MAXIMUM, QVX_E_CLIPPED, 0, 0},
    {"clipped sine has no peak-to-peak", clipped_sine, QVX_MEAS_PEAK_TO_PEAK, QVX_E_CLIPPED, 0, 0},
    {"clipped sine has no rms", clipped_sine, QVX_MEAS_RMS, QVX_E_CLIPPED, 0, 0},
    {"clipped sine has no rise time", clipped_sine, QVX_MEAS_RISE_TIME, QVX_E_CLIPPED, 0, 0},
    {"flat line mean", flat, QVX_MEAS_MEAN, QVX_OK, 0.25, 1e-12},
    {"flat line amplitude", flat, QVX_MEAS_AMPLITUDE, QVX_OK, 0.0, 1e-12},
    {"flat line has no period", flat, QVX_MEAS_FREQUENCY, QVX_E_NO_PERIOD, 0, 0},
    {"flat line has no duty cycle", flat, QVX_MEAS_DUTY_CYCLE, QVX_E_NO_PERIOD, 0, 0},
    {"flat line has no edge", flat, QVX_MEAS_RISE_TIME, QVX_E_NO_EDGE, 0, 0},
    {"noise alone has no period", noise_only, QVX_MEAS_FREQUENCY, QVX_E_NO_PERIOD, 0, 0},
    {"noise alone has its mean", noise_only, QVX_MEAS_MEAN, QVX_OK, 0.25, 1e-3},
    {"noise alone has no rise time", noise_only, QVX_MEAS_RISE_TIME, QVX_E_NO_EDGE, 0, 0},
    {"noise alone has no fall time", noise_only, QVX_MEAS_FALL_TIME, QVX_E_NO_EDGE, 0, 0},
    {"noisy sine keeps its rise time", noisy_sine, QVX_MEAS_RISE_TIME, QVX_OK, kSineRise, 0.05 * kSineRise},
    {"noisy sine keeps its fall time", noisy_sine, QVX_MEAS_FALL_TIME, QVX_OK, kSineRise, 0.05 * kSineRise},
    {"half a period has no period", half_period, QVX_MEAS_PERIOD, QVX_E_NO_PERIOD, 0, 0},
    {"ramp rise time between its 10 % and 90 % levels", ramp, QVX_MEAS_RISE_TIME, QVX_OK, 79.2e-6, 1e-9},
    {"ramp has no falling edge", ramp, QVX_MEAS_FALL_TIME, QVX_E_NO_EDGE, 0, 0},
    // Edges faster than the samples: the bound they lie below, not a number
    // made of the interpolation (0.8 of a sample for a step).
    {"a step rises within one sample", step_edges, QVX_MEAS_RISE_TIME, QVX_E_UNRESOLVED, kDx, 1e-15},
    {"a step falls within one sample", step_edges, QVX_MEAS_FALL_TIME, QVX_E_UNRESOLVED, kDx, 1e-15},
    {"an edge with one sample inside rises within two", two_sample_edges, QVX_MEAS_RISE_TIME, QVX_E_UNRESOLVED, 2 * kDx,
     1e-15},
    {"an edge with eight samples inside is timed", eight_sample_edges, QVX_MEAS_RISE_TIME, QVX_OK, 8 * kDx, 0.05 * kDx},
    {"a falling edge with eight samples inside is timed", eight_sample_edges, QVX_MEAS_FALL_TIME, QVX_OK, 8 * kDx,
     0.05 * kDx},
};

class Measurement : public testing::TestWithParam<Case> {};

TEST_P(Measurement, GivesTheKnownAnswer)
{
    const Case &c = GetParam();
    const Record r = c.make();
    const qvx_waveform w = r.waveform();
    constexpr double kUntouched = -12345.0;
    double value = kUntouched;
    ASSERT_EQ(qvx_measure(&w, c.what, &value), c.status) << qvx_last_error_detail();
    if (c.status == QVX_OK) {
        EXPECT_NEAR(value, c.expected, c.tolerance);
        EXPECT_STREQ(qvx_last_error_detail(), "");
    } else if (c.status == QVX_E_UNRESOLVED) {
        EXPECT_NEAR(value, c.expected, c.tolerance) << "the bound";
        EXPECT_NE(std::string(qvx_last_error_detail()).find("faster than the record resolves"), std::string::npos)
            << qvx_last_error_detail();
    } else {
        EXPECT_EQ(value, kUntouched) << "a failed measurement writes nothing";
        EXPECT_STRNE(qvx_last_error_detail(), "");
    }
}

INSTANTIATE_TEST_SUITE_P(Records, Measurement, testing::ValuesIn(kCases), [](const testing::TestParamInfo<Case> &info) {
    std::string n;
    for (const char *p = info.param.name; *p; ++p)
        n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return n;
});

// What the converter gives for a slow sine: 8-bit codes, 25 of them per volt,
// with half a code of noise before the rounding, so the codes step at
// different phases in every period. Four periods in the record, as at the
// time base that shows four. The two samples beside a crossing place it
// only to within the few microseconds a code lasts (up to 0.14 % off in
// these records); the line through the samples around it, within 0.05 %.
TEST(MeasurementOfCodes, FrequencyOfASlowSineIsFinerThanItsCodes)
{
    const struct {
        double frequency, phase;
    } cases[] = {{1003.7, 1.0}, {1003.7, 2.5}, {977.3, 0.3}, {977.3, 4.0}, {1011.1, 5.5}, {1000.0, 0.0}};
    for (const auto &c : cases) {
        Record r = sample([&](double) { return 0.0; }, 4096);
        for (std::size_t i = 0; i < r.volts.size(); ++i) {
            const double code = 25 * std::sin(2 * kPi * c.frequency * double(i) * kDx + c.phase) + 0.5 * noise(i + 77);
            r.volts[i] = std::round(code) / 25;
        }
        const qvx_waveform w = r.waveform();
        double value = 0;
        ASSERT_EQ(qvx_measure(&w, QVX_MEAS_FREQUENCY, &value), QVX_OK) << qvx_last_error_detail();
        EXPECT_NEAR(value / c.frequency - 1, 0.0, 5e-4) << c.frequency << " Hz, phase " << c.phase;
        ASSERT_EQ(qvx_measure(&w, QVX_MEAS_DUTY_CYCLE, &value), QVX_OK) << qvx_last_error_detail();
        EXPECT_NEAR(value, 0.5, 2e-3) << c.frequency << " Hz, phase " << c.phase;
    }
}

// All measurements at once give what each gives alone: the same statuses,
// bit for bit the same values, NAN for the failed ones.
TEST(MeasureAll, GivesWhatEachMeasurementGivesAlone)
{
    constexpr int kAll = QVX_MEAS_DUTY_CYCLE + 1;
    for (Record (*make)() :
         {sine, noisy_sine, pulse, triangle, clipped_sine, flat, noise_only, half_period, ramp, step_edges}) {
        const Record r = make();
        const qvx_waveform w = r.waveform();
        double values[kAll];
        std::int32_t statuses[kAll];
        ASSERT_EQ(qvx_measure_all(&w, kAll, values, statuses), QVX_OK) << qvx_last_error_detail();
        EXPECT_STREQ(qvx_last_error_detail(), "");
        for (int m = 0; m < kAll; ++m) {
            double alone = NAN;
            EXPECT_EQ(statuses[m], qvx_measure(&w, m, &alone)) << "measurement " << m;
            if (statuses[m] == QVX_OK || statuses[m] == QVX_E_UNRESOLVED)
                EXPECT_EQ(std::memcmp(&values[m], &alone, sizeof alone), 0) << "measurement " << m;
            else
                EXPECT_TRUE(std::isnan(values[m])) << "measurement " << m;
        }
        // The first few only: the rest untouched.
        double few[kAll];
        std::fill(std::begin(few), std::end(few), 7.0);
        ASSERT_EQ(qvx_measure_all(&w, 3, few, statuses), QVX_OK);
        EXPECT_EQ(few[3], 7.0);
    }
}

TEST(MeasureAll, RefusesWhatNoMeasurementTakesAndWritesNothing)
{
    constexpr int kAll = QVX_MEAS_DUTY_CYCLE + 1;
    Record r = sine();
    double values[kAll + 1];
    std::int32_t statuses[kAll + 1];
    std::fill(std::begin(values), std::end(values), 7.0);
    std::fill(std::begin(statuses), std::end(statuses), 7);
    qvx_waveform w = r.waveform();
    EXPECT_EQ(qvx_measure_all(nullptr, kAll, values, statuses), QVX_E_ARG);
    EXPECT_EQ(qvx_measure_all(&w, kAll, nullptr, statuses), QVX_E_ARG);
    EXPECT_EQ(qvx_measure_all(&w, kAll, values, nullptr), QVX_E_ARG);
    EXPECT_EQ(qvx_measure_all(&w, 0, values, statuses), QVX_E_ARG);
    EXPECT_EQ(qvx_measure_all(&w, kAll + 1, values, statuses), QVX_E_ARG);
    r.volts[99] = std::nan("");
    w = r.waveform();
    EXPECT_EQ(qvx_measure_all(&w, kAll, values, statuses), QVX_E_ARG);
    EXPECT_NE(std::string(qvx_last_error_detail()).find("99"), std::string::npos);
    const Record clean = sine();
    w = clean.waveform();
    w.dx = 0;
    EXPECT_EQ(qvx_measure_all(&w, kAll, values, statuses), QVX_E_ARG);
    for (int m = 0; m <= kAll; ++m) {
        EXPECT_EQ(values[m], 7.0);
        EXPECT_EQ(statuses[m], 7);
    }
}

TEST(MeasurementArguments, AreRefusedWithoutReadingOutside)
{
    Record r = sine();
    qvx_waveform w = r.waveform();
    double value = 0;
    EXPECT_EQ(qvx_measure(nullptr, QVX_MEAS_MEAN, &value), QVX_E_ARG);
    EXPECT_EQ(qvx_measure(&w, QVX_MEAS_MEAN, nullptr), QVX_E_ARG);
    // The codes just below the first measurement and just above the last one.
    EXPECT_EQ(qvx_measure(&w, -1, &value), QVX_E_ARG);
    EXPECT_EQ(qvx_measure(&w, QVX_MEAS_DUTY_CYCLE + 1, &value), QVX_E_ARG);

    // First a valid pointer with no samples, then a null pointer with a nonzero count: neither may
    // reach the sample loop.
    qvx_waveform empty = w;
    empty.count = 0;
    EXPECT_EQ(qvx_measure(&empty, QVX_MEAS_MEAN, &value), QVX_E_ARG);
    empty.volts = nullptr;
    empty.count = 10;
    EXPECT_EQ(qvx_measure(&empty, QVX_MEAS_MEAN, &value), QVX_E_ARG);

    // One NaN deep inside the record is enough for a refusal, and the detail has to name its
    // index.
    r.volts[1234] = std::nan("");
    w = r.waveform();
    EXPECT_EQ(qvx_measure(&w, QVX_MEAS_MAXIMUM, &value), QVX_E_ARG);
    EXPECT_NE(std::string(qvx_last_error_detail()).find("1234"), std::string::npos);
}

TEST(MeasurementArguments, ValuesBeyondTheRangeOfDoublesGiveNoNumber)
{
    // The difference of the extremes is 2e308, beyond the largest double of about 1.8e308, so the
    // peak-to-peak value is refused. The maximum needs no such arithmetic and is still returned
    // exactly.
    const double v[4] = {1e308, -1e308, 1e308, -1e308};
    const qvx_waveform w{v, 4, kDx, -kInf, kInf};
    double value = 0;
    EXPECT_EQ(qvx_measure(&w, QVX_MEAS_PEAK_TO_PEAK, &value), QVX_E_ARG);
    EXPECT_EQ(qvx_measure(&w, QVX_MEAS_MAXIMUM, &value), QVX_OK);
    EXPECT_EQ(value, 1e308);
}

// The header refuses a dx that is not positive and finite for every
// measurement, levels included: such a record is not a sampled waveform.
TEST(MeasurementArguments, EveryMeasurementNeedsAPositiveSampleInterval)
{
    Record r = sine();
    // NaN compares false with everything, so a test for dx <= 0 alone would let it through;
    // infinity would pass that test too.
    for (double dx : {0.0, -1e-6, kInf, std::nan("")}) {
        r.dx = dx;
        const qvx_waveform w = r.waveform();
        // The loop relies on the measurement codes being consecutive, with frequency first and
        // duty cycle last.
        for (int m = QVX_MEAS_FREQUENCY; m <= QVX_MEAS_DUTY_CYCLE; ++m) {
            double value = 12.5;
            EXPECT_EQ(qvx_measure(&w, m, &value), QVX_E_ARG) << "dx " << dx << ", measurement " << m;
            EXPECT_EQ(value, 12.5) << "nothing is written on failure";
        }
    }
}

TEST(MeasurementArguments, SingleSampleHasLevelsButNoTiming)
{
    const double v = 0.7;
    const qvx_waveform w{&v, 1, kDx, -kInf, kInf};
    double value = 0;
    // One sample is enough for a level, and it comes back unchanged, hence the exact comparison.
    // Period and edge times need crossings and fail with different codes.
    ASSERT_EQ(qvx_measure(&w, QVX_MEAS_MAXIMUM, &value), QVX_OK);
    EXPECT_EQ(value, 0.7);
    EXPECT_EQ(qvx_measure(&w, QVX_MEAS_PERIOD, &value), QVX_E_NO_PERIOD);
    EXPECT_EQ(qvx_measure(&w, QVX_MEAS_FALL_TIME, &value), QVX_E_NO_EDGE);
}

TEST(MeasurementNames, NameEveryMeasurementAndNothingElse)
{
    EXPECT_STREQ(qvx_measurement_name(QVX_MEAS_FREQUENCY), "frequency");
    EXPECT_STREQ(qvx_measurement_name(QVX_MEAS_DUTY_CYCLE), "duty_cycle");
    EXPECT_EQ(qvx_measurement_name(QVX_MEAS_DUTY_CYCLE + 1), nullptr);
    EXPECT_EQ(qvx_measurement_name(-1), nullptr);
}

TEST(MeasurementNames, NamesAndUnitsReadBackInAnyCase)
{
    // The unit follows from what each measurement is.
    const std::pair<qvx_measurement, const char *> units[] = {
        {QVX_MEAS_FREQUENCY, "Hz"}, {QVX_MEAS_PERIOD, "s"},    {QVX_MEAS_PEAK_TO_PEAK, "V"}, {QVX_MEAS_AMPLITUDE, "V"},
        {QVX_MEAS_MAXIMUM, "V"},    {QVX_MEAS_MINIMUM, "V"},   {QVX_MEAS_MEAN, "V"},         {QVX_MEAS_RMS, "V"},
        {QVX_MEAS_RISE_TIME, "s"},  {QVX_MEAS_FALL_TIME, "s"}, {QVX_MEAS_DUTY_CYCLE, ""},
    };
    for (const auto &[m, unit] : units) {
        EXPECT_STREQ(qvx_measurement_unit(m), unit) << qvx_measurement_name(m);
        std::string upper = qvx_measurement_name(m);
        for (char &ch : upper)
            ch = char(std::toupper(static_cast<unsigned char>(ch)));
        for (const std::string &name : {std::string(qvx_measurement_name(m)), upper}) {
            int32_t back = -1;
            EXPECT_EQ(qvx_measurement_from_name(name.c_str(), &back), QVX_OK) << name;
            EXPECT_EQ(back, m) << name;
        }
    }
    EXPECT_EQ(qvx_measurement_unit(QVX_MEAS_DUTY_CYCLE + 1), nullptr);
    EXPECT_EQ(qvx_measurement_unit(-1), nullptr);
}

TEST(NameLookups, RefuseUnknownNamesAndListTheKnownOnes)
{
    const struct {
        qvx_status (*lookup)(const char *, int32_t *);
        const char *known;   // a valid name
        const char *listed;  // a name the refusal's detail must list
        std::vector<const char *> bad;
    } lookups[] = {
        {qvx_measurement_from_name, "rms", "duty_cycle", {"", "freq", "peak-to-peak", "frequency "}},
        {qvx_window_from_name, "hann", "flat_top", {"", "han", "hann ", "flat top", "kaiser"}},
    };
    for (const auto &l : lookups) {
        int32_t out = 4;
        for (const char *bad : l.bad) {
            EXPECT_EQ(l.lookup(bad, &out), QVX_E_ARG) << bad;
            EXPECT_NE(std::string(qvx_last_error_detail()).find(l.listed), std::string::npos)
                << bad << ": the detail lists the names";
        }
        EXPECT_EQ(out, 4) << "nothing written on failure";
        EXPECT_EQ(l.lookup(nullptr, &out), QVX_E_ARG);
        EXPECT_EQ(l.lookup(l.known, nullptr), QVX_E_ARG);
    }
}

// The text every front end shows: rounded once, to what the record resolves.
TEST(MeasurementText, RoundsToWhatTheRecordResolves)
{
    // clip limits of a channel at 1 V/div with the 0 V line mid-screen: a code is 31.25 mV.
    const qvx_waveform one_volt{nullptr, 0, 10e-9, -4.0, 3.96875};
    const qvx_waveform ten_mv{nullptr, 0, 400e-9, -0.04, 0.0396875};  // 10 mV/div: 0.3125 mV a code
    const struct {
        const qvx_waveform *record;
        qvx_measurement what;
        qvx_status status;
        double value;
        const char *text;
    } cases[] = {
        {&one_volt, QVX_MEAS_PEAK_TO_PEAK, QVX_OK, 2.0625, "2.06 V"},  // 66 codes: known to 10 mV
        {&one_volt, QVX_MEAS_MAXIMUM, QVX_OK, -1.03125, "-1.03 V"},
        {&one_volt, QVX_MEAS_MEAN, QVX_OK, -67.14e-6, "0.00 V"},   // an 8-bit mean is no finer than a code
        {&one_volt, QVX_MEAS_RMS, QVX_OK, 0.70710678, "0.71 V"},   // not 710 mV: no zero unmeasured
        {&one_volt, QVX_MEAS_AMPLITUDE, QVX_OK, 0.005, "0.01 V"},  // half away from zero
        {&ten_mv, QVX_MEAS_PEAK_TO_PEAK, QVX_OK, 0.0206875, "20.7 mV"},
        {&ten_mv, QVX_MEAS_MEAN, QVX_OK, -67.14e-6, "-0.1 mV"},
        {&ten_mv, QVX_MEAS_MEAN, QVX_OK, 0.0123456, "12.3 mV"},
        {nullptr, QVX_MEAS_MEAN, QVX_OK, -67.14e-6, "-67.14 \xC2\xB5V"},  // no record: four figures
        {&one_volt, QVX_MEAS_FREQUENCY, QVX_OK, 1000.2, "1.000 kHz"},
        {&one_volt, QVX_MEAS_FREQUENCY, QVX_OK, 999.96, "1.000 kHz"},
        {&one_volt, QVX_MEAS_PERIOD, QVX_OK, 2.5e-3, "2.500 ms"},
        {&one_volt, QVX_MEAS_RISE_TIME, QVX_OK, 123.456e-9, "123 ns"},  // dx 10 ns: known to 1 ns
        {&ten_mv, QVX_MEAS_FALL_TIME, QVX_OK, 5.04321e-6, "5.04 \xC2\xB5s"},
        {&one_volt, QVX_MEAS_DUTY_CYCLE, QVX_OK, 0.25049, "25.0 %"},
        {&one_volt, QVX_MEAS_DUTY_CYCLE, QVX_OK, 0.2505, "25.1 %"},
        {&one_volt, QVX_MEAS_RISE_TIME, QVX_E_UNRESOLVED, 10e-9, "< 10 ns"},
        {&ten_mv, QVX_MEAS_FALL_TIME, QVX_E_UNRESOLVED, 800e-9, "< 800 ns"},
        {&one_volt, QVX_MEAS_MAXIMUM, QVX_E_CLIPPED, NAN, "clipped"},
        {&one_volt, QVX_MEAS_PERIOD, QVX_E_NO_PERIOD, NAN, "no period"},
        {&one_volt, QVX_MEAS_RISE_TIME, QVX_E_NO_EDGE, NAN, "no edge"},
        {&one_volt, QVX_MEAS_MEAN, QVX_E_ARG, NAN, "n/a"},
    };
    for (const auto &c : cases) {
        char text[QVX_MEASUREMENT_TEXT];
        ASSERT_EQ(qvx_format_measurement(c.record, c.what, c.status, c.value, text, sizeof text), QVX_OK)
            << c.text << ": " << qvx_last_error_detail();
        EXPECT_STREQ(text, c.text);
    }
}

TEST(MeasurementText, RefusesWhatItCannotShow)
{
    char text[QVX_MEASUREMENT_TEXT] = "untouched";
    EXPECT_EQ(qvx_format_measurement(nullptr, QVX_MEAS_MEAN, QVX_OK, 1.0, nullptr, 8), QVX_E_ARG);
    EXPECT_EQ(qvx_format_measurement(nullptr, QVX_MEAS_DUTY_CYCLE + 1, QVX_OK, 1.0, text, sizeof text), QVX_E_ARG);
    EXPECT_EQ(qvx_format_measurement(nullptr, -1, QVX_OK, 1.0, text, sizeof text), QVX_E_ARG);
    for (double bad : {double(NAN), kInf, -kInf})
        EXPECT_EQ(qvx_format_measurement(nullptr, QVX_MEAS_MEAN, QVX_OK, bad, text, sizeof text), QVX_E_ARG) << bad;
    EXPECT_EQ(qvx_format_measurement(nullptr, QVX_MEAS_RISE_TIME, QVX_E_UNRESOLVED, 0.0, text, sizeof text), QVX_E_ARG);
    char small[6];
    EXPECT_EQ(qvx_format_measurement(nullptr, QVX_MEAS_FREQUENCY, QVX_OK, 1000.0, small, sizeof small), QVX_E_ARG);
    EXPECT_STREQ(small, "") << "a text too long for the room is not cut";
    EXPECT_NE(std::string(qvx_last_error_detail()).find("bytes"), std::string::npos);
    // The longest texts fit QVX_MEASUREMENT_TEXT.
    for (double v : {-999.96e6, -1.23456e-13, 12345678.9})
        EXPECT_EQ(qvx_format_measurement(nullptr, QVX_MEAS_PERIOD, QVX_OK, v, text, sizeof text), QVX_OK) << v;
}

}  // namespace

// ---- logic levels for protocol decoding ------------------------------------

namespace {

qvx_waveform record_of(const std::vector<double> &v) { return qvx_waveform{v.data(), v.size(), 1e-6, -1e9, 1e9}; }

}  // namespace

TEST(LogicLevels, CrossTheMiddleWithHysteresis)
{
    // A 0 V / 3.3 V line with a bounce near the middle on each edge: the
    // bounce stays within the 10 % hysteresis and does not toggle the line.
    std::vector<double> v;
    for (int rep = 0; rep < 20; ++rep) {
        for (double x : {0.0, 0.0, 0.0, 0.0, 1.6, 1.75, 1.6, 3.3, 3.3, 3.3, 3.3, 1.7, 1.55, 1.7, 0.0})
            v.push_back(x);
    }
    const qvx_waveform w = record_of(v);
    std::vector<std::uint8_t> out(v.size(), 9);
    double threshold = 0, hysteresis = 0;
    ASSERT_EQ(qvx_logic_levels(&w, NAN, NAN, out.data(), &threshold, &hysteresis), QVX_OK);
    EXPECT_NEAR(threshold, 1.65, 1e-9);
    EXPECT_NEAR(hysteresis, 0.33, 1e-9);
    const std::string want = "000000011111110";  // high from 3.3 V on, low from 0 V on
    for (std::size_t i = 0; i < v.size(); ++i)
        EXPECT_EQ(out[i], want[i % want.size()] - '0') << i;

    // A threshold of one's own, no hysteresis: every crossing counts.
    ASSERT_EQ(qvx_logic_levels(&w, 1.65, 0, out.data(), &threshold, nullptr), QVX_OK);
    EXPECT_EQ(threshold, 1.65);
    const std::string bouncy = "000001011111010";
    for (std::size_t i = 0; i < want.size(); ++i)
        EXPECT_EQ(out[i], bouncy[i] - '0') << i;

    // Off the signal: a steady line, on the side of the first sample.
    for (double t : {5.0, -1.0}) {
        ASSERT_EQ(qvx_logic_levels(&w, t, NAN, out.data(), nullptr, nullptr), QVX_OK);
        for (std::uint8_t b : out)
            EXPECT_EQ(b, t < 0 ? 1 : 0);
    }
}

TEST(LogicLevels, RefuseWhatTheyCannotConvert)
{
    const std::vector<double> v = {0, 1, NAN};
    const std::vector<double> good = {0, 1, 0};
    std::vector<std::uint8_t> out(3, 7);
    qvx_waveform w = record_of(v);
    EXPECT_EQ(qvx_logic_levels(&w, NAN, NAN, out.data(), nullptr, nullptr), QVX_E_ARG);
    w = record_of(good);
    EXPECT_EQ(qvx_logic_levels(&w, INFINITY, NAN, out.data(), nullptr, nullptr), QVX_E_ARG);
    EXPECT_EQ(qvx_logic_levels(nullptr, NAN, NAN, out.data(), nullptr, nullptr), QVX_E_ARG);
    EXPECT_EQ(qvx_logic_levels(&w, NAN, NAN, nullptr, nullptr, nullptr), QVX_E_ARG);
    w.count = 0;
    EXPECT_EQ(qvx_logic_levels(&w, NAN, NAN, out.data(), nullptr, nullptr), QVX_E_ARG);
    EXPECT_EQ(out, std::vector<std::uint8_t>(3, 7));  // nothing written
}
