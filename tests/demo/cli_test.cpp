// The demo's command line: values with SI prefixes and units, values the
// instrument's tables do not hold refused with the list of those they do,
// the old trigger-code form refused with what to write instead.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "cli.h"
#include "si_units.h"

namespace qvx::scope {
namespace {

// Builds an argument vector the way main would receive it and hands it to parse_options. Taking
// args by value gives this call its own strings, so argv can point into them for as long as the
// parse runs.
Options parse(std::vector<std::string> args)
{
    // Must come before the pointers are collected: inserting at the front shifts or reallocates
    // the strings, which would leave earlier data() pointers stale. The name fills slot 0, so the
    // first real argument sits at index 1.
    args.insert(args.begin(), "qvx-scope");
    std::vector<char *> argv;
    // By reference, because the pointer from a copied string would dangle after its iteration.
    for (auto &a : args)
        argv.push_back(a.data());
    // The vector has no closing null pointer as main's argv does, so the count passed here is what
    // bounds it.
    return parse_options(int(argv.size()), argv.data());
}

// Turns a refused command line into its message so that tests can search the text. Only UsageError
// is caught; another exception type leaves this function and fails the test that called it.
std::string refusal(const std::vector<std::string> &args)
{
    try {
        parse(args);
    } catch (const UsageError &e) {
        return e.what();
    }
    // Contains none of the texts the refusal table looks for, so a command line accepted by
    // mistake fails its checks and shows up as such in the output.
    return "(accepted)";
}

TEST(SiValues, PrefixesAndUnits)
{
    // The unit may be left out and its case may differ, but the prefix's case counts: "500m" is
    // 0.5 while "1M" is 1e6. The bytes \xc2\xb5 are the micro sign in UTF-8. "inf", "nan" and
    // "0x10" are forms strtod would take and must still be refused, as must "1e999", which
    // overflows a double.
    const struct {
        const char *text, *unit;
        // Empty where the text must be refused.
        std::optional<double> value;
    } cases[] = {
        {"1ms", "s", 1e-3},
        {"200us", "s", 200e-6},
        {"200\xc2\xb5s", "s", 200e-6},
        {"4ns", "s", 4e-9},
        {"1e-3", "s", 1e-3},
        {"0.4", "s", 0.4},
        {"500mV", "V", 0.5},
        {"500m", "V", 0.5},
        {"0.5 V", "V", 0.5},
        {"-200mV", "V", -0.2},
        {"2.5k", "Hz", 2500},
        {"5kHz", "Hz", 5000},
        {"5khz", "Hz", 5000},
        {"1M", "Hz", 1e6},
        {"0", "V", 0.0},
        {"", "V", std::nullopt},
        {"V", "V", std::nullopt},
        {"1ms", "V", std::nullopt},
        {"1x", "s", std::nullopt},
        {"1 ms s", "s", std::nullopt},
        {"inf", "s", std::nullopt},
        {"nan", "V", std::nullopt},
        {"1e999", "s", std::nullopt},
        {"0x10", "s", std::nullopt},
        {"1mm", "s", std::nullopt},
        {"--1", "V", std::nullopt},
    };
    for (const auto &c : cases) {
        const std::optional<double> v = parse_si(c.text, c.unit);
        // Stops the test on a mismatch, so below this line a value in v means the case has one too
        // and both can be dereferenced.
        ASSERT_EQ(v.has_value(), c.value.has_value()) << c.text << " in " << c.unit;
        if (v) {
            // The tolerance scales with the expected value, which suits nanoseconds and megahertz
            // alike; for an expected 0 it is 0, so the result must be exact.
            EXPECT_NEAR(*v, *c.value, 1e-12 * std::fabs(*c.value)) << c.text;
        }
    }
    EXPECT_EQ(format_si(2e-4, "s"), "200 us");
    EXPECT_EQ(format_si(0, "V"), "0 V");
    EXPECT_EQ(format_si(-0.25, "V"), "-250 mV");
    // Rounded to four digits before the prefix is chosen.
    const struct {
        double value;
        // The plain form drops trailing zeros and the fixed one keeps four digits. For example
        // 999.96 rounds to 1000 and becomes "1 kHz" or "1.000 kHz", while 999.7 already has four
        // digits and stays in Hz.
        const char *unit, *plain, *fixed;
    } digits[] = {{999.7, "Hz", "999.7 Hz", "999.7 Hz"},       {999.96, "Hz", "1 kHz", "1.000 kHz"},
                  {1000.2, "Hz", "1 kHz", "1.000 kHz"},        {2500, "Hz", "2.5 kHz", "2.500 kHz"},
                  {-0.0009999, "V", "-999.9 uV", "-999.9 uV"}, {0.00099996, "V", "1 mV", "1.000 mV"},
                  {12345678, "Hz", "12.35 MHz", "12.35 MHz"}};
    for (const auto &d : digits) {
        EXPECT_EQ(format_si(d.value, d.unit), d.plain);
        EXPECT_EQ(format_si_fixed(d.value, d.unit), d.fixed);
    }
}

TEST(CommandLine, GoodValuesReachTheOptionsInTheInstrumentsUnits)
{
    const struct {
        std::vector<std::string> args;
        // An ASSERT inside a check returns from that lambda only, and the loop goes on to the next
        // case.
        std::function<void(const Options &)> check;
    } cases[] = {
        {{},
         [](const Options &o) {
             EXPECT_TRUE(o.autoset);
             EXPECT_FALSE(o.trigger || o.time_per_div || o.sweep || o.ch[0].volts_per_div);
             EXPECT_EQ(o.spectrum.window, QVX_WINDOW_HANN);
             EXPECT_TRUE(o.spectrum.channel[0] && o.spectrum.channel[1]);
         }},
        {{"--timebase", "1ms"},
         [](const Options &o) {
             // Comparing the optional itself with a number fails cleanly when it is empty; the
             // EXPECT_DOUBLE_EQ cases have to dereference it, in exchange for tolerating a few
             // units in the last place.
             EXPECT_EQ(o.time_per_div, 1e-3);
             EXPECT_FALSE(o.autoset);
         }},
        {{"--timebase", "200us"}, [](const Options &o) { EXPECT_DOUBLE_EQ(*o.time_per_div, 2e-4); }},
        {{"--timebase", "4e-9"}, [](const Options &o) { EXPECT_DOUBLE_EQ(*o.time_per_div, 4e-9); }},
        {{"--timebase", "0.4s/div"}, [](const Options &o) { EXPECT_DOUBLE_EQ(*o.time_per_div, 0.4); }},
        {{"--volts", "500mV"},
         [](const Options &o) {
             // A single value goes to both channels; two separated by a comma go to CH1 and CH2 in
             // that order.
             EXPECT_EQ(o.ch[0].volts_per_div, 0.5);
             EXPECT_EQ(o.ch[1].volts_per_div, 0.5);
             EXPECT_FALSE(o.autoset);
         }},
        {{"--volts", "10mV,5V"},
         [](const Options &o) {
             EXPECT_DOUBLE_EQ(*o.ch[0].volts_per_div, 0.01);
             EXPECT_EQ(o.ch[1].volts_per_div, 5.0);
         }},
        {{"--offset", "0.75,25%"},
         [](const Options &o) {
             EXPECT_EQ(o.ch[0].offset, 0.75);
             EXPECT_EQ(o.ch[1].offset, 0.25);
             EXPECT_TRUE(o.autoset);  // offsets alone keep autoset's scales
         }},
        {{"--coupling", "ac,gnd"},
         [](const Options &o) {
             EXPECT_EQ(o.ch[0].coupling, QVX_COUPLING_AC);
             EXPECT_EQ(o.ch[1].coupling, QVX_COUPLING_GND);
         }},
        {{"--trigger", "ch1:rising:0.5V"},
         [](const Options &o) {
             // Guards the dereferences that follow.
             ASSERT_TRUE(o.trigger);
             EXPECT_EQ(o.trigger->source, QVX_TRIGGER_CH1);
             EXPECT_EQ(o.trigger->slope, QVX_SLOPE_RISING);
             EXPECT_EQ(o.trigger->level, 0.5);
         }},
        {{"--trigger", "ch2:falling:-200mV"},
         [](const Options &o) {
             EXPECT_EQ(o.trigger->source, QVX_TRIGGER_CH2);
             EXPECT_EQ(o.trigger->slope, QVX_SLOPE_FALLING);
             EXPECT_DOUBLE_EQ(*o.trigger->level, -0.2);
         }},
        {{"--trigger", "ch2"},
         [](const Options &o) {
             EXPECT_EQ(o.trigger->source, QVX_TRIGGER_CH2);
             // No level given stays distinct from a level of 0 V here; apply_options is what turns
             // it into 0 V.
             EXPECT_FALSE(o.trigger->level);
         }},
        {{"--trigger-position", "10%"}, [](const Options &o) { EXPECT_DOUBLE_EQ(*o.trigger_position, 0.1); }},
        {{"--trigger-position", "1"}, [](const Options &o) { EXPECT_EQ(o.trigger_position, 1.0); }},
        {{"--sweep", "single"}, [](const Options &o) { EXPECT_EQ(o.sweep, QVX_SWEEP_SINGLE); }},
        {{"--fft", "flattop"}, [](const Options &o) { EXPECT_EQ(o.spectrum.window, QVX_WINDOW_FLAT_TOP); }},
        {{"--fft", "rectangular"}, [](const Options &o) { EXPECT_EQ(o.spectrum.window, QVX_WINDOW_RECTANGULAR); }},
        {{"--fft-channel", "ch2"},
         [](const Options &o) {
             // Both channels are on by default, so naming one has to switch the other off.
             EXPECT_FALSE(o.spectrum.channel[0]);
             EXPECT_TRUE(o.spectrum.channel[1]);
         }},
        {{"--fft-span", "2.5k", "--fft-centre", "5kHz"},
         [](const Options &o) {
             EXPECT_EQ(o.spectrum.span, 2500.0);
             EXPECT_EQ(o.spectrum.centre, 5000.0);
         }},
        {{"--version"}, [](const Options &o) { EXPECT_TRUE(o.version); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        Options o;
        // A throw ends the test here, before the check could run on default options.
        ASSERT_NO_THROW(o = parse(c.args));
        c.check(o);
    }
}

TEST(CommandLine, BadValuesAreRefusedSayingWhatIsAllowed)
{
    const struct {
        std::vector<std::string> args;
        // Fragments that must each occur somewhere in the message, so the wording around them is
        // free to change.
        std::vector<std::string> says;
    } cases[] = {
        {{"--volts", "7"}, {"no 7 V/div", "10 mV, 20 mV, 50 mV, 100 mV, 200 mV, 500 mV, 1 V, 2 V, 5 V"}},
        {{"--volts", "300mV"}, {"no 300 mV/div", "it has 10 mV"}},
        {{"--volts", "1V,2V,5V"}, {"two for CH1,CH2"}},
        {{"--volts", "1s"}, {"not a value in V"}},
        {{"--timebase", "3ms"}, {"no 3 ms/div", "4 ns, 10 ns", "1 ms, 2 ms, 4 ms", "400 ms"}},
        {{"--timebase", "1"}, {"no 1 s/div"}},
        {{"--timebase", "fast"}, {"not a value in s", "1ms"}},
        {{"--trigger", "ch1:rising:128"}, {"in volts", "not a screen code 0..255", "ch1:rising:0.5V"}},
        {{"--trigger", "ch2:falling:0.5"}, {"in volts", "ch2:falling:0.5V"}},
        {{"--trigger", "ch1:rising:high"}, {"not a voltage"}},
        {{"--trigger", "ch3"}, {"\"ch3\" is none of ch1, ch2"}},
        {{"--trigger", "ch1:up"}, {"none of rising, falling"}},
        {{"--trigger", "ch1:rising:1V:x"}, {"ch1|ch2[:rising|falling][:LEVEL]"}},
        {{"--offset", "1.5"}, {"from 0 to 1"}},
        {{"--offset", "-1%"}, {"from 0 to 1"}},
        {{"--coupling", "dcc"}, {"none of ac, dc, gnd"}},
        {{"--sweep", "sometimes"}, {"none of auto, normal, single"}},
        {{"--trigger-position", "150%"}, {"from 0 to 1"}},
        {{"--fft", "kaiser"}, {"rectangular, hann, hamming, blackman, triangular, flat_top"}},
        {{"--fft-channel", "ch3"}, {"none of ch1, ch2"}},
        {{"--fft-span", "0"}, {"above 0"}},
        {{"--fft-span", "-1k"}, {"a frequency"}},
        {{"--fft-centre", "1V"}, {"a frequency"}},
        {{"--fft-centre", "1k"}, {"needs --fft-span"}},
        {{"--fft-centre", "1k", "--fft-span", "5k"}, {"below 0 Hz", "at least half the span"}},
        {{"--device", "4"}, {"from 0 to 3"}},
        {{"--frames", "0"}, {"from 1 to 1000000"}},
        {{"--volts"}, {"--volts needs a value"}},
        {{"--colour"}, {"unknown option \"--colour\""}},
    };
    for (const auto &c : cases) {
        // A bare number is fine for --volts, where "7" is read as 7 V and refused only for not
        // being in the table, but a trigger level needs its unit. A centre of 1 kHz with a span of
        // 5 kHz would start at 1000 - 2500 = -1500 Hz, hence "below 0 Hz".
        const std::string said = refusal(c.args);
        for (const std::string &part : c.says)
            EXPECT_NE(said.find(part), std::string::npos)
                << ::testing::PrintToString(c.args) << " said: " << said << "\nexpected: " << part;
    }
}

TEST(CommandLine, OptionsOverwriteOnlyWhatTheyGive)
{
    qvx_settings s{};
    ASSERT_EQ(qvx_default_settings(&s), QVX_OK);
    // Gives both steps something to show: an empty command line must keep 0.3, and the later
    // trigger without a level must replace it.
    s.trigger_level = 0.3;
    const qvx_settings before = s;
    apply_options(parse({}), s);
    // Compares the whole struct byte by byte, so a field added later is covered without touching
    // this test.
    EXPECT_EQ(std::memcmp(&s, &before, sizeof s), 0);

    apply_options(parse({"--volts", "500mV,2V", "--coupling", "ac", "--trigger", "ch2:falling", "--trigger-position",
                         "0.2", "--sweep", "normal", "--timebase", "200us"}),
                  s);
    EXPECT_EQ(s.channel[0].volts_per_div, 0.5);
    EXPECT_EQ(s.channel[1].volts_per_div, 2.0);
    EXPECT_EQ(s.channel[0].coupling, QVX_COUPLING_AC);
    // No --offset was given, so this is still the value from qvx_default_settings.
    EXPECT_EQ(s.channel[0].offset, 0.75);
    EXPECT_EQ(s.trigger_source, QVX_TRIGGER_CH2);
    EXPECT_EQ(s.trigger_slope, QVX_SLOPE_FALLING);
    EXPECT_EQ(s.trigger_level, 0.0);  // a trigger without a level: 0 V
    EXPECT_EQ(s.trigger_position, 0.2);
    EXPECT_EQ(s.sweep_mode, QVX_SWEEP_NORMAL);
    EXPECT_DOUBLE_EQ(s.time_per_div, 2e-4);
}

}  // namespace
}  // namespace qvx::scope
