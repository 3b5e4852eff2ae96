// Numbers with units and SCPI multipliers, and mnemonic forms.
#include <gtest/gtest.h>

#include "scpi_values.h"

using namespace qvx::remote;

namespace {

// Each row gives a text, the unit the caller expects, and the value in the base unit. Letter case,
// a leading sign and a space before the suffix do not change the outcome, and a bare multiplier
// such as "10m" is accepted without its unit.
TEST(ScpiValues, NumbersWithUnitsAndMultipliers)
{
    struct Case {
        const char *text;
        Unit unit;
        double value;
    };
    // M depends on the unit: "500 MV" is 0.5 V, so M is milli there, and mega must be spelt MA as
    // in "3MAV", 3e6. With hertz "2MHZ" is 2e6, the same scale as MA.
    static const Case kCases[] = {
        {"1", Unit::Volt, 1},          {"+1.5", Unit::Volt, 1.5},       {"-.5", Unit::Volt, -0.5},
        {"2e-3", Unit::Second, 2e-3},  {"2E+3", Unit::Hertz, 2e3},      {"500mV", Unit::Volt, 0.5},
        {"500 MV", Unit::Volt, 0.5},   {"2 V", Unit::Volt, 2},          {"3MAV", Unit::Volt, 3e6},
        {"100us", Unit::Second, 1e-4}, {"4NS", Unit::Second, 4e-9},     {"1 ks", Unit::Second, 1e3},
        {"1kHz", Unit::Hertz, 1e3},    {"2MHZ", Unit::Hertz, 2e6},      {"1MAHZ", Unit::Hertz, 1e6},
        {"10m", Unit::Volt, 0.01},     {"10MA", Unit::None, 1e7},       {"5u", Unit::Second, 5e-6},
        {"7 PS", Unit::Second, 7e-12}, {"1.5e1 mV", Unit::Volt, 0.015},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.text);
        Number n;
        const ScpiError e = parse_number(c.text, c.unit, n);
        ASSERT_EQ(e.code, 0) << e.detail;
        EXPECT_DOUBLE_EQ(n.value, c.value);
        EXPECT_EQ(n.special, Special::None);
    }
}

TEST(ScpiValues, BadNumbers)
{
    struct Case {
        const char *text;
        Unit unit;
        int error;
    };
    // Text that does not start with a number gives -104, a number followed by something unusable
    // gives -131, and a value out of range gives -222. In "2E" the 2 is read and the lone E is
    // left over as a bad suffix.
    static const Case kCases[] = {
        {"", Unit::Volt, -104},      {"abc", Unit::Volt, -104},  {".", Unit::Volt, -104},     {"-", Unit::Volt, -104},
        {"1V", Unit::Second, -131},  {"1 HZ", Unit::Volt, -131}, {"2E", Unit::Volt, -131},    {"1 2", Unit::Volt, -131},
        {"1.2.3", Unit::Volt, -131}, {"1V5", Unit::Volt, -131},  {"1e400", Unit::Volt, -222}, {"NAN", Unit::Volt, -222},
        {"ninf", Unit::Volt, -222},  {"5 X", Unit::None, -131},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.text);
        Number n;
        EXPECT_EQ(parse_number(c.text, c.unit, n).code, c.error);
    }
}

TEST(ScpiValues, SpecialWordsAndMnemonics)
{
    Number n;
    for (const char *w : {"MIN", "minimum", "MAX", "Maximum", "DEF", "default"}) {
        SCOPED_TRACE(w);
        ASSERT_EQ(parse_number(w, Unit::Volt, n).code, 0);
        EXPECT_NE(n.special, Special::None);
    }
    // Only the short and the full form match; a length in between is refused.
    EXPECT_EQ(parse_number("MINI", Unit::Volt, n).code, -104);
    EXPECT_TRUE(mnemonic_matches("CHANnel", "chan"));
    EXPECT_TRUE(mnemonic_matches("CHANnel", "CHANNEL"));
    EXPECT_FALSE(mnemonic_matches("CHANnel", "CHANN"));
    EXPECT_FALSE(mnemonic_matches("CHANnel", "CH"));
    EXPECT_TRUE(mnemonic_matches("VPP", "vpp"));
    // The parsed index counts from 0, so "CHAN2" gives 1, and a name without a digit means the
    // first channel. A number above the count of 2 gives -114, other text -224.
    int ch = -1;
    EXPECT_EQ(parse_channel("CHAN2", 2, ch).code, 0);
    EXPECT_EQ(ch, 1);
    EXPECT_EQ(parse_channel("channel", 2, ch).code, 0);
    EXPECT_EQ(ch, 0);
    EXPECT_EQ(parse_channel("CHAN3", 2, ch).code, -114);
    EXPECT_EQ(parse_channel("CHAN1X", 2, ch).code, -224);
    EXPECT_EQ(parse_channel("EXT", 2, ch).code, -224);
}

}  // namespace
