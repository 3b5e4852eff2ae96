// The C API against the simulated instrument: discovery, settings, the
// acquisition cycle with its time axis and time-outs, an instrument that
// vanishes, and the refusals of bad arguments.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../support/sim_process.h"
#include "qvx.h"
#include "sim_scope.h"

namespace {

using Scope = apitest::ScopeHandle;
using Capture = apitest::CaptureHandle;

// Host time allowed for a capture that is expected to succeed. The fast set-up fills its record in
// about a millisecond, so 3000 ms leaves ample room for a loaded machine and runs out only when
// something is stuck.
constexpr std::uint32_t kTimeoutMs = 3000;

// Fixture that owns one simulator process and one handle on its instrument 0. Each test calls
// start() or fast_capture() first, as scope_ is empty until then. The other helpers pass
// scope_.get() straight to the library and don't check it.
class SimScope : public testing::Test {
protected:
    // Starts the simulator with these signals and opens instrument 0.
    void start(const std::string &ch1, const std::string &ch2, std::vector<std::string> more = {})
    {
        // The channel options follow the --index they belong to, and `more` is appended behind
        // them, so extra options land after those of instrument 0.
        std::vector<std::string> args{"--index", "0", "--ch1", ch1, "--ch2", ch2};
        args.insert(args.end(), more.begin(), more.end());
        // ASSERT_ macros return from this helper only, not from the test that called it. After a
        // failure here scope_ stays empty and the test goes on, which is why fast_capture() looks
        // at scope_ afterwards.
        ASSERT_TRUE(sim_.start(simtest::sim_options(args)));
        // The raw pointer goes to scope_ only once the open has succeeded. From then on the
        // fixture closes it, also when a test ends early.
        qvx_scope *s = nullptr;
        ASSERT_EQ(qvx_open(0, &s), QVX_OK) << qvx_last_error_detail();
        scope_.reset(s);
    }

    // A 0.1 ms/div set-up (10 MS/s): a 1.024 ms record, no pre-trigger wait
    // worth mentioning.
    qvx_settings fast_settings()
    {
        // Starts from what the handle holds now, so fields not set below, such as the record
        // length, keep their stored values. Nothing is sent or stored here: a test changes the
        // returned copy and passes it to qvx_set_settings.
        qvx_settings st{};
        EXPECT_EQ(qvx_get_settings(scope_.get(), &st), QVX_OK);
        // Both channels get the same screen. At 0.5 V/div a code is 0.5 / 32 = 0.015625 V and
        // offset 0.5 puts 0 V at code 128, so the screen runs from -2 V to 127 / 64 = 1.984 V. A 2
        // Vpp sine fills half of it.
        for (auto &ch : st.channel) {
            ch.enabled = 1;
            ch.coupling = QVX_COUPLING_DC;
            ch.volts_per_div = 0.5;
            ch.offset = 0.5;
        }
        // 10240 samples at 10 MS/s last 1.024 ms. That is about ten periods of the 10 kHz sines
        // many tests use, enough for a steady frequency reading.
        st.time_per_div = 1e-4;
        st.trigger_source = QVX_TRIGGER_CH1;
        st.trigger_slope = QVX_SLOPE_RISING;
        st.trigger_level = 0.0;
        st.trigger_position = 0.5;
        st.sweep_mode = QVX_SWEEP_AUTO;
        return st;
    }

    // The simulator with these signals, the fast set-up applied, one capture.
    Capture fast_capture(const std::string &ch1, const std::string &ch2)
    {
        start(ch1, ch2);
        // An empty capture is returned when start() failed. Going on would hand a null handle to
        // the calls below and bury the first failure under later ones.
        if (!scope_)
            return {};
        const qvx_settings st = fast_settings();
        EXPECT_EQ(qvx_set_settings(scope_.get(), &st), QVX_OK);
        return capture();
    }

    Capture capture(std::uint32_t timeout_ms = kTimeoutMs)
    {
        // c starts as null and is wrapped whatever the status. A failed capture leaves it null, as
        // the time-out tests check, so the caller gets an empty Capture and must test it before
        // reading samples.
        qvx_capture_data *c = nullptr;
        const qvx_status st = qvx_capture(scope_.get(), timeout_ms, &c);
        EXPECT_EQ(st, QVX_OK) << qvx_strerror(st) << ": " << qvx_last_error_detail();
        return Capture(c);
    }

    static double measure(const qvx_capture_data *c, std::uint32_t ch, qvx_measurement m)
    {
        // NAN makes a failed measurement fail the caller's check too: every comparison with NAN is
        // false, so EXPECT_NEAR cannot pass by accident on a value that was never written.
        double v = NAN;
        const qvx_status st = qvx_measure_capture(c, ch, m, &v);
        EXPECT_EQ(st, QVX_OK) << qvx_measurement_name(m) << ": " << qvx_last_error_detail();
        return v;
    }

