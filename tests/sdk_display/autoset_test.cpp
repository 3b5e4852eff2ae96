// Autoset end to end: the SDK over the real driver library over a scripted
// instrument, plus its measurements and the ground line.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "autoset/measurements.h"
#include "frame/sdk_internal.h"
#include "pelorin.h"
#include "quarvex.h"
#include "scripted_instrument.h"

namespace {

using qvx::test::ScriptedInstrument;
using qvx::test::Signal;
using Capture = ScriptedInstrument::Capture;

// ---- measurements ----------------------------------------------------------

std::vector<uint16_t> square(std::size_t period, bool high_first, std::size_t length = 10240)
{
    std::vector<uint16_t> r(length);
    for (std::size_t i = 0; i < length; ++i) {
        const bool first_half = (i % period) < period / 2;
        r[i] = (first_half == high_first) ? 200 : 50;
    }
    return r;
}

TEST(AutosetMeasure, PeriodOfSquareWaveEitherPhase)
{
    EXPECT_EQ(qvx::sdk::autoset::measure_period(square(3000, true)), 3000);
    // Low first: sample 0 counts as low, so index 101 is no crossing.
    EXPECT_EQ(qvx::sdk::autoset::measure_period(square(3000, false)), 3000);
}

TEST(AutosetMeasure, FlatOrTooSlowGivesNoPeriod)
{
    EXPECT_EQ(qvx::sdk::autoset::measure_period(std::vector<uint16_t>(10240, 77)), 10240);
    EXPECT_EQ(qvx::sdk::autoset::measure_period(square(12000, true)), 10240);
}

TEST(AutosetMeasure, CrossingsNeedToLeaveTheBand)
{
    // +-6 around mid 125 never leaves the band: no crossing at all.
    std::vector<uint16_t> r(10240);
    for (std::size_t i = 0; i < r.size(); ++i)
        r[i] = (i / 500) % 2 ? 131 : 119;
    r[100] = 131;  // keep the judged extremes at 119/131
    EXPECT_EQ(qvx::sdk::autoset::measure_period(r), 10240);
    // One code further each way: crossings every 500 samples.
    for (auto &s : r)
        s = s == 131 ? 132 : 118;
    EXPECT_EQ(qvx::sdk::autoset::measure_period(r), 1000);
}

TEST(AutosetMeasure, PeakToPeakOverJudgedSpanOnly)
{
    std::vector<uint16_t> r(10240, 100);
    r[99] = 255;
    r[9900] = 0;
    EXPECT_EQ(qvx::sdk::autoset::peak_to_peak(r), 0);
    r[100] = 180;
    r[9899] = 20;
    qvx::sdk::autoset::Extremes e{};
    EXPECT_EQ(qvx::sdk::autoset::peak_to_peak(r, &e), 160);
    EXPECT_EQ(e.largest, 180);
    EXPECT_EQ(e.smallest, 20);
}

TEST(ChannelInGnd, WritesExactlyTheGroundLine)
{
    std::vector<uint16_t> buffer(32800, 0xBEEF);
    EXPECT_EQ(sdChannelInGND(127, buffer.data()), 1);
    EXPECT_TRUE(std::all_of(buffer.begin(), buffer.begin() + 32780, [](uint16_t v) { return v == 128; }));
    EXPECT_TRUE(std::all_of(buffer.begin() + 32780, buffer.end(), [](uint16_t v) { return v == 0xBEEF; }));
    // 16-bit level from the low half; 255 - level wraps as a 16-bit code.
    EXPECT_EQ(sdChannelInGND(0xABCD0000u + 300, buffer.data()), 1);
    EXPECT_EQ(buffer[0], uint16_t(255 - 300));
    EXPECT_EQ(sdChannelInGND(127, nullptr), 0);
}

// ---- end to end ------------------------------------------------------------

int g_sleeps = 0;
void count_sleep(uint32_t) { ++g_sleeps; }

class Autoset : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_sleeps = 0;
        previous_hook_ = qvx::sdk::set_sleep_hook(count_sleep);
        // The trigger source and time base of the settings come in as the
        // application left them; autoset overwrites them.
        trigger = TriggerSettings{1, 0, 30, 55, 10, 1};
        sweep = SweepSettings{1, 0, 1, 0, 1};
        for (int i = 0; i < 38; ++i)
            levels.Level[i] = uint16_t(i % 2 ? 200 : 50);
    }
    void TearDown() override { qvx::sdk::set_sleep_hook(previous_hook_); }

    // The driver exports this test depends on answer through the fake.
    bool driver_ready()
    {
        uint32_t address = 0;
        return dsoGetCaptureState(0, &address) == 2 && address == 0x3400;
    }

    uint16_t run(uint16_t ch1_enable, uint16_t ch2_enable, uint16_t ch1_ground = 0, uint16_t ch2_ground = 0)
    {
        settings = AutosetSettings{0, 0, 0, 0, 0, ch1_ground, ch2_ground, ch1_enable, ch2_enable};
        dev.fake.clear_events();
        const std::size_t before = dev.captures().size();
        const uint16_t r = sdAutoset(0, &trigger, &settings, &sweep, &offsets, &levels);
        const auto all = dev.captures();
        trials.assign(all.begin() + std::ptrdiff_t(before), all.end());
        return r;
    }

    // One channel's result in the settings: volts index, time base, enable.
    void expect_channel(int ch, int volt, int timebase, int enable) const
    {
        SCOPED_TRACE(ch == 0 ? "CH1" : "CH2");
        EXPECT_EQ(ch == 0 ? settings.Ch1Volt : settings.Ch2Volt, volt);
        EXPECT_EQ(ch == 0 ? settings.Ch1Timebase : settings.Ch2Timebase, timebase);
        EXPECT_EQ(ch == 0 ? settings.Ch1Enable : settings.Ch2Enable, enable);
    }
    // The whole result: both channels as above, then the trigger source and
    // the time base autoset chose.
    void expect_result(std::array<int, 3> ch1, std::array<int, 3> ch2, int source, int timebase) const
    {
        expect_channel(0, ch1[0], ch1[1], ch1[2]);
        expect_channel(1, ch2[0], ch2[1], ch2[2]);
        EXPECT_EQ(trigger.TriggerSource, source);
        EXPECT_EQ(trigger.TimebaseIndex, timebase);
    }

    // Sample-rate commands carry trigger source code 1 for CH1, 0 for CH2,
    // and channel code 2 for both channels.
    static Capture cap(int v1, int v2, int timebase, int channel)
    {
        return Capture{{v1, v2}, timebase <= 10 ? 10 : timebase, channel == 0 ? 1 : 0, 2};
    }
    static void amplitude_trials(std::vector<Capture> &out, int channel, int from_volt, int to_volt, int other_volt)
    {
        for (int v = from_volt; v >= to_volt; --v)
            for (int tb : {9, 18})
                out.push_back(channel == 0 ? cap(v, other_volt, tb, 0) : cap(other_volt, v, tb, 1));
    }

    void expect_final_offsets() const
    {
        EXPECT_EQ(offsets.Ch1Position, 64);
        EXPECT_EQ(offsets.Ch2Position, 192);
        EXPECT_EQ(offsets.TriggerLevelCh1, 64);
        EXPECT_EQ(offsets.TriggerLevelCh2, 192);
        EXPECT_EQ(offsets.TriggerLevelOther, 128);
    }

    ScriptedInstrument dev;
    TriggerSettings trigger{};
    AutosetSettings settings{};
    SweepSettings sweep{};
    OffsetSettings offsets{1, 2, 3, 4, 5};
    ChannelLevelTable levels{};
    std::vector<Capture> trials;

