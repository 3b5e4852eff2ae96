// The capture history over SCPI: what it holds, a selection per connection
// that :WAVeform and :MEASure then answer for, and the search.
#include <cmath>
#include <string>

#include "scpi_commands.h"
#include "scpi_engine.h"
#include "scpi_values.h"

namespace qvx::remote {

namespace {

// A search answers at most this many seqs.
constexpr std::size_t kSearchResults = 1000;

// The unit in which a search value for this measurement is parsed; anything that is not a time,
// frequency or duty cycle is taken as volts.
Unit unit_of(int measurement)
{
    switch (measurement) {
    case QVX_MEAS_FREQUENCY: return Unit::Hertz;
    case QVX_MEAS_PERIOD:
    case QVX_MEAS_RISE_TIME:
    case QVX_MEAS_FALL_TIME: return Unit::Second;
    case QVX_MEAS_DUTY_CYCLE: return Unit::None;
    default: return Unit::Volt;
    }
}

// A seq as sent: a whole number from 1.
bool parse_seq(const std::string &text, std::uint64_t &out)
{
    // Nineteen digits are at most 9999999999999999999, which is below 2^64, so the multiplication
    // below cannot overflow. Leading zeros count towards the limit.
    if (text.empty() || text.size() > 19)
        return false;
    std::uint64_t v = 0;
    for (char ch : text) {
        if (ch < '0' || ch > '9')
            return false;
        v = v * 10 + std::uint64_t(ch - '0');
    }
    out = v;
    // Zero is refused because history_selection uses it for live.
    return v > 0;
}

}  // namespace

// The live case goes through the engine's cached capture, so queries on one line agree with each
// other. A selected capture is looked up anew on each call and may be gone by then; the null
// result is the caller's to handle, as the reason in `why` is not passed on.
std::shared_ptr<const qvx_capture_data> shown_capture(ScpiCall &c)
{
    Instrument &instrument = inst(c);
    if (c.engine.history_selection == 0)
        return c.engine.capture();  // the line's one capture
    std::string why;
    return instrument.history_capture(c.engine.history_selection, why);
}

ScpiError history_count(ScpiCall &c, std::string &r)
{
    r = std::to_string(inst(c).history_count());
    return no_parameters(c);
}

ScpiError history_range(ScpiCall &c, std::string &r)
{
    std::uint64_t oldest = 0, newest = 0;
    if (!inst(c).history_range(oldest, newest))
        r = "0,0";  // nothing held yet
    else
        r = std::to_string(oldest) + "," + std::to_string(newest);
    return no_parameters(c);
}

ScpiError history_select(ScpiCall &c, std::string &)
{
    if (ScpiError e = one_parameter(c); e.code != kNoError)
        return e;
    const std::string &p = c.msg.params[0];
    // LIVE is tested first, since parse_seq accepts digits only.
    if (mnemonic_matches("LIVE", p)) {
        c.engine.history_selection = 0;
        return {};
    }
    std::uint64_t seq = 0;
    if (!parse_seq(p, seq))
        return {kIllegalParameterValue, "a capture's sequence number (1, 2, ...) or LIVE"};
    std::string why;
    // The capture is fetched only to prove that it is held. Just its number is stored, so
    // selecting does not keep the capture in memory, and a failed lookup leaves the earlier
    // selection in place.
    if (!inst(c).history_capture(seq, why)) {
        std::uint64_t oldest = 0, newest = 0;
        const std::string held = inst(c).history_range(oldest, newest)
                                     ? " (held: " + std::to_string(oldest) + " to " + std::to_string(newest) + ")"
                                     : " (the history is empty)";
        return out_of_range(why + held);
    }
    c.engine.history_selection = seq;
    return {};
}

ScpiError history_select_query(ScpiCall &c, std::string &r)
{
    r = c.engine.history_selection == 0 ? "LIVE" : std::to_string(c.engine.history_selection);
    return no_parameters(c);
}

// :HISTory:PIN <seq>[,ON|OFF]: a pinned capture stays in memory and is
// never dropped (ON when left out).
ScpiError history_pin(ScpiCall &c, std::string &)
{
    const auto &p = c.msg.params;
    if (p.empty())
        return {kMissingParameter, "<seq>[,ON|OFF]"};
    if (p.size() > 2)
        return {kParameterNotAllowed, "<seq>[,ON|OFF]"};
    std::uint64_t seq = 0;
    if (!parse_seq(p[0], seq))
        return {kIllegalParameterValue, "a capture's sequence number (1, 2, ...)"};
    // Stays true when the second parameter is left out, so a bare sequence number pins.
    bool on = true;
    if (p.size() == 2)
        if (ScpiError e = parse_boolean(p[1], on); e.code != kNoError)
            return e;
    std::string why;
    if (!inst(c).history_pin(seq, on, why))
        return out_of_range(why);
    return {};
}

ScpiError history_search(ScpiCall &c, std::string &r)
{
    const auto &p = c.msg.params;
    if (p.size() < 4)
        return {kMissingParameter, "<item>,<source>,GT|LT,<value>"};
    if (p.size() > 4)
        return {kParameterNotAllowed, "<item>,<source>,GT|LT,<value>"};
    const MeasureItem *item = find_measure_item(p[0]);
    if (!item)
        return {kIllegalParameterValue, "not a :MEASure item (FREQuency, PERiod, VPP, VMAX, ...): " + p[0]};
    int source = 0;
    if (ScpiError e = source_parameter(p[1], source); e.code != kNoError)
        return e;
    // Sources are numbered with the channels first, then MATH and the references, so this one
    // comparison turns away both of the latter.
    if (source >= QVX_CHANNELS)
        return {kIllegalParameterValue, "the history searches CHANnel1 and CHANnel2"};
    bool above;
    if (mnemonic_matches("GT", p[2]))
        above = true;
    else if (mnemonic_matches("LT", p[2]))
        above = false;
    else
        return {kIllegalParameterValue, "GT or LT, not " + p[2]};
    Number n;
    if (ScpiError e = parse_number(p[3], unit_of(item->measurement), n); e.code != kNoError)
        return e;
    // MINimum, MAXimum and DEFault parse as numbers but give nothing to compare with, and neither
    // does an infinity or NaN.
    if (n.special != Special::None || !std::isfinite(n.value))
        return {kIllegalParameterValue, "a value to compare with"};
    // The value as :MEASure answers it (probe, percent) back to libqvx's units.
    Instrument &instrument = inst(c);
    // Divides out what the reply was multiplied by. With an item scale of 1 and a probe factor of
    // 10, a limit of 5 V is compared as 0.5; with a scale of 100 for percent, 50 becomes 0.5.
    // Items not in volts ignore the probe.
    const double k = item->scale * (item->volts ? instrument.probe(source) : 1.0);
    const auto seqs = instrument.history_search(item->measurement, source, above, n.value / k, kSearchResults);
    // Without this an empty result would leave the reply empty, and the engine would send nothing
    // for the query.
    if (seqs.empty()) {
        r = "-1";
        return {};
    }
    for (std::size_t i = 0; i < seqs.size(); ++i)
        r += (i ? "," : "") + std::to_string(seqs[i]);
    return {};
}

}  // namespace qvx::remote