    // Declared before scope_ on purpose. Members are destroyed in reverse order, so the handle is
    // closed while the simulator still answers, and only then does the process end.
    simtest::SimProcess sim_;
    Scope scope_;
};

TEST(SimDevices, ListShowsWhichAnswerAndTheirPacketSizes)
{
    simtest::SimProcess sim;
    // Instruments 0 and 2 leave a gap at index 1, so the test sees an absent entry between two
    // present ones. --full-speed comes after --index 2 and shows up there alone, as the packet
    // sizes below tell.
    ASSERT_TRUE(sim.start(simtest::sim_options({"--index", "0", "--index", "2", "--full-speed"}, 2)));
    qvx_device_info d[4];
    size_t n = 0;
    ASSERT_EQ(qvx_list_devices(d, 4, &n), QVX_OK) << qvx_last_error_detail();
    // The list has an entry for each index, answering or not: n is 4 with two instruments running.
    // That is why d[i] can be read as instrument i.
    ASSERT_EQ(n, 4u);
    EXPECT_EQ(d[0].present, 1);
    EXPECT_EQ(d[0].status, QVX_OK);
    EXPECT_EQ(d[0].packet_size, 512u) << "high-speed link";
    EXPECT_EQ(d[0].backend, QVX_BACKEND_SOCKET);
    EXPECT_STREQ(d[0].name, "qvx-0");
    // The path is the simulator's device directory plus the name, so this also shows that the
    // library looked in this test's directory.
    EXPECT_EQ(std::string(d[0].path), sim.dir() + "/qvx-0");
    EXPECT_STREQ(d[0].detail, "");
    // An absent instrument is an entry with its own status; the call as a whole still returns
    // QVX_OK.
    EXPECT_EQ(d[1].present, 0);
    EXPECT_EQ(d[1].status, QVX_E_NO_DEVICE);
    EXPECT_EQ(d[2].present, 1);
    EXPECT_EQ(d[2].packet_size, 64u) << "full-speed link";
    EXPECT_EQ(d[3].present, 0);
}

TEST_F(SimScope, OpensOnceWithDefaultSettings)
{
    start("sine:1k:2", "off");
    qvx_settings st{};
    ASSERT_EQ(qvx_get_settings(scope_.get(), &st), QVX_OK);
    EXPECT_EQ(st.channel[0].enabled, 1);
    EXPECT_EQ(st.channel[1].enabled, 1);
    EXPECT_DOUBLE_EQ(st.channel[0].volts_per_div, 1.0);
    EXPECT_EQ(st.channel[0].coupling, QVX_COUPLING_DC);
    // The two default zero lines sit at three quarters and one quarter of the screen, 256 * 0.75 =
    // code 192 for CH1 and code 64 for CH2, so the traces do not lie on top of each other.
    EXPECT_DOUBLE_EQ(st.channel[0].offset, 0.75);
    EXPECT_DOUBLE_EQ(st.channel[1].offset, 0.25);
    EXPECT_DOUBLE_EQ(st.time_per_div, 1e-3);
    EXPECT_EQ(st.record_length, 10240u);
    EXPECT_EQ(st.sweep_mode, QVX_SWEEP_AUTO);
    EXPECT_DOUBLE_EQ(st.trigger_position, 0.5);
    qvx_settings listed{};
    ASSERT_EQ(qvx_default_settings(&listed), QVX_OK);
    // A byte comparison also covers the fields not checked one by one above, such as the trigger
    // source and level.
    EXPECT_EQ(std::memcmp(&listed, &st, sizeof st), 0) << "qvx_default_settings gives what qvx_open starts with";
    EXPECT_EQ(qvx_default_settings(nullptr), QVX_E_ARG);
    // 9 is not the expected index, so a call that returned QVX_OK without writing its result would
    // be caught.
    uint32_t index = 9;
    ASSERT_EQ(qvx_index(scope_.get(), &index), QVX_OK);
    EXPECT_EQ(index, 0u);

    // One handle per instrument: a second open would interleave requests.
    qvx_scope *again = nullptr;
    EXPECT_EQ(qvx_open(0, &again), QVX_E_BUSY);
    EXPECT_EQ(again, nullptr);
    // Closes the first handle. The reopening below works only after this; the new raw handle is
    // outside the fixture and has to be closed by hand.
    scope_.reset();
    ASSERT_EQ(qvx_open(0, &again), QVX_OK) << "closing frees the instrument";
    qvx_close(again);
}

TEST_F(SimScope, SettingsAreStoredAsTheInstrumentAppliesThem)
{
    start("sine:1k:2", "off");
    qvx_settings st = fast_settings();
    st.channel[1].offset = 0.3;   // 76.8 codes: the line sits at code 77
    st.trigger_position = 0.333;  // whole percent
    // A scale off by one part in 10^9, as arithmetic may leave it, is taken as the listed 0.5
    // V/div. 0.3 V/div, which is near no listed scale, is refused in the next test.
    st.channel[0].volts_per_div = 0.5 * (1 + 1e-9);
    ASSERT_EQ(qvx_set_settings(scope_.get(), &st), QVX_OK) << qvx_last_error_detail();
    qvx_settings back{};
    ASSERT_EQ(qvx_get_settings(scope_.get(), &back), QVX_OK);
    // The handle reports what is in effect, not what was asked: 77 / 256 = 0.30078 for 0.3, and 33
    // % for 0.333. Code that compares settings after a set must expect such rounding.
    EXPECT_DOUBLE_EQ(back.channel[1].offset, 77.0 / 256);
    EXPECT_DOUBLE_EQ(back.trigger_position, 0.33);
    // Compared exactly, since the stored value must be the listed scale itself and not the
    // caller's near miss.
    EXPECT_EQ(back.channel[0].volts_per_div, 0.5);

    // Each setter changes its own part of the stored settings and leaves the rest. The scale of
    // CH2 comes before the trigger because the level is checked against it: at 2 V/div a volt is
    // 16 codes, so -0.25 V is code 77 - 4 = 73, on the screen. No capture follows, so the slow 0.4
    // s/div costs no time.
    ASSERT_EQ(qvx_set_volts_per_div(scope_.get(), 1, 2.0), QVX_OK);
    ASSERT_EQ(qvx_set_coupling(scope_.get(), 1, QVX_COUPLING_AC), QVX_OK);
    ASSERT_EQ(qvx_set_time_per_div(scope_.get(), 0.4), QVX_OK);
    ASSERT_EQ(qvx_set_trigger(scope_.get(), QVX_TRIGGER_CH2, QVX_SLOPE_FALLING, -0.25, 0.1), QVX_OK);
    ASSERT_EQ(qvx_set_sweep_mode(scope_.get(), QVX_SWEEP_SINGLE), QVX_OK);
    ASSERT_EQ(qvx_get_settings(scope_.get(), &back), QVX_OK);
    EXPECT_EQ(back.channel[1].volts_per_div, 2.0);
    EXPECT_EQ(back.channel[1].coupling, QVX_COUPLING_AC);
    EXPECT_EQ(back.time_per_div, 0.4);
    EXPECT_EQ(back.trigger_source, QVX_TRIGGER_CH2);
    EXPECT_EQ(back.trigger_slope, QVX_SLOPE_FALLING);
    EXPECT_EQ(back.trigger_level, -0.25);
    EXPECT_DOUBLE_EQ(back.trigger_position, 0.1);
    EXPECT_EQ(back.sweep_mode, QVX_SWEEP_SINGLE);
}

// One way to make good settings bad. `spoil` changes a single field of a fresh copy, so a refusal
// can come from that field alone; `name` only labels a failure.
struct BadSetting {
    const char *name;
    std::function<void(qvx_settings &)> spoil;
};

TEST_F(SimScope, BadSettingsAreRefusedAndChangeNothing)
{
    start("sine:1k:2", "off");
    // These values are already in the form the library stores: offset 0.5 is exactly code 128 and
    // position 0.5 a whole 50 %. Only so can the stored settings be compared byte by byte with
    // `good` below.
    const qvx_settings good = fast_settings();
    ASSERT_EQ(qvx_set_settings(scope_.get(), &good), QVX_OK);
    // The values lie just past a limit (offset 1.01 and -0.01), between the listed steps (0.3
    // V/div, 3e-4 s/div) or one past an enumeration. NAN needs cases of its own: it compares false
    // with both ends of a range, so a test for "too small or too large" lets it through.
    const BadSetting cases[] = {
        {"volts_per_div", [](qvx_settings &s) { s.channel[0].volts_per_div = 0.3; }},
        {"volts_per_div", [](qvx_settings &s) { s.channel[1].volts_per_div = 0; }},
        {"volts_per_div", [](qvx_settings &s) { s.channel[1].volts_per_div = NAN; }},
        {"offset", [](qvx_settings &s) { s.channel[0].offset = 1.01; }},
        {"offset", [](qvx_settings &s) { s.channel[0].offset = -0.01; }},
        {"offset", [](qvx_settings &s) { s.channel[1].offset = NAN; }},
        {"coupling", [](qvx_settings &s) { s.channel[0].coupling = 3; }},
        {"enabled", [](qvx_settings &s) { s.channel[0].enabled = 2; }},
        {"time base", [](qvx_settings &s) { s.time_per_div = 3e-4; }},
        {"time base", [](qvx_settings &s) { s.time_per_div = 1.0; }},  // a roll time base
        {"time base", [](qvx_settings &s) { s.time_per_div = -1e-3; }},
        {"record length", [](qvx_settings &s) { s.record_length = 32768; }},
        {"trigger source", [](qvx_settings &s) { s.trigger_source = 2; }},
        {"trigger slope", [](qvx_settings &s) { s.trigger_slope = -1; }},
        {"sweep mode", [](qvx_settings &s) { s.sweep_mode = 3; }},
        {"trigger level", [](qvx_settings &s) { s.trigger_level = INFINITY; }},
        {"trigger position", [](qvx_settings &s) { s.trigger_position = 1.5; }},
    };
    for (const BadSetting &c : cases) {
        // A new copy in each round, so faults do not add up from one case to the next.
        qvx_settings bad = good;
        c.spoil(bad);
        EXPECT_EQ(qvx_set_settings(scope_.get(), &bad), QVX_E_ARG) << c.name;
        EXPECT_STRNE(qvx_last_error_detail(), "") << c.name;
        // Read back after each refusal: settings are taken as a whole or not at all, so the valid
        // fields next to the bad one must not have been stored either.
        qvx_settings now{};
        ASSERT_EQ(qvx_get_settings(scope_.get(), &now), QVX_OK);
        EXPECT_EQ(std::memcmp(&now, &good, sizeof now), 0) << c.name << " changed the settings";
    }
    // The single setters refuse what qvx_set_settings refuses. A channel is an index here, 0 or 1,
    // so 2 is the first one out of range.
    EXPECT_EQ(qvx_set_volts_per_div(scope_.get(), 2, 1.0), QVX_E_ARG) << "there is no channel 2";
    // One wording for channels: CH1 and CH2 by name, an index as such.
    EXPECT_STREQ(qvx_last_error_detail(), "channel index 2 is neither 0 (CH1) nor 1 (CH2)");
    EXPECT_EQ(qvx_set_volts_per_div(scope_.get(), 1, 0.3), QVX_E_ARG);
    // rfind with position 0 matches only at the start of the text. The test fixes the opening
    // words and leaves the rest of the message free.
    EXPECT_EQ(std::string(qvx_last_error_detail()).rfind("CH2: 0.3 V/div is not a scale", 0), 0u)
        << qvx_last_error_detail();
    EXPECT_EQ(qvx_set_offset(scope_.get(), 0, 2.0), QVX_E_ARG);
    EXPECT_EQ(qvx_set_settings(scope_.get(), nullptr), QVX_E_ARG);
    EXPECT_EQ(qvx_get_settings(scope_.get(), nullptr), QVX_E_ARG);
}

// The trigger level must lie on its source's screen: converter codes 0 to
// 255 at the source's V/div and offset. Each channel at every V/div, with
// the 0 V line a quarter up the screen (code 64).
TEST_F(SimScope, TriggerLevelsOffTheSourcesScreenAreRefused)
{
    start("sine:1k:2", "off");
    double scales[16];
    size_t n = 0;
    // The scales come from the library, so a scale added there is tested here as long as the list
    // fits in the 16 places.
    ASSERT_EQ(qvx_list_volts_per_div(scales, 16, &n), QVX_OK);
    ASSERT_GT(n, 5u);
    for (int32_t ch = 0; ch < 2; ++ch) {
        for (size_t i = 0; i < n; ++i) {
            // `code` is the height of one converter code in volts, 32 codes to a division. At 1
            // V/div it is 0.03125 V, and with 0 V at code 64 the screen runs from -64 * 0.03125 =
            // -2 V to 191 * 0.03125 = 5.96875 V.
            const double vdiv = scales[i], code = vdiv / 32;
            const double bottom = -64 * code, top = (255 - 64) * code;
            const std::string what = "CH" + std::to_string(ch + 1) + " at " + std::to_string(vdiv) + " V/div";
            // The level goes back to 0 V before scale and offset change. The round before left it
            // at half the top edge, and a value other than 0 would spoil the check below that a
            // refused level changes nothing. 0 V is on the screen at each of these scales.
            ASSERT_EQ(qvx_set_trigger(scope_.get(), ch, QVX_SLOPE_RISING, 0.0, 0.5), QVX_OK) << what;
            ASSERT_EQ(qvx_set_volts_per_div(scope_.get(), std::uint32_t(ch), vdiv), QVX_OK) << what;
            ASSERT_EQ(qvx_set_offset(scope_.get(), std::uint32_t(ch), 0.25), QVX_OK) << what;
            // The first two levels are a single code beyond the top and the bottom edge, the
            // closest ones that must be refused. The other two are far outside at either sign.
            for (const double level : {top + code, bottom - code, 100.0, -100.0}) {
                EXPECT_EQ(qvx_set_trigger(scope_.get(), ch, QVX_SLOPE_RISING, level, 0.5), QVX_E_ARG)
                    << what << ", level " << level;
                const std::string detail = qvx_last_error_detail();
                EXPECT_NE(detail.find("CH" + std::to_string(ch + 1)), std::string::npos) << detail;
                char span[64];
                // Builds the range as the message words it, with %g on both numbers. At 1 V/div
                // the text is "spans -2 V to 5.96875 V".
                std::snprintf(span, sizeof span, "spans %g V to %g V", bottom, top);
                EXPECT_NE(detail.find(span), std::string::npos) << detail;
                qvx_settings now{};
                ASSERT_EQ(qvx_get_settings(scope_.get(), &now), QVX_OK);
                EXPECT_EQ(now.trigger_level, 0.0) << what << ": a refused level changes nothing";
            }
            // Both edges belong to the screen, so codes 0 and 255 themselves are accepted. The
            // slope is the falling one here, as the range holds for either.
            for (const double level : {top, bottom, 0.5 * top}) {
                EXPECT_EQ(qvx_set_trigger(scope_.get(), ch, QVX_SLOPE_FALLING, level, 0.5), QVX_OK)
                    << what << ", level " << level << ": " << qvx_last_error_detail();
            }
        }
        // A level set at 5 V/div that a finer scale puts off the screen
        // follows the screen's edge, where the comparator then sits; the
        // scale change itself is taken.
        ASSERT_EQ(qvx_set_volts_per_div(scope_.get(), std::uint32_t(ch), 5.0), QVX_OK);
        // 20 V is code 64 + 20 * 32 / 5 = 192 at 5 V/div and so accepted. At 1 V/div it would be
        // code 704, and the level is moved to code 255, which is 191 / 32 = 5.96875 V.
        ASSERT_EQ(qvx_set_trigger(scope_.get(), ch, QVX_SLOPE_RISING, 20.0, 0.5), QVX_OK) << qvx_last_error_detail();
        ASSERT_EQ(qvx_set_volts_per_div(scope_.get(), std::uint32_t(ch), 1.0), QVX_OK) << qvx_last_error_detail();
        qvx_settings now{};
        ASSERT_EQ(qvx_get_settings(scope_.get(), &now), QVX_OK);
        EXPECT_DOUBLE_EQ(now.trigger_level, (255 - 64) / 32.0);
        // Moving the zero line moves the screen's edge as well. With 0 V at code 192 only 63 codes
        // are left above it, so the level drops to 63 / 32 = 1.96875 V.
        ASSERT_EQ(qvx_set_offset(scope_.get(), std::uint32_t(ch), 0.75), QVX_OK);
        ASSERT_EQ(qvx_get_settings(scope_.get(), &now), QVX_OK);
        EXPECT_DOUBLE_EQ(now.trigger_level, (255 - 192) / 32.0) << "the 0 V line three quarters up";
        // Offset 1.0 times 256 would be code 256, one past the last. A level of exactly 0 shows
        // that the line is held at code 255; otherwise the edge would read -1 / 32 V.
        ASSERT_EQ(qvx_set_offset(scope_.get(), std::uint32_t(ch), 1.0), QVX_OK);
        ASSERT_EQ(qvx_get_settings(scope_.get(), &now), QVX_OK);
        EXPECT_DOUBLE_EQ(now.trigger_level, 0.0) << "the 0 V line at the top edge";
    }
    // The other channel's screen does not limit the level.
    ASSERT_EQ(qvx_set_volts_per_div(scope_.get(), 0, 5.0), QVX_OK);
    // CH1 now reaches up to 127 * 5 / 32 = 19.8 V and takes 15 V. CH2 at 0.01 V/div spans less
    // than a tenth of a volt, so the same level is refused once CH2 is the source.
    ASSERT_EQ(qvx_set_offset(scope_.get(), 0, 0.5), QVX_OK);
    ASSERT_EQ(qvx_set_volts_per_div(scope_.get(), 1, 0.01), QVX_OK);
    EXPECT_EQ(qvx_set_trigger(scope_.get(), QVX_TRIGGER_CH1, QVX_SLOPE_RISING, 15.0, 0.5), QVX_OK);
    EXPECT_EQ(qvx_set_trigger(scope_.get(), QVX_TRIGGER_CH2, QVX_SLOPE_RISING, 15.0, 0.5), QVX_E_ARG);
}

TEST_F(SimScope, CapturesAKnownSine)
{
    // In 1.024 ms the record holds about ten periods of the sine on CH1 and five of the square
    // wave on CH2. The two differ in frequency and size, so swapped channels would be noticed.
    const Capture c = fast_capture("sine:10k:2", "square:5k:1");
    ASSERT_TRUE(c);
    // Built again from the handle after the capture; it equals what fast_capture() applied because
    // a capture does not alter the stored settings.
    const qvx_settings st = fast_settings();
    ASSERT_EQ(c->length, 10240u);
    ASSERT_NE(c->codes[0], nullptr);
    ASSERT_NE(c->volts[1], nullptr);
    EXPECT_EQ(c->triggered, 1);
    // One sample every 1 / 10 MS/s = 100 ns. Position 0.5 puts 5120 samples before the trigger, so
    // the axis starts at -512 us and time 0 is the trigger.
    EXPECT_DOUBLE_EQ(c->dx, 1e-7);
    EXPECT_DOUBLE_EQ(c->x0, -5120 * 1e-7);
    EXPECT_EQ(std::memcmp(&c->settings, &st, sizeof st), 0) << "taken with the settings asked for";

    EXPECT_NEAR(measure(c.get(), 0, QVX_MEAS_FREQUENCY), 10e3, 10e3 * 0.01);
    EXPECT_NEAR(measure(c.get(), 0, QVX_MEAS_PEAK_TO_PEAK), 2.0, 2.0 * 0.05);
    EXPECT_NEAR(measure(c.get(), 0, QVX_MEAS_MEAN), 0.0, 0.03);
    EXPECT_NEAR(measure(c.get(), 1, QVX_MEAS_FREQUENCY), 5e3, 5e3 * 0.01);
    EXPECT_NEAR(measure(c.get(), 1, QVX_MEAS_AMPLITUDE), 1.0, 0.05);
    EXPECT_NEAR(measure(c.get(), 1, QVX_MEAS_DUTY_CYCLE), 0.5, 0.02);

    // Codes and volts agree: 32 codes per division around the 0 V code 128.
    for (std::size_t i = 0; i < c->length; i += 997)
        EXPECT_DOUBLE_EQ(c->volts[0][i], (c->codes[0][i] - 128.0) * 0.5 / 32) << i;
}

// One set-up with the sample rate it must lead to. `position` is the share of the record before
// the trigger. The rate depends on the channels as well as the time base: 4 us/div gives 200 MS/s
// with CH1 alone and 100 MS/s with both.
struct TimeAxisCase {
    const char *signal;
    double time_per_div;
    double position;
    int slope;
    bool one_channel;  // CH1 alone: the fast time bases interleave both converters on it
    double rate;       // samples per second
};

// SimScope with a TimeAxisCase as parameter, so each case runs with a simulator and a handle of
// its own.
class TimeAxis : public SimScope, public testing::WithParamInterface<TimeAxisCase> {};

TEST_P(TimeAxis, PutsTheTriggerAtTimeZero)
{
    const TimeAxisCase &p = GetParam();
    start(p.signal, "off");
    qvx_settings st = fast_settings();
    st.time_per_div = p.time_per_div;
    st.trigger_position = p.position;
    st.trigger_slope = p.slope;
    st.channel[1].enabled = p.one_channel ? 0 : 1;
    ASSERT_EQ(qvx_set_settings(scope_.get(), &st), QVX_OK) << qvx_last_error_detail();
    // The axis known before the capture (from the settings as given) is the capture's.
    double x0 = 0, dx = 0;
    // qvx_time_axis needs the settings only, no handle, so a caller can draw the axis before any
    // data arrives. For the first case it gives dx = 5 ns and x0 = -3072 * 5 ns = -15.36 us.
    ASSERT_EQ(qvx_time_axis(&st, &x0, &dx), QVX_OK) << qvx_last_error_detail();
    const Capture c = capture();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->triggered, 1);
    EXPECT_DOUBLE_EQ(c->dx, 1.0 / p.rate);
    // Compared exactly: an axis drawn ahead must not shift by even a rounding error when the
    // capture comes in.
    EXPECT_EQ(x0, c->x0);
    EXPECT_EQ(dx, c->dx);
    // The trigger sits p of the way into the record...
    const double k = -c->x0 / c->dx;
    EXPECT_NEAR(k, p.position * 10240, 1.0);
    // Time 0 must fall on a sample and not between two. The small tolerance is for the division
    // alone.
    EXPECT_NEAR(k, std::round(k), 1e-6);
    // ... where the signal crosses the trigger level (0 V) with the slope.
    const std::size_t t = std::size_t(std::lround(k));
    const double *v = c->volts[0];
    // Compares samples 20 before and 20 after the trigger, held inside the record; with position
    // 0.0 there is nothing before it, so a is 0. The fastest case has 80 samples per period, so 20
    // is a quarter period: trough to crest on a rising edge. A wider span would pass the crest and
    // could turn the comparison round.
    const std::size_t a = t >= 20 ? t - 20 : 0, b = std::min<std::size_t>(t + 20, 10239);
    // 0.1 V allows for about one sample of error. The steepest case, 2.5 MHz at 200 MS/s with 1 V
    // amplitude, moves 2 * pi * 2.5 / 200 = 0.079 V from one sample to the next.
    EXPECT_NEAR(v[std::min<std::size_t>(t, 10239)], 0.0, 0.1) << "at the trigger sample";
    if (p.slope == QVX_SLOPE_RISING)
        EXPECT_LT(v[a], v[b]);
    else
        EXPECT_GT(v[a], v[b]);
}

