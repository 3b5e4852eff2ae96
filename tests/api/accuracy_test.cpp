// Numbers a user reads off a capture, against the simulated instrument: the
// time axis at every time base (a sine of known frequency measures as set),
// and the trigger point (every triggered capture crosses the trigger level on
// the chosen edge at t = 0, also at the record's end).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "../support/trigger_point.h"
#include "sim_scope.h"

namespace {

using apitest::CaptureHandle;
using apitest::ScopeHandle;
using triggertest::check_trigger_point;
using triggertest::Tally;

// ---- the time axis -------------------------------------------------------------

struct TimeBaseCase {
    std::size_t index;
    bool one_channel;
};

std::vector<TimeBaseCase> every_time_base()
{
    std::vector<TimeBaseCase> cases;
    qvx_time_base tb[32];
    size_t n = 0;
    EXPECT_EQ(qvx_list_time_bases(tb, 32, &n), QVX_OK);
    for (std::size_t i = 0; i < n && i < 32; ++i) {
        cases.push_back({i, false});
        if (tb[i].sample_rate_single != tb[i].sample_rate)
            cases.push_back({i, true});  // one channel samples faster here
    }
    return cases;
}

class TimeAxis : public testing::TestWithParam<TimeBaseCase> {};

TEST_P(TimeAxis, SineOfKnownFrequencyMeasuresAsSet)
{
    const TimeBaseCase &c = GetParam();
    qvx_time_base tb[32];
    size_t n = 0;
    ASSERT_EQ(qvx_list_time_bases(tb, 32, &n), QVX_OK);
    const double rate = c.one_channel ? tb[c.index].sample_rate_single : tb[c.index].sample_rate;
    // About 25 periods in the 10240-sample record, 400 samples each; a
    // frequency that is no round fraction of the rate.
    const double f = rate / 409.6 * 1.0037;
    char spec[64];
    std::snprintf(spec, sizeof spec, "sine:%.9g:2", f);
    simtest::SimProcess sim;
    // The slow time bases take seconds of instrument time: run its clock fast.
    ASSERT_TRUE(sim.start(simtest::sim_options({"--index", "0", "--ch1", spec, "--ch2", spec, "--speed", "50"})));
    const ScopeHandle scope = apitest::open_scope(0);
    ASSERT_TRUE(scope);
    qvx_settings st{};
    ASSERT_EQ(qvx_get_settings(scope.get(), &st), QVX_OK);
    st.channel[0].volts_per_div = 0.5;
    st.channel[0].offset = 0.5;
    st.channel[1].enabled = c.one_channel ? 0 : 1;
    st.time_per_div = tb[c.index].time_per_div;
    st.trigger_position = 0.0;  // no pre-trigger wait
    ASSERT_EQ(qvx_set_settings(scope.get(), &st), QVX_OK) << qvx_last_error_detail();
    const CaptureHandle cap = apitest::take_capture(scope.get(), 10000);
    ASSERT_TRUE(cap);
    EXPECT_DOUBLE_EQ(cap->dx, 1.0 / rate);
    double measured = 0;
    ASSERT_EQ(qvx_measure_capture(cap.get(), 0, QVX_MEAS_FREQUENCY, &measured), QVX_OK) << qvx_last_error_detail();
    EXPECT_NEAR(measured / f - 1, 0.0, 1e-3) << "measured " << measured << " Hz for " << f << " Hz";
}

INSTANTIATE_TEST_SUITE_P(EveryTimeBase, TimeAxis, testing::ValuesIn(every_time_base()),
                         [](const testing::TestParamInfo<TimeBaseCase> &i) {
                             return "index" + std::to_string(i.param.index) +
                                    (i.param.one_channel ? "OneChannel" : "BothChannels");
                         });

// ---- the trigger point ------------------------------------------------------------

// The settings of `scope` with both channels (or only `source`) at 1 V/div
// around the middle of the screen, triggered by `source`.
qvx_settings trigger_setup(qvx_scope *scope, int source, bool one_channel, double time_per_div)
{
    qvx_settings st{};
    EXPECT_EQ(qvx_get_settings(scope, &st), QVX_OK);
    for (auto &ch : st.channel) {
        ch.enabled = one_channel ? 0 : 1;
        ch.volts_per_div = 1.0;
        ch.offset = 0.5;
    }
    st.channel[source].enabled = 1;
    st.time_per_div = time_per_div;
    st.trigger_source = source;
    return st;
}

struct EdgeCase {
    const char *name;
    int source;
    int slope;
    bool one_channel;  // below 10 us/div: both converters interleaved on it
    double time_per_div;
    const char *ch1, *ch2;  // signals
    double level = 0.1;
};

class TriggerPoint : public testing::TestWithParam<EdgeCase> {};

TEST_P(TriggerPoint, EveryTriggeredCaptureCrossesTheLevelOnItsSlopeAtTimeZero)
{
    const EdgeCase &c = GetParam();
    simtest::SimProcess sim;
    ASSERT_TRUE(
        sim.start(simtest::sim_options({"--index", "0", "--ch1", c.ch1, "--ch2", c.ch2, "--adc-noise", "0.4"})));
    const ScopeHandle scope = apitest::open_scope(0);
    ASSERT_TRUE(scope);
    qvx_settings st = trigger_setup(scope.get(), c.source, c.one_channel, c.time_per_div);
    st.trigger_slope = c.slope;
    st.trigger_level = c.level;
    Tally tally;
    for (double position : {0.1, 0.5, 0.9}) {
        st.trigger_position = position;
        ASSERT_EQ(qvx_set_settings(scope.get(), &st), QVX_OK) << qvx_last_error_detail();
        for (int i = 0; i < 25; ++i) {
            const CaptureHandle cap = apitest::take_capture(scope.get());
            ASSERT_TRUE(cap);
            check_trigger_point(*cap, tally);
        }
    }
    const int total = tally.triggered + tally.forced;
    EXPECT_GE(tally.triggered, total * 9 / 10) << "the source crosses the level every period";
    EXPECT_EQ(tally.wrong_edge, 0) << tally.wrong_edge << " of " << tally.triggered
                                   << " triggered captures on the opposite edge; " << tally.first_fault;
    EXPECT_EQ(tally.misplaced, 0) << tally.misplaced << " of " << tally.triggered << " triggered captures off t = 0; "
                                  << tally.first_fault;
}

INSTANTIATE_TEST_SUITE_P(
    SourcesSlopesLayouts, TriggerPoint,
    // About 2500 samples a period: the source moves a small part of a code
    // per sample through the level, where the converter's noise (0.4 codes
    // rms) decides the direction of each step.
    testing::Values(
        EdgeCase{"Ch1Rising", QVX_TRIGGER_CH1, QVX_SLOPE_RISING, false, 1e-5, "sine:40k:2", "sine:43k:2:0.2"},
        EdgeCase{"Ch1Falling", QVX_TRIGGER_CH1, QVX_SLOPE_FALLING, false, 1e-5, "sine:40k:2", "sine:43k:2:0.2"},
        EdgeCase{"Ch2Rising", QVX_TRIGGER_CH2, QVX_SLOPE_RISING, false, 1e-5, "sine:40k:2", "sine:43k:2:0.2"},
        EdgeCase{"Ch2Falling", QVX_TRIGGER_CH2, QVX_SLOPE_FALLING, false, 1e-5, "sine:40k:2", "sine:43k:2:0.2"},
        EdgeCase{"Ch1AloneInterleavedRising", QVX_TRIGGER_CH1, QVX_SLOPE_RISING, true, 4e-6, "sine:80k:2", "off"},
        EdgeCase{"Ch2AloneInterleavedFalling", QVX_TRIGGER_CH2, QVX_SLOPE_FALLING, true, 4e-6, "off", "sine:86k:2:0.2"},
        // A slow time base (a divided clock) and levels off zero.
        EdgeCase{"Slow400usRisingAbove", QVX_TRIGGER_CH1, QVX_SLOPE_RISING, false, 4e-4, "sine:1k:2", "sine:1.1k:2",
                 0.5},
        EdgeCase{"Slow400usRisingBelow", QVX_TRIGGER_CH1, QVX_SLOPE_RISING, false, 4e-4, "sine:1k:2", "sine:1.1k:2",
                 -0.5},
        EdgeCase{"Slow400usFallingAbove", QVX_TRIGGER_CH1, QVX_SLOPE_FALLING, false, 4e-4, "sine:1k:2", "sine:1.1k:2",
                 0.5},
        EdgeCase{"Slow400usCh2FallingBelow", QVX_TRIGGER_CH2, QVX_SLOPE_FALLING, false, 4e-4, "sine:1.1k:2",
                 "sine:1k:2", -0.5}),
    [](const testing::TestParamInfo<EdgeCase> &i) { return std::string(i.param.name); });

// A sample where the record goes past `level` in the slope's direction
// within `reach` samples of t.
bool crosses_near(const qvx_capture_data &c, double level, long reach)
{
    const int ch = c.settings.trigger_source;
    const bool falling = c.settings.trigger_slope == QVX_SLOPE_FALLING;
    const double *v = c.volts[ch];
    const long t = std::lround(-c.x0 / c.dx);
    for (long k = std::max(1L, t - reach); k <= std::min(long(c.length) - 2, t + reach); ++k)
        if (falling ? (v[k - 1] > level && v[k] <= level) : (v[k - 1] < level && v[k] >= level))
            return true;
    return false;
}

struct EndCase {
    const char *name;
    int source;
    bool one_channel;
    double time_per_div;
};

class TriggerAtTheEnd : public testing::TestWithParam<EndCase> {};

// At 100 % the instrument still writes two sample pairs after the trigger:
// two samples of a two-channel record, four of an interleaved one.
TEST_P(TriggerAtTheEnd, TimeZeroIsWhereTheLevelIsCrossed)
{
    const EndCase &c = GetParam();
    simtest::SimProcess sim;
    ASSERT_TRUE(sim.start(
        simtest::sim_options({"--index", "0", "--ch1", "sine:1M:2", "--ch2", "sine:1M:2", "--adc-noise", "0"})));
    const ScopeHandle scope = apitest::open_scope(0);
    ASSERT_TRUE(scope);
    qvx_settings st = trigger_setup(scope.get(), c.source, c.one_channel, c.time_per_div);
    st.trigger_position = 1.0;
    ASSERT_EQ(qvx_set_settings(scope.get(), &st), QVX_OK) << qvx_last_error_detail();
    for (int i = 0; i < 5; ++i) {
        const CaptureHandle cap = apitest::take_capture(scope.get());
        ASSERT_TRUE(cap);
        ASSERT_EQ(cap->triggered, 1);
        EXPECT_LE(-cap->x0 / cap->dx, 10239.0);
        const double half_code = cap->settings.channel[c.source].volts_per_div / 64;
        EXPECT_TRUE(crosses_near(*cap, cap->settings.trigger_level - half_code, 1))
            << "t = 0 at sample " << -cap->x0 / cap->dx;
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, TriggerAtTheEnd,
                         testing::Values(EndCase{"BothChannels", QVX_TRIGGER_CH1, false, 1e-5},
                                         EndCase{"Ch1AloneInterleaved", QVX_TRIGGER_CH1, true, 4e-6},
                                         EndCase{"Ch2AloneInterleaved", QVX_TRIGGER_CH2, true, 1e-6}),
                         [](const testing::TestParamInfo<EndCase> &i) { return std::string(i.param.name); });

}  // namespace
