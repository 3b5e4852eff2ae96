// The waveform and measurement groups: the last capture of a channel as a
// definite-length block with its preamble, and measurements of it.
#include <cmath>
#include <cstring>

#include "instrument_units.h"
#include "scpi_commands.h"
#include "scpi_engine.h"
#include "scpi_values.h"

namespace qvx::remote {

namespace {

ScpiError no_capture(int channel)
{
    return {kDataQuestionable, "no capture of CHANnel" + std::to_string(channel + 1) + " yet"};
}

// `#<d><length><bytes>`: d digits of length, then the bytes.
std::string definite_block(const std::string &payload)
{
    const std::string len = std::to_string(payload.size());
    return "#" + std::to_string(len.size()) + len + payload;
}

}  // namespace

ScpiError waveform_source(ScpiCall &c, std::string &)
{
    if (ScpiError e = one_parameter(c); e.code != kNoError)
        return e;
    int ch = 0;
    if (ScpiError e = channel_parameter(c.msg.params[0], ch); e.code != kNoError)
        return e;
    c.engine.waveform_source = ch;
    return {};
}

ScpiError waveform_source_query(ScpiCall &c, std::string &r)
{
    r = "CHAN" + std::to_string(c.engine.waveform_source + 1);
    return no_parameters(c);
}

ScpiError waveform_format(ScpiCall &c, std::string &)
{
    if (ScpiError e = one_parameter(c); e.code != kNoError)
        return e;
    const std::string &p = c.msg.params[0];
    if (mnemonic_matches("BYTE", p))
        c.engine.waveform_format = WaveformFormat::Byte;
    else if (mnemonic_matches("WORD", p))
        c.engine.waveform_format = WaveformFormat::Word;
    else if (mnemonic_matches("ASCii", p))
        c.engine.waveform_format = WaveformFormat::Ascii;
    else
        return {kIllegalParameterValue, "expected BYTE, WORD or ASCii"};
    return {};
}

ScpiError waveform_format_query(ScpiCall &c, std::string &r)
{
    static constexpr const char *kNames[] = {"BYTE", "WORD", "", "", "ASC"};
    r = kNames[int(c.engine.waveform_format)];
    return no_parameters(c);
}

// The instrument returns whole records: the only point count is the record's.
ScpiError waveform_points(ScpiCall &c, std::string &)
{
    if (ScpiError e = one_parameter(c); e.code != kNoError)
        return e;
    Number n;
    if (ScpiError e = parse_number(c.msg.params[0], Unit::None, n); e.code != kNoError)
        return e;
    const double len = c.engine.instrument().settings().record_length;
    if (n.special == Special::None && n.value != len)
        return {kDataOutOfRange, "a waveform holds the whole record of " + format_number(len) + " points"};
    return {};
}

ScpiError waveform_points_query(ScpiCall &c, std::string &r)
{
    r = std::to_string(c.engine.instrument().settings().record_length);
    return no_parameters(c);
}

ScpiError waveform_preamble(ScpiCall &c, std::string &r)
{
    if (ScpiError e = no_parameters(c); e.code != kNoError)
        return e;
    Instrument &inst = c.engine.instrument();
    const int ch = c.engine.waveform_source;
    const auto cap = inst.last_capture();
    // The last capture's axes; before the first one, those a capture at the
    // settings would have.
    const qvx_settings s = cap ? cap->settings : inst.settings();
    const double points = cap ? cap->length : s.record_length;
    double x0 = cap ? cap->x0 : 0, dx = cap ? cap->dx : 0;
    if (!cap && qvx_time_axis(&s, &x0, &dx) != QVX_OK)
        return {kExecutionError, qvx_last_error_detail()};
    const WaveformFormat f = c.engine.waveform_format;
    const bool ascii = f == WaveformFormat::Ascii;
    const double yinc = ascii ? 1.0 : s.channel[ch].volts_per_div / kCodesPerDiv * inst.probe(ch);
    const double yorigin = ascii ? 0.0 : zero_code(s.channel[ch].offset);
    r = std::to_string(int(f)) + ",0," + format_number(points) + ",1," + format_number(dx) + "," + format_number(x0) +
        ",0," + format_number(yinc) + "," + format_number(yorigin) + ",0";
    return {};
}

ScpiError waveform_data(ScpiCall &c, std::string &r)
{
    if (ScpiError e = no_parameters(c); e.code != kNoError)
        return e;
    Instrument &inst = c.engine.instrument();
    const int ch = c.engine.waveform_source;
    const auto cap = inst.last_capture();
    if (!cap || !cap->codes[ch] || !cap->volts[ch])
        return no_capture(ch);
    const std::size_t n = cap->length;
    std::string payload;
    switch (c.engine.waveform_format) {
    case WaveformFormat::Byte:
        payload.resize(n);
        for (std::size_t i = 0; i < n; ++i)
            payload[i] = char(std::uint8_t(cap->codes[ch][i]));
        break;
    case WaveformFormat::Word:
        payload.resize(2 * n);
        for (std::size_t i = 0; i < n; ++i) {
            payload[2 * i] = char(cap->codes[ch][i] & 0xFF);
            payload[2 * i + 1] = char(cap->codes[ch][i] >> 8);
        }
        break;
    case WaveformFormat::Ascii: {
        const double probe = inst.probe(ch);
        payload.reserve(n * 10);
        for (std::size_t i = 0; i < n; ++i) {
            if (i)
                payload += ',';
            payload += format_number(cap->volts[ch][i] * probe);
        }
        break;
    }
    }
    r = definite_block(payload);
    return {};
}

ScpiError measure(ScpiCall &c, std::string &r)
{
    struct Item {
        const char *name;
        int measurement;
        double scale;    // of the libqvx value: duty cycle in percent
        bool volts;      // scaled by the probe
    };
    static constexpr Item kItems[] = {
        {"FREQuency", QVX_MEAS_FREQUENCY, 1, false}, {"PERiod", QVX_MEAS_PERIOD, 1, false},
        {"VPP", QVX_MEAS_PEAK_TO_PEAK, 1, true},     {"VMAX", QVX_MEAS_MAXIMUM, 1, true},
        {"VMIN", QVX_MEAS_MINIMUM, 1, true},         {"VAVerage", QVX_MEAS_MEAN, 1, true},
        {"VRMS", QVX_MEAS_RMS, 1, true},             {"RISetime", QVX_MEAS_RISE_TIME, 1, false},
        {"FALLtime", QVX_MEAS_FALL_TIME, 1, false},  {"DUTYcycle", QVX_MEAS_DUTY_CYCLE, 100, false},
    };
    const Item *item = nullptr;
    for (const auto &it : kItems)
        if (mnemonic_matches(it.name, c.msg.path.back().name))
            item = &it;
    if (!item)
        return {kUndefinedHeader, {}};
    if (c.msg.params.size() > 1)
        return {kParameterNotAllowed, "a measurement takes at most a channel"};
    int ch = c.engine.waveform_source;
    if (!c.msg.params.empty())
        if (ScpiError e = channel_parameter(c.msg.params[0], ch); e.code != kNoError)
            return e;
    Instrument &inst = c.engine.instrument();
    const auto cap = inst.last_capture();
    // A value the signal does not allow answers 9.9E37 (SCPI's "not a
    // number") and says why in the queue.
    r = "9.9E37";
    if (!cap || !cap->volts[ch]) {
        c.engine.status().push(no_capture(ch));
        return {};
    }
    // The samples at converter codes 0 and 255 left the screen; a grounded
    // channel is drawn, not converted, and has no such limits.
    const qvx_channel_settings &cs = cap->settings.channel[ch];
    const double step = cs.volts_per_div / kCodesPerDiv;
    const int z = zero_code(cs.offset);
    const bool ground = cs.coupling == QVX_COUPLING_GND;
    const qvx_waveform w{cap->volts[ch], cap->length, cap->dx, ground ? -INFINITY : -z * step,
                         ground ? INFINITY : (255 - z) * step};
    double v = 0;
    const qvx_status st = qvx_measure(&w, item->measurement, &v);
    if (st != QVX_OK) {
        // An edge faster than a sample: the bound it lies below goes with the error.
        const std::string bound = st == QVX_E_UNRESOLVED ? ", below " + format_number(v) + " s" : "";
        const ScpiError e{kDataQuestionable,
                          std::string(qvx_strerror(st)) + bound + " on CHANnel" + std::to_string(ch + 1)};
        c.engine.status().push(e);
        return {};
    }
    r = format_number(v * item->scale * (item->volts ? inst.probe(ch) : 1.0));
    return {};
}

}  // namespace qvx::remote