// The first two cases share a time base and differ in the number of channels, which shows the
// interleaved rate. The positions run from 0.0, where the record starts at the trigger, to 0.9,
// and both slopes occur.
INSTANTIATE_TEST_SUITE_P(TimeBases, TimeAxis,
                         testing::Values(TimeAxisCase{"sine:2.5M:2", 4e-6, 0.3, QVX_SLOPE_RISING, true, 200e6},
                                         TimeAxisCase{"sine:1M:2", 4e-6, 0.7, QVX_SLOPE_FALLING, false, 100e6},
                                         TimeAxisCase{"sine:100k:2", 1e-5, 0.1, QVX_SLOPE_RISING, false, 100e6},
                                         TimeAxisCase{"sine:25k:2", 4e-5, 0.9, QVX_SLOPE_FALLING, false, 25e6},
                                         TimeAxisCase{"sine:10k:2", 1e-4, 0.0, QVX_SLOPE_RISING, true, 10e6},
                                         TimeAxisCase{"sine:10k:2", 1e-4, 0.5, QVX_SLOPE_FALLING, false, 10e6}));

TEST_F(SimScope, NormalSweepTimesOutWithoutATriggerAndAutoForces)
{
    start("dc:0.3", "off");  // never crosses the 0 V trigger level
    qvx_settings st = fast_settings();
    st.sweep_mode = QVX_SWEEP_NORMAL;
    ASSERT_EQ(qvx_set_settings(scope_.get(), &st), QVX_OK);
    qvx_capture_data *c = nullptr;
    // 40 ms is many times the length of the record, so the time runs out for want of a trigger and
    // not for want of samples. No capture is handed out on a time-out.
    EXPECT_EQ(qvx_capture(scope_.get(), 40, &c), QVX_E_TIMEOUT);
    EXPECT_EQ(c, nullptr);
    EXPECT_NE(std::string(qvx_last_error_detail()).find("trigger"), std::string::npos) << qvx_last_error_detail();

    // Only the sweep mode changes; signal and level stay as they were, so the forced trigger is
    // the work of auto sweep.
    ASSERT_EQ(qvx_set_sweep_mode(scope_.get(), QVX_SWEEP_AUTO), QVX_OK);
    const Capture forced = capture();
    ASSERT_TRUE(forced);
    EXPECT_EQ(forced->triggered, 0) << "auto sweep forced the trigger";
    // 0.3 V is 19.2 codes at 0.5 V/div, so the reading is off by a fraction of a code. The
    // tolerance of 0.02 V is a little more than one code, 0.0156 V.
    EXPECT_NEAR(measure(forced.get(), 0, QVX_MEAS_MEAN), 0.3, 0.02);
}

