// Checks that hold on any instrument, run against the one QVX_TEST_DEVICE
// names (the in-process simulated instrument, qvx-sim, or /dev/qvx-N): it is
// listed and opens with the documented defaults, settings come back as set,
// and captures deliver whole records on the screen at the listed sample
// interval, with a disabled channel left out and a grounded one flat.
// With --hardware, an absent instrument ends the run as skipped (exit 77).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "../api/sim_scope.h"
#include "qvx.h"
#include "test_device.h"

namespace {

using qvx::test::DeviceKind;

// Set by main once the instrument has started and before RUN_ALL_TESTS. index() dereferences it
// without a null check, so nothing may call index(), open_scope() or listed tests' code during
// static initialization. It points at a local of main, which outlives the run, and owns nothing.
qvx::test::TestInstrument *g_instrument = nullptr;
constexpr std::uint32_t kCaptureTimeoutMs = 5000;

using Scope = apitest::ScopeHandle;
using Capture = apitest::CaptureHandle;

std::uint32_t index() { return std::uint32_t(g_instrument->index()); }

Scope open_scope() { return apitest::open_scope(index()); }

Capture capture(qvx_scope *scope) { return apitest::take_capture(scope, kCaptureTimeoutMs); }

// Seconds between samples of a time base, from the library's own table.
double listed_interval(double time_per_div, bool one_channel)
{
    // The array holds 32 entries while n comes from the library, so the loop below stops at the
    // smaller of the two.
    qvx_time_base tb[32];
    size_t n = 0;
    EXPECT_EQ(qvx_list_time_bases(tb, 32, &n), QVX_OK);
    for (size_t i = 0; i < std::min<size_t>(n, 32); ++i)
        if (std::fabs(tb[i].time_per_div - time_per_div) <= 1e-9 * time_per_div)
            return 1 / (one_channel ? tb[i].sample_rate_single : tb[i].sample_rate);
    // The function returns a value, so a fatal ASSERT cannot be used here. The NAN returned next
    // also fails the caller's EXPECT_NEAR, since no comparison with NaN holds.
    ADD_FAILURE() << "time base " << time_per_div << " is not listed";
    return NAN;
}

TEST(AnyInstrument, IsListedAsPresent)
{
    qvx_device_info d[QVX_MAX_DEVICES];
    size_t n = 0;
    ASSERT_EQ(qvx_list_devices(d, QVX_MAX_DEVICES, &n), QVX_OK) << qvx_last_error_detail();
    // The list has one slot per possible index, present or not. That is why the count is fixed and
    // an instrument's own index can be used directly as a subscript below.
    ASSERT_EQ(n, size_t(QVX_MAX_DEVICES));
    const qvx_device_info &me = d[index()];
    EXPECT_EQ(me.present, 1) << me.detail;
    EXPECT_EQ(me.status, QVX_OK);
    EXPECT_TRUE(me.packet_size == 512 || me.packet_size == 64) << me.packet_size;
    EXPECT_EQ(std::string(me.name), "qvx-" + std::to_string(index()));
}

TEST(AnyInstrument, OpensOnceWithTheDocumentedDefaults)
{
    Scope scope = open_scope();
    ASSERT_TRUE(scope);
    qvx_scope *again = nullptr;
    // The first handle must still be alive here. If scope were released earlier, the second open
    // would have no reason to be refused.
    EXPECT_EQ(qvx_open(index(), &again), QVX_E_BUSY) << "one handle per instrument";
    qvx_settings st{};
    ASSERT_EQ(qvx_get_settings(scope.get(), &st), QVX_OK);
    for (int ch = 0; ch < 2; ++ch) {
        EXPECT_EQ(st.channel[ch].enabled, 1);
        EXPECT_EQ(st.channel[ch].coupling, QVX_COUPLING_DC);
        EXPECT_EQ(st.channel[ch].volts_per_div, 1.0);
    }
    // The comparisons are exact on purpose. 0.75 and 0.25 have exact binary forms. 1e-3 further
    // down does not, so it matches only if the library keeps the nearest double itself and not a
    // value computed with different rounding.
    EXPECT_EQ(st.channel[0].offset, 0.75);
    EXPECT_EQ(st.channel[1].offset, 0.25);
    EXPECT_EQ(st.time_per_div, 1e-3);
    EXPECT_EQ(st.record_length, 10240u);
    EXPECT_EQ(st.trigger_source, QVX_TRIGGER_CH1);
    EXPECT_EQ(st.trigger_slope, QVX_SLOPE_RISING);
    EXPECT_EQ(st.trigger_level, 0.0);
    EXPECT_EQ(st.trigger_position, 0.5);
    EXPECT_EQ(st.sweep_mode, QVX_SWEEP_AUTO);
}

TEST(AnyInstrument, SettingsComeBackAsSet)
{
    Scope scope = open_scope();
    ASSERT_TRUE(scope);
    // Rows are filled by position, so a reordered member silently changes what a row means. After
    // the time base come the level and then the position: in the first row 4e-6, 0.0 and 0.1.
    struct Case {
        const char *name;
        double volts[2], offset[2], time_per_div, level, position;
        int coupling[2], source, slope, sweep;
    };
    // Both rows run on the same handle and differ in each member, so a setting that stuck at the
    // first row's value shows up in the second.
    const Case cases[] = {
        {"fine scales, fast",
         {0.01, 0.05},
         {0.5, 0.25},
         4e-6,
         0.0,
         0.1,
         {QVX_COUPLING_DC, QVX_COUPLING_AC},
         QVX_TRIGGER_CH1,
         QVX_SLOPE_RISING,
         QVX_SWEEP_AUTO},
        {"coarse scales, slow",
         {5, 2},
         {0.125, 0.875},
         0.2,
         1.0,
         0.9,
         {QVX_COUPLING_GND, QVX_COUPLING_DC},
         QVX_TRIGGER_CH2,
         QVX_SLOPE_FALLING,
         QVX_SWEEP_NORMAL},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        qvx_settings st{};
        // Starting from the current settings keeps the fields a case does not touch, such as
        // enabled and record_length, at their present values. A zeroed struct would ask for
        // disabled channels and an empty record.
        ASSERT_EQ(qvx_get_settings(scope.get(), &st), QVX_OK);
        for (int ch = 0; ch < 2; ++ch) {
            st.channel[ch].volts_per_div = c.volts[ch];
            st.channel[ch].offset = c.offset[ch];
            st.channel[ch].coupling = c.coupling[ch];
        }
        st.time_per_div = c.time_per_div;
        st.trigger_source = c.source;
        st.trigger_slope = c.slope;
        st.trigger_level = c.level;
        st.trigger_position = c.position;
        st.sweep_mode = c.sweep;
        ASSERT_EQ(qvx_set_settings(scope.get(), &st), QVX_OK) << qvx_last_error_detail();
        // The read-back comes after the apply, so a value that applying rounds to something the
        // instrument supports is caught too.
        ASSERT_EQ(qvx_apply(scope.get()), QVX_OK) << qvx_last_error_detail();
        qvx_settings back{};
        ASSERT_EQ(qvx_get_settings(scope.get(), &back), QVX_OK);
        // A byte comparison also covers the fields no case sets. It is stricter than ==: 0.0 and
        // -0.0 would count as different.
        EXPECT_EQ(std::memcmp(&back, &st, sizeof st), 0);
    }
}

TEST(AnyInstrument, AutoSweepDeliversWholeRecordsAtTheListedInterval)
{
    Scope scope = open_scope();
    ASSERT_TRUE(scope);
    struct Case {
        const char *name;
        double time_per_div;
        bool ch2;
    };
    // The order matters, as one handle serves all rows: CH2 starts enabled, is switched off in the
    // second row and on again in the third, so turning a channel back on is exercised as well.
    const Case cases[] = {{"both channels, 0.1 ms/div", 1e-4, true},
                          {"CH1 alone, 0.1 ms/div", 1e-4, false},
                          {"both channels, 1 ms/div", 1e-3, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(qvx_set_time_per_div(scope.get(), c.time_per_div), QVX_OK);
        ASSERT_EQ(qvx_set_channel_enabled(scope.get(), 1, c.ch2), QVX_OK);
        Capture cap = capture(scope.get());
        ASSERT_TRUE(cap);
        EXPECT_EQ(cap->length, 10240u);
        // The single-channel rate applies exactly when CH2 is off, hence the negation. The
        // tolerance is relative, because intervals differ by orders of magnitude between time
        // bases.
        EXPECT_NEAR(cap->dx, listed_interval(c.time_per_div, !c.ch2), 1e-9 * cap->dx);
        // Together with the next check this keeps time zero within the span of the record: with
        // 10240 samples, x0 may be anything from -10240 * dx up to 0.
        EXPECT_LE(cap->x0, 0.0);
        EXPECT_GE(cap->x0, -double(cap->length) * cap->dx);
        ASSERT_NE(cap->codes[0], nullptr);
        EXPECT_EQ(cap->codes[1] != nullptr, c.ch2) << "a disabled channel is left out";
        // With CH2 off its pointer is expected to be null, so the loop must stop after channel 0.
        for (int ch = 0; ch < (c.ch2 ? 2 : 1); ++ch)
            for (std::uint32_t i = 0; i < cap->length; ++i) {
                // ASSERT ends the test at the first bad sample; an EXPECT could report up to 20480
                // of them for a two-channel record.
                ASSERT_LE(cap->codes[ch][i], 255) << "channel " << ch << " sample " << i;
                ASSERT_TRUE(std::isfinite(cap->volts[ch][i])) << "channel " << ch << " sample " << i;
            }
    }
}

TEST(AnyInstrument, GroundedChannelReadsOneFlatLine)
{
    Scope scope = open_scope();
    ASSERT_TRUE(scope);
    ASSERT_EQ(qvx_set_coupling(scope.get(), 0, QVX_COUPLING_GND), QVX_OK);
    ASSERT_EQ(qvx_set_time_per_div(scope.get(), 1e-4), QVX_OK);
    Capture cap = capture(scope.get());
    ASSERT_TRUE(cap);
    ASSERT_NE(cap->codes[0], nullptr);
    const auto [lo, hi] = std::minmax_element(cap->codes[0], cap->codes[0] + cap->length);
    // Equal extremes mean that every code is the same, with no allowance for noise. The height of
    // the line is not checked.
    EXPECT_EQ(*lo, *hi);
}

}  // namespace

// Returns the GoogleTest result, 1 if the instrument cannot be started, or 77 if it is absent and
// --hardware was given.
int main(int argc, char **argv)
{
    // Has to run before the loop below: it removes the options GoogleTest knows from argv and
    // leaves --hardware in place.
    testing::InitGoogleTest(&argc, argv);
    bool hardware = false;
    for (int i = 1; i < argc; ++i)
        hardware = hardware || std::strcmp(argv[i], "--hardware") == 0;
    qvx::test::AimedDevice device = qvx::test::aimed_device();
    // A target that already names hardware keeps its index. One that carries an error is passed on
    // unchanged, so --hardware does not replace it with qvx-0.
    if (hardware && device.error.empty() && device.kind != DeviceKind::Hardware) {
        device.kind = DeviceKind::Hardware;  // the hw run: qvx-0 unless QVX_TEST_DEVICE names one
        device.index = 0;
    }
    qvx::test::TestInstrument instrument;
    std::string why;
    bool absent = false;
    if (!instrument.start(device, {"--index", "0", "--ch1", "sine:1k:2", "--ch2", "square:500:1"}, why, &absent)) {
        // Absence counts as a skip only under --hardware. Without the option, or when the start
        // fails for another reason, the run fails with status 1.
        if (absent && hardware) {
            std::printf("SKIPPED: %s (attach one, or name it with QVX_TEST_DEVICE=qvx-N)\n", why.c_str());
            return 77;
        }
        std::fprintf(stderr, "device_test: %s\n", why.c_str());
        return 1;
    }
    std::printf("device_test: against %s, qvx-%d\n", qvx::test::kind_name(instrument.kind()), instrument.index());
    g_instrument = &instrument;
    return RUN_ALL_TESTS();
}
