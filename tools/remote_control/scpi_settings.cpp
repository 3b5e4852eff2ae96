// The vertical, horizontal and trigger settings: values off the
// instrument's grid are refused with -222, never rounded.
#include <cmath>

#include "instrument_units.h"
#include "scpi_commands.h"
#include "scpi_engine.h"
#include "scpi_values.h"

namespace qvx::remote {

// ---- Vertical ------------------------------------------------------------------

ScpiError display(ScpiCall &c, std::string &)
{
    if (ScpiError e = one_parameter(c); e.code != kNoError)
        return e;
    bool on = false;
    if (ScpiError e = parse_boolean(c.msg.params[0], on); e.code != kNoError)
        return e;
    const int ch = channel_of(c);
    // The check and the change both run on the settings handed to the lambda, so an error returned
    // from it leaves s as it was.
    return change_settings(c, [&](qvx_settings &s) {
        // The index 1 - ch names the other of two channels: for channel 0 it is 1 and the reverse.
        // Switching a channel on is not restricted.
        if (!on && !s.channel[1 - ch].enabled)
            return ScpiError{kSettingsConflict, "one channel must stay on"};
        s.channel[ch].enabled = on ? 1 : 0;
        return ScpiError{};
    });
}
ScpiError display_query(ScpiCall &c, std::string &r)
{
    r = inst(c).settings().channel[channel_of(c)].enabled ? "1" : "0";
    // The parameter check comes last in the queries, so r is already filled when it fails; the
    // returned code decides whether the reply counts.
    return no_parameters(c);
}

ScpiError scale(ScpiCall &c, std::string &)
{
    Number n;
    if (ScpiError e = number_parameter(c, Unit::Volt, n); e.code != kNoError)
        return e;
    const int ch = channel_of(c);
    // Clients speak in volts at the probe tip, while the settings hold volts at the input. With a
    // factor of 10, a request for 2 V/div looks up 0.2 in the list, and the query multiplies by 10
    // again.
    const double probe = inst(c).probe(ch);
    const auto &list = volts_per_div_list();
    // This value stays for DEFault. It is an input scale, so with a probe factor of 10 the query
    // then answers 10.
    double vpd = 1.0;
    // MINimum and MAXimum rely on the list being sorted from the smallest scale to the largest, as
    // does the range in the error text.
    if (n.special == Special::Minimum)
        vpd = list.front();
    else if (n.special == Special::Maximum)
        vpd = list.back();
    else if (n.special == Special::None) {
        const auto v = listed(list, n.value / probe);
        // The limits in the message are multiplied by the probe factor, so that they are in the
        // same volts as the value the client sent.
        if (!v)
            return out_of_range(format_number(n.value) + " V/div is not a scale of this channel (" +
                                format_number(list.front() * probe) + " to " + format_number(list.back() * probe) +
                                " in 1-2-5 steps)");
        vpd = *v;
    }
    return change_settings(c, [&](qvx_settings &s) {
        s.channel[ch].volts_per_div = vpd;
        return ScpiError{};
    });
}
ScpiError scale_query(ScpiCall &c, std::string &r)
{
    const int ch = channel_of(c);
    r = format_number(inst(c).settings().channel[ch].volts_per_div * inst(c).probe(ch));
    return no_parameters(c);
}

ScpiError offset(ScpiCall &c, std::string &)
{
    Number n;
    if (ScpiError e = number_parameter(c, Unit::Volt, n); e.code != kNoError)
        return e;
    const int ch = channel_of(c);
    const double probe = inst(c).probe(ch);
    return change_settings(c, [&](qvx_settings &s) {
        // The scale is read from the settings being changed, because both the grid and the range
        // of the offset depend on it.
        const double vpd = s.channel[ch].volts_per_div;
        // DEFault places the two channels apart: fraction 0.75 for channel 0 and 0.25 for channel
        // 1.
        double fraction = ch == 0 ? 0.75 : 0.25;  // the opening default
        if (n.special == Special::Minimum)
            fraction = kTopCode / kScreenCodes;  // the 0 V line at the top: the lowest centre voltage
        else if (n.special == Special::Maximum)
            fraction = 0;
        else if (n.special == Special::None) {
            // The offset is stored as a fraction of the screen, not in volts. The conversion gives
            // no value when the voltage is off the grid or out of range, and the error text works
            // out the step and both limits for the present scale and probe.
            const auto f = offset_fraction_for(n.value / probe, vpd);
            if (!f)
                return out_of_range("offset " + format_number(n.value) + " V is not on the " +
                                    format_number(vpd * probe / kCodesPerDiv) + " V grid within " +
                                    format_number(centre_volts(kTopCode / kScreenCodes, vpd) * probe) + " to " +
                                    format_number(centre_volts(0, vpd) * probe) + " V");
            fraction = *f;
        }
        s.channel[ch].offset = fraction;
        return ScpiError{};
    });
}
ScpiError offset_query(ScpiCall &c, std::string &r)
{
    const int ch = channel_of(c);
    // One copy of the channel supplies both the offset and the scale, so the two belong to the
    // same read.
    const qvx_channel_settings s = inst(c).settings().channel[ch];
    r = format_number(centre_volts(s.offset, s.volts_per_div) * inst(c).probe(ch));
    return no_parameters(c);
}

ScpiError coupling(ScpiCall &c, std::string &)
{
    int which = 0;
    if (ScpiError e = word_parameter(c, {"AC", "DC", "GND"}, which); e.code != kNoError)
        return e;
    // The entries must stand in the same order as the words above, since `which` is an index into
    // both: GND gives 2 and so QVX_COUPLING_GND.
    static constexpr int kCouplings[] = {QVX_COUPLING_AC, QVX_COUPLING_DC, QVX_COUPLING_GND};
    const int ch = channel_of(c);
    return change_settings(c, [&](qvx_settings &s) {
        s.channel[ch].coupling = kCouplings[which];
        return ScpiError{};
    });
}
ScpiError coupling_query(ScpiCall &c, std::string &r)
{
    const int k = inst(c).settings().channel[channel_of(c)].coupling;
    // A value that is neither AC nor GND is answered as DC.
    r = k == QVX_COUPLING_AC ? "AC" : k == QVX_COUPLING_GND ? "GND" : "DC";
    return no_parameters(c);
}

constexpr double kMinProbe = 0.001, kMaxProbe = 10000;

ScpiError probe(ScpiCall &c, std::string &)
{
    Number n;
    if (ScpiError e = number_parameter(c, Unit::None, n); e.code != kNoError)
        return e;
    // DEFault gives a factor of 1. A plain number also starts at 1 and is replaced once its range
    // has been checked.
    double x = n.special == Special::Minimum ? kMinProbe : n.special == Special::Maximum ? kMaxProbe : 1.0;
    if (n.special == Special::None) {
        // The range is tested in negated form, so that a NaN, which fails both comparisons, would
        // be refused as well. Zero and negative factors are refused too, which matters because the
        // other handlers divide by the factor.
        if (!(n.value >= kMinProbe && n.value <= kMaxProbe))
            return out_of_range("a probe factor is 0.001 to 10000");
        x = n.value;
    }
    // The factor is set on the instrument object directly, without change_settings, and no volts
    // setting is rewritten here. A channel at 0.1 V/div whose factor goes from 1 to 10 therefore
    // answers 1 to the scale query.
    inst(c).set_probe(channel_of(c), x);
    return {};
}
ScpiError probe_query(ScpiCall &c, std::string &r)
{
    r = format_number(inst(c).probe(channel_of(c)));
    return no_parameters(c);
}

// ---- Horizontal and trigger ----------------------------------------------------

ScpiError timebase_scale(ScpiCall &c, std::string &)
{
    Number n;
    if (ScpiError e = number_parameter(c, Unit::Second, n); e.code != kNoError)
        return e;
    const auto &list = time_base_list();
    // DEFault is 1 ms/div.
    double t = 1e-3;
    if (n.special == Special::Minimum)
        t = list.front().time_per_div;
    else if (n.special == Special::Maximum)
        t = list.back().time_per_div;
    else if (n.special == Special::None) {
        // The value must be one of the listed time bases; one between two steps gives no result
        // and is refused.
        const auto v = listed_time_base(n.value);
        if (!v)
            return out_of_range(format_number(n.value) + " s/div is not a time base of this instrument (" +
                                format_number(list.front().time_per_div) + " to " +
                                format_number(list.back().time_per_div) + " in 1-2-4 steps)");
        t = *v;
    }
    return change_settings(c, [&](qvx_settings &s) {
        s.time_per_div = t;
        return ScpiError{};
    });
}
ScpiError timebase_scale_query(ScpiCall &c, std::string &r)
{
    r = format_number(inst(c).settings().time_per_div);
    return no_parameters(c);
}

ScpiError timebase_position(ScpiCall &c, std::string &)
{
    Number n;
    if (ScpiError e = number_parameter(c, Unit::Second, n); e.code != kNoError)
        return e;
    return change_settings(c, [&](qvx_settings &s) {
        // The fractions run against the sign of the position: MINimum is 1.0 and MAXimum is 0.0,
        // with DEFault in the middle at 0.5. At 1 ms/div the range is -5 ms to 5 ms.
        double fraction = n.special == Special::Minimum ? 1.0 : n.special == Special::Maximum ? 0.0 : 0.5;
        if (n.special == Special::None) {
            // The grid is a tenth of a division, so at 1 ms/div 0.3 ms is on it and 0.35 ms is
            // refused. The time base comes from the settings being changed, since it sets both the
            // step and the range.
            const auto f = position_fraction_for(n.value, s.time_per_div);
            if (!f)
                return out_of_range("position " + format_number(n.value) + " s is not on the " +
                                    format_number(s.time_per_div / 10) + " s grid within +-" +
                                    format_number(5 * s.time_per_div) + " s");
            fraction = *f;
        }
        // Since a fraction is stored, the same setting stands for another time once time_per_div
        // changes: a position of 2 ms at 1 ms/div reads as 4 ms at 2 ms/div.
        s.trigger_position = fraction;
        return ScpiError{};
    });
}
ScpiError timebase_position_query(ScpiCall &c, std::string &r)
{
    const qvx_settings s = inst(c).settings();
    r = format_number(position_seconds(s.trigger_position, s.time_per_div));
    return no_parameters(c);
}

ScpiError sweep(ScpiCall &c, std::string &)
{
    int which = 0;
    if (ScpiError e = word_parameter(c, {"AUTO", "NORMal", "SINGle"}, which); e.code != kNoError)
        return e;
    // The order must match the word list above, because `which` indexes both.
    static constexpr int kModes[] = {QVX_SWEEP_AUTO, QVX_SWEEP_NORMAL, QVX_SWEEP_SINGLE};
    return change_settings(c, [&](qvx_settings &s) {
        s.sweep_mode = kModes[which];
        return ScpiError{};
    });
}
ScpiError sweep_query(ScpiCall &c, std::string &r)
{
    const int m = inst(c).settings().sweep_mode;
    // The reply is the short form of the word that sweep accepts, so it can be sent back as it is.
    // Other values are answered as AUTO.
    r = m == QVX_SWEEP_NORMAL ? "NORM" : m == QVX_SWEEP_SINGLE ? "SING" : "AUTO";
    return no_parameters(c);
}

ScpiError trigger_source(ScpiCall &c, std::string &)
{
    if (ScpiError e = one_parameter(c); e.code != kNoError)
        return e;
    int ch = 0;
    if (ScpiError e = channel_parameter(c.msg.params[0], ch); e.code != kNoError)
        return e;
    return change_settings(c, [&](qvx_settings &s) {
        // Channels count from 0 in the settings and from 1 in the protocol, so the query below
        // adds 1.
        s.trigger_source = ch;
        return ScpiError{};
    });
}
ScpiError trigger_source_query(ScpiCall &c, std::string &r)
{
    r = "CHAN" + std::to_string(inst(c).settings().trigger_source + 1);
    return no_parameters(c);
}

ScpiError trigger_level(ScpiCall &c, std::string &)
{
    Number n;
    if (ScpiError e = number_parameter(c, Unit::Volt, n); e.code != kNoError)
        return e;
    return change_settings(c, [&](qvx_settings &s) {
        // The level belongs to the current trigger source, so the probe factor, scale and offset
        // are all that channel's. Sending the source before the level therefore matters when both
        // change.
        const int ch = s.trigger_source;
        const double probe = inst(c).probe(ch);
        const double vpd = s.channel[ch].volts_per_div;
        // z is the code at which the source channel shows 0 V. A code k stands for (k - z) * vpd /
        // kCodesPerDiv volts, so code 0 gives the lowest level and kTopCode the highest. With z at
        // 100, MINimum lies 100 steps below 0 V.
        const int z = zero_code(s.channel[ch].offset);
        // DEFault is a level of 0 V.
        double level = 0;
        if (n.special == Special::Minimum)
            level = -z * vpd / kCodesPerDiv;
        else if (n.special == Special::Maximum)
            level = (kTopCode - z) * vpd / kCodesPerDiv;
        else if (n.special == Special::None) {
            const auto v = trigger_level_on_grid(n.value / probe, s.channel[ch].offset, vpd);
            if (!v)
                return out_of_range("level " + format_number(n.value) + " V is not on the " +
                                    format_number(vpd * probe / kCodesPerDiv) + " V grid within " +
                                    format_number(-z * vpd / kCodesPerDiv * probe) + " to " +
                                    format_number((kTopCode - z) * vpd / kCodesPerDiv * probe) + " V");
            level = *v;
        }
        // The level is kept in volts at the input, without the probe factor, which the query
        // multiplies in again.
        s.trigger_level = level;
        return ScpiError{};
    });
}
ScpiError trigger_level_query(ScpiCall &c, std::string &r)
{
    const qvx_settings s = inst(c).settings();
    r = format_number(s.trigger_level * inst(c).probe(s.trigger_source));
    return no_parameters(c);
}

ScpiError slope(ScpiCall &c, std::string &)
{
    int which = 0;
    if (ScpiError e = word_parameter(c, {"POSitive", "NEGative"}, which); e.code != kNoError)
        return e;
    return change_settings(c, [&](qvx_settings &s) {
        // Index 0 is POSitive, the first word of the list above.
        s.trigger_slope = which == 0 ? QVX_SLOPE_RISING : QVX_SLOPE_FALLING;
        return ScpiError{};
    });
}
ScpiError slope_query(ScpiCall &c, std::string &r)
{
    // Only the falling slope is tested for, so another value is answered as POS.
    r = inst(c).settings().trigger_slope == QVX_SLOPE_FALLING ? "NEG" : "POS";
    return no_parameters(c);
}

}  // namespace qvx::remote