TEST_F(SimScope, ForceOfAnAbandonedCaptureDoesNotLabelTheNextOne)
{
    // Auto sweep at 0.1 s/div with a level the sine never reaches: the SDK
    // forces after its idle polls, and the call gives up long before the
    // forced record (about a second) is full.
    start("sine:1k:2", "off");
    qvx_settings st = fast_settings();
    st.time_per_div = 0.1;
    // Must be a level the library accepts and the signal never meets: the screen ends at 1.984 V
    // and the sine at 1 V.
    st.trigger_level = 1.8;
    ASSERT_EQ(qvx_set_settings(scope_.get(), &st), QVX_OK);
    qvx_capture_data *c = nullptr;
    // 200 ms is long enough for the force to go out and too short for the record. The instrument
    // is left with a forced capture under way, the state this test needs.
    ASSERT_EQ(qvx_capture(scope_.get(), 200, &c), QVX_E_TIMEOUT);
    // New settings start a fresh capture that the sine triggers; in normal
    // sweep nothing forces it.
    st.time_per_div = 1e-3;
    // Back to 0 V, which the sine crosses a thousand times a second. With normal sweep `triggered`
    // can then be 0 only if the earlier force were still counted.
    st.trigger_level = 0.0;
    st.sweep_mode = QVX_SWEEP_NORMAL;
    ASSERT_EQ(qvx_set_settings(scope_.get(), &st), QVX_OK);
    const Capture next = capture();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->triggered, 1) << "the force belonged to the capture the new settings replaced";
}

