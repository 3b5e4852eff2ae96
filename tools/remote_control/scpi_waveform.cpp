// The waveform and measurement groups: the last capture of a channel as a
// definite-length block with its preamble, and measurements of it.
#include <cmath>
#include <cstring>
#include <vector>

#include "instrument_units.h"
#include "scpi_commands.h"
#include "scpi_engine.h"
#include "scpi_values.h"

namespace qvx::remote {

namespace {

ScpiError no_capture(int source) { return {kDataQuestionable, "no capture of " + source_name(source) + " yet"}; }

}  // namespace

// `#<d><length><bytes>`: d digits of length, then the bytes.
std::string definite_block(const std::string &payload)
{
    // A payload of 1200 bytes goes out as `#41200` followed by the bytes, an empty one as `#10`.
    // The count of digits is itself one character, so the form holds for lengths of up to nine
    // digits.
    const std::string len = std::to_string(payload.size());
    return "#" + std::to_string(len.size()) + len + payload;
}

// The parameter is read into a local first, so a refused one leaves the engine's source as it was.
// The stored source then serves the preamble, the data blocks and measurements without a
// parameter.
ScpiError waveform_source(ScpiCall &c, std::string &)
{
    if (ScpiError e = one_parameter(c); e.code != kNoError)
        return e;
    int source = 0;
    if (ScpiError e = source_parameter(c.msg.params[0], source); e.code != kNoError)
        return e;
    c.engine.waveform_source = source;
    return {};
}

ScpiError waveform_source_query(ScpiCall &c, std::string &r)
{
    const int source = c.engine.waveform_source;
    r = source >= kMathSource ? source_name(source) : "CHAN" + std::to_string(source + 1);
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
    // Indexed by the value of WaveformFormat, so the order has to follow the enum: the empty
    // strings fill indexes 2 and 3, and ASC stands at 4. The preamble sends the same integer.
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
    // MIN, MAX and DEF all mean the one possible count and pass without a comparison. A number
    // must equal it: with a record of 1000 points `1e3` is accepted and `999` gets
    // kDataOutOfRange. Nothing is stored either way.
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
    const int source = c.engine.waveform_source;
    const WaveformFormat f = c.engine.waveform_format;
    if (source >= kMathSource && f != WaveformFormat::Ascii)
        return {kSettingsConflict, source_name(source) + " is sent in volts only: :WAVeform:FORMat ASCii"};
    // Only keeps the index into the channels valid for math and references: these get past the
    // check above in ASCii alone, where the scale below does not look at the channel.
    const int ch = source >= kMathSource ? 0 : source;
    const auto cap = source_capture(c, source);
    if (is_reference(source) && !cap)
        return {kSettingsConflict, source_name(source) + " is empty"};
    // The last capture's axes; before the first one, those a capture at the
    // settings would have.
    const qvx_settings s = cap ? cap->settings : inst.settings();
    const double points = cap ? cap->length : s.record_length;
    double x0 = cap ? cap->x0 : 0, dx = cap ? cap->dx : 0;
    if (!cap && qvx_time_axis(&s, &x0, &dx) != QVX_OK)
        return {kExecutionError, qvx_last_error_detail()};
    const bool ascii = f == WaveformFormat::Ascii;
    // Volts per code, with the probe factor as it is now: at 1 V per division and a factor of 10,
    // a step is 10 / kCodesPerDiv volts. ASCii values are volts with the probe already applied, so
    // increment 1 and origin 0 leave them unchanged.
    const double yinc = ascii ? 1.0 : s.channel[ch].volts_per_div / kCodesPerDiv * inst.probe(ch);
    const double yorigin = ascii ? 0.0 : zero_code(s.channel[ch].offset);
    r = std::to_string(int(f)) + ",0," + format_number(points) + ",1," + format_number(dx) + "," + format_number(x0) +
        ",0," + format_number(yinc) + "," + format_number(yorigin) + ",0";
    return {};
}

namespace {

// The block of the source's record (or, `lower`, of an envelope's lower edge).
ScpiError waveform_block(ScpiCall &c, bool lower, std::string &r)
{
    if (ScpiError e = no_parameters(c); e.code != kNoError)
        return e;
    Instrument &inst = c.engine.instrument();
    const int source = c.engine.waveform_source;
    const WaveformFormat format = c.engine.waveform_format;
    // Held to the end, because for a channel `codes` and `volts` point into this capture.
    const auto cap = source_capture(c, source);
    if (source >= kMathSource) {
        if (format != WaveformFormat::Ascii)
            return {kSettingsConflict, source_name(source) + " is sent in volts only: :WAVeform:FORMat ASCii"};
        if (lower)
            return {kSettingsConflict, source_name(source) + " has no envelope"};
        if (is_reference(source) && !cap)
            return {kSettingsConflict, source_name(source) + " is empty"};
    }
    // A capture can exist without this channel's samples; that is answered like no capture at all.
    if (!cap || (source < QVX_CHANNELS && (!cap->codes[source] || !cap->volts[source])))
        return no_capture(source);
    const std::size_t n = cap->length;
    // For math and references `codes` stays null. The format check above is what keeps them out of
    // the BYTE and WORD loops, which read it.
    const std::uint16_t *codes = nullptr;
    const double *volts = nullptr;
    // Declared outside the branch so that samples source_waveform puts here outlive the loop that
    // reads `volts`.
    std::vector<double> math;
    if (source >= kMathSource) {
        qvx_waveform w{};
        if (ScpiError e = source_waveform(c, *cap, source, math, w, false); e.code != kNoError)
            return e;
        volts = w.volts;
    } else if (lower) {
        if (qvx_capture_envelope_min(cap.get(), std::uint32_t(source), &volts, &codes) != QVX_OK)
            return {kSettingsConflict, "the last capture is no envelope: :ACQuire:TYPE ENVelope"};
    } else {
        codes = cap->codes[source];
        volts = cap->volts[source];
    }
    std::string payload;
    switch (format) {
    case WaveformFormat::Byte:
        payload.resize(n);
        for (std::size_t i = 0; i < n; ++i)
            payload[i] = char(std::uint8_t(codes[i]));
        break;
    case WaveformFormat::Word:
        payload.resize(2 * n);
        // Low byte first: code 0x1234 is sent as 0x34, 0x12, so the block has twice as many bytes
        // as the record has points.
        for (std::size_t i = 0; i < n; ++i) {
            payload[2 * i] = char(codes[i] & 0xFF);
            payload[2 * i + 1] = char(codes[i] >> 8);
        }
        break;
    case WaveformFormat::Ascii: {
        // A channel's volts are stored without the probe factor, which is applied here; the other
        // sources get 1.0 and go out as source_waveform gave them.
        const double probe = source < QVX_CHANNELS ? inst.probe(source) : 1.0;
        payload.reserve(n * 10);
        for (std::size_t i = 0; i < n; ++i) {
            if (i)
                payload += ',';
            payload += format_number(volts[i] * probe);
        }
        break;
    }
    }
    r = definite_block(payload);
    return {};
}

}  // namespace

ScpiError waveform_data(ScpiCall &c, std::string &r) { return waveform_block(c, false, r); }
ScpiError waveform_minimum_data(ScpiCall &c, std::string &r) { return waveform_block(c, true, r); }

namespace {

// Name, measurement, factor for the reply, and whether the result is in volts and so takes the
// probe factor. The 100 turns a duty cycle of 0.25 into 25.
constexpr MeasureItem kItems[] = {
    {"FREQuency", QVX_MEAS_FREQUENCY, 1, false},
    {"PERiod", QVX_MEAS_PERIOD, 1, false},
    {"VPP", QVX_MEAS_PEAK_TO_PEAK, 1, true},
    {"VMAX", QVX_MEAS_MAXIMUM, 1, true},
    {"VMIN", QVX_MEAS_MINIMUM, 1, true},
    {"VAVerage", QVX_MEAS_MEAN, 1, true},
    {"VRMS", QVX_MEAS_RMS, 1, true},
    {"RISetime", QVX_MEAS_RISE_TIME, 1, false},
    {"FALLtime", QVX_MEAS_FALL_TIME, 1, false},
    {"DUTYcycle", QVX_MEAS_DUTY_CYCLE, 100, false},
};

}  // namespace

// Returns the first entry that matches in short or long form, or null. The pointer goes into the
// constant table, so it stays valid and must not be freed.
const MeasureItem *find_measure_item(std::string_view name)
{
    for (const auto &it : kItems)
        if (mnemonic_matches(it.name, name))
            return &it;
    return nullptr;
}

ScpiError measure(ScpiCall &c, std::string &r)
{
    const MeasureItem *item = find_measure_item(c.msg.path.back().name);
    if (!item)
        return {kUndefinedHeader, {}};
    if (c.msg.params.size() > 1)
        return {kParameterNotAllowed, "a measurement takes at most a source"};
    // A source given as parameter counts for this query only; the engine's waveform source is not
    // changed.
    int source = c.engine.waveform_source;
    if (!c.msg.params.empty())
        if (ScpiError e = source_parameter(c.msg.params[0], source); e.code != kNoError)
            return e;
    Instrument &inst = c.engine.instrument();
    const auto cap = source_capture(c, source);
    if (is_reference(source) && !cap)
        return {kSettingsConflict, source_name(source) + " is empty"};
    // A value the signal does not allow answers 9.9E37 (SCPI's "not a
    // number") and says why in the queue.
    r = "9.9E37";
    if (!cap || (source < QVX_CHANNELS && !cap->volts[source])) {
        // Pushed, not returned: the call ends without an error and the 9.9E37 in `r` stands as the
        // reply.
        c.engine.status().push(no_capture(source));
        return {};
    }
    std::vector<double> math;
    qvx_waveform w{};
    if (ScpiError e = source_waveform(c, *cap, source, math, w); e.code != kNoError)
        return e;
    double v = 0;
    const qvx_status st = qvx_measure(&w, item->measurement, &v);
    if (st != QVX_OK) {
        // An edge faster than a sample: the bound it lies below goes with the error.
        const std::string bound = st == QVX_E_UNRESOLVED ? ", below " + format_number(v) + " s" : "";
        const ScpiError e{kDataQuestionable, std::string(qvx_strerror(st)) + bound + " on " + source_name(source)};
        c.engine.status().push(e);
        return {};
    }
    // Only volts of a real channel take the probe: 0.5 V peak to peak at factor 10 answers 5,
    // while a frequency stays as measured.
    r = format_number(v * item->scale * (item->volts && source < QVX_CHANNELS ? inst.probe(source) : 1.0));
    return {};
}

}  // namespace qvx::remote