private:
    qvx::sdk::SleepHook previous_hook_ = nullptr;
};

#define REQUIRE_DRIVER()                                                                                               \
    do {                                                                                                               \
        if (!driver_ready())                                                                                           \
            GTEST_SKIP() << "driver capture exports do not answer through the fake device yet";                        \
    } while (0)

// 1.6 V peak to peak: 51 codes at 1 V/div, 102 at 0.5 V/div (VoltIndex 5).
// 700 Hz: one period is 3571 samples at index 15 (0.4 ms/div).
const Signal kSine700{Signal::Sine, 1.6, 700.0};
// 3 V peak to peak: 96 codes at 1 V/div (VoltIndex 6); 1 kHz: 2500 samples
// at index 15.
const Signal kSine1k{Signal::Sine, 3.0, 1000.0};

TEST_F(Autoset, SineOnChannel1)
{
    REQUIRE_DRIVER();
    dev.signal[0] = kSine700;
    ASSERT_EQ(run(1, 0), 1);

    std::vector<Capture> expected;
    amplitude_trials(expected, 0, 8, 5, 6);
    // Time base: 9 shows no period (too short) -> +8; 17 gives 714 -> -4;
    // 13 gives 14286 (none in the record) -> +2; 15 gives 3571 twice.
    for (int tb : {9, 17, 13, 15, 15})
        expected.push_back(cap(5, 6, tb, 0));
    EXPECT_EQ(trials, expected);

    // CH1's time base 14 (the application runs 15); CH2 untouched.
    expect_result({5, 14, 1}, {6, 8, 0}, 0, 15);
    EXPECT_EQ(trigger.ChannelMode, 2);
    EXPECT_EQ(trigger.TriggerPosition, 0);
    EXPECT_EQ(trigger.AlternateTrigger, 0);
    EXPECT_EQ(trigger.DeepMemory, 10);
    expect_final_offsets();
    // One settle wait per trial; the stretch adds its own only up to index 7.
    EXPECT_EQ(g_sleeps, int(expected.size()));
}

