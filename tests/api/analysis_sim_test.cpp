// Analysis over captures of the simulated instrument: averaging lowers the
// converter's noise as 1/sqrt(N), a settings change restarts it, the
// envelope of a drifting sine grows to its peaks, the measurement window
// takes what the screen shows, math and statistics over every capture.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "../support/sim_process.h"
#include "qvx.h"
#include "sim_scope.h"

namespace {

using apitest::CaptureHandle;
using apitest::ScopeHandle;
using apitest::take_capture;

// Each test gets its own simulator process and its own open scope, because gtest builds a fresh
// fixture per test. A test calls start() first, since set_up() and the captures need scope_ to be
// open. It then picks its time base and sweep with set_up(), and may change single settings
// through scope_ afterwards.
class Analysis : public testing::Test {
protected:
    // Returns void because the ASSERT macros leave the function with a bare return. The same
    // signal specs reach the simulator unchanged, so a test chooses its waveforms here and can't
    // change them later.
    void start(const std::string &ch1, const std::string &ch2)
    {
        ASSERT_TRUE(sim_.start(simtest::sim_options({"--index", "0", "--ch1", ch1, "--ch2", ch2})));
        scope_ = apitest::open_scope(0);
        ASSERT_TRUE(scope_);
    }

    // Both channels at 0.5 V/div on the centre line, `seconds` per division,
    // trigger on CH1 rising through `level`.
    void set_up(double seconds, int sweep, double level = 0.0)
    {
        // The trigger source, slope and position aren't set below, so they are the library's
        // defaults. The screen window test depends on that: its limits of -5 us and +5 us assume
        // the trigger in the middle of the screen.
        qvx_settings st{};
        ASSERT_EQ(qvx_default_settings(&st), QVX_OK);
        for (auto &ch : st.channel)
            ch = {1, QVX_COUPLING_DC, 0.5, 0.5};
        st.time_per_div = seconds;
        st.sweep_mode = sweep;
        st.trigger_level = level;
        ASSERT_EQ(qvx_set_settings(scope_.get(), &st), QVX_OK) << qvx_last_error_detail();
    }

    // Copies the samples out, so the vector stays usable after the capture is released. The
    // channel must be one the capture holds, as its pointer is used unchecked.
    std::vector<double> volts(const qvx_capture_data *c, std::uint32_t channel)
    {
        return {c->volts[channel], c->volts[channel] + c->length};
    }

