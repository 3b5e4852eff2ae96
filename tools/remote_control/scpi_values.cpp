/*
 * Reads the parameter texts of commands into numbers, booleans and channel indexes, and formats
 * numbers for replies. Each parser returns an error code with a detail text and writes its output
 * only on success. Keywords are compared without regard to case, in the short or the long form
 * that the capitals of a pattern define. parse_number tries the keywords first, then scans the
 * number by hand and leaves what follows to suffix_factor, which knows the multipliers and the
 * expected unit.
 */
#include "scpi_values.h"

#include <cctype>
#include <charconv>
#include <cstdio>
#include <cmath>
#include <cstdlib>

namespace qvx::remote {

namespace {

char upper(char c) { return char(std::toupper(static_cast<unsigned char>(c))); }

bool equal_nocase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (upper(a[i]) != upper(b[i]))
            return false;
    return true;
}

struct Multiplier {
    const char *prefix;
    double factor;
};
// SCPI's multipliers: M is milli; mega is MA (and the MHZ unit).
constexpr Multiplier kMultipliers[] = {
    {"EX", 1e18}, {"PE", 1e15}, {"T", 1e12}, {"G", 1e9},   {"MA", 1e6},  {"K", 1e3},   {"", 1},
    {"M", 1e-3},  {"U", 1e-6},  {"N", 1e-9}, {"P", 1e-12}, {"F", 1e-15}, {"A", 1e-18},
};

const char *unit_symbol(Unit unit)
{
    switch (unit) {
    case Unit::Volt: return "V";
    case Unit::Second: return "S";
    case Unit::Hertz: return "HZ";
    default: return "";
    }
}

std::optional<double> suffix_factor(std::string_view suffix, Unit unit)
{
    std::string s;
    for (char c : suffix)
        s += upper(c);
    // This has to come before the general rule, which would take off HZ and read the remaining M
    // as milli.
    if (unit == Unit::Hertz && s == "MHZ")
        return 1e6;
    const std::string symbol = unit_symbol(unit);
    std::string_view prefix = s;
    // The unit is taken off the end and the rest must equal a table entry in full: for volts, MV
    // leaves M and gives 1e-3, while V leaves the empty prefix and gives 1. The unit may be left
    // out, so M alone is milli too.
    if (!symbol.empty() && s.size() >= symbol.size() && s.compare(s.size() - symbol.size(), symbol.size(), symbol) == 0)
        prefix = std::string_view(s).substr(0, s.size() - symbol.size());
    // A prefix that is itself the unit symbol's start must not swallow it: with
    // the unit absent, "MA" is mega, "M" milli.
    for (const auto &m : kMultipliers)
        if (prefix == m.prefix)
            return m.factor;
    return std::nullopt;
}

}  // namespace

bool mnemonic_matches(std::string_view pattern, std::string_view given)
{
    // The short form is the part of the pattern before its first lower-case letter: MINimum gives
    // MIN.
    std::size_t short_len = 0;
    while (short_len < pattern.size() && !std::islower(static_cast<unsigned char>(pattern[short_len])))
        ++short_len;
    // Nothing between the two forms is accepted: MIN and MINIMUM match, MINI does not.
    return equal_nocase(given, pattern) || equal_nocase(given, pattern.substr(0, short_len));
}