TEST_F(SimScope, SingleSweepTakesOneTriggerPerCapture)
{
    start("sine:10k:2", "off");
    qvx_settings st = fast_settings();
    st.sweep_mode = QVX_SWEEP_SINGLE;
    ASSERT_EQ(qvx_set_settings(scope_.get(), &st), QVX_OK);
    // The second round matters: single sweep stops after one trigger, so each call to capture()
    // has to arm the instrument anew.
    for (int i = 0; i < 2; ++i) {
        const Capture c = capture();
        ASSERT_TRUE(c) << i;
        EXPECT_EQ(c->triggered, 1) << i;
        EXPECT_NEAR(measure(c.get(), 0, QVX_MEAS_FREQUENCY), 10e3, 100) << i;
    }
}

TEST_F(SimScope, GroundedChannelReadsItsZeroLine)
{
    // CH2 is fed a sine on purpose. A flat line then proves that the ground coupling cuts the
    // signal off, which a channel without a signal could not show.
    start("sine:10k:2", "sine:10k:1");
    qvx_settings st = fast_settings();
    st.channel[1].coupling = QVX_COUPLING_GND;
    // A zero line away from the middle: 0.25 * 256 = code 64. Volts must come out as exactly 0,
    // since they are counted from this code and not from 128.
    st.channel[1].offset = 0.25;
    ASSERT_EQ(qvx_set_settings(scope_.get(), &st), QVX_OK);
    const Capture c = capture();
    ASSERT_TRUE(c);
    for (std::size_t i = 0; i < c->length; ++i) {
        // ASSERT stops at the first wrong sample; EXPECT could report all 10240 of them.
        ASSERT_EQ(c->codes[1][i], 64) << i;
        ASSERT_EQ(c->volts[1][i], 0.0) << i;
    }
    EXPECT_NEAR(measure(c.get(), 0, QVX_MEAS_PEAK_TO_PEAK), 2.0, 0.1) << "CH1 unaffected";
}

TEST_F(SimScope, OneChannelAloneLeavesTheOtherOut)
{
    start("sine:10k:2", "sine:10k:1");
    qvx_settings st = fast_settings();
    st.channel[0].enabled = 0;
    // CH1 is off, so the trigger moves to CH2, the channel that is recorded.
    st.trigger_source = QVX_TRIGGER_CH2;
    ASSERT_EQ(qvx_set_settings(scope_.get(), &st), QVX_OK);
    const Capture c = capture();
    ASSERT_TRUE(c);
    // A channel that was off has null pointers in the capture, not zeroed samples. Code that reads
    // them has to look first; the library's own calls refuse such a channel, as the checks below
    // show.
    EXPECT_EQ(c->codes[0], nullptr);
    EXPECT_EQ(c->volts[0], nullptr);
    EXPECT_NEAR(measure(c.get(), 1, QVX_MEAS_PEAK_TO_PEAK), 1.0, 0.06);
    double v = 0;
    EXPECT_EQ(qvx_measure_capture(c.get(), 0, QVX_MEAS_MEAN, &v), QVX_E_ARG);
    uint16_t points[500];
    EXPECT_EQ(qvx_display_points(c.get(), 0, points), QVX_E_ARG);

    // Switching off both channels is accepted as a setting, which lets a caller change them one
    // after the other. The refusal comes only when something is to be applied or captured.
    st.channel[1].enabled = 0;
    ASSERT_EQ(qvx_set_settings(scope_.get(), &st), QVX_OK);
    qvx_capture_data *none = nullptr;
    EXPECT_EQ(qvx_capture(scope_.get(), 100, &none), QVX_E_ARG) << "no channel to capture";
    EXPECT_EQ(qvx_apply(scope_.get()), QVX_E_ARG);
}

TEST_F(SimScope, ClippedSignalRefusesItsLevels)
{
    // 4 V to either side of the zero line would need codes -128 to 384; the converter stops at 0
    // and 255, so the true crest is not in the record.
    const Capture c = fast_capture("sine:10k:8", "off");  // 8 Vpp at 0.5 V/div: twice the screen
    ASSERT_TRUE(c);
    double v = 0;
    // Levels of a clipped record are refused with a status of their own, because a number would
    // look like a real amplitude. The crossings in the middle of the screen are intact, so the
    // frequency is still given.
    EXPECT_EQ(qvx_measure_capture(c.get(), 0, QVX_MEAS_PEAK_TO_PEAK, &v), QVX_E_CLIPPED);
    EXPECT_NEAR(measure(c.get(), 0, QVX_MEAS_FREQUENCY), 10e3, 100) << "crossings still count";
}

TEST_F(SimScope, DisplayPointsAndSpectrumOfACapture)
{
    const Capture c = fast_capture("sine:10k:2", "off");
    ASSERT_TRUE(c);

    uint16_t points[500];
    ASSERT_EQ(qvx_display_points(c.get(), 0, points), QVX_OK) << qvx_last_error_detail();
    // The starting values are the wrong way round, so that the first point replaces both.
    uint16_t lo = 255, hi = 0;
    for (uint16_t p : points) {
        // Points are 16 bits wide while screen codes end at 255, so anything from 256 up is no
        // position on the screen and would spoil the minimum and maximum.
        ASSERT_LT(p, 256) << "a 2 Vpp sine stays on the screen";
        lo = std::min(lo, p);
        hi = std::max(hi, p);
    }
    EXPECT_NEAR(hi - lo, 128, 8) << "four divisions of 32 codes";

    // 4096 spectrum points come from 8192 time points. The 10240 samples of 100 ns are spread over
    // them, 1.024 ms / 8192 = 125 ns each, so the bins are 1 / 1.024 ms = 976.6 Hz apart whatever
    // the sample rate.
    std::vector<double> spectrum(4096);
    double bin_hz = 0;
    ASSERT_EQ(qvx_spectrum(c.get(), 0, QVX_WINDOW_FLAT_TOP, 4096, spectrum.data(), &bin_hz), QVX_OK)
        << qvx_last_error_detail();
    EXPECT_DOUBLE_EQ(bin_hz, 1.0 / (8192 * 1.25e-7));
    // The search starts at bin 1, as bin 0 holds the mean. 10 kHz lies at bin 10.24, so the
    // highest bin is 10, at 9766 Hz; one bin of tolerance is the best this plain search can
    // promise.
    std::size_t peak = 1;
    for (std::size_t k = 2; k < spectrum.size(); ++k)
        if (spectrum[k] > spectrum[peak])
            peak = k;
    EXPECT_NEAR(peak * bin_hz, 10e3, bin_hz);
    EXPECT_NEAR(spectrum[peak], 1.0, 0.05) << "a flat-top window reads the sine's amplitude";

    // 0, 3 and 1000 are not powers of two and 8192 is beyond the largest size. The refusal has to
    // come before any output is written, since the buffer has room for 4096 values only.
    for (std::uint32_t bad : {0u, 3u, 1000u, 8192u})
        EXPECT_EQ(qvx_spectrum(c.get(), 0, QVX_WINDOW_HANN, bad, spectrum.data(), &bin_hz), QVX_E_ARG) << bad;
    EXPECT_EQ(qvx_spectrum(c.get(), 0, 6, 64, spectrum.data(), &bin_hz), QVX_E_ARG);
    EXPECT_EQ(qvx_spectrum(c.get(), 2, QVX_WINDOW_HANN, 64, spectrum.data(), &bin_hz), QVX_E_ARG);
    EXPECT_EQ(qvx_spectrum(c.get(), 0, QVX_WINDOW_HANN, 64, nullptr, &bin_hz), QVX_E_ARG);
    EXPECT_EQ(qvx_display_points(c.get(), 0, nullptr), QVX_E_ARG);
}