    // Members are destroyed in reverse order, so scope_ is released while the simulator still
    // runs. Swapping the two would stop the simulator first.
    simtest::SimProcess sim_;
    ScopeHandle scope_;
};

// Both records must be equally long, as the length of a bounds the loop, and not empty, or the
// division is 0/0. For {1, 2} and {1, 4} the squares sum to 4, their mean is 2 and the result is
// about 1.41.
double rms_difference(const std::vector<double> &a, const std::vector<double> &b)
{
    double s = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        s += (a[i] - b[i]) * (a[i] - b[i]);
    return std::sqrt(s / double(a.size()));
}

TEST_F(Analysis, AveragingLowersTheNoiseAsOneOverRootN)
{
    start("sine:500:1", "dc:0");
    set_up(1e-4, QVX_SWEEP_NORMAL);  // triggered: every capture sees the sine at one phase
    // The noise of one average is that of the difference of two
    // independent ones over sqrt 2; the sine itself cancels.
    auto noise_of = [&](std::uint32_t n) -> double {
        // Two rounds of n captures each give two finished averages of the same sine at the same
        // trigger phase.
        std::vector<double> record[2];
        for (auto &r : record) {
            // Averaging takes no count below 2, so a single record is taken in normal mode.
            EXPECT_EQ(n == 1 ? qvx_set_acquisition(scope_.get(), QVX_ACQUIRE_NORMAL, 16)
                             : qvx_set_acquisition(scope_.get(), QVX_ACQUIRE_AVERAGE, n),
                      QVX_OK);
            // Without the restart the second round could go on from the first one's records, and
            // the check that acquired runs from 1 to n would fail.
            EXPECT_EQ(qvx_restart_acquisition(scope_.get()), QVX_OK);
            for (std::uint32_t k = 0; k < n; ++k) {
                CaptureHandle c = take_capture(scope_.get());
                // The lambda returns a value, so it can't use ASSERT. NAN makes the comparisons on
                // the result fail too, because no comparison with it holds.
                if (!c)
                    return NAN;
                qvx_acquisition a{};
                EXPECT_EQ(qvx_capture_acquisition(c.get(), &a), QVX_OK);
                EXPECT_EQ(a.acquired, k + 1);
                // Only the last capture of a round averages all n records.
                if (k + 1 == n)
                    r = volts(c.get(), 0);
            }
        }
        return rms_difference(record[0], record[1]) / std::sqrt(2.0);
    };
    const double single = noise_of(1);
    // Also guards the ratios below: with hardly any noise in the single record they would divide
    // by almost nothing.
    ASSERT_GT(single, 0.005);  // the converter's noise, about half a code of 15.6 mV
    // For N = 16 the noise should be a quarter of the single one; times sqrt 16 and over the
    // single one that gives 1. The tolerance of 0.1 leaves room for the scatter of a noise
    // estimate made from two records.
    for (std::uint32_t n : {4u, 16u, 64u}) {
        const double ratio = noise_of(n) * std::sqrt(double(n)) / single;
        EXPECT_NEAR(ratio, 1.0, 0.1) << "N = " << n;
    }
}

TEST_F(Analysis, ASettingsChangeRestartsTheAverage)
{
    start("sine:1k:1", "dc:0");
    set_up(1e-4, QVX_SWEEP_AUTO);
    ASSERT_EQ(qvx_set_acquisition(scope_.get(), QVX_ACQUIRE_AVERAGE, 8), QVX_OK);
    // Start values that differ from the expected ones, so the checks prove that the getter wrote
    // both.
    std::int32_t type = -1;
    std::uint32_t count = 0;
    ASSERT_EQ(qvx_get_acquisition(scope_.get(), &type, &count), QVX_OK);
    EXPECT_EQ(type, QVX_ACQUIRE_AVERAGE);
    EXPECT_EQ(count, 8u);
    // If the capture fails, && skips the second call and acquired stays 0, which matches none of
    // the counts expected below.
    auto acquired = [&] {
        CaptureHandle c = take_capture(scope_.get());
        qvx_acquisition a{};
        EXPECT_TRUE(c && qvx_capture_acquisition(c.get(), &a) == QVX_OK);
        return a.acquired;
    };
    for (std::uint32_t k = 1; k <= 3; ++k)
        EXPECT_EQ(acquired(), k);
    // The change is on CH2 (index 1), while the sine is on CH1: a change to either channel's scale
    // restarts the whole average.
    ASSERT_EQ(qvx_set_volts_per_div(scope_.get(), 1, 1.0), QVX_OK);
    EXPECT_EQ(acquired(), 1u);
    EXPECT_EQ(acquired(), 2u);
    // 1024 is the largest count, and an average can't run without a bound as an envelope can.
    ASSERT_EQ(qvx_set_acquisition(scope_.get(), QVX_ACQUIRE_AVERAGE, 1025), QVX_E_ARG);
    ASSERT_EQ(qvx_set_acquisition(scope_.get(), QVX_ACQUIRE_AVERAGE, QVX_ACQUIRE_INFINITE), QVX_E_ARG);
    EXPECT_EQ(acquired(), 3u);  // the refusals changed nothing
}

TEST_F(Analysis, EnvelopeOfADriftingSineGrowsToItsPeaks)
{
    start("sine:1k:1", "dc:0");
    // The level is never reached: every capture is forced, at whatever
    // phase the sine has then.
    set_up(1e-4, QVX_SWEEP_AUTO, 0.9);
    ASSERT_EQ(qvx_set_acquisition(scope_.get(), QVX_ACQUIRE_ENVELOPE, QVX_ACQUIRE_INFINITE), QVX_OK);
    // The edges as of the capture before, which the next one may only widen.
    std::vector<double> upper, lower;
    for (int k = 0; k < 40; ++k) {
        CaptureHandle c = take_capture(scope_.get());
        ASSERT_TRUE(c);
        const double *low = nullptr;
        const std::uint16_t *low_codes = nullptr;
        ASSERT_EQ(qvx_capture_envelope_min(c.get(), 0, &low, &low_codes), QVX_OK);
        // Both edges are copied, since c and what its pointers lead to last only for this pass of
        // the loop.
        const std::vector<double> up = volts(c.get(), 0), lo(low, low + c->length);
        for (std::size_t i = 0; i < up.size(); ++i) {
            ASSERT_LE(lo[i], up[i]);
            // On the first pass upper and lower are still empty, so they can't be indexed; the
            // single record must be its own maximum and minimum instead.
            if (k == 0)
                ASSERT_EQ(lo[i], up[i]) << "one record: both edges are it";
            else {
                ASSERT_GE(up[i], upper[i]) << "the upper edge never falls; capture " << k << " sample " << i;
                ASSERT_LE(lo[i], lower[i]) << "the lower edge never rises; capture " << k << " sample " << i;
            }
        }
        upper = up;
        lower = lo;
    }
    // Forty random phases of a 1 Vpp sine: both edges near its peaks everywhere.
    EXPECT_GT(*std::min_element(upper.begin(), upper.end()), 0.35);
    EXPECT_LT(*std::max_element(lower.begin(), lower.end()), -0.35);
    // A normal capture has no envelope.
    ASSERT_EQ(qvx_set_acquisition(scope_.get(), QVX_ACQUIRE_NORMAL, 16), QVX_OK);
    CaptureHandle c = take_capture(scope_.get());
    const double *low = nullptr;
    const std::uint16_t *low_codes = nullptr;
    EXPECT_EQ(qvx_capture_envelope_min(c.get(), 0, &low, &low_codes), QVX_E_ARG);
}

TEST_F(Analysis, TheScreenWindowTakesTheTenDivisionsShown)
{
    start("sine:1k:2", "dc:0");
    set_up(1e-6, QVX_SWEEP_NORMAL);
    CaptureHandle c = take_capture(scope_.get());
    ASSERT_TRUE(c);
    // The window is a start index and a number of samples, so it covers first up to but not
    // including first + count.
    std::size_t first = 0, count = 0;
    ASSERT_EQ(qvx_meas_window_range(c.get(), QVX_MEAS_WINDOW_SCREEN, &first, &count), QVX_OK);
    // Ten divisions of 1 us are 10 us. A record of 10240 samples over 102.4 us has 10 ns between
    // samples, which makes 1000 samples.
    EXPECT_EQ(count, std::size_t(std::lround(10e-6 / c->dx)));
    // Exactly the samples from -5 us to +5 us around the trigger (position 0.5).
    for (std::size_t i = 0; i < c->length; ++i) {
        const double t = c->x0 + double(i) * c->dx;
        const bool inside = i >= first && i < first + count;
        // The 1e-12 s absorbs rounding in t and is far below the sample spacing. It lowers both
        // limits, so a sample at -5 us computed slightly early still counts as inside, and one at
        // +5 us computed slightly early still counts as outside.
        ASSERT_EQ(inside, t >= -5e-6 - 1e-12 && t < 5e-6 - 1e-12) << i << " at " << t;
    }
    // v starts as NAN, so a measurement that writes nothing can't pass the comparisons below.
    auto vpp = [&](int window) {
        qvx_waveform w{};
        double v = NAN;
        EXPECT_EQ(qvx_capture_window_waveform(c.get(), 0, window, &w), QVX_OK);
        EXPECT_EQ(qvx_measure(&w, QVX_MEAS_PEAK_TO_PEAK, &v), QVX_OK) << qvx_last_error_detail();
        return v;
    };
    // The expected value comes straight from the samples in the range checked above, so it tests
    // that the waveform covers exactly that range.
    const auto [lo, hi] = std::minmax_element(c->volts[0] + first, c->volts[0] + first + count);
    EXPECT_DOUBLE_EQ(vpp(QVX_MEAS_WINDOW_SCREEN), *hi - *lo);
    const auto [rlo, rhi] = std::minmax_element(c->volts[0], c->volts[0] + c->length);
    EXPECT_DOUBLE_EQ(vpp(QVX_MEAS_WINDOW_RECORD), *rhi - *rlo);
    // 10 us of a 2 Vpp 1 kHz sine through zero rise 63 mV; the 102 us record 0.64 V.
    EXPECT_LT(vpp(QVX_MEAS_WINDOW_SCREEN), 0.15);
    EXPECT_GT(vpp(QVX_MEAS_WINDOW_RECORD), 0.5);
    EXPECT_EQ(qvx_meas_window_range(c.get(), 2, &first, &count), QVX_E_ARG);
}

TEST_F(Analysis, MathIsTheChannelsCombinedSampleBySample)
{
    start("sine:1k:1", "triangle:2k:0.8");
    set_up(1e-4, QVX_SWEEP_AUTO);
    CaptureHandle c = take_capture(scope_.get());
    ASSERT_TRUE(c);
    // The caller provides the result buffer and w points into it, so out must outlive w. The
    // buffer is reused for each operation.
    std::vector<double> out(c->length);
    for (int op : {QVX_MATH_ADD, QVX_MATH_SUBTRACT, QVX_MATH_MULTIPLY}) {
        qvx_waveform w{};
        ASSERT_EQ(qvx_capture_math(c.get(), op, out.data(), out.size(), &w), QVX_OK);
        EXPECT_EQ(w.volts, out.data());
        EXPECT_EQ(w.count, c->length);
        EXPECT_EQ(w.dx, c->dx);
        for (std::size_t i = 0; i < out.size(); ++i) {
            const double a = c->volts[0][i], b = c->volts[1][i];
            // Exact equality is meant: each result is one double operation on the two channels'
            // volts, without any scaling or rounding to codes.
            ASSERT_EQ(out[i], op == QVX_MATH_ADD ? a + b : op == QVX_MATH_SUBTRACT ? a - b : a * b);
        }
        double vpp = 0;
        EXPECT_EQ(qvx_measure(&w, QVX_MEAS_PEAK_TO_PEAK, &vpp), QVX_OK);
    }
    EXPECT_EQ(qvx_capture_math(c.get(), 3, out.data(), out.size(), nullptr), QVX_E_ARG);
    // A buffer one sample short is refused rather than filled in part.
    EXPECT_EQ(qvx_capture_math(c.get(), QVX_MATH_ADD, out.data(), out.size() - 1, nullptr), QVX_E_ARG);
    // Math needs both channels, so a capture with CH2 switched off has nothing to combine.
    ASSERT_EQ(qvx_set_channel_enabled(scope_.get(), 1, 0), QVX_OK);
    CaptureHandle one = take_capture(scope_.get());
    EXPECT_EQ(qvx_capture_math(one.get(), QVX_MATH_ADD, out.data(), out.size(), nullptr), QVX_E_ARG);
}

TEST_F(Analysis, MathOfAChannelOffTheScreenHasNoLevels)
{
    start("sine:5k:6", "dc:0");  // 6 Vpp at 0.5 V/div leaves the screen
    // At 0.5 V/div the converter's 256 codes, 32 to a division, cover 4 V. The 6 V sine is
    // therefore cut off at both ends.
    set_up(1e-4, QVX_SWEEP_AUTO);
    CaptureHandle c = take_capture(scope_.get());
    ASSERT_TRUE(c);
    std::vector<double> out(c->length);
    qvx_waveform w{};
    ASSERT_EQ(qvx_capture_math(c.get(), QVX_MATH_SUBTRACT, out.data(), out.size(), &w), QVX_OK);
    double v = 0;
    // The clipping of CH1 must carry over into the math waveform, although its values alone don't
    // show it. Peak-to-peak is refused because the true peaks are unknown, while the frequency can
    // still be had from the level crossings that remain.
    EXPECT_EQ(qvx_measure(&w, QVX_MEAS_PEAK_TO_PEAK, &v), QVX_E_CLIPPED);
    EXPECT_EQ(qvx_measure(&w, QVX_MEAS_FREQUENCY, &v), QVX_OK);
    EXPECT_NEAR(v, 5000, 25);
}

TEST_F(Analysis, StatisticsCountEveryCaptureAndLeaveOutWhatHasNoValue)
{
    start("sine:1k:1", "noise:0.5");
    set_up(1e-4, QVX_SWEEP_AUTO);
    qvx_statistics *raw = nullptr;
    ASSERT_EQ(qvx_statistics_new(&raw), QVX_OK);
    // The deleter frees the statistics also when a failed ASSERT leaves the test early.
    std::unique_ptr<qvx_statistics, void (*)(qvx_statistics *)> stats(raw, qvx_statistics_free);
    std::vector<double> vpp;
    constexpr int kCaptures = 25;
    for (int k = 0; k < kCaptures; ++k) {
        CaptureHandle c = take_capture(scope_.get());
        ASSERT_TRUE(c);
        ASSERT_EQ(qvx_statistics_add(stats.get(), c.get(), QVX_MEAS_WINDOW_SCREEN, QVX_MATH_ADD), QVX_OK);
        // The same measurement over the same window, taken separately, gives the values to check
        // the statistics against.
        qvx_waveform w{};
        ASSERT_EQ(qvx_capture_window_waveform(c.get(), 0, QVX_MEAS_WINDOW_SCREEN, &w), QVX_OK);
        double v = 0;
        ASSERT_EQ(qvx_measure(&w, QVX_MEAS_PEAK_TO_PEAK, &v), QVX_OK);
        vpp.push_back(v);
    }
    qvx_statistic s{};
    ASSERT_EQ(qvx_statistics_get(stats.get(), QVX_MEAS_PEAK_TO_PEAK, QVX_SOURCE_CH1, &s), QVX_OK);
    EXPECT_EQ(s.count, std::uint64_t(kCaptures));
    EXPECT_EQ(s.left_out, 0u);
    // The wider type keeps the test's own rounding small against the tolerance of 1e-12.
    long double sum = 0, sq = 0;
    for (double v : vpp)
        sum += v;
    const long double mean = sum / kCaptures;
    for (double v : vpp)
        sq += (v - mean) * (v - mean);
    EXPECT_NEAR(s.mean, double(mean), 1e-12);
    // The squares are divided by the number of captures, not by one less, so this is the deviation
    // of the whole set. For 1 and 3 it gives 1, not 1.41.
    EXPECT_NEAR(s.stddev, double(std::sqrt(sq / kCaptures)), 1e-12);
    EXPECT_EQ(s.minimum, *std::min_element(vpp.begin(), vpp.end()));
    EXPECT_EQ(s.maximum, *std::max_element(vpp.begin(), vpp.end()));
    EXPECT_EQ(s.current, vpp.back());
    // Noise has no period: every capture left out, none counted.
    ASSERT_EQ(qvx_statistics_get(stats.get(), QVX_MEAS_FREQUENCY, QVX_SOURCE_CH2, &s), QVX_OK);
    EXPECT_EQ(s.count, 0u);
    EXPECT_EQ(s.left_out, std::uint64_t(kCaptures));
    EXPECT_EQ(s.current_status, QVX_E_NO_PERIOD);
    // With nothing counted there is no mean, and it reads as NaN rather than as a 0 that could be
    // taken for a result.
    EXPECT_TRUE(std::isnan(s.mean));
    ASSERT_EQ(qvx_statistics_get(stats.get(), QVX_MEAS_MEAN, QVX_SOURCE_MATH, &s), QVX_OK);
    // The math channel contains noise, so the test doesn't fix how many captures have a mean, only
    // that each one is either counted or left out.
    EXPECT_EQ(s.count + s.left_out, std::uint64_t(kCaptures));

    // A settings change starts the statistics afresh, and so does a reset.
    ASSERT_EQ(qvx_set_volts_per_div(scope_.get(), 0, 1.0), QVX_OK);
    // The new scale reaches the statistics with this capture: adding it drops the 25 before it, so
    // the count is 1 and not 26.
    CaptureHandle c = take_capture(scope_.get());
    ASSERT_EQ(qvx_statistics_add(stats.get(), c.get(), QVX_MEAS_WINDOW_SCREEN, QVX_MATH_ADD), QVX_OK);
    ASSERT_EQ(qvx_statistics_get(stats.get(), QVX_MEAS_PEAK_TO_PEAK, QVX_SOURCE_CH1, &s), QVX_OK);
    EXPECT_EQ(s.count, 1u);
    ASSERT_EQ(qvx_statistics_reset(stats.get()), QVX_OK);
    ASSERT_EQ(qvx_statistics_get(stats.get(), QVX_MEAS_PEAK_TO_PEAK, QVX_SOURCE_CH1, &s), QVX_OK);
    EXPECT_EQ(s.count, 0u);
    EXPECT_EQ(qvx_statistics_get(stats.get(), QVX_MEAS_PEAK_TO_PEAK, 3, &s), QVX_E_ARG);
    EXPECT_EQ(qvx_statistics_get(stats.get(), 11, QVX_SOURCE_CH1, &s), QVX_E_ARG);
    EXPECT_EQ(qvx_statistics_add(stats.get(), c.get(), 2, -1), QVX_E_ARG);
    EXPECT_EQ(qvx_statistics_add(stats.get(), c.get(), QVX_MEAS_WINDOW_SCREEN, 3), QVX_E_ARG);
}

}  // namespace

