/*
 * Reads numbers with SI prefixes and units from text and prints them back. Parsing takes the
 * number first, then tries the remainder as the bare unit and after that as a prefix with or
 * without the unit. Both formatters share one helper that rounds before it picks a prefix, and the
 * list form joins their plain output. The reading and printing tables are separate, so "p" is
 * accepted as input while small values print in "n".
 */
#include "si_units.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace qvx::scope {

namespace {

struct Prefix {
    std::string_view text;
    double scale;
};
// "µ" in UTF-8 and Latin-1, as terminals type it.
constexpr Prefix kPrefixes[] = {{"p", 1e-12}, {"n", 1e-9}, {"u", 1e-6}, {"\xc2\xb5", 1e-6}, {"\xb5", 1e-6},
                                {"m", 1e-3},  {"k", 1e3},  {"K", 1e3},  {"M", 1e6},         {"G", 1e9}};

// The casts matter: std::tolower is undefined for negative values, which bytes such as those of
// "µ" become where char is signed.
bool same_letters(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

}  // namespace

std::optional<double> parse_si(std::string_view text, std::string_view unit)
{
    double number = 0;
    const char *begin = text.data(), *end = text.data() + text.size();
    // from_chars ignores the locale and takes no leading space or plus sign. It does accept "inf"
    // and "nan", hence the finite test after it.
    const auto [rest_at, ec] = std::from_chars(begin, end, number);
    if (ec != std::errc() || !std::isfinite(number))
        return std::nullopt;
    std::string_view rest(rest_at, std::size_t(end - rest_at));
    if (!rest.empty() && rest.front() == ' ')
        rest.remove_prefix(1);
    if (rest.empty() || same_letters(rest, unit))
        return number;
    // A prefix, then the unit or nothing. "m" alone is milli, never metres.
    for (const Prefix &p : kPrefixes) {
        // Prefixes match by exact case, since "m" and "M" differ by a factor of 1e9; the unit
        // after them does not. "500mV" with unit "V" leaves "V" and gives 0.5.
        if (rest.substr(0, p.text.size()) != p.text)
            continue;
        const std::string_view after = rest.substr(p.text.size());
        if (after.empty() || same_letters(after, unit)) {
            const double v = number * p.scale;
            // A product that overflows, as in "1e308k", falls through to nullopt.
            if (std::isfinite(v))
                return v;
        }
    }
    return std::nullopt;
}

namespace {

// Four significant digits; `fixed` keeps trailing zeros (1.000 kHz). The
// value is rounded first, so that 999.96 reads 1.000 k, not 1000 or 0.9999 k.
std::string format_with_prefix(double value, const char *unit, bool fixed)
{
    static const struct {
        double scale;
        const char *prefix;
    } prefixes[] = {{1e9, "G"}, {1e6, "M"}, {1e3, "k"}, {1, ""}, {1e-3, "m"}, {1e-6, "u"}, {1e-9, "n"}};
    char buf[64];
    // Zero and non-finite values fit no scale, so they print without a prefix; negative zero
    // prints as 0.
    if (value == 0 || !std::isfinite(value)) {
        std::snprintf(buf, sizeof buf, "%g %s", value == 0 ? 0.0 : value, unit);
        return buf;
    }
    std::snprintf(buf, sizeof buf, "%.3e", value);
    const double rounded = std::strtod(buf, nullptr);
    const double a = std::fabs(rounded);
    for (const auto &p : prefixes) {
        // The table runs from large to small, so the first match is the largest prefix that fits.
        // The last entry takes whatever is smaller: 5e-12 s prints "0.005 ns".
        if (a >= p.scale * (1 - 1e-12) || p.scale == 1e-9) {
            std::snprintf(buf, sizeof buf, fixed ? "%#.4g %s%s" : "%.4g %s%s", rounded / p.scale, p.prefix, unit);
            return buf;
        }
    }
    return buf;  // not reached: the last prefix always matches
}

}  // namespace

std::string format_si(double value, const char *unit) { return format_with_prefix(value, unit, false); }

std::string format_si_fixed(double value, const char *unit) { return format_with_prefix(value, unit, true); }

std::string list_si(std::span<const double> values, const char *unit)
{
    std::string s;
    for (const double v : values) {
        if (!s.empty())
            s += ", ";
        s += format_si(v, unit);
    }
    return s;
}

}  // namespace qvx::scope
