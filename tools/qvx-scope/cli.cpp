// Parsing the demo's command line.
#include "cli.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "si_units.h"

#ifndef QVX_SCOPE_VERSION
// Stands in when the build passes no version macro, so version_text() still compiles and prints
// "unknown" in that place.
#define QVX_SCOPE_VERSION "unknown"
#endif

namespace qvx::scope {

namespace {

// The defaults and ranges quoted in this text are typed by hand, not built from the code. A change
// to the initialisers in Options, or to a range passed to integer() such as 0 to 3 for --device,
// has to be repeated here.
const char *kUsage = R"(Usage: qvx-scope [options]
       qvx-scope record --out FILE [options]   records captures into a file
       qvx-scope serve [options]               the live scope in a browser
                                               (both described after this one)

Runs the oscilloscope on instrument qvx-N (the first that answers of 0 to 3;
when none answers, a private simulated instrument with a 1 kHz sine on CH1
and a 2.5 kHz square on CH2) and writes what it saw into the output folder.
Values take SI prefixes and units: 1ms, 200us, 500mV, 2.5k, 1e-3.

Instrument:
  --device N            use instrument N only (0 to 3); no simulator is started
  --frames N            acquisitions to run (default 1); the last one is shown
  --autoset             choose scales, offsets, time base and trigger from the
                        signal (the default unless --volts or --timebase is given;
                        the other options below still apply after it)
  --volts V1[,V2]       volts per division of CH1 (and CH2), 10mV to 5V in
                        1-2-5 steps, e.g. 500mV or 0.5,1V
  --offset O1[,O2]      height of each channel's 0 V line on the screen,
                        0 (bottom) to 1 (top) or 0% to 100%, e.g. 0.75,0.25
  --coupling C1[,C2]    dc, ac or gnd (a flat line at the offset)
  --timebase T          time per division, 4ns to 400ms in the instrument's
                        steps, e.g. 1ms or 200us
  --trigger SPEC        ch1|ch2[:rising|falling][:LEVEL], LEVEL in volts on that
                        channel, e.g. ch1:rising:0.5V or ch2:falling:-200mV
  --trigger-position P  part of the record before the trigger, 0 to 1 or
                        0% to 100% (default 0.5)
  --sweep MODE          auto (forces a trigger when none comes; default),
                        normal or single (wait for a trigger)

Spectrum:
  --fft WINDOW          rectangular, hann, hamming, blackman, triangular or
                        flat_top (rect and flattop as well; default hann)
  --fft-channel CH      ch1, ch2 or both (default both)
  --fft-span F          width of the frequency axis, e.g. 10k or 5kHz
                        (default up to the 20th harmonic of CH1's signal)
  --fft-centre F        centre of the frequency axis (default: the axis starts
                        at 0 Hz)

Output:
  --out DIR             output folder (default ./out)
  --csv                 also write ch1.csv and ch2.csv (time in s, volts) and
                        capture.csv (both channels and the settings, see README)
  --report              also write report.pdf (the test report page)

Simulator:
  --sim-ch1 SPEC        signal of the private simulator's CH1 (default sine:1k:2)
  --sim-ch2 SPEC        signal of the private simulator's CH2 (default square:2.5k:1)

  --version             the versions of qvx-scope and libqvx
  --help                this text, then record's and serve's

A value the instrument does not have is refused with the list of those it
has. Writes screen.png and spectrum.png always. Exit status 0 on success, 2
on a usage error, 1 when the instrument or the output folder fails.
)";

// Common exit for bad input: the message travels to the caller of parse_options() in a UsageError.
// Being [[noreturn]], it lets named() and one_of() end in a refusal without a return statement.
[[noreturn]] void refuse(const std::string &message) { throw UsageError(message); }

std::string quoted(std::string_view s)
{
    std::string q;
    q.reserve(s.size() + 2);
    q += '"';
    q += s;
    q += '"';
    return q;
}

// The value of `text` in one of libqvx's name lists, spelled exactly as there.
int named(const char *what, std::string_view text, qvx_name_list list)
{
    // Names are collected while searching, so a miss can list them all without a second pass. The
    // search counts up from 0 and stops at the first value without a name, so it reaches only
    // lists numbered without gaps. The comparison is case-sensitive.
    std::string allowed;
    for (std::int32_t v = 0; const char *name = qvx_name(list, v); ++v) {
        if (text == name)
            return v;
        allowed += (allowed.empty() ? "" : ", ") + std::string(name);
    }
    refuse(std::string(what) + " " + quoted(text) + " is none of " + allowed);
}

// Keeps empty pieces: "a::b" gives "a", "" and "b", and an empty text gives one empty piece. The
// result therefore has at least one element, which is why trigger_of() may read parts[0] and
// per_channel() may copy it unchecked.
std::vector<std::string> split(std::string_view s, char sep)
{
    std::vector<std::string> parts;
    for (std::size_t from = 0;;) {
        const auto at = s.find(sep, from);
        // With no separator left, npos as the length takes the rest of the text. After a trailing
        // separator, from equals the size, which substr still accepts and answers with an empty
        // piece.
        parts.emplace_back(s.substr(from, at == std::string_view::npos ? at : at - from));
        if (at == std::string_view::npos)
            return parts;
        from = at + 1;
    }
}

// One or two comma-separated values, for CH1 and CH2 (one value: both).
std::vector<std::string> per_channel(const char *opt, std::string_view text)
{
    std::vector<std::string> parts = split(text, ',');
    if (parts.size() > 2)
        refuse(std::string(opt) + " " + quoted(text) + ": give one value, or two for CH1,CH2");
    // A single value is duplicated so that callers can index 0 and 1 without asking how many were
    // given: "500mV" becomes "500mV" twice, while "0.5,1V" stays as two different values.
    if (parts.size() == 1)
        parts.push_back(parts[0]);
    return parts;
}

int integer(const char *opt, const std::string &s, int lo, int hi)
{
    char *end = nullptr;
    const long v = std::strtol(s.c_str(), &end, 10);
    // An empty text needs its own test, because strtol leaves end on the terminating zero there
    // just as after a good number. Trailing characters, as in "12x", leave end on the x. A number
    // too big for long is clamped by strtol to the limits of long, which lie outside the ranges
    // used here, so it is refused as well.
    if (s.empty() || *end || v < lo || v > hi)
        refuse(std::string(opt) + " " + quoted(s) + ": give a whole number from " + std::to_string(lo) + " to " +
               std::to_string(hi));
    return int(v);
}

// A number with the option's unit (or none), e.g. 500mV for "V".
double measure_of(const char *opt, std::string_view text, const char *unit, const char *example)
{
    // The plain unit is tried first, then the same unit per division, so "500mV" and "500mV/div"
    // both give 0.5.
    std::optional<double> v = parse_si(text, unit);
    if (!v)
        v = parse_si(text, std::string(unit) + "/div");
    if (!v)
        refuse(std::string(opt) + " " + quoted(text) + ": not a value in " + unit + " (e.g. " + example + ")");
    return *v;
}

// The listed value that v is (within the relative 1e-6 libqvx allows).
double one_of(const char *opt, std::string_view text, double v, const std::vector<double> &table, const char *unit)
{
    // Returns the table's entry rather than v, so the settings carry exactly a listed value even
    // if the typed one differs by rounding. For an entry of 0.5 the tolerance is 0.0000005. With
    // an empty table no value matches and every one is refused.
    for (const double t : table)
        if (std::fabs(v - t) <= 1e-6 * t)
            return t;
    refuse(std::string(opt) + " " + quoted(text) + ": the instrument has no " + format_si(v, unit) + "/div; it has " +
           list_si(table, unit));
}

std::vector<double> volts_table()
{
    double out[32];
    std::size_t n = 0;
    // A failed query yields an empty table instead of an error; one_of() then turns down whatever
    // was typed.
    if (qvx_list_volts_per_div(out, 32, &n) != QVX_OK)
        return {};
    // The count is capped at the buffer's size so that the copy stays inside out even if n comes
    // back larger.
    return {out, out + std::min<std::size_t>(n, 32)};
}

std::vector<double> time_table()
{
    qvx_time_base out[64];
    std::size_t n = 0;
    if (qvx_list_time_bases(out, 64, &n) != QVX_OK)
        return {};
    std::vector<double> t;
    for (std::size_t i = 0; i < std::min<std::size_t>(n, 64); ++i)
        t.push_back(out[i].time_per_div);
    return t;
}

// 0..1, or 0%..100%.
double fraction(const char *opt, std::string_view text, const char *what)
{
    std::optional<double> v;
    if (!text.empty() && text.back() == '%') {
        // The percent sign is cut off before parsing, and the number is scaled down before the
        // range check: "75%" becomes 75, then 0.75, and "120%" fails as 1.2.
        v = parse_si(text.substr(0, text.size() - 1), "");
        if (v)
            *v /= 100;
    } else {
        v = parse_si(text, "");
    }
    if (!v || *v < 0 || *v > 1)
        refuse(std::string(opt) + " " + quoted(text) + ": give " + what + " from 0 to 1 (or 0% to 100%)");
    return *v;
}

int coupling_of(std::string_view text)
{
    // Two steps: the name must be known to libqvx, and then its value must be among the couplings
    // listed as available. If that list can't be fetched, the second check is skipped and the
    // known name is accepted.
    const int c = named("--coupling", text, QVX_NAMES_COUPLING);
    std::int32_t listed[8];
    std::size_t n = 0;
    if (qvx_list_couplings(listed, 8, &n) == QVX_OK &&
        std::find(listed, listed + std::min<std::size_t>(n, 8), c) == listed + std::min<std::size_t>(n, 8))
        refuse("--coupling " + quoted(text) + ": this instrument does not offer it");
    return c;
}

// Parts are read by position: source, slope, level. "ch2:falling:-200mV" gives falling and -0.2,
// while "ch1" alone keeps the struct's rising slope and leaves the level unset.
TriggerOptions trigger_of(std::string_view text)
{
    const std::vector<std::string> parts = split(text, ':');
    if (parts.size() > 3)
        refuse("--trigger " + quoted(text) + ": write ch1|ch2[:rising|falling][:LEVEL], e.g. ch1:rising:0.5V");
    TriggerOptions t;
    t.source = named("--trigger source", parts[0], QVX_NAMES_TRIGGER_SOURCE);
    if (parts.size() > 1)
        t.slope = named("--trigger slope", parts[1], QVX_NAMES_SLOPE);
    if (parts.size() > 2) {
        const std::string &level = parts[2];
        const bool has_unit = level.find_first_of("Vv") != std::string::npos;
        const std::optional<double> volts = parse_si(level, "V");
        // A number that parses but has no V is refused, so "ch1:rising:128" can't be taken for 128
        // volts when a screen code was meant. This test comes before the one for unreadable levels
        // because it needs a parsed value.
        if (volts && !has_unit)
            refuse("--trigger " + quoted(text) + ": the level is in volts on " + parts[0] +
                   ", not a screen code 0..255; write it with its unit, e.g. " + parts[0] + ":" +
                   (parts.size() > 1 ? parts[1] : "rising") + ":0.5V or :-200mV");
        if (!volts)
            refuse("--trigger " + quoted(text) + ": the level " + quoted(level) +
                   " is not a voltage (e.g. 0.5V, -200mV, 0V)");
        t.level = *volts;
    }
    return t;
}

double frequency_of(const char *opt, std::string_view text, bool zero_allowed)
{
    const std::optional<double> f = parse_si(text, "Hz");
    if (!f || *f < 0 || (*f == 0 && !zero_allowed))
        refuse(std::string(opt) + " " + quoted(text) + ": give a frequency" + (zero_allowed ? "" : " above 0") +
               ", e.g. 10k or 5kHz");
    return *f;
}

}  // namespace

const char *usage() { return kUsage; }

std::string version_text() { return std::string("qvx-scope ") + QVX_SCOPE_VERSION + " (libqvx " + qvx_version() + ")"; }

// Ends the process through std::exit, which doesn't unwind the stack: destructors of the callers'
// local objects don't run.
void fail(int code, const std::string &message)
{
    std::fprintf(stderr, "qvx-scope: %s\n", message.c_str());
    std::exit(code);
}

// Arguments are handled from left to right, and a repeated option replaces its earlier value.
// --help and --version only set a flag, so a bad argument after them still throws.
Options parse_options(int argc, char **argv)
{
    Options o;
    auto value = [&](int &i) -> std::string {
        // Takes the next argument whatever it looks like, including one that starts with a dash.
        // Since i is a reference, the loop's own ++i then continues behind the value.
        if (i + 1 >= argc)
            refuse(std::string(argv[i]) + " needs a value (see --help)");
        return argv[++i];
    };
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            o.help = true;
        } else if (a == "--version") {
            o.version = true;
        } else if (a == "--device") {
            o.device = integer("--device", value(i), 0, 3);
        } else if (a == "--frames") {
            o.frames = integer("--frames", value(i), 1, 1000000);
        } else if (a == "--out") {
            o.out = value(i);
            if (o.out.empty())
                refuse("--out needs a folder name");
        } else if (a == "--autoset") {
            // The last of --autoset, --volts and --timebase decides this flag: "--volts 1V
            // --autoset" leaves it on with the scale still stored, the reverse order leaves it
            // off.
            o.autoset = true;
        } else if (a == "--volts") {
            const std::string v = value(i);
            const std::vector<double> table = volts_table();
            const std::vector<std::string> parts = per_channel("--volts", v);
            for (int c = 0; c < 2; ++c)
                o.ch[c].volts_per_div =
                    one_of("--volts", parts[c], measure_of("--volts", parts[c], "V", "500mV"), table, "V");
            o.autoset = false;
        } else if (a == "--offset") {
            const std::vector<std::string> parts = per_channel("--offset", value(i));
            for (int c = 0; c < 2; ++c)
                o.ch[c].offset = fraction("--offset", parts[c], "the 0 V line's height");
        } else if (a == "--coupling") {
            const std::vector<std::string> parts = per_channel("--coupling", value(i));
            for (int c = 0; c < 2; ++c)
                o.ch[c].coupling = coupling_of(parts[c]);
        } else if (a == "--timebase") {
            // Kept in a variable because the text is needed twice and each call of value()
            // consumes another argument.
            const std::string v = value(i);
            o.time_per_div = one_of("--timebase", v, measure_of("--timebase", v, "s", "1ms"), time_table(), "s");
            o.autoset = false;
        } else if (a == "--trigger") {
            o.trigger = trigger_of(value(i));
        } else if (a == "--trigger-position") {
            o.trigger_position = fraction("--trigger-position", value(i), "the part of the record before the trigger");
        } else if (a == "--sweep") {
            o.sweep = named("--sweep", value(i), QVX_NAMES_SWEEP);
        } else if (a == "--fft") {
            const std::string v = value(i);
            std::int32_t window = 0;
            // Goes through libqvx's own lookup instead of named(), and puts the library's error
            // detail into the message.
            if (qvx_window_from_name(v.c_str(), &window) != QVX_OK)
                refuse("--fft " + quoted(v) + ": " + qvx_last_error_detail());
            o.spectrum.window = window;
        } else if (a == "--fft-channel") {
            const std::string v = value(i);
            if (v == "both") {
                o.spectrum.channel[0] = o.spectrum.channel[1] = true;
            } else {
                const int c = named("--fft-channel", v, QVX_NAMES_TRIGGER_SOURCE);
                // Both flags are assigned, so naming one channel switches the other off, including
                // one that an earlier --fft-channel had turned on.
                o.spectrum.channel[0] = c == QVX_CH1;
                o.spectrum.channel[1] = c == QVX_CH2;
            }
        } else if (a == "--fft-span") {
            o.spectrum.span = frequency_of("--fft-span", value(i), false);
        } else if (a == "--fft-centre" || a == "--fft-center") {
            // Passes the spelling that was typed, so an error message names the option as the user
            // wrote it.
            o.spectrum.centre = frequency_of(a.c_str(), value(i), true);
        } else if (a == "--csv") {
            o.csv = true;
        } else if (a == "--report") {
            o.report = true;
        } else if (a == "--sim-ch1") {
            // Stored as text without any check here, so a malformed signal isn't reported by this
            // function.
            o.sim_ch1 = value(i);
        } else if (a == "--sim-ch2") {
            o.sim_ch2 = value(i);
        } else {
            refuse("unknown option " + quoted(a) + " (see --help)");
        }
    }
    // Checked after the loop because the two options may come in either order. The missing span
    // must be ruled out first, as the second test dereferences it. A span of 30k needs a centre of
    // at least 15k: 10k is refused, and exactly 15k starts the axis at 0 Hz.
    const SpectrumOptions &sp = o.spectrum;
    if (sp.centre && !sp.span)
        refuse("--fft-centre needs --fft-span: the width of the axis around it");
    if (sp.centre && *sp.centre < *sp.span / 2)
        refuse("--fft-centre " + format_si(*sp.centre, "Hz") + " with --fft-span " + format_si(*sp.span, "Hz") +
               " would start the axis below 0 Hz; give a centre of at least half the span");
    return o;
}

// Each optional is written only if it was given, so s must already hold valid settings, such as
// the instrument's current ones or those autoset chose.
void apply_options(const Options &opt, qvx_settings &s)
{
    for (int c = 0; c < 2; ++c) {
        const ChannelOptions &ch = opt.ch[c];
        if (ch.volts_per_div)
            s.channel[c].volts_per_div = *ch.volts_per_div;
        if (ch.offset)
            s.channel[c].offset = *ch.offset;
        if (ch.coupling)
            s.channel[c].coupling = *ch.coupling;
    }
    if (opt.time_per_div)
        s.time_per_div = *opt.time_per_div;
    // The trigger is replaced as a unit: "--trigger ch1" also sets the slope to rising and the
    // level to 0 V, whatever s held before.
    if (opt.trigger) {
        s.trigger_source = opt.trigger->source;
        s.trigger_slope = opt.trigger->slope;
        s.trigger_level = opt.trigger->level.value_or(0.0);
    }
    if (opt.trigger_position)
        s.trigger_position = *opt.trigger_position;
    if (opt.sweep)
        s.sweep_mode = *opt.sweep;
}

}  // namespace qvx::scope