TEST_F(Autoset, SinesOnBothChannels)
{
    REQUIRE_DRIVER();
    dev.signal[0] = kSine700;
    dev.signal[1] = kSine1k;
    ASSERT_EQ(run(1, 1), 1);

    std::vector<Capture> expected;
    amplitude_trials(expected, 0, 8, 5, 6);
    amplitude_trials(expected, 1, 8, 6, 5);
    for (int tb : {9, 17, 13, 15, 15})
        expected.push_back(cap(5, 6, tb, 0));
    // CH2: 9 none -> +7; 16 gives 1000 -> -4; 12 gives 25000 (none) -> +3;
    // 15 gives 2500: in the window, the search ends.
    for (int tb : {9, 16, 12, 15})
        expected.push_back(cap(5, 6, tb, 1));
    EXPECT_EQ(trials, expected);

    expect_result({5, 14, 1}, {6, 14, 1}, 1, 15);
    expect_final_offsets();
}

// A trial is the same train of device calls every time; the amplitude
// search starts with index 10, the filter and centred offsets.
TEST_F(Autoset, DeviceCallsOfOneTrial)
{
    REQUIRE_DRIVER();
    dev.signal[0] = Signal{Signal::Sine, 20.0, 700.0};  // spans the screen at 5 V/div
    ASSERT_EQ(run(1, 0), 1);
    ASSERT_EQ(trials.size(), 2u + 5u);

    std::vector<uint8_t> codes;
    for (const auto &w : dev.fake.bulk_writes())
        codes.push_back(w.empty() ? 0xEE : w[0]);
    const std::vector<uint8_t> trial = {0x07, 0x01, 0x00, 0x03, 0x04, 0x03, 0x04, 0x02, 0x06, 0x05, 0x03, 0x04};
    std::vector<uint8_t> expected = {0x01, 0x00};
    for (int i = 0; i < 7; ++i)
        expected.insert(expected.end(), trial.begin(), trial.end());
    EXPECT_EQ(codes, expected);

    const auto writes = dev.fake.bulk_writes();
    // The amplitude search's first sample-rate command: index 10 (the fast
    // group), CH1 as source, trigger slope bit from TriggerFlag.
    ASSERT_GE(writes[0].size(), 4u);
    EXPECT_EQ(writes[0][2] & 3, 1);
    EXPECT_EQ(writes[0][3] & 3, 2);
    EXPECT_EQ(writes[0][3] & 8, 8);
    // The filter command carries the three filter flags, not the sweep mode.
    ASSERT_GE(writes[1].size(), 1u);

    // Vendor requests: calibration byte first, then the offset request with
    // the centred positions before the first trial.
    std::vector<int> requests;
    for (const auto &e : dev.fake.events(qvx::test::Event::Vendor))
        if (e.request != 0xB2 && e.request != 0xB3)
            requests.push_back(e.request);
    ASSERT_GE(requests.size(), 3u);
    EXPECT_EQ(requests[0], 0xA2);
    EXPECT_EQ(requests[1], 0xB4);
    // Each trial: switch request then offset request.
    for (std::size_t i = 0; i < 7; ++i) {
        EXPECT_EQ(requests[2 + 2 * i], 0xB5);
        EXPECT_EQ(requests[3 + 2 * i], 0xB4);
    }
    EXPECT_EQ(requests.size(), 2u + 2 * 7);
    EXPECT_EQ(dev.fake.open_handles(), 0);
}

struct NoSignalCase {
    const char *name;
    Signal ch1, ch2;
    uint16_t ground1, ground2;
    friend void PrintTo(const NoSignalCase &k, std::ostream *os) { *os << k.name; }
};

class AutosetNoSignal : public Autoset, public ::testing::WithParamInterface<NoSignalCase> {};

// Flat, DC and grounded channels show less than 20 codes at 10 mV/div: both
// are reported empty (VoltIndex 6, time base 12, enable cleared) after the
// full walk through the nine volts indexes, and get no time-base search.
TEST_P(AutosetNoSignal, BothChannelsReportedEmpty)
{
    REQUIRE_DRIVER();
    const NoSignalCase &k = GetParam();
    dev.signal[0] = k.ch1;
    dev.signal[1] = k.ch2;
    ASSERT_EQ(run(1, 1, k.ground1, k.ground2), 1);

    std::vector<Capture> expected;
    amplitude_trials(expected, 0, 8, 0, 6);
    amplitude_trials(expected, 1, 8, 0, 6);
    EXPECT_EQ(trials, expected);
    expect_result({6, 12, 0}, {6, 12, 0}, 1, 18);
    expect_final_offsets();
}