TEST_F(SimScope, SpectrumInDbvReadsTheSineBetweenTheBins)
{
    // 1 kHz, 2 Vpp (0.707 V RMS, -3.01 dBV) on CH1; a flat 0.5 V on CH2.
    start("sine:1k:2", "dc:0.5");
    qvx_settings st = fast_settings();
    st.time_per_div = 1e-3;  // 1 MS/s: bins of 97.7 Hz, spans of 6.25 kHz (64 points) to 400 kHz
    ASSERT_EQ(qvx_set_settings(scope_.get(), &st), QVX_OK);
    const Capture c = capture();
    ASSERT_TRUE(c);

    const struct {
        // The number of points sets how far up the spectrum reaches, not how fine it is: the bins
        // stay 97.7 Hz apart from 64 points to 4096. The sine lies at bin 10.24 in each case, so
        // peak frequency and level must not depend on window or size.
        qvx_window window;
        std::uint32_t points;
    } cases[] = {{QVX_WINDOW_HANN, 4096},    {QVX_WINDOW_HANN, 128},      {QVX_WINDOW_RECTANGULAR, 512},
                 {QVX_WINDOW_FLAT_TOP, 256}, {QVX_WINDOW_BLACKMAN, 1024}, {QVX_WINDOW_TRIANGULAR, 64},
                 {QVX_WINDOW_HAMMING, 2048}};
    for (const auto &k : cases) {
        const std::string what = std::string(qvx_window_name(k.window)) + ", " + std::to_string(k.points) + " points";
        // Filled with 1.0, which the check of bin 0 below would reject, so a level that was not
        // written cannot pass.
        std::vector<double> dbv(k.points, 1.0);
        qvx_spectrum_info info{};
        ASSERT_EQ(qvx_spectrum_dbv(c.get(), 0, k.window, k.points, dbv.data(), &info), QVX_OK)
            << what << ": " << qvx_last_error_detail();
        double bin_hz = 0;
        ASSERT_EQ(qvx_spectrum_bin_hz(c.get(), k.points, &bin_hz), QVX_OK);
        EXPECT_EQ(info.bin_hz, bin_hz) << what;
        ASSERT_EQ(info.peak_found, 1) << what;
        // The tolerance is 0.5 Hz with bins of 97.7 Hz. Bin 10 alone would read 977 Hz, so the
        // frequency has to be worked out between the bins.
        EXPECT_NEAR(info.peak_hz, 1000.0, 0.5) << what << ": reads 1.000 kHz, bins of " << bin_hz << " Hz";
        EXPECT_NEAR(info.peak_dbv, -3.01, 0.05) << what << ": the sine's own level at every size";
        EXPECT_EQ(info.peak_bin, std::uint32_t(std::lround(1000.0 / bin_hz))) << what;
        // The bin under the peak reads no more than the sine, and at most the
        // rectangular window's worst scalloping (3.92 dB) less.
        EXPECT_LE(dbv[info.peak_bin], info.peak_dbv + 0.05) << what;
        EXPECT_GE(dbv[info.peak_bin], info.peak_dbv - 4.0) << what;
        EXPECT_LT(dbv[0], -30.0) << what << ": the sine has no mean";
        // The resolution bandwidth is never finer than a bin: the rectangular window has one bin,
        // the others more. The factor 0.99 leaves room for rounding.
        EXPECT_GT(info.rbw_hz, 0.99 * bin_hz) << what;
    }
    qvx_spectrum_info hann{};
    // A null pointer for the levels is allowed and gives the summary alone; a null summary is
    // refused further down.
    ASSERT_EQ(qvx_spectrum_dbv(c.get(), 0, QVX_WINDOW_HANN, 256, nullptr, &hann), QVX_OK) << "levels not wanted";
    EXPECT_DOUBLE_EQ(hann.rbw_hz, 1.5 * hann.bin_hz) << "Hann: 1.5 bins of noise bandwidth";

    // The flat channel: its mean in bin 0, no component above DC.
    std::vector<double> dbv(256);
    qvx_spectrum_info flat{};
    ASSERT_EQ(qvx_spectrum_dbv(c.get(), 1, QVX_WINDOW_HANN, 256, dbv.data(), &flat), QVX_OK);
    // A constant 0.5 V is its own RMS value, so bin 0 reads 20 * log10(0.5) = -6.02 dBV. At 0.5
    // V/div it is exactly 32 codes, so the converter adds no rounding.
    EXPECT_NEAR(dbv[0], 20 * std::log10(0.5), 0.2);
    // Without a peak the fields still hold defined values: 0 Hz and the floor level. A caller has
    // to look at peak_found before showing them.
    EXPECT_EQ(flat.peak_found, 0);
    EXPECT_EQ(flat.peak_hz, 0.0);
    EXPECT_EQ(flat.peak_dbv, QVX_SPECTRUM_FLOOR_DBV);
    for (std::size_t k = 1; k < dbv.size(); ++k)
        ASSERT_GE(dbv[k], QVX_SPECTRUM_FLOOR_DBV) << "never minus infinity";

    // Refusals leave the outputs alone.
    qvx_spectrum_info untouched{};
    // 7 marks the structure. If a refused call wrote anything into bin_hz, the check after the
    // calls would show it.
    untouched.bin_hz = 7;
    for (std::uint32_t bad : {0u, 3u, 8192u})
        EXPECT_EQ(qvx_spectrum_dbv(c.get(), 0, QVX_WINDOW_HANN, bad, dbv.data(), &untouched), QVX_E_ARG) << bad;
    EXPECT_EQ(qvx_spectrum_dbv(c.get(), 0, 6, 64, dbv.data(), &untouched), QVX_E_ARG);
    EXPECT_EQ(qvx_spectrum_dbv(c.get(), 2, QVX_WINDOW_HANN, 64, dbv.data(), &untouched), QVX_E_ARG);
    EXPECT_EQ(qvx_spectrum_dbv(c.get(), 0, QVX_WINDOW_HANN, 64, dbv.data(), nullptr), QVX_E_ARG);
    EXPECT_EQ(untouched.bin_hz, 7.0);
    double bin_hz = 7;
    EXPECT_EQ(qvx_spectrum_bin_hz(c.get(), 100, &bin_hz), QVX_E_ARG);
    EXPECT_EQ(qvx_spectrum_bin_hz(nullptr, 64, &bin_hz), QVX_E_ARG);
    EXPECT_EQ(qvx_spectrum_bin_hz(c.get(), 64, nullptr), QVX_E_ARG);
    EXPECT_EQ(bin_hz, 7.0);
}