namespace {

// A private state directory for the setups and references of one test.
class StateDir {
public:
    // Must exist before the test's first setup or reference call, so that the files go to a fresh
    // directory and not to the user's own state.
    StateDir()
    {
        // A writable array, because mkdtemp replaces the X characters in place; name then holds
        // the path that was made.
        char name[] = "/tmp/qvx-state-XXXXXX";
        dir_ = ::mkdtemp(name) ? name : "";
        ::setenv("XDG_STATE_HOME", dir_.c_str(), 1);
    }
    ~StateDir()
    {
        ::unsetenv("XDG_STATE_HOME");
        // The overload with an error code reports failure without throwing, as an exception
        // leaving a destructor would end the program.
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    // Only builds the path and creates nothing. The tests write there after a successful save.
    std::string file(const std::string &name) const { return dir_ + "/quarvex/" + name; }

private:
    std::string dir_;
};

void write_text(const std::string &path, const std::string &text)
{
    // The temporary stream closes at the end of the statement, so the text is in the file before
    // the next call reads it.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A file that can't be opened reads as an empty string.
std::string read_text(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

// Compares raw bytes, so each double must come back bit for bit. Padding bytes count as well,
// which is why the setups compared here start from {}.
bool same_setup(const qvx_setup &a, const qvx_setup &b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace

TEST(Setups, EverySettingComesBackFromASlotAndAFile)
{
    StateDir state;
    qvx_setup s{};
    ASSERT_EQ(qvx_default_settings(&s.settings), QVX_OK);
    // 0.2 has no exact binary form, so it comes back unchanged only if the file keeps enough
    // digits; the same goes for the 0.1 of the second probe, stored as 0.10000000000000001.
    s.settings.channel[0] = {1, QVX_COUPLING_AC, 0.2, 0.625};
    s.settings.channel[1] = {0, QVX_COUPLING_GND, 5.0, 0.125};
    s.settings.time_per_div = 2e-5;
    s.settings.trigger_source = QVX_TRIGGER_CH2;
    s.settings.trigger_slope = QVX_SLOPE_FALLING;
    s.settings.sweep_mode = QVX_SWEEP_NORMAL;
    s.settings.trigger_level = -1.25;
    s.settings.trigger_position = 0.3;
    s.acquire_type = QVX_ACQUIRE_ENVELOPE;
    s.acquire_count = QVX_ACQUIRE_INFINITE;
    s.meas_window = QVX_MEAS_WINDOW_RECORD;
    s.math_op = QVX_MATH_MULTIPLY;
    s.probe[0] = 10;
    s.probe[1] = 0.1;
    qvx_setup back{};
    // An empty slot has a status of its own, distinct from the one for a damaged file.
    EXPECT_EQ(qvx_setup_recall(3, &back), QVX_E_NO_DEVICE);  // never saved
    ASSERT_EQ(qvx_setup_save(3, &s), QVX_OK) << qvx_last_error_detail();
    ASSERT_EQ(qvx_setup_recall(3, &back), QVX_OK) << qvx_last_error_detail();
    EXPECT_TRUE(same_setup(s, back));
    const std::string file = state.file("elsewhere.setup");
    ASSERT_EQ(qvx_setup_write_file(file.c_str(), &s), QVX_OK);
    // Cleared first, or the values left from the slot would pass the comparison even if the file
    // were not read.
    back = {};
    ASSERT_EQ(qvx_setup_read_file(file.c_str(), &back), QVX_OK);
    EXPECT_TRUE(same_setup(s, back));

    EXPECT_EQ(qvx_setup_save(10, &s), QVX_E_ARG);
    EXPECT_EQ(qvx_setup_recall(10, &back), QVX_E_ARG);
    // The unary plus turns each lambda into a plain function pointer, which gives the list a
    // single element type. The first case changes only the type: the count is still
    // QVX_ACQUIRE_INFINITE from s.
    for (auto bad : {+[](qvx_setup &x) { x.acquire_type = QVX_ACQUIRE_AVERAGE; },  // unbounded average
                     +[](qvx_setup &x) { x.acquire_count = 1; }, +[](qvx_setup &x) { x.probe[1] = 0; },
                     +[](qvx_setup &x) { x.settings.time_per_div = 3e-3; }, +[](qvx_setup &x) { x.math_op = 3; }}) {
        // A new copy for each case, so just one setting is wrong at a time.
        qvx_setup b = s;
        bad(b);
        EXPECT_EQ(qvx_setup_save(4, &b), QVX_E_ARG);
    }
    EXPECT_EQ(qvx_setup_recall(4, &back), QVX_E_NO_DEVICE) << "a refused setup writes nothing";

    // Damaged files: refused with the cause, nothing written to *out.
    const std::string good = read_text(state.file("setup-3"));
    struct Case {
        const char *what;
        std::string text;
    };
    // The text in from must occur in the file: if it doesn't, find returns npos and replace
    // throws. A change in how the numbers or keys are written therefore stops the test here and
    // can't leave a case undamaged.
    auto replaced = [&](const std::string &from, const std::string &to) {
        std::string t = good;
        t.replace(t.find(from), from.size(), to);
        return t;
    };
    const Case cases[] = {
        {"empty", ""},
        {"another kind of file", "quarvex-reference 1\n"},
        {"a key missing", replaced("probe2 0.10000000000000001\n", "")},
        {"a key twice", good + "probe2 1\n"},
        {"no number", replaced("acquire_count 0", "acquire_count many")},
        {"out of range", replaced("ch1.offset 0.625", "ch1.offset 7")},
        {"not a time base", replaced("time_per_div 2.0000000000000002e-05", "time_per_div 3e-05")},
        {"not an integer", replaced("meas_window 1", "meas_window 0.5")},
    };
    for (const Case &c : cases) {
        write_text(state.file("setup-5"), c.text);
        qvx_setup untouched{};
        // A marker value: still finding 77 after the refusal shows that nothing was written to the
        // setup.
        untouched.acquire_count = 77;
        EXPECT_EQ(qvx_setup_recall(5, &untouched), QVX_E_IO) << c.what;
        EXPECT_EQ(untouched.acquire_count, 77u) << c.what;
        // The message must name the file, so that a user can tell which slot is damaged.
        EXPECT_NE(std::string(qvx_last_error_detail()).find("setup-5"), std::string::npos) << c.what;
    }
}

TEST_F(Analysis, AReferenceKeepsTheWaveformItsSettingsAndItsTimeAxis)
{
    StateDir state;
    start("sine:1k:1", "triangle:2k:0.8");
    set_up(1e-4, QVX_SWEEP_AUTO);
    // Gives CH2 another scale than CH1's 0.5 V/div, so that the check for 0.2 below can tell whose
    // settings were stored.
    ASSERT_EQ(qvx_set_volts_per_div(scope_.get(), 1, 0.2), QVX_OK);
    CaptureHandle c = take_capture(scope_.get());
    ASSERT_TRUE(c);
    int32_t source = -1;
    qvx_capture_data *raw = nullptr;
    EXPECT_EQ(qvx_reference_load(0, &raw, &source), QVX_E_NO_DEVICE);
    // The last argument is the math operation; -1 stands for none, as a channel is saved here.
    ASSERT_EQ(qvx_reference_save(0, c.get(), QVX_SOURCE_CH2, -1), QVX_OK) << qvx_last_error_detail();
    ASSERT_EQ(qvx_reference_save(1, c.get(), QVX_SOURCE_MATH, QVX_MATH_SUBTRACT), QVX_OK);
    EXPECT_EQ(qvx_reference_save(2, c.get(), QVX_SOURCE_CH1, -1), QVX_E_ARG);
    EXPECT_EQ(qvx_reference_save(0, c.get(), QVX_SOURCE_MATH, 5), QVX_E_ARG);

    ASSERT_EQ(qvx_reference_load(0, &raw, &source), QVX_OK) << qvx_last_error_detail();
    // ref takes ownership of the loaded capture, which leaves raw free for the next load.
    CaptureHandle ref(raw);
    EXPECT_EQ(source, QVX_SOURCE_CH2);
    EXPECT_EQ(ref->x0, c->x0);
    EXPECT_EQ(ref->dx, c->dx);
    // A reference holds one waveform and puts it in the first channel, whatever its source was;
    // source tells where it came from.
    EXPECT_EQ(ref->settings.channel[0].volts_per_div, 0.2);
    EXPECT_EQ(ref->volts[1], nullptr);
    for (std::size_t i = 0; i < c->length; ++i) {
        ASSERT_EQ(ref->volts[0][i], c->volts[1][i]) << i;
        ASSERT_EQ(ref->codes[0][i], c->codes[1][i]) << i;
    }
    double f_ref = 0, f = 0;
    ASSERT_EQ(qvx_measure_capture(ref.get(), 0, QVX_MEAS_FREQUENCY, &f_ref), QVX_OK);
    ASSERT_EQ(qvx_measure_capture(c.get(), 1, QVX_MEAS_FREQUENCY, &f), QVX_OK);
    // Exact equality holds because the samples and dx came back unchanged, so the measurement
    // works on the same numbers.
    EXPECT_EQ(f_ref, f);

    ASSERT_EQ(qvx_reference_load(1, &raw, &source), QVX_OK);
    CaptureHandle math(raw);
    EXPECT_EQ(source, QVX_SOURCE_MATH);
    // The saved difference is checked against the two channels of c, which is why c must stay
    // alive beyond the saves.
    for (std::size_t i = 0; i < c->length; ++i)
        ASSERT_NEAR(math->volts[0][i], c->volts[0][i] - c->volts[1][i], 1e-12) << i;

    // A damaged file is refused; a cleared reference is empty.
    std::string text = read_text(state.file("ref-0"));
    // Half the file keeps a valid beginning, so the load must notice that the rest is missing.
    write_text(state.file("ref-0"), text.substr(0, text.size() / 2));
    // raw isn't wrapped in a handle after a failed load: it may still hold the pointer that math
    // owns, and a second owner would free it twice.
    EXPECT_EQ(qvx_reference_load(0, &raw, &source), QVX_E_IO);
    ASSERT_EQ(qvx_reference_clear(0), QVX_OK);
    EXPECT_EQ(qvx_reference_load(0, &raw, &source), QVX_E_NO_DEVICE);
    // Clearing a reference that is already empty succeeds, so callers needn't check first.
    EXPECT_EQ(qvx_reference_clear(0), QVX_OK);
    EXPECT_EQ(qvx_reference_clear(2), QVX_E_ARG);
}