INSTANTIATE_TEST_SUITE_P(Cases, AutosetNoSignal,
                         ::testing::Values(NoSignalCase{"flat", Signal{}, Signal{Signal::Flat, 0, 0, 0, 40}, 0, 0},
                                           NoSignalCase{"dc", Signal{Signal::Dc, 0, 0, 0.3},
                                                        Signal{Signal::Dc, 0, 0, -0.004}, 0, 0},
                                           // Grounded channels read the flat line whatever the input carries.
                                           NoSignalCase{"grounded", kSine700, kSine1k, 1, 1}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Autoset, GroundedChannel1BesideSineOnChannel2)
{
    REQUIRE_DRIVER();
    dev.signal[0] = kSine700;
    dev.signal[1] = kSine1k;
    ASSERT_EQ(run(1, 1, 1, 0), 1);
    expect_channel(0, 6, 12, 0);
    expect_channel(1, 6, 14, 1);
    ASSERT_EQ(trials.size(), 18u + 6u + 4u);
    EXPECT_EQ(trials[18], cap(6, 8, 9, 1));  // CH1 back at 6 when CH2 starts
}

TEST_F(Autoset, DisabledChannelsRunNoTrial)
{
    REQUIRE_DRIVER();
    dev.signal[0] = kSine700;
    ASSERT_EQ(run(0, 0), 1);
    EXPECT_TRUE(trials.empty());
    EXPECT_EQ(settings.Ch1Volt, 6);
    EXPECT_EQ(settings.Ch2Volt, 6);
    EXPECT_EQ(settings.Ch1Timebase, 8);
    EXPECT_EQ(settings.Ch2Timebase, 8);
    EXPECT_EQ(trigger.ChannelMode, 2);
    EXPECT_EQ(trigger.TriggerPosition, 0);
    EXPECT_EQ(trigger.AlternateTrigger, 0);
    EXPECT_EQ(trigger.TriggerSource, 1);  // as the application left it
    EXPECT_TRUE(dev.fake.bulk_writes().empty());
    EXPECT_EQ(g_sleeps, 0);
    expect_final_offsets();
}

// A signal of 20 to 64 codes even at 10 mV/div keeps the most sensitive
// range instead of stepping below the table.
TEST_F(Autoset, SmallSignalStopsAtMostSensitiveRange)
{
    REQUIRE_DRIVER();
    dev.signal[0] = Signal{Signal::Sine, 0.012, 700.0};  // about 38 codes at 10 mV/div
    ASSERT_EQ(run(1, 0), 1);
    EXPECT_EQ(settings.Ch1Volt, 0);
    EXPECT_EQ(settings.Ch1Enable, 1);
    std::vector<Capture> expected;
    amplitude_trials(expected, 0, 8, 0, 6);
    ASSERT_GE(trials.size(), expected.size());
    EXPECT_EQ(std::vector<Capture>(trials.begin(), trials.begin() + std::ptrdiff_t(expected.size())), expected);
    EXPECT_EQ(settings.Ch1Timebase, 14);
}

// A signal far too fast for every time base asks for ever shorter ones: the
// steps down end at index 0 instead of wrapping the 16-bit field (which
// would send the next trial to index 19).
TEST_F(Autoset, TimebaseStepsStopAtFastestIndex)
{
    REQUIRE_DRIVER();
    dev.signal[1] = Signal{Signal::Toggle};
    ASSERT_EQ(run(0, 1), 1);
    EXPECT_EQ(settings.Ch2Volt, 8);
    ASSERT_GT(trials.size(), 3u);  // two amplitude trials, then at 9 and at 2
    for (std::size_t i = 2; i < trials.size(); ++i)
        EXPECT_EQ(trials[i].timebase, 10) << "trial " << i;  // the fast group 0..10
    EXPECT_EQ(settings.Ch2Timebase, 0);
    EXPECT_LE(trigger.TimebaseIndex, 2);
}

TEST_F(Autoset, NullRecordsRefused)
{
    EXPECT_EQ(sdAutoset(0, nullptr, &settings, &sweep, &offsets, &levels), 0);
    EXPECT_EQ(sdAutoset(0, &trigger, nullptr, &sweep, &offsets, &levels), 0);
    EXPECT_EQ(sdAutoset(0, &trigger, &settings, nullptr, &offsets, &levels), 0);
    EXPECT_EQ(sdAutoset(0, &trigger, &settings, &sweep, nullptr, &levels), 0);
    EXPECT_EQ(sdAutoset(0, &trigger, &settings, &sweep, &offsets, nullptr), 0);
    EXPECT_TRUE(dev.fake.events().empty());
}

}  // namespace