// A 1 kHz sine at the time bases whose record holds only a few of its
// periods: within the DC lobe of the wider windows (two periods at
// 200 us/div lie inside the flat top's five bins, where it read 2.154 kHz
// at -34 dBV). Every window reads the sine; half a period reads as
// unresolved, never as a number.
TEST_F(SimScope, SpectrumPeakOfAToneNearDcInEveryWindow)
{
    start("sine:1k:2", "dc:0.5");
    const struct {
        double time_per_div;
        double periods;  // of the sine in the 10240-sample record
    } bases[] = {{40e-6, 0.4096}, {100e-6, 1.024}, {200e-6, 2.048}, {400e-6, 4.096}, {1e-3, 10.24}};
    for (const auto &b : bases) {
        // Each time base gets one capture, and the windows and sizes below all work on it.
        // Differences between them then come from the evaluation and not from the signal.
        qvx_settings st = fast_settings();
        st.time_per_div = b.time_per_div;
        ASSERT_EQ(qvx_set_settings(scope_.get(), &st), QVX_OK);
        const Capture c = capture();
        ASSERT_TRUE(c);
        // Walks the windows by value, from the first enumerator to the last.
        for (int32_t window = QVX_WINDOW_RECTANGULAR; window <= QVX_WINDOW_FLAT_TOP; ++window) {
            for (const std::uint32_t points : {4096u, 256u}) {
                const std::string what = std::string(qvx_window_name(window)) + ", " + std::to_string(points) +
                                         " points at " + std::to_string(b.time_per_div * 1e6) + " us/div";
                qvx_spectrum_info info{};
                ASSERT_EQ(qvx_spectrum_dbv(c.get(), 0, window, points, nullptr, &info), QVX_OK) << what;
                // With less than one period in the record (0.4096 at 40 us/div) no window can tell
                // the tone from a drift of the mean. peak_found then has a third value, apart from
                // "found" and "none", and the other fields read as if there were no peak.
                if (b.periods < 1) {
                    EXPECT_EQ(info.peak_found, QVX_PEAK_UNRESOLVED) << what;
                    EXPECT_EQ(info.peak_hz, 0.0) << what;
                    EXPECT_EQ(info.peak_dbv, QVX_SPECTRUM_FLOOR_DBV) << what;
                    continue;
                }
                EXPECT_EQ(info.peak_found, QVX_PEAK_FOUND) << what;
                // At 100 us/div the bins are 976.6 Hz apart and the tone sits at bin 1.02, right
                // beside DC. 2 Hz of tolerance is a small fraction of a bin even there.
                EXPECT_NEAR(info.peak_hz, 1000.0, 2.0) << what;
                EXPECT_NEAR(info.peak_dbv, -3.01, 0.1) << what;
            }
        }
    }
}

TEST_F(SimScope, CaptureOutlivesItsHandle)
{
    Capture c = fast_capture("sine:10k:2", "off");
    ASSERT_TRUE(c);
    // The handle is closed before the instrument ends. The capture has its own samples and
    // settings, so it can be measured, and later freed, with neither of them left.
    scope_.reset();
    sim_.stop(SIGTERM);
    EXPECT_NEAR(measure(c.get(), 0, QVX_MEAS_FREQUENCY), 10e3, 100);
}

TEST_F(SimScope, ReleasedOrForeignObjectsAreRefused)
{
    start("sine:10k:2", "off");
    const qvx_settings st = fast_settings();
    ASSERT_EQ(qvx_set_settings(scope_.get(), &st), QVX_OK);
    // A raw pointer, because this test frees the capture itself, twice, and uses it in between.
    qvx_capture_data *c = nullptr;
    ASSERT_EQ(qvx_capture(scope_.get(), kTimeoutMs, &c), QVX_OK) << qvx_last_error_detail();

    // A record that looks like a capture but was not made by the library.
    qvx_capture_data forged = *c;
    double v = 0;
    uint16_t points[500];
    // The copy has the same contents and the same sample pointers as the real capture and differs
    // only in its address. So the library must know its captures by address, and freeing the copy
    // must not release the samples that c still uses.
    EXPECT_EQ(qvx_measure_capture(&forged, 0, QVX_MEAS_MEAN, &v), QVX_E_ARG);
    EXPECT_EQ(qvx_display_points(&forged, 0, points), QVX_E_ARG);
    qvx_capture_free(&forged);  // ignored

    qvx_capture_free(c);
    // c points to released memory here. The library can only compare the pointer with those it has
    // handed out; it must not read through it.
    EXPECT_EQ(qvx_measure_capture(c, 0, QVX_MEAS_MEAN, &v), QVX_E_ARG) << "freed";
    qvx_capture_free(c);  // a second free does nothing

    // release() takes the handle from the fixture without closing it, so that the test can close
    // it twice and the fixture does not close it a third time.
    qvx_scope *s = scope_.release();
    qvx_close(s);
    qvx_settings back{};
    EXPECT_EQ(qvx_get_settings(s, &back), QVX_E_ARG) << "closed";
    EXPECT_EQ(qvx_capture(s, 10, &c), QVX_E_ARG);
    qvx_close(s);  // a second close does nothing
    qvx_scope *again = nullptr;
    // Opening again shows that the refused calls and the second close left the instrument free.
    ASSERT_EQ(qvx_open(0, &again), QVX_OK);
    qvx_close(again);
}

TEST_F(SimScope, AutosetFindsScaleAndTimeBase)
{
    start("sine:1k:16", "off");
    ASSERT_EQ(qvx_set_channel_enabled(scope_.get(), 1, 0), QVX_OK);  // one channel: half the trials
    // 7 is none of the verdicts: 1 for a signal, 0 for none, -1 for a channel not searched. A
    // value that was never written would stand out.
    int32_t found[2] = {7, 7};
    ASSERT_EQ(qvx_autoset_signal(scope_.get(), 0, &found[0]), QVX_OK);
    EXPECT_EQ(found[0], -1) << "no autoset yet";
    ASSERT_EQ(qvx_autoset(scope_.get()), QVX_OK) << qvx_last_error_detail();
    for (std::uint32_t c = 0; c < 2; ++c)
        ASSERT_EQ(qvx_autoset_signal(scope_.get(), c, &found[c]), QVX_OK);
    EXPECT_EQ(found[0], 1);
    EXPECT_EQ(found[1], -1) << "CH2 was off: not searched";
    qvx_settings st{};
    ASSERT_EQ(qvx_get_settings(scope_.get(), &st), QVX_OK);
    // At 5 V/div the sine takes 16 / 5 = 3.2 of the eight divisions. At 2 V/div it would need all
    // eight and touch both edges.
    EXPECT_EQ(st.channel[0].volts_per_div, 5.0) << "16 Vpp spans more than two divisions only at 5 V/div";
    EXPECT_EQ(st.channel[1].enabled, 0);
    EXPECT_EQ(st.trigger_source, QVX_TRIGGER_CH1);
    // One 1 ms period covers two to five divisions.
    EXPECT_GE(st.time_per_div, 0.2e-3);
    EXPECT_LE(st.time_per_div, 0.5e-3);
    st.trigger_position = 0.1;  // keep the SDK's pre-trigger wait short
    ASSERT_EQ(qvx_set_settings(scope_.get(), &st), QVX_OK);
    const Capture c = capture();
    ASSERT_TRUE(c);
    EXPECT_NEAR(measure(c.get(), 0, QVX_MEAS_FREQUENCY), 1e3, 10);
}

