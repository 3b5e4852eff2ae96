/*
 * Turns signal text such as sine:1k:2 into a SignalSpec, writes a spec back as text, and renders
 * it as volts. parse_signal cuts off a glitch suffix, reads the numbers with parse_si, and leaves
 * uart text to parse_uart_signal. render_volts fills a block with the base waveform, and
 * render_glitches then overwrites the samples a glitch covers, so it has to run second. Phase,
 * time and noise key come in as arguments and no state is kept, so equal arguments give equal
 * samples.
 */
#include "input_signal.h"

#include <charconv>
#include <cmath>
#include <numbers>
#include <sstream>
#include <vector>

#include "bus_signal.h"

namespace qvx::sim {

// The mean of the base waveform alone; glitches are not counted. A pulse of 4 V peak to peak at
// offset 1 V and duty 0.25 gives 1 + 4 * (0.25 - 0.5) = 0 V.
double SignalSpec::mean() const
{
    switch (kind) {
    case Waveform::Off: return 0;
    case Waveform::Dc: return offset;
    case Waveform::Square:
    case Waveform::Pulse:
    case Waveform::Pattern:
        // High for `duty` of each period at offset + pp/2, low otherwise.
        return offset + amplitude * (duty - 0.5);
    case Waveform::Sine:
    case Waveform::Triangle:
    case Waveform::Noise: return offset;
    }
    return 0;
}

namespace {

// Folds only the ASCII letters, so the result does not depend on the locale.
bool equals_ci(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z')
            x = char(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = char(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

// Returns one part more than there are separators, so parts[0] exists even for empty text. The
// parts are views into `text` and must not outlive it.
std::vector<std::string_view> split(std::string_view text, char sep)
{
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t end = text.find(sep, start);
        if (end == std::string_view::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, end - start));
        start = end + 1;
    }
}

std::string format_number(double v)
{
    std::ostringstream s;
    // Twelve significant digits hide binary rounding (0.1 + 0.2 prints as 0.3). Small values may
    // come out as 1e-09, which parse_si reads back.
    s.precision(12);
    s << v;
    return s.str();
}

}  // namespace

// Reads a number, an optional SI prefix and an optional unit, with nothing left over: "10mV" is
// 10, then m, then V, giving 0.01. Prefixes are case sensitive (m is milli, M is mega), units are
// not. `value` is written only on success.
bool parse_si(std::string_view text, double &value, std::string_view unit)
{
    if (text.empty())
        return false;
    const char *first = text.data();
    const char *last = text.data() + text.size();
    double v = 0;
    // from_chars takes a point as the decimal mark in every locale and accepts no leading space or
    // plus sign. A number too large for a double, such as 1e400, comes back as an error.
    auto [p, ec] = std::from_chars(first, last, v);
    if (ec != std::errc() || p == first)
        return false;
    std::string_view rest(p, std::size_t(last - p));
    double scale = 1;
    // An SI prefix, unless what follows is exactly the unit ("1m" is milli,
    // "2V" is volts).
    if (!rest.empty() && !(unit.size() && equals_ci(rest, unit))) {
        if (rest.starts_with("\xC2\xB5")) {  // micro sign
            scale = 1e-6;
            rest.remove_prefix(2);
        } else {
            switch (rest.front()) {
            case 'p': scale = 1e-12; break;
            case 'n': scale = 1e-9; break;
            case 'u': scale = 1e-6; break;
            case 'm': scale = 1e-3; break;
            case 'k':
            case 'K': scale = 1e3; break;
            case 'M': scale = 1e6; break;
            case 'G': scale = 1e9; break;
            default: return false;
            }
            rest.remove_prefix(1);
        }
    }
    // After the prefix only the unit may remain. With no unit given, a bare prefix still counts,
    // so a duty of "250m" reads as 0.25.
    if (!rest.empty() && !(unit.size() && equals_ci(rest, unit)))
        return false;
    v *= scale;
    // Catches "inf" and "nan", which from_chars accepts, and a product that the prefix pushes out
    // of range, such as 1e308G.
    if (!std::isfinite(v))
        return false;
    value = v;
    return true;
}

namespace {

// `text` is the suffix from "glitch" on, and `whole` serves only the messages. The suffix
// glitch:1m:10u:5 means 5 V for 10 microseconds in every millisecond. The spec is changed only
// after all three values pass.
bool parse_glitch(std::string_view whole, std::string_view text, SignalSpec &s, std::string &why)
{
    const auto parts = split(text, ':');
    double v[3] = {};
    if (parts.size() != 4 || parts[0] != "glitch") {
        why = "signal \"" + std::string(whole) + "\": expected SPEC+glitch:EVERY:WIDTH:HEIGHT";
        return false;
    }
    const char *units[3] = {"s", "s", "V"};
    for (int i = 0; i < 3; ++i)
        if (!parse_si(parts[std::size_t(i) + 1], v[i], units[i])) {
            why = "signal \"" + std::string(whole) + "\": glitch value \"" + std::string(parts[std::size_t(i) + 1]) +
                  "\" is not a number";
            return false;
        }
    // A width below the period keeps glitches from overlapping, which render_glitches relies on
    // when it picks the first one to draw.
    if (!(v[0] > 0 && v[0] <= 1e6) || !(v[1] > 0 && v[1] < v[0]) || !(std::fabs(v[2]) <= 1e4)) {
        why = "signal \"" + std::string(whole) +
              "\": a glitch needs 0 < WIDTH < EVERY (seconds, EVERY at most 1e6 s) and HEIGHT within 10 kV";
        return false;
    }
    s.glitch_every = v[0];
    s.glitch_width = v[1];
    s.glitch_height = v[2];
    return true;
}

}  // namespace

bool parse_signal(std::string_view whole, SignalSpec &out, std::string &why)
{
    // "SPEC+glitch:...": the base signal, then what rides on it.
    const std::size_t plus = whole.find("+glitch");
    std::string_view text = whole.substr(0, plus);
    const auto parts = split(text, ':');
    const std::string_view kind = parts[0];
    const std::size_t args = parts.size() - 1;
    // Filled step by step and copied to `out` at the very end, so a failure, even in the glitch
    // suffix, leaves the caller's spec as it was.
    SignalSpec s;
    auto number = [&](std::size_t i, std::string_view unit, double &v, const char *what) {
        if (parse_si(parts[i], v, unit))
            return true;
        why = "signal \"" + std::string(text) + "\": " + what + " \"" + std::string(parts[i]) + "\" is not a number";
        return false;
    };
    // Has to come before number() in each condition: number() indexes `parts` unchecked, and the
    // short-circuit || stops once the count is wrong.
    auto arity = [&](std::size_t lo, std::size_t hi, const char *form) {
        if (args >= lo && args <= hi)
            return true;
        why = "signal \"" + std::string(text) + "\": expected " + form;
        return false;
    };

    if (kind == "uart") {
        if (!parse_uart_signal(text, s, why))
            return false;
    } else if (kind == "off") {
        if (!arity(0, 0, "off"))
            return false;
    } else if (kind == "dc") {
        if (!arity(1, 1, "dc:VOLTS") || !number(1, "V", s.offset, "level"))
            return false;
        s.kind = Waveform::Dc;
    } else if (kind == "noise") {
        if (!arity(1, 2, "noise:PEAK_TO_PEAK[:OFFSET]") || !number(1, "V", s.amplitude, "amplitude") ||
            (args > 1 && !number(2, "V", s.offset, "offset")))
            return false;
        s.kind = Waveform::Noise;
    } else if (kind == "sine" || kind == "square" || kind == "triangle" || kind == "pulse") {
        const bool pulse = kind == "pulse";
        if (!arity(2, pulse ? 4 : 3,
                   pulse ? "pulse:FREQUENCY:PEAK_TO_PEAK[:OFFSET[:DUTY]]" : "KIND:FREQUENCY:PEAK_TO_PEAK[:OFFSET]"))
            return false;
        if (!number(1, "Hz", s.frequency, "frequency") || !number(2, "V", s.amplitude, "amplitude") ||
            (args > 2 && !number(3, "V", s.offset, "offset")))
            return false;
        s.kind = kind == "sine"       ? Waveform::Sine
                 : kind == "square"   ? Waveform::Square
                 : kind == "triangle" ? Waveform::Triangle
                                      : Waveform::Pulse;
        if (pulse) {
            // The default is set first, so a fourth argument can replace it. Duty is a fraction:
            // 0.25 is accepted, while 25 falls outside the range and 25% does not parse.
            s.duty = 0.25;
            if (args > 3 && !number(4, {}, s.duty, "duty"))
                return false;
            if (!(s.duty >= 0 && s.duty <= 1)) {
                why = "signal \"" + std::string(text) + "\": duty must lie between 0 and 1";
                return false;
            }
        }
        // Written as a negated range, so that a value which compares false to everything would be
        // refused too. Zero is allowed.
        if (!(s.frequency >= 0 && s.frequency <= 1e10)) {
            why = "signal \"" + std::string(text) + "\": frequency must lie between 0 and 10 GHz";
            return false;
        }
    } else {
        why =
            "signal \"" + std::string(text) + "\": unknown kind (off, dc, sine, square, triangle, pulse, noise, uart)";
        return false;
    }
    // Applies to every kind, uart included; a negative amplitude is refused rather than taken as
    // an inverted signal.
    if (!(s.amplitude >= 0 && s.amplitude <= 1e4) || std::fabs(s.offset) > 1e4) {
        why = "signal \"" + std::string(text) + "\": amplitude must lie between 0 and 10 kV";
        return false;
    }
    // plus + 1 skips the plus sign, so the suffix starts with the word parse_glitch expects.
    if (plus != std::string_view::npos && !parse_glitch(whole, whole.substr(plus + 1), s, why))
        return false;
    out = s;
    return true;
}

namespace {

// Writes optional fields out even when they were left to their defaults: pulse:1k:2 comes back as
// pulse:1000:2:0:0.25. A pattern returns its stored text, which for uart is the spec it was parsed
// from.
std::string base_text(const SignalSpec &s)
{
    const std::string pp = format_number(s.amplitude), off = format_number(s.offset);
    switch (s.kind) {
    case Waveform::Off: return "off";
    case Waveform::Dc: return "dc:" + off;
    case Waveform::Noise: return "noise:" + pp + ":" + off;
    case Waveform::Sine: return "sine:" + format_number(s.frequency) + ":" + pp + ":" + off;
    case Waveform::Square: return "square:" + format_number(s.frequency) + ":" + pp + ":" + off;
    case Waveform::Triangle: return "triangle:" + format_number(s.frequency) + ":" + pp + ":" + off;
    case Waveform::Pulse:
        return "pulse:" + format_number(s.frequency) + ":" + pp + ":" + off + ":" + format_number(s.duty);
    case Waveform::Pattern: return s.text;
    }
    return "off";
}

}  // namespace

std::string to_string(const SignalSpec &s)
{
    std::string text = base_text(s);
    // The same test render_glitches uses: a period of zero or less means no glitches.
    if (s.glitch_every > 0)
        text += "+glitch:" + format_number(s.glitch_every) + ":" + format_number(s.glitch_width) + ":" +
                format_number(s.glitch_height);
    return text;
}

// `t0` is the time of volts[0] and `dt` the sample spacing, in the same unit as the glitch times.
// The height replaces the base signal rather than adding to it.
void render_glitches(const SignalSpec &s, long double t0, double dt, float *volts, std::size_t n)
{
    if (!(s.glitch_every > 0) || n == 0)
        return;
    // Glitch k covers [k * every, k * every + width). Walk the glitches that
    // meet [t0, t0 + n * dt) instead of testing every sample.
    const long double every = s.glitch_every;
    const long double end = t0 + (long double)n * dt;
    // Starting at floor(t0 / every) misses nothing, since any earlier glitch has ended by then.
    // With a period of 1 ms, t0 = 0.5 ms and 1000 samples of 1 microsecond, k runs over 0 and 1.
    for (long double k = std::floor(t0 / every); k * every < end; k += 1) {
        const long double g0 = k * every, g1 = g0 + s.glitch_width;
        // Rounding both ends up selects the samples at or after g0 and before g1. In that example
        // glitch 1, 10 microseconds wide, covers samples 500 to 509. A glitch narrower than dt may
        // fall between two samples and leave no trace.
        const long double first = std::ceil((g0 - t0) / dt), last = std::ceil((g1 - t0) / dt);
        // Limited to 0..n before the conversion, because a negative or huge floating value has no
        // valid size_t.
        const std::size_t i0 = first < 0 ? 0 : std::size_t(std::min<long double>(first, n));
        const std::size_t i1 = last < 0 ? 0 : std::size_t(std::min<long double>(last, n));
        for (std::size_t i = i0; i < i1; ++i)
            volts[i] = float(s.glitch_height);
    }
}

// Each step can be undone, so different inputs give different outputs. The unsigned arithmetic
// wraps on purpose.
std::uint64_t mix64(std::uint64_t x)
{
    // splitmix64 finaliser
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// `cycles0` is the phase of volts[0] in cycles, and each sample adds cycles_per_sample. `key` and
// `u0` matter only for noise. Every kind writes all n samples.
void render_volts(const SignalSpec &s, long double cycles0, double cycles_per_sample, std::uint64_t key,
                  std::int64_t u0, float *volts, std::size_t n)
{
    // Phase kept in [0, 1) at the block start so that long runs keep their
    // precision; within a block the increments are small.
    const double c0 = double(cycles0 - std::floor(cycles0));
    const double half = s.amplitude / 2;
    const double off = s.offset;
    switch (s.kind) {
    case Waveform::Off:
        for (std::size_t i = 0; i < n; ++i)
            volts[i] = 0;
        return;
    case Waveform::Dc:
        for (std::size_t i = 0; i < n; ++i)
            volts[i] = float(off);
        return;
    case Waveform::Sine: {
        const double w = 2 * std::numbers::pi;
        for (std::size_t i = 0; i < n; ++i)
            volts[i] = float(off + half * std::sin(w * (c0 + double(i) * cycles_per_sample)));
        return;
    }
    case Waveform::Square:
    case Waveform::Pulse: {
        const double duty = s.duty;
        for (std::size_t i = 0; i < n; ++i) {
            double x = c0 + double(i) * cycles_per_sample;
            // Keeps only the fraction of the cycle. The strict comparison with duty below makes a
            // duty of 0 low throughout.
            x -= std::floor(x);
            volts[i] = float(x < duty ? off + half : off - half);
        }
        return;
    }
    case Waveform::Triangle:
        // -1 at phase 0, +1 at phase 1/2.
        for (std::size_t i = 0; i < n; ++i) {
            double x = c0 + double(i) * cycles_per_sample;
            x -= std::floor(x);
            // Rises over the first half cycle and falls over the second: x = 0.25 and x = 0.75
            // both give 0, and x = 0.5 gives 1.
            const double t = x < 0.5 ? 4 * x - 1 : 3 - 4 * x;
            volts[i] = float(off + half * t);
        }
        return;
    case Waveform::Pattern:
        for (std::size_t i = 0; i < n; ++i)
            volts[i] = float(pattern_volts(s, c0 + double(i) * cycles_per_sample));
        return;
    case Waveform::Noise:
        for (std::size_t i = 0; i < n; ++i) {
            // Each value depends only on the key and the absolute sample number, so a stretch
            // rendered again, or in blocks of another size, gives the same noise.
            const std::uint64_t h = mix64(key ^ std::uint64_t(u0 + std::int64_t(i)));
            // The top 53 bits fit a double exactly, so the result cannot round up to 1.
            const double u = double(h >> 11) * 0x1.0p-53;  // [0, 1)
            // Evenly spread around the offset: 2 V peak to peak at offset 0 lies between -1 V and
            // 1 V, which is why mean() returns the offset for noise.
            volts[i] = float(off + s.amplitude * (u - 0.5));
        }
        return;
    }
}

}  // namespace qvx::sim
