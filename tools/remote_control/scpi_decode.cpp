// Handlers of :DECode<n>:* (protocol decoding): the decoder of each slot,
// its channels, options, stacked decoder and thresholds, and the last
// capture's annotations as a definite-length block of lines.
#include <cmath>
#include <cstdlib>

#include "scpi_commands.h"
#include "scpi_engine.h"

namespace qvx::remote {

namespace {

// Headers count decoder slots from 1 and the decoding object from 0, so :DECode2 gives slot 1; a
// header sent without a suffix means slot 0.
int slot_of(const ScpiCall &c) { return c.suffixes.empty() ? 0 : c.suffixes[0] - 1; }

ScpiError no_decoding() { return {kExecutionError, "protocol decoding is not available"}; }

// A parameter as text: a quoted string loses its quotes (a doubled quote
// inside becomes one).
std::string text_of(const std::string &p)
{
    // The length check keeps a lone quote character from serving as both its opening and its
    // closing quote. Text whose first and last characters differ is returned as sent.
    if (p.size() >= 2 && (p.front() == '"' || p.front() == '\'') && p.back() == p.front()) {
        std::string out;
        // Starts after the opening quote and stops before the closing one. In "a""b" the first
        // inner quote is copied and the second skipped, which gives a"b.
        for (std::size_t i = 1; i + 1 < p.size(); ++i) {
            out += p[i];
            if (p[i] == p.front() && p[i + 1] == p.front())
                ++i;
        }
        return out;
    }
    return p;
}

// Undoes text_of for double quotes: a"b goes out as "a""b". An empty string still gives two quote
// characters, so the query has a visible reply; the engine adds nothing to the line for an empty
// one.
std::string quoted(const std::string &s)
{
    std::string out = "\"";
    for (char ch : s) {
        out += ch;
        if (ch == '"')
            out += '"';
    }
    return out + "\"";
}

ScpiError refused(const std::string &why) { return {kIllegalParameterValue, why}; }

// Demands exactly n parameters, so handlers can index msg.params up to n - 1 once this has passed.
// `form` is what the error text says was expected.
ScpiError params(const ScpiCall &c, std::size_t n, const char *form)
{
    if (c.msg.params.size() < n)
        return {kMissingParameter, std::string("expected ") + form};
    if (c.msg.params.size() > n)
        return {kParameterNotAllowed, std::string("expected ") + form};
    return {};
}

// An id, or OFF for none.
std::string id_parameter(const std::string &p)
{
    // The quotes go first, so "OFF" in quotes also means none. None is passed on as an empty id,
    // which the queries turn back into OFF.
    const std::string t = text_of(p);
    return mnemonic_matches("OFF", t) ? std::string() : t;
}

}  // namespace

ScpiError decode_decoder(ScpiCall &c, std::string &)
{
    // `decoding` may be null on an engine without decoder slots, so each handler here tests it
    // before anything else uses the pointer.
    if (!c.engine.decoding)
        return no_decoding();
    if (ScpiError e = params(c, 1, "a decoder id or OFF"); e.code != kNoError)
        return e;
    std::string why;
    // A refusal leaves its reason in `why`, which becomes the text of an illegal parameter error.
    if (!c.engine.decoding->set_decoder(slot_of(c), id_parameter(c.msg.params[0]), why))
        return refused(why);
    return {};
}

ScpiError decode_decoder_query(ScpiCall &c, std::string &r)
{
    if (!c.engine.decoding)
        return no_decoding();
    const std::string id = c.engine.decoding->decoder(slot_of(c));
    r = id.empty() ? "OFF" : id;
    // The parameter check can come after the reply is set, because the engine discards the reply
    // of a handler that returns an error.
    return no_parameters(c);
}

ScpiError decode_channel(ScpiCall &c, std::string &)
{
    if (!c.engine.decoding)
        return no_decoding();
    if (ScpiError e = params(c, 2, "<decoder channel>,CHANnel<n>"); e.code != kNoError)
        return e;
    int source = 0;
    // The scope channel is resolved before the slot is touched, so a bad CHANnel<n> leaves the
    // assignment as it was.
    if (ScpiError e = channel_parameter(c.msg.params[1], source); e.code != kNoError)
        return e;
    std::string why;
    if (!c.engine.decoding->set_channel(slot_of(c), text_of(c.msg.params[0]), source, why))
        return refused(why);
    return {};
}

ScpiError decode_channel_query(ScpiCall &c, std::string &r)
{
    if (!c.engine.decoding)
        return no_decoding();
    if (ScpiError e = params(c, 1, "a decoder channel"); e.code != kNoError)
        return e;
    const int source = c.engine.decoding->channel(slot_of(c), text_of(c.msg.params[0]));
    // A negative index means no scope channel is assigned; index 0 is answered as CHAN1.
    r = source < 0 ? "NONE" : "CHAN" + std::to_string(source + 1);
    return {};
}

ScpiError decode_option(ScpiCall &c, std::string &)
{
    if (!c.engine.decoding)
        return no_decoding();
    if (ScpiError e = params(c, 2, "<option>,<value>"); e.code != kNoError)
        return e;
    std::string why;
    if (!c.engine.decoding->set_option(slot_of(c), text_of(c.msg.params[0]), text_of(c.msg.params[1]), why))
        return refused(why);
    return {};
}

ScpiError decode_option_query(ScpiCall &c, std::string &r)
{
    if (!c.engine.decoding)
        return no_decoding();
    if (ScpiError e = params(c, 1, "an option"); e.code != kNoError)
        return e;
    std::string value;
    // An unset option is a warning, not a failure: it is pushed to the queue directly and the
    // handler still returns success. Returning it as the result would make the engine drop the
    // reply.
    if (!c.engine.decoding->option(slot_of(c), text_of(c.msg.params[0]), value))
        c.engine.status().push(
            {kDataQuestionable, "option " + text_of(c.msg.params[0]) + " is not set: the decoder's default applies"});
    r = quoted(value);
    return {};
}

ScpiError decode_stack(ScpiCall &c, std::string &)
{
    if (!c.engine.decoding)
        return no_decoding();
    if (ScpiError e = params(c, 1, "a decoder id or OFF"); e.code != kNoError)
        return e;
    std::string why;
    // Same convention as for the slot's main decoder: an empty id, from OFF, clears the stacked
    // one.
    if (!c.engine.decoding->set_stack(slot_of(c), id_parameter(c.msg.params[0]), why))
        return refused(why);
    return {};
}

ScpiError decode_stack_query(ScpiCall &c, std::string &r)
{
    if (!c.engine.decoding)
        return no_decoding();
    const std::string id = c.engine.decoding->stack(slot_of(c));
    r = id.empty() ? "OFF" : id;
    return no_parameters(c);
}

ScpiError decode_threshold(ScpiCall &c, std::string &)
{
    if (!c.engine.decoding)
        return no_decoding();
    if (ScpiError e = params(c, 2, "CHANnel<n>,<volts>|DEFault"); e.code != kNoError)
        return e;
    int source = 0;
    if (ScpiError e = channel_parameter(c.msg.params[0], source); e.code != kNoError)
        return e;
    Number n;
    if (ScpiError e = parse_number(c.msg.params[1], Unit::Volt, n); e.code != kNoError)
        return e;
    // parse_number also accepts the words for minimum and maximum, which have no meaning for a
    // threshold, so they are turned down here before n.value is used.
    if (n.special == Special::Minimum || n.special == Special::Maximum)
        return refused("a threshold is a number of volts, or DEFault for the record's middle level");
    std::string why;
    // DEFault is passed as NaN, the same marker threshold() returns when no level is set. A
    // refusal here counts as a value out of range, unlike the illegal parameter errors of the
    // other setters.
    if (!c.engine.decoding->set_threshold(slot_of(c), source, n.special == Special::Default ? NAN : n.value, why))
        return out_of_range(why);
    return {};
}

ScpiError decode_threshold_query(ScpiCall &c, std::string &r)
{
    if (!c.engine.decoding)
        return no_decoding();
    if (ScpiError e = params(c, 1, "CHANnel<n>"); e.code != kNoError)
        return e;
    int source = 0;
    if (ScpiError e = channel_parameter(c.msg.params[0], source); e.code != kNoError)
        return e;
    const double v = c.engine.decoding->threshold(slot_of(c), source);
    // NaN compares unequal even to itself, so only isnan finds it. Catching it here keeps it away
    // from format_number.
    if (std::isnan(v)) {
        // SCPI's "not a number", and why in the queue.
        r = "9.9E37";
        c.engine.status().push(
            {kDataQuestionable, "no threshold yet: the record's middle level applies once a capture is decoded"});
        return {};
    }
    r = format_number(v);
    return {};
}

ScpiError decode_data(ScpiCall &c, std::string &r)
{
    if (!c.engine.decoding)
        return no_decoding();
    if (ScpiError e = no_parameters(c); e.code != kNoError)
        return e;
    std::string lines, error, note;
    const int slot = slot_of(c);
    // The block always comes; what is wrong with it goes to the queue. A
    // capture selected in the history answers its own annotations.
    const auto selected = c.engine.history_selection;
    // A selection of 0 means live and reads the slot's last decoded capture. A nonzero one must be
    // answered for that very capture, with no fallback to the latest, or the annotations would not
    // match the waveform being read.
    if (selected) {
        if (!c.engine.decoding->at(slot, selected, lines, error, note))
            error = "capture " + std::to_string(selected) + " is not among the last captures decoder " +
                    std::to_string(slot + 1) + " decoded";
    } else if (!c.engine.decoding->last(slot, lines, error, note)) {
        // last() fails both for a slot without a decoder and for one that has decoded nothing yet;
        // the empty decoder id tells them apart.
        error = c.engine.decoding->decoder(slot).empty() ? "decoder " + std::to_string(slot + 1) + " is off"
                                                         : "no capture decoded yet";
    }
    // The block is built even when `lines` is empty, so a client that expects a block header can
    // still read one. `note` is left out here; the status query reports it.
    r = definite_block(lines);
    if (!error.empty())
        c.engine.status().push({kDataQuestionable, error});
    return {};
}

// TEXT,"<text>" or BYTE,<0..255> (decimal, #H41 or 0x41): the captures
// whose decoded bytes hold it, newest first, at most 1000; -1 when none.
ScpiError decode_search_query(ScpiCall &c, std::string &r)
{
    if (!c.engine.decoding)
        return no_decoding();
    if (ScpiError e = params(c, 2, "TEXT,\"<text>\" or BYTE,<value>"); e.code != kNoError)
        return e;
    std::string bytes;
    if (mnemonic_matches("TEXT", c.msg.params[0])) {
        bytes = text_of(c.msg.params[1]);
        if (bytes.empty())
            return refused("the text to search for is empty");
    } else if (mnemonic_matches("BYTE", c.msg.params[0])) {
        std::string t = c.msg.params[1];
        int base = 10;
        // The prefix is stripped only when something follows it: #H41 becomes 41 in base 16, which
        // is 65. A bare 0x stays whole, and base 10 then stops at the x, so it is refused below.
        if (t.size() > 2 &&
            (t.starts_with("#H") || t.starts_with("#h") || t.starts_with("0x") || t.starts_with("0X"))) {
            t = t.substr(2);
            base = 16;
        }
        char *end = nullptr;
        // 256 stands in for an empty parameter and fails the range check. The check below tests
        // t.empty() first, so `end` is not dereferenced while still null.
        const unsigned long v = t.empty() ? 256 : std::strtoul(t.c_str(), &end, base);
        if (t.empty() || *end || v > 255)
            return refused("a byte is 0 to 255 (decimal, #H41 or 0x41), not " + c.msg.params[1]);
        // Built by count and character so that byte 0 gives a string of length one instead of an
        // empty one.
        bytes = std::string(1, char(v));
    } else {
        return refused("TEXT or BYTE, not " + c.msg.params[0]);
    }
    // The limit of 1000 bounds the length of the reply line.
    const auto seqs = c.engine.decoding->search(slot_of(c), bytes, 1000);
    for (std::size_t i = 0; i < seqs.size(); ++i)
        r += (i ? "," : "") + std::to_string(seqs[i]);
    if (seqs.empty())
        r = "-1";
    return {};
}

ScpiError decode_status_query(ScpiCall &c, std::string &r)
{
    if (!c.engine.decoding)
        return no_decoding();
    std::string lines, error, note;
    // The return value is ignored because only the texts matter here. An error hides the note, and
    // with neither the reply is an empty quoted string.
    c.engine.decoding->last(slot_of(c), lines, error, note);
    r = quoted(error.empty() ? note : error);
    return no_parameters(c);
}

}  // namespace qvx::remote