TEST(SimThreads, TwoInstrumentsCaptureFromTwoThreadsAtOnce)
{
    simtest::SimProcess sim;
    ASSERT_TRUE(sim.start(
        simtest::sim_options({"--index", "0", "--ch1", "sine:10k:2", "--index", "1", "--ch1", "sine:20k:2"}, 2)));
    double frequency[2] = {0, 0};
    // Each thread writes only the elements of its own index and the main thread reads them after
    // both joins, so no lock is needed. The starting status is an error, so a thread that did
    // nothing would not pass.
    qvx_status status[2] = {QVX_E_INTERNAL, QVX_E_INTERNAL};
    auto run = [&](std::uint32_t index) {
        qvx_scope *s = nullptr;
        status[index] = qvx_open(index, &s);
        if (status[index] != QVX_OK)
            return;
        // Closes the handle on each way out of the function, the early return below included.
        const Scope scope(s);
        qvx_settings st{};
        qvx_get_settings(s, &st);
        st.channel[0].volts_per_div = 0.5;
        st.channel[0].offset = 0.5;
        st.channel[1].enabled = 0;
        st.time_per_div = 1e-4;
        if ((status[index] = qvx_set_settings(s, &st)) != QVX_OK)
            return;
        // The loop ends at the first failure and keeps its status, so a later success cannot cover
        // it up. Five captures each make it likely that the two threads overlap.
        for (int i = 0; i < 5 && status[index] == QVX_OK; ++i) {
            qvx_capture_data *c = nullptr;
            status[index] = qvx_capture(s, kTimeoutMs, &c);
            // Wrapped at once, so the record is freed at the end of each round, also when the
            // measurement fails. If the capture failed, c is null and nothing is freed.
            const Capture cap(c);
            if (status[index] == QVX_OK)
                status[index] = qvx_measure_capture(c, 0, QVX_MEAS_FREQUENCY, &frequency[index]);
        }
    };
    std::thread a(run, 0), b(run, 1);
    a.join();
    b.join();
    EXPECT_EQ(status[0], QVX_OK) << qvx_strerror(status[0]);
    EXPECT_EQ(status[1], QVX_OK) << qvx_strerror(status[1]);
    EXPECT_NEAR(frequency[0], 10e3, 100) << "each thread sees its own instrument";
    EXPECT_NEAR(frequency[1], 20e3, 200);
}

// SimScope with the signal that ends the simulator as parameter.
class Vanishing : public SimScope, public testing::WithParamInterface<int> {};

TEST_P(Vanishing, InstrumentEndingMidCaptureIsReportedWithoutHanging)
{
    start("dc:0.3", "off");
    qvx_settings st = fast_settings();
    st.sweep_mode = QVX_SWEEP_NORMAL;  // waits for a trigger that never comes
    ASSERT_EQ(qvx_set_settings(scope_.get(), &st), QVX_OK);
    // Applied before the killer starts, so the set-up is already over and the instrument is lost
    // while the capture waits.
    ASSERT_EQ(qvx_apply(scope_.get()), QVX_OK) << qvx_last_error_detail();
    // This thread touches sim_ only and the main thread scope_ only, until the join.
    std::thread killer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        sim_.stop(GetParam());
    });
    qvx_capture_data *c = nullptr;
    // With a limit of 60 s a time-out cannot pass for a report of the loss, and a library that did
    // not notice it would show as a very long test.
    const qvx_status status = qvx_capture(scope_.get(), 60000, &c);
    // Joined before any check, as destroying a thread that is still joinable ends the whole
    // program.
    killer.join();
    // Which of the two it is depends on the moment: the link may be found closed or a transfer may
    // break off.
    EXPECT_TRUE(status == QVX_E_GONE || status == QVX_E_IO) << qvx_strerror(status);
    EXPECT_EQ(c, nullptr);
    EXPECT_STRNE(qvx_last_error_detail(), "");
    EXPECT_EQ(qvx_apply(scope_.get()), QVX_E_GONE) << "the instrument stays gone";
}

INSTANTIATE_TEST_SUITE_P(Signals, Vanishing, testing::Values(SIGKILL, SIGTERM),
                         [](const testing::TestParamInfo<int> &i) {
                             // Gives the cases readable names in place of numbers.
                             return i.param == SIGKILL ? std::string("Killed") : std::string("Stopped");
                         });

TEST_F(SimScope, AutosetSaysWhenAChannelShowsNoSignal)
{
    // CH2 has a signal but is switched off before the search. The empty CH1 must not be credited
    // with it.
    start("off", "sine:1k:2");
    ASSERT_EQ(qvx_set_channel_enabled(scope_.get(), 1, 0), QVX_OK);  // search CH1 only
    // Finding no signal is a result and not an error: the call returns QVX_OK and the verdict is
    // read for each channel afterwards.
    ASSERT_EQ(qvx_autoset(scope_.get()), QVX_OK) << qvx_last_error_detail();
    int32_t found = 7;
    ASSERT_EQ(qvx_autoset_signal(scope_.get(), 0, &found), QVX_OK);
    EXPECT_EQ(found, 0);
    qvx_settings st{};
    ASSERT_EQ(qvx_get_settings(scope_.get(), &st), QVX_OK);
    EXPECT_EQ(st.channel[0].volts_per_div, 1.0) << "autoset's scale for an empty channel";
    // A setting changed later leaves the verdict as it was.
    ASSERT_EQ(qvx_set_volts_per_div(scope_.get(), 0, 0.5), QVX_OK);
    ASSERT_EQ(qvx_autoset_signal(scope_.get(), 0, &found), QVX_OK);
    EXPECT_EQ(found, 0);

    found = 7;
    EXPECT_EQ(qvx_autoset_signal(scope_.get(), 2, &found), QVX_E_ARG);
    EXPECT_EQ(qvx_autoset_signal(scope_.get(), 0, nullptr), QVX_E_ARG);
    EXPECT_EQ(qvx_autoset_signal(nullptr, 0, &found), QVX_E_ARG);
    EXPECT_EQ(found, 7);
}

TEST_F(SimScope, HandleInUseByAnotherThreadIsBusy)
{
    start("dc:0.3", "off");
    qvx_settings st = fast_settings();
    st.sweep_mode = QVX_SWEEP_NORMAL;
    ASSERT_EQ(qvx_set_settings(scope_.get(), &st), QVX_OK);
    // The waiter captures (never triggered, so each capture runs to its
    // time-out) until this thread has found the handle busy. A capture that
    // begins while this thread is inside its own call is refused as busy in
    // turn, so the waiter begins another; on a loaded machine this thread may
    // also miss a whole capture.
    std::atomic<bool> saw_busy{false};
    // Lets the probing loop end when the waiter has used up its 200 rounds, at most about 20 s,
    // without being seen. The test then fails at the check of saw_busy and does not hang.
    std::atomic<bool> done{false};
    std::vector<qvx_status> captures;
    std::thread waiter([&] {
        for (int i = 0; i < 200 && !saw_busy; ++i) {
            qvx_capture_data *c = nullptr;
            // Only the waiter writes this list while it runs; the main thread reads it after the
            // join.
            captures.push_back(qvx_capture(scope_.get(), 100, &c));
            qvx_capture_free(c);
        }
        done = true;
    });
    std::vector<qvx_status> probes;
    while (!done && !saw_busy) {
        qvx_settings s{};
        const qvx_status r = qvx_get_settings(scope_.get(), &s);
        // The first busy answer stops both sides: this loop ends, and the waiter finishes its
        // current capture and starts no other. Other answers are kept, up to eight, and must all
        // be QVX_OK, as busy is the only refusal allowed here.
        if (r == QVX_E_BUSY)
            saw_busy = true;
        else if (probes.size() < 8)
            probes.push_back(r);
        std::this_thread::yield();
    }
    waiter.join();
    EXPECT_TRUE(saw_busy);
    for (qvx_status r : probes)
        EXPECT_EQ(r, QVX_OK);
    ASSERT_FALSE(captures.empty());
    for (qvx_status r : captures)
        EXPECT_TRUE(r == QVX_E_TIMEOUT || r == QVX_E_BUSY) << r;
    // The capture this thread found busy ran to its time-out.
    EXPECT_EQ(captures.back(), QVX_E_TIMEOUT);
}

}  // namespace
