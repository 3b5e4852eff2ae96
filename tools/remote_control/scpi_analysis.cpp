// The analysis group: acquisition type and count, the measurement window,
// statistics over every capture, math of the two channels, and the sources
// beyond the channels. libqvx computes; these handlers only name and check.
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "instrument_units.h"
#include "scpi_commands.h"
#include "scpi_engine.h"
#include "scpi_values.h"

namespace qvx::remote {

namespace {

// Works on a copy and hands it to set_analysis only when `change` returned no error, so a refused
// value leaves the instrument's analysis as it was. The setters of this group go through here; a
// reason given by set_analysis itself is answered as an execution error.
ScpiError change_analysis(ScpiCall &c, const std::function<ScpiError(AnalysisSettings &)> &change)
{
    AnalysisSettings a = inst(c).analysis();
    if (ScpiError e = change(a); e.code != kNoError)
        return e;
    std::string why;
    if (!inst(c).set_analysis(a, why))
        return {kExecutionError, why};
    return {};
}

// An average cannot run without bound: refused, never clamped.
ScpiError check_count(const AnalysisSettings &a)
{
    // Both the type and the count setter call this, as either can complete the forbidden pair.
    // With INFinite set under ENVelope, `:ACQuire:TYPE AVERage` is refused until a finite count is
    // given; under AVERage it is the INFinite count that is refused.
    if (a.acquire_type == QVX_ACQUIRE_AVERAGE && a.acquire_count == QVX_ACQUIRE_INFINITE)
        return out_of_range("INFinite is a count for ENVelope only; an average takes 2 to 1024");
    return {};
}

// A channel the capture holds, or math with both of them.
bool source_captured(const qvx_capture_data &cap, int source)
{
    // Whatever is not a channel index counts as math here, so callers must sort out the references
    // first, as source_waveform and reference_save do.
    return source < QVX_CHANNELS ? cap.volts[source] != nullptr : cap.volts[0] && cap.volts[1];
}

}  // namespace

// Tries math, then the references, then the channels, and turns the text into one number: channels
// count from 0, the references from kRefSource. source_name is the way back.
ScpiError source_parameter(const std::string &text, int &source)
{
    if (mnemonic_matches("MATH", text)) {
        source = kMathSource;
        return {};
    }
    // Splits off the trailing digits: "REF2" gives the head "REF" and the digits "2". For a text
    // of digits only, find_last_not_of returns npos, the + 1 wraps it to 0 and the head is empty.
    // A "REF" without digits fails the size test and goes on to channel_parameter.
    const std::string head = text.substr(0, text.find_last_not_of("0123456789") + 1);
    if (head.size() < text.size() && mnemonic_matches("REFerence", head)) {
        const std::string digits = text.substr(head.size());
        // The digits are compared as text, so "REF01" and "REF12" are refused and digits[0] is the
        // whole number below.
        if (digits != "1" && digits != "2")
            return {kIllegalParameterValue, "the references are REF1 and REF2"};
        source = kRefSource + (digits[0] - '1');
        return {};
    }
    return channel_parameter(text, source);
}

// Numbers count from 0 inside and from 1 in the text: source 1 reads CHANnel2, kRefSource + 1
// reads REF2.
std::string source_name(int source)
{
    if (is_reference(source))
        return "REF" + std::to_string(source - kRefSource + 1);
    return source == kMathSource ? "MATH" : "CHANnel" + std::to_string(source + 1);
}

// Pairs with source_waveform, which must get the capture chosen here for the same source: for a
// reference it reads channel 0 whatever the source number is. Test the pointer before passing it
// on, and hold it while the waveform is in use.
std::shared_ptr<const qvx_capture_data> source_capture(ScpiCall &c, int source)
{
    return is_reference(source) ? inst(c).reference(source - kRefSource) : shown_capture(c);
}

// For a channel, `w` is a view into `cap` and not a copy; for math the samples are computed into
// `store`. Both must therefore outlive `w`, and `store` must not be resized while `w` is in use.
ScpiError source_waveform(ScpiCall &c, const qvx_capture_data &cap, int source, std::vector<double> &store,
                          qvx_waveform &w, bool windowed)
{
    const AnalysisSettings a = inst(c).analysis();
    if (source == kMathSource && !a.math_on)
        return {kSettingsConflict, "MATH is off: :MATH:DISPlay ON"};
    if (is_reference(source)) {
        // A stored reference is a capture of its own, its waveform on channel 0.
        if (qvx_capture_waveform(&cap, 0, &w) != QVX_OK)
            return {kExecutionError, qvx_last_error_detail()};
    } else if (!source_captured(cap, source)) {
        return {kSettingsConflict, source_name(source) + " is off in the last capture"};
    } else if (source == kMathSource) {
        // Sized before data() is taken: qvx_capture_math gets a bare pointer and the room behind
        // it.
        store.resize(cap.length);
        if (qvx_capture_math(&cap, a.math_op, store.data(), store.size(), &w) != QVX_OK)
            return {kExecutionError, qvx_last_error_detail()};
    } else {
        // The samples at converter codes 0 and 255 left the screen; a grounded
        // channel is drawn, not converted, and has no such limits.
        const qvx_channel_settings &cs = cap.settings.channel[source];
        // The volts of one converter code, from the settings kept with the capture and not the
        // present ones, so turning the scale afterwards does not move the limits of samples
        // already taken.
        const double step = cs.volts_per_div / kCodesPerDiv;
        const int z = zero_code(cs.offset);
        const bool ground = cs.coupling == QVX_COUPLING_GND;
        // Code n stands for (n - z) * step volts. With z = 128, a step of 0.04 V and a top code of
        // 255 the limits are -5.12 V and 5.08 V.
        w = {cap.volts[source], cap.length, cap.dx, ground ? -INFINITY : -z * step,
             ground ? INFINITY : (kTopCode - z) * step};
    }
    if (windowed) {
        std::size_t first = 0, count = 0;
        if (qvx_meas_window_range(&cap, a.window, &first, &count) != QVX_OK)
            return {kExecutionError, qvx_last_error_detail()};
        // Only the start and the count move; dx and the limits stay. With first = 100, w.volts[0]
        // is sample 100 of the record, so a time worked out from an index in `w` counts from the
        // window's start.
        w.volts += first;
        w.count = count;
    }
    return {};
}

ScpiError acquire_type(ScpiCall &c, std::string &)
{
    int type = 0;
    if (ScpiError e = word_parameter(c, {"NORMal", "AVERage", "ENVelope"}, type); e.code != kNoError)
        return e;
    // The word's index is stored as the type, so the word list, the QVX_ACQUIRE_ values and the
    // names in acquire_type_query have to keep one order.
    return change_analysis(c, [&](AnalysisSettings &a) {
        a.acquire_type = type;
        return check_count(a);
    });
}

ScpiError acquire_type_query(ScpiCall &c, std::string &r)
{
    static constexpr const char *kNames[] = {"NORM", "AVER", "ENV"};
    r = kNames[inst(c).analysis().acquire_type];
    return no_parameters(c);
}

ScpiError acquire_count(ScpiCall &c, std::string &)
{
    if (ScpiError e = one_parameter(c); e.code != kNoError)
        return e;
    // Starts as infinite, so the word INFinite needs no branch of its own and everything else must
    // parse as a number.
    std::uint32_t count = QVX_ACQUIRE_INFINITE;
    if (!mnemonic_matches("INFinite", c.msg.params[0])) {
        Number n;
        if (ScpiError e = parse_number(c.msg.params[0], Unit::None, n); e.code != kNoError)
            return e;
        if (n.special == Special::Minimum)
            count = QVX_ACQUIRE_COUNT_MIN;
        else if (n.special == Special::Maximum)
            count = QVX_ACQUIRE_COUNT_MAX;
        else if (n.special == Special::Default)
            count = 16;
        else {
            // The range is tested on the signed value before the cast to unsigned, so -1 is
            // refused and cannot turn into a huge count.
            const auto v = near_integer(n.value);
            if (!v || *v < QVX_ACQUIRE_COUNT_MIN || *v > QVX_ACQUIRE_COUNT_MAX)
                return out_of_range("the count takes 2 to 1024 captures, or INFinite for ENVelope");
            count = std::uint32_t(*v);
        }
    }
    // The new count is checked against the type already set, so a client that wants an endless
    // envelope must send the type before the count if an average is selected.
    return change_analysis(c, [&](AnalysisSettings &a) {
        a.acquire_count = count;
        return check_count(a);
    });
}

ScpiError acquire_count_query(ScpiCall &c, std::string &r)
{
    const std::uint32_t n = inst(c).analysis().acquire_count;
    r = n == QVX_ACQUIRE_INFINITE ? "INF" : std::to_string(n);
    return no_parameters(c);
}

ScpiError measure_window(ScpiCall &c, std::string &)
{
    int window = 0;
    if (ScpiError e = word_parameter(c, {"SCREen", "RECord"}, window); e.code != kNoError)
        return e;
    return change_analysis(c, [&](AnalysisSettings &a) {
        // Mapped by hand, so unlike the acquisition type this does not depend on the values of the
        // QVX_MEAS_WINDOW_ constants.
        a.window = window == 0 ? QVX_MEAS_WINDOW_SCREEN : QVX_MEAS_WINDOW_RECORD;
        return ScpiError{};
    });
}

ScpiError measure_window_query(ScpiCall &c, std::string &r)
{
    r = inst(c).analysis().window == QVX_MEAS_WINDOW_RECORD ? "REC" : "SCRE";
    return no_parameters(c);
}

// `<item>,<source>`: current,mean,min,max,stddev,count over every capture
// the session acquired; values without a count read 9.9E37.
ScpiError statistics_query(ScpiCall &c, std::string &r)
{
    if (c.msg.params.size() < 2)
        return {kMissingParameter, "an item and a source: FREQuency,CHANnel1"};
    if (c.msg.params.size() > 2)
        return {kParameterNotAllowed, "an item and a source"};
    const MeasureItem *item = find_measure_item(c.msg.params[0]);
    if (!item)
        return {kIllegalParameterValue, "not a :MEASure item (FREQuency, PERiod, VPP, ...)"};
    int source = 0;
    if (ScpiError e = source_parameter(c.msg.params[1], source); e.code != kNoError)
        return e;
    Instrument &instrument = inst(c);
    // Must come before the channel lookups: a reference number is neither a channel index nor
    // math, and statistic() is asked for those two only.
    if (is_reference(source))
        return {kSettingsConflict, "a reference holds one waveform: statistics are kept for CHANnel<n> and MATH"};
    if (source == kMathSource && !instrument.analysis().math_on)
        return {kSettingsConflict, "MATH is off: :MATH:DISPlay ON"};
    // Goes by the channel's present setting, not by what the last capture holds, as the figures
    // span many captures.
    if (source < QVX_CHANNELS && !instrument.settings().channel[source].enabled)
        return {kSettingsConflict, source_name(source) + " is off"};
    const qvx_statistic s = instrument.statistic(item->measurement, source);
    // The probe factor applies to volt items of a channel only. With a scale of 1 and a probe of
    // 10, a mean VPP of 0.5 reads 5, while a frequency is left alone; math gets the factor 1.
    const double k = item->scale * (item->volts && source < QVX_CHANNELS ? instrument.probe(source) : 1.0);
    auto value = [&](double v) { return std::isfinite(v) ? format_number(v * k) : std::string("9.9E37"); };
    // A deviation is a spread and has no sign, so it takes the size of the factor only. The count
    // goes out unscaled.
    r = value(s.current) + "," + value(s.mean) + "," + value(s.minimum) + "," + value(s.maximum) + "," +
        (std::isfinite(s.stddev) ? format_number(s.stddev * std::fabs(k)) : std::string("9.9E37")) + "," +
        std::to_string(s.count);
    return {};
}

ScpiError statistics_reset(ScpiCall &c, std::string &)
{
    if (ScpiError e = no_parameters(c); e.code != kNoError)
        return e;
    inst(c).reset_statistics();
    return {};
}

ScpiError math_display(ScpiCall &c, std::string &)
{
    if (ScpiError e = one_parameter(c); e.code != kNoError)
        return e;
    bool on = false;
    if (ScpiError e = parse_boolean(c.msg.params[0], on); e.code != kNoError)
        return e;
    return change_analysis(c, [&](AnalysisSettings &a) {
        // While this is off, source_waveform, statistics_query and reference_save refuse MATH with
        // a settings conflict.
        a.math_on = on;
        return ScpiError{};
    });
}

ScpiError math_display_query(ScpiCall &c, std::string &r)
{
    r = inst(c).analysis().math_on ? "1" : "0";
    return no_parameters(c);
}

ScpiError math_operator(ScpiCall &c, std::string &)
{
    int op = 0;
    if (ScpiError e = word_parameter(c, {"ADD", "SUBTract", "MULTiply"}, op); e.code != kNoError)
        return e;
    return change_analysis(c, [&](AnalysisSettings &a) {
        a.math_op = op;  // QVX_MATH_ADD, _SUBTRACT, _MULTIPLY in this order
        return ScpiError{};
    });
}

ScpiError math_operator_query(ScpiCall &c, std::string &r)
{
    // Indexed by the stored operator without a range check: a new operator needs its entry here
    // and its word in math_operator at the same position.
    static constexpr const char *kNames[] = {"ADD", "SUBT", "MULT"};
    r = kNames[inst(c).analysis().math_op];
    return no_parameters(c);
}

// The header's suffix names the target and the parameter the source: `:REFerence2:SAVE CHANnel1`
// stores channel 1 in REF2. The checks ahead of save_reference answer the usual causes as settings
// conflicts with a reason of their own.
ScpiError reference_save(ScpiCall &c, std::string &)
{
    if (ScpiError e = one_parameter(c); e.code != kNoError)
        return e;
    int source = 0;
    if (ScpiError e = source_parameter(c.msg.params[0], source); e.code != kNoError)
        return e;
    // Ruled out before source_captured, which would take a reference number for math.
    if (is_reference(source))
        return {kIllegalParameterValue, "a reference is saved from CHANnel<n> or MATH"};
    const auto cap = c.engine.capture();
    if (!cap)
        return {kSettingsConflict, "no capture yet to save"};
    if (source == kMathSource && !inst(c).analysis().math_on)
        return {kSettingsConflict, "MATH is off: :MATH:DISPlay ON"};
    if (!source_captured(*cap, source))
        return {kSettingsConflict, source_name(source) + " is off in the last capture"};
    std::string why;
    if (!inst(c).save_reference(channel_of(c), source, why))
        return {kExecutionError, why};
    return {};
}

ScpiError reference_display(ScpiCall &c, std::string &)
{
    if (ScpiError e = one_parameter(c); e.code != kNoError)
        return e;
    bool on = false;
    if (ScpiError e = parse_boolean(c.msg.params[0], on); e.code != kNoError)
        return e;
    return change_analysis(c, [&](AnalysisSettings &a) {
        // The index comes from the header's suffix, which match() has already held to 1..channels,
        // so no range check is needed here.
        a.reference_on[channel_of(c)] = on;
        return ScpiError{};
    });
}

ScpiError reference_display_query(ScpiCall &c, std::string &r)
{
    r = inst(c).analysis().reference_on[channel_of(c)] ? "1" : "0";
    return no_parameters(c);
}

namespace {

ScpiError slot_parameter(const ScpiCall &c, std::uint32_t &slot)
{
    Number n;
    if (ScpiError e = number_parameter(c, Unit::None, n); e.code != kNoError)
        return e;
    // MINimum, MAXimum and DEFault become an empty value and so get the same error as -1 or 10: a
    // slot has to be named by its number. `slot` is written only on success.
    const auto v = n.special == Special::None ? near_integer(n.value) : std::optional<long>{};
    if (!v || *v < 0 || *v >= QVX_SETUP_SLOTS)
        return out_of_range("a setup slot is 0 to 9");
    slot = std::uint32_t(*v);
    return {};
}

}  // namespace

// Every setting: the instrument's, the analysis and the probes.
ScpiError setup_save(ScpiCall &c, std::string &)
{
    std::uint32_t slot = 0;
    if (ScpiError e = slot_parameter(c, slot); e.code != kNoError)
        return e;
    Instrument &instrument = inst(c);
    // Gathers the three parts into one value before the library is called; setup_recall takes them
    // apart again, so a new kind of setting has to be added to both.
    const qvx_setup s =
        setup_of(instrument.settings(), instrument.analysis(), instrument.probe(0), instrument.probe(1));
    if (qvx_setup_save(slot, &s) != QVX_OK)
        return {kExecutionError, qvx_last_error_detail()};
    return {};
}

ScpiError setup_recall(ScpiCall &c, std::string &)
{
    std::uint32_t slot = 0;
    if (ScpiError e = slot_parameter(c, slot); e.code != kNoError)
        return e;
    qvx_setup s{};
    if (qvx_status st = qvx_setup_recall(slot, &s); st != QVX_OK)
        return {st == QVX_E_NO_DEVICE ? kSettingsConflict : kExecutionError, qvx_last_error_detail()};
    Instrument &instrument = inst(c);
    std::string why;
    // The instrument's settings come first, then the analysis, then the probes. There is no way
    // back between the steps: when set_analysis refuses, the recalled instrument settings are
    // already in force and the probes keep their old factors.
    if (!instrument.apply(s.settings, why))
        return {kExecutionError, why};
    if (!instrument.set_analysis(analysis_of(s, instrument.analysis()), why))
        return {kExecutionError, why};
    for (int ch = 0; ch < QVX_CHANNELS; ++ch)
        instrument.set_probe(ch, s.probe[ch]);
    return {};
}

}  // namespace qvx::remote