ScpiError parse_number(std::string_view text, Unit unit, Number &out)
{
    static constexpr struct {
        const char *word;
        Special special;
    } kWords[] = {{"MINimum", Special::Minimum}, {"MAXimum", Special::Maximum}, {"DEFault", Special::Default}};
    for (const auto &w : kWords)
        if (mnemonic_matches(w.word, text)) {
            out = Number{0, w.special};
            return {};
        }
    // Tested ahead of the scan, which would find no digits in these words and report a data type
    // error instead of a range error.
    for (const char *w : {"INFinity", "NINFinity", "NAN"})
        if (mnemonic_matches(w, text))
            return {kDataOutOfRange, "the value is not a finite number"};

    // The number: sign, digits with an optional point, an optional exponent.
    std::size_t i = 0;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        ++i;
    const std::size_t mantissa = i;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])))
        ++i;
    if (i < text.size() && text[i] == '.')
        ++i;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])))
        ++i;
    const std::string_view digits = text.substr(mantissa, i - mantissa);
    // Digits on one side of the point are enough, so `5.` and `.5` pass, while a lone sign or
    // point does not.
    if (digits.empty() || digits == ".")
        return {kDataTypeError, "\"" + std::string(text.substr(0, 40)) + "\" is not a number"};
    // An E counts as an exponent only when digits follow it, so in `1EXV` it stays in the suffix
    // and is read as the multiplier EX.
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        std::size_t j = i + 1;
        if (j < text.size() && (text[j] == '+' || text[j] == '-'))
            ++j;
        const std::size_t exp_digits = j;
        while (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j])))
            ++j;
        // "2E" alone is no exponent: leave the E to the suffix (an error).
        if (j > exp_digits)
            i = j;
    }
    const std::string number(text.substr(0, i));
    char *end = nullptr;
    double v = std::strtod(number.c_str(), &end);
    // strtod uses the decimal point of the current C locale. Under one with a comma it would stop
    // at the point, and this test makes that an error instead of a cut-off value.
    if (end != number.c_str() + number.size())
        return {kDataTypeError, "\"" + number + "\" is not a number"};

    std::string_view suffix = text.substr(i);
    // Blanks may stand between the number and its unit, as in `5 mV`.
    while (!suffix.empty() && (suffix.front() == ' ' || suffix.front() == '\t'))
        suffix.remove_prefix(1);
    if (!suffix.empty()) {
        for (char c : suffix)
            if (!std::isalpha(static_cast<unsigned char>(c)))
                return {kInvalidSuffix, "\"" + std::string(suffix.substr(0, 20)) + "\" is no unit"};
        const auto factor = suffix_factor(suffix, unit);
        if (!factor)
            return {kInvalidSuffix, "\"" + std::string(suffix.substr(0, 20)) + "\" is not a unit of this value" +
                                        (unit == Unit::None ? "" : std::string(" (") + unit_symbol(unit) + ")")};
        v *= *factor;
    }
    // Checked after the multiplier, because either step can overflow: `1e999` is already infinite,
    // and `1e300EX` becomes so in the multiplication.
    if (!std::isfinite(v))
        return {kDataOutOfRange, "the value is not a finite number"};
    out = Number{v, Special::None};
    return {};
}

ScpiError parse_boolean(std::string_view text, bool &out)
{
    // The digit is compared as text, so `01` and `1.0` are refused.
    if (equal_nocase(text, "ON") || text == "1") {
        out = true;
        return {};
    }
    if (equal_nocase(text, "OFF") || text == "0") {
        out = false;
        return {};
    }
    return {kIllegalParameterValue, "expected ON, OFF, 1 or 0"};
}

ScpiError parse_channel(std::string_view text, int channels, int &out)
{
    std::size_t i = 0;
    while (i < text.size() && std::isalpha(static_cast<unsigned char>(text[i])))
        ++i;
    if (!mnemonic_matches("CHANnel", text.substr(0, i)))
        return {kIllegalParameterValue, "expected CHANnel1 or CHANnel2"};
    const std::string_view digits = text.substr(i);
    // Without digits the channel is 1, so `CHAN` means the same as `CHAN1`.
    int n = 1;
    if (!digits.empty()) {
        const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), n);
        // Both tests are needed: ec reports a missing or too large number, and ptr shows whether
        // characters were left over, as in `CHAN2x`.
        if (r.ec != std::errc{} || r.ptr != digits.data() + digits.size())
            return {kIllegalParameterValue, "expected CHANnel1 or CHANnel2"};
    }
    if (n < 1 || n > channels)
        return {kHeaderSuffixOutOfRange, "the instrument has channels 1 to " + std::to_string(channels)};
    // The result counts from 0: CHAN2 gives 1.
    out = n - 1;
    return {};
}

std::string format_number(double value)
{
    // Twelve digits: every setting of the instrument is exact in them, and
    // sums such as (0.5 - 0.4) * 10 ms do not show their last-bit noise.
    char buf[32];
    // The longest results, such as -1.23456789012e-308, take 19 characters, so the buffer has room
    // to spare. The g format drops trailing zeros: 0.5 is written as 0.5.
    std::snprintf(buf, sizeof buf, "%.12g", value);
    return buf;
}

}  // namespace qvx::remote
