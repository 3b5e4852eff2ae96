/*
 * Turns a parsed program message into a call of its handler, by way of one table of headers.
 * dispatch_scpi looks the header up through find_command and match, then calls the entry's command
 * or query handler with a ScpiCall holding the engine, the message and the numeric suffixes.
 * Handlers answer through the reply string and report through the returned ScpiError; instrument
 * settings are changed on a copy and applied as a whole. The reference text and the test for lines
 * that end a wait read the same table, so a header added there reaches them too.
 */
#include "scpi_commands.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <string_view>

#include "instrument_units.h"
#include "scpi_engine.h"
#include "scpi_values.h"

namespace qvx::remote {

namespace {

// The upper bound of every `#` suffix in the tree, so it limits the numbers of references and
// decoder slots as well as channels.
constexpr int kChannels = QVX_CHANNELS;

// ---- IEEE 488.2 ----------------------------------------------------------

ScpiError idn(ScpiCall &c, std::string &r)
{
    const InstrumentIdentity id = inst(c).identity();
    std::string version = id.version;
    // Spaces go from the version only, since a model may have them; newlines go from the whole
    // reply, as one in the middle would end the reply line early.
    std::erase(version, ' ');
    r = "Quarvex," + id.model + "," + id.serial + "," + version;
    std::erase(r, '\n');
    return no_parameters(c);
}

ScpiError rst(ScpiCall &c, std::string &)
{
    // Dropped before the reset, so that an acquisition ended by it finds no earlier *OPC left to
    // report.
    c.engine.forget_operation_complete_event();
    inst(c).reset();
    // The waveform source and format and the history selection are held in the engine, not in the
    // instrument, so they are put back here by hand. Such a field added to the engine needs its
    // line here.
    c.engine.waveform_source = 0;
    c.engine.waveform_format = WaveformFormat::Byte;
    c.engine.history_selection = 0;
    return no_parameters(c);
}

ScpiError cls(ScpiCall &c, std::string &)
{
    c.engine.status().clear();
    // Without this an *OPC sent earlier could still set its event after the registers were
    // cleared.
    c.engine.forget_operation_complete_event();
    return no_parameters(c);
}

ScpiError register_value(const ScpiCall &c, std::uint8_t &out)
{
    Number n;
    if (ScpiError e = number_parameter(c, Unit::None, n); e.code != kNoError)
        return e;
    if (n.special != Special::None) {
        // MAXimum sets all eight bits; MINimum and DEFault both give 0.
        out = n.special == Special::Maximum ? 255 : 0;
        return {};
    }
    const auto v = near_integer(n.value);
    // Checked before the cast to eight bits, where 256 would wrap to 0 and silently switch
    // everything off.
    if (!v || *v < 0 || *v > 255)
        return out_of_range("a register takes 0 to 255");
    out = std::uint8_t(*v);
    return {};
}

ScpiError ese(ScpiCall &c, std::string &)
{
    std::uint8_t v = 0;
    ScpiError e = register_value(c, v);
    if (e.code == kNoError)
        c.engine.status().set_ese(v);
    return e;
}
ScpiError ese_query(ScpiCall &c, std::string &r)
{
    r = std::to_string(c.engine.status().ese());
    return no_parameters(c);
}
ScpiError esr_query(ScpiCall &c, std::string &r)
{
    r = std::to_string(c.engine.status().read_event_register());
    return no_parameters(c);
}
ScpiError sre(ScpiCall &c, std::string &)
{
    std::uint8_t v = 0;
    ScpiError e = register_value(c, v);
    if (e.code == kNoError)
        c.engine.status().set_sre(v);
    return e;
}
ScpiError sre_query(ScpiCall &c, std::string &r)
{
    r = std::to_string(c.engine.status().sre());
    return no_parameters(c);
}
ScpiError stb_query(ScpiCall &c, std::string &r)
{
    r = std::to_string(c.engine.status().status_byte());
    return no_parameters(c);
}
// Settings are taken at once; the one operation that stays pending is a
// single acquisition, which *OPC, *OPC? and *WAI wait for.
ScpiError opc(ScpiCall &c, std::string &)
{
    // Checked first, as in the other handlers that set something going: a refused `*OPC 1` leaves
    // no event pending.
    if (ScpiError e = no_parameters(c); e.code != kNoError)
        return e;
    c.engine.operation_complete_event();
    return {};
}
ScpiError opc_query(ScpiCall &c, std::string &r)
{
    if (ScpiError e = no_parameters(c); e.code != kNoError)
        return e;
    // The answer is settled before the wait and nothing looks at the outcome, so it reads 1 also
    // when the wait ends at its time limit.
    r = "1";
    c.engine.wait_for_operation();
    return {};
}
ScpiError tst_query(ScpiCall &c, std::string &r)
{
    r = "0";
    return no_parameters(c);
}
ScpiError wai(ScpiCall &c, std::string &)
{
    if (ScpiError e = no_parameters(c); e.code != kNoError)
        return e;
    c.engine.wait_for_operation();
    return {};
}

// ---- System ----------------------------------------------------------------

ScpiError error_next(ScpiCall &c, std::string &r)
{
    // pop() takes the entry out of the queue, so the parameters are checked before it: a refused
    // `:SYSTem:ERRor? 1` loses no error.
    if (ScpiError e = no_parameters(c); e.code != kNoError)
        return e;
    r = c.engine.status().pop();
    return {};
}
ScpiError error_count(ScpiCall &c, std::string &r)
{
    r = std::to_string(c.engine.status().count());
    return no_parameters(c);
}
ScpiError version(ScpiCall &c, std::string &r)
{
    // The year and revision of the SCPI standard, not the server's own version, which *IDN? gives.
    r = "1999.0";
    return no_parameters(c);
}

// ---- Acquisition -------------------------------------------------------------

template <void (Instrument::*Action)()>
ScpiError action(ScpiCall &c, std::string &)
{
    // One body serves run, stop, single and force: the method is a template argument, so each
    // instance is a plain function that fits the table. These methods return nothing, so no
    // failure can be reported; autoscale gives a reason and has a handler of its own.
    if (ScpiError e = no_parameters(c); e.code != kNoError)
        return e;
    (inst(c).*Action)();
    return {};
}

ScpiError autoscale(ScpiCall &c, std::string &)
{
    if (ScpiError e = no_parameters(c); e.code != kNoError)
        return e;
    std::string why;
    if (!inst(c).autoscale(why))
        return {kExecutionError, why};
    return {};
}

ScpiError trigger_status(ScpiCall &c, std::string &r)
{
    // Indexed by the number of the trigger state, so the names must follow the order of its
    // enumerators.
    static constexpr const char *kNames[] = {"TD", "WAIT", "AUTO", "STOP"};
    r = kNames[int(inst(c).trigger_state())];
    return no_parameters(c);
}

ScpiError sample_rate(ScpiCall &c, std::string &r)
{
    // Worked out from the present settings, not from the last capture: an interval of 4 ns gives
    // 250000000 samples a second.
    r = format_number(1.0 / sample_interval(inst(c).settings()));
    return no_parameters(c);
}

ScpiError acquire_points(ScpiCall &c, std::string &)
{
    Number n;
    if (ScpiError e = number_parameter(c, Unit::None, n); e.code != kNoError)
        return e;
    // There is one length to choose: MINimum, MAXimum and DEFault all select it, and a number must
    // equal it exactly.
    const double len = record_length();
    if (n.special == Special::None && n.value != len)
        return out_of_range("the record holds " + format_number(len) + " points");
    return change_settings(c, [&](qvx_settings &s) {
        s.record_length = std::uint32_t(len);
        return ScpiError{};
    });
}

ScpiError acquire_points_query(ScpiCall &c, std::string &r)
{
    r = std::to_string(inst(c).settings().record_length);
    return no_parameters(c);
}

// ---- The tree ----------------------------------------------------------------------

// Header patterns: nodes separated by `:`, short forms in capitals, `#` for
// a numeric suffix (1..channels), `[NODE]` for an optional node. A command
// that ends pending operations also ends a wait for them when it arrives
// behind one (`*OPC?` then `:STOP`).
struct CommandSpec {
    const char *pattern;
    // A null handler means that the header lacks this form; dispatch_scpi then answers with an
    // undefined header and says which form exists.
    ScpiHandler command;
    ScpiHandler query;
    // Read by line_ends_wait only, and only for the command form.
    bool ends_wait = false;
};

// The first full match wins, and the order also sets the order of groups and rows in the
// reference. An entry cannot hide a longer one, as a match must use up the whole path:
// `MEASure:STATistics` does not catch `:MEASure:STATistics:RESet`. The shared handler `measure`
// learns which item is meant from the message alone.
constexpr CommandSpec kTree[] = {
    {"*IDN", nullptr, idn},
    {"*RST", rst, nullptr, true},
    {"*CLS", cls, nullptr},
    {"*ESE", ese, ese_query},
    {"*ESR", nullptr, esr_query},
    {"*OPC", opc, opc_query},
    {"*SRE", sre, sre_query},
    {"*STB", nullptr, stb_query},
    {"*TST", nullptr, tst_query},
    {"*WAI", wai, nullptr},
    {"SYSTem:ERRor:[NEXT]", nullptr, error_next},
    {"SYSTem:ERRor:COUNt", nullptr, error_count},
    {"SYSTem:VERSion", nullptr, version},
    {"RUN", action<&Instrument::run>, nullptr},
    {"STOP", action<&Instrument::stop>, nullptr, true},
    {"SINGle", action<&Instrument::single>, nullptr},
    {"TFORce", action<&Instrument::force>, nullptr},
    {"AUToscale", autoscale, nullptr},
    {"TRIGger:STATus", nullptr, trigger_status},
    {"ACQuire:SRATe", nullptr, sample_rate},
    {"ACQuire:POINts", acquire_points, acquire_points_query},
    {"CHANnel#:DISPlay", display, display_query},
    {"CHANnel#:SCALe", scale, scale_query},
    {"CHANnel#:OFFSet", offset, offset_query},
    {"CHANnel#:COUPling", coupling, coupling_query},
    {"CHANnel#:PROBe", probe, probe_query},
    {"TIMebase:SCALe", timebase_scale, timebase_scale_query},
    {"TIMebase:POSition", timebase_position, timebase_position_query},
    {"TRIGger:SWEep", sweep, sweep_query},
    {"TRIGger:[EDGE]:SOURce", trigger_source, trigger_source_query},
    {"TRIGger:[EDGE]:LEVel", trigger_level, trigger_level_query},
    {"TRIGger:[EDGE]:SLOPe", slope, slope_query},
    {"WAVeform:SOURce", waveform_source, waveform_source_query},
    {"WAVeform:FORMat", waveform_format, waveform_format_query},
    {"WAVeform:POINts", waveform_points, waveform_points_query},
    {"WAVeform:PREamble", nullptr, waveform_preamble},
    {"WAVeform:DATA", nullptr, waveform_data},
    {"MEASure:FREQuency", nullptr, measure},
    {"MEASure:PERiod", nullptr, measure},
    {"MEASure:VPP", nullptr, measure},
    {"MEASure:VMAX", nullptr, measure},
    {"MEASure:VMIN", nullptr, measure},
    {"MEASure:VAVerage", nullptr, measure},
    {"MEASure:VRMS", nullptr, measure},
    {"MEASure:RISetime", nullptr, measure},
    {"MEASure:FALLtime", nullptr, measure},
    {"MEASure:DUTYcycle", nullptr, measure},
    // Analysis: acquisition type, measurement window, statistics, math.
    {"ACQuire:TYPE", acquire_type, acquire_type_query},
    {"ACQuire:COUNt", acquire_count, acquire_count_query},
    {"MEASure:WINDow", measure_window, measure_window_query},
    {"MEASure:STATistics", nullptr, statistics_query},
    {"MEASure:STATistics:RESet", statistics_reset, nullptr},
    {"MATH:DISPlay", math_display, math_display_query},
    {"MATH:OPERator", math_operator, math_operator_query},
    {"WAVeform:MINimum:DATA", nullptr, waveform_minimum_data},
    {"REFerence#:SAVE", reference_save, nullptr},
    {"REFerence#:DISPlay", reference_display, reference_display_query},
    {"*SAV", setup_save, nullptr},
    {"*RCL", setup_recall, nullptr},
    // Protocol decoding (scpi_decode.cpp): two decoder slots.
    {"DECode#:DECoder", decode_decoder, decode_decoder_query},
    {"DECode#:CHANnel", decode_channel, decode_channel_query},
    {"DECode#:OPTion", decode_option, decode_option_query},
    {"DECode#:STACk", decode_stack, decode_stack_query},
    {"DECode#:THReshold", decode_threshold, decode_threshold_query},
    {"DECode#:DATA", nullptr, decode_data},
    {"DECode#:STATus", nullptr, decode_status_query},
    {"DECode#:SEARch", nullptr, decode_search_query},
    // Capture history: what it holds, a selection per connection, the search.
    {"HISTory:COUNt", nullptr, history_count},
    {"HISTory:RANGe", nullptr, history_range},
    {"HISTory:SELect", history_select, history_select_query},
    {"HISTory:SEARch", nullptr, history_search},
    {"HISTory:PIN", history_pin, nullptr},
};

struct PatternNode {
    // A view into the pattern, so the pattern must outlive the node; the literals in kTree do,
    // which lets find_command keep its nodes for good.
    std::string_view name;
    bool optional = false;
    bool suffixed = false;
};

// "TRIGger:[EDGE]:LEVel" gives three nodes, the middle one named EDGE and optional;
// "CHANnel#:SCALe" gives CHANnel with a suffix, then SCALe.
std::vector<PatternNode> nodes_of(std::string_view pattern)
{
    std::vector<PatternNode> out;
    // The star is dropped here, so find_command has to tell common headers from the others by
    // itself.
    if (!pattern.empty() && pattern.front() == '*')
        pattern.remove_prefix(1);
    while (!pattern.empty()) {
        const auto colon = pattern.find(':');
        std::string_view n = pattern.substr(0, colon);
        PatternNode node;
        // The brackets come off before the `#` is looked for, so an optional node with a suffix
        // has to be written `[NODE#]`.
        if (n.size() > 2 && n.front() == '[' && n.back() == ']') {
            node.optional = true;
            n = n.substr(1, n.size() - 2);
        }
        if (!n.empty() && n.back() == '#') {
            node.suffixed = true;
            n.remove_suffix(1);
        }
        node.name = n;
        out.push_back(node);
        pattern = colon == std::string_view::npos ? std::string_view{} : pattern.substr(colon + 1);
    }
    return out;
}

// BadSuffix means that the whole header fits but a number in it is out of range; it is kept apart
// from No so that the client gets the more exact error.
enum class Match { No, Yes, BadSuffix };

// Matches nodes[i..] against path[j..], collecting suffixes.
Match match(const std::vector<PatternNode> &nodes, std::size_t i, const std::vector<HeaderNode> &path, std::size_t j,
            std::vector<int> &suffixes)
{
    // Both sides must end together: a path with nodes left over is no match, nor is one that stops
    // before a node that is not optional.
    if (i == nodes.size())
        return j == path.size() ? Match::Yes : Match::No;
    const PatternNode &p = nodes[i];
    Match result = Match::No;
    if (j < path.size() && mnemonic_matches(p.name, path[j].name)) {
        const int suffix = path[j].suffix;
        // A negative suffix means that none was written. A number on a node that takes none rules
        // the node out, so `:TIMebase2:SCALe` is an unknown header.
        if (!p.suffixed && suffix >= 0) {
            result = Match::No;
        } else {
            // Remembers where this node's suffix goes, so that a failed attempt can be undone and
            // leaves no stale number for the next one.
            const std::size_t mark = suffixes.size();
            if (p.suffixed)
                suffixes.push_back(suffix < 0 ? 1 : suffix);
            // The rest is matched before the range is judged: with two channels `:CHANnel7:SCALe`
            // is a bad suffix, but `:CHANnel7:NOSUCH` is simply unknown.
            result = match(nodes, i + 1, path, j + 1, suffixes);
            if (result == Match::Yes && p.suffixed && (suffixes[mark] < 1 || suffixes[mark] > kChannels))
                result = Match::BadSuffix;
            if (result != Match::Yes)
                suffixes.resize(mark);
            if (result != Match::No)
                return result;
        }
    }
    // Reached when taking the node led nowhere; the same path position is then tried against the
    // next node. So `:TRIGger:LEVel` passes over EDGE, and `:SYSTem:ERRor?` passes over NEXT with
    // the path already used up.
    if (p.optional)
        return match(nodes, i + 1, path, j, suffixes);
    return result;
}

}  // namespace

Instrument &inst(ScpiCall &c) { return c.engine.instrument(); }

// `change` edits a copy, so one that fails halfway leaves the instrument untouched, and several
// fields changed together reach apply() in one call.
ScpiError change_settings(ScpiCall &c, const std::function<ScpiError(qvx_settings &)> &change)
{
    qvx_settings s = inst(c).settings();
    if (ScpiError e = change(s); e.code != kNoError)
        return e;
    std::string why;
    if (!inst(c).apply(s, why))
        return {kExecutionError, why};
    return {};
}

// A word such as MAXimum also succeeds and comes back in n.special, so callers have to look there
// before they use n.value.
ScpiError number_parameter(const ScpiCall &c, Unit unit, Number &n)
{
    if (ScpiError e = one_parameter(c); e.code != kNoError)
        return e;
    return parse_number(c.msg.params[0], unit, n);
}

ScpiError channel_parameter(const std::string &text, int &channel)
{
    const ScpiError e = parse_channel(text, QVX_CHANNELS, channel);
    // parse_channel reports a bad number as a header suffix error. Here the channel stands in a
    // parameter, so the code is exchanged and the detail kept.
    return e.code == kHeaderSuffixOutOfRange ? ScpiError{kIllegalParameterValue, e.detail} : e;
}

// `index` is the position in `words`, which several callers store or use as a table index, so the
// order of a list is part of its meaning. It stays unchanged on an error.
ScpiError word_parameter(const ScpiCall &c, std::initializer_list<const char *> words, int &index)
{
    if (ScpiError e = one_parameter(c); e.code != kNoError)
        return e;
    int i = 0;
    for (const char *w : words) {
        if (mnemonic_matches(w, c.msg.params[0])) {
            index = i;
            return {};
        }
        ++i;
    }
    // Built only after no word matched, and in the spelling of the patterns, so the client sees
    // the short forms in capitals.
    std::string list;
    for (const char *w : words)
        list += (list.empty() ? "" : ", ") + std::string(w);
    return {kIllegalParameterValue, "expected one of " + list};
}

ScpiError no_parameters(const ScpiCall &call)
{
    if (!call.msg.params.empty())
        return {kParameterNotAllowed, "this header takes no parameter"};
    return {};
}

ScpiError one_parameter(const ScpiCall &call)
{
    if (call.msg.params.empty())
        return {kMissingParameter, {}};
    if (call.msg.params.size() > 1)
        return {kParameterNotAllowed, "this header takes one parameter"};
    return {};
}

namespace {

// The tree entry of a message's header with its suffixes: the entry's index,
// or the size of the tree when none matches (`bad_suffix` when one would
// with a suffix in range).
std::size_t find_command(const ProgramMessage &msg, std::vector<int> &suffixes, bool &bad_suffix)
{
    // The patterns are split once, at the first call, and share their index with kTree:
    // patterns[k] belongs to kTree[k].
    static const std::vector<std::vector<PatternNode>> patterns = [] {
        std::vector<std::vector<PatternNode>> v;
        for (const auto &spec : kTree)
            v.push_back(nodes_of(spec.pattern));
        return v;
    }();
    bad_suffix = false;
    for (std::size_t k = 0; k < std::size(kTree); ++k) {
        const bool common = kTree[k].pattern[0] == '*';
        // The nodes have lost their star, so without this test `:RST` would pass for `*RST`.
        if (common != msg.common)
            continue;
        suffixes.clear();
        const Match m = match(patterns[k], 0, msg.path, 0, suffixes);
        // The search goes on, as a later entry may still fit in full. The flag can thus be set
        // although an entry is returned, so callers must look at the index first.
        if (m == Match::BadSuffix)
            bad_suffix = true;
        if (m == Match::Yes)
            return k;
    }
    return std::size(kTree);
}

}  // namespace

ScpiError dispatch_scpi(ScpiEngine &engine, const ProgramMessage &msg, std::string &reply)
{
    ScpiCall call{engine, msg, {}};
    bool bad_suffix = false;
    const std::size_t k = find_command(msg, call.suffixes, bad_suffix);
    if (k < std::size(kTree)) {
        const ScpiHandler h = msg.query ? kTree[k].query : kTree[k].command;
        // The header exists but not in this form: `*IDN` without the question mark is told that it
        // is a query only.
        if (!h)
            return {kUndefinedHeader, msg.query ? "this header has no query form" : "this header is a query only"};
        // Some handlers fill the reply before they check the parameters, so the caller must go by
        // the returned error and not by whether there is text.
        return h(call, reply);
    }
    if (bad_suffix)
        return {kHeaderSuffixOutOfRange, "the instrument has channels 1 to " + std::to_string(kChannels)};
    return {kUndefinedHeader, {}};
}

std::vector<CommandForms> scpi_command_forms()
{
    std::vector<CommandForms> out;
    for (const auto &spec : kTree)
        out.push_back({spec.pattern, spec.command != nullptr, spec.query != nullptr});
    return out;
}

std::string scpi_header_text(std::string_view pattern)
{
    if (!pattern.empty() && pattern.front() == '*')
        return std::string(pattern);
    std::string out;
    for (const PatternNode &n : nodes_of(pattern)) {
        // The colon belongs to the node, so the brackets enclose it too: "TRIGger:[EDGE]:LEVel"
        // becomes ":TRIGger[:EDGE]:LEVel", and "CHANnel#:SCALe" becomes ":CHANnel<n>:SCALe".
        std::string node = ":" + std::string(n.name) + (n.suffixed ? "<n>" : "");
        out += n.optional ? "[" + node + "]" : node;
    }
    return out;
}

std::string scpi_command_reference()
{
    std::string out = "# SCPI command reference\n\n"
                      "Generated from the server's command tree (`tools/remote_control/scpi_commands.cpp`) by\n"
                      "`qvx-scpi-reference`; the build checks that this file matches the tree.\n\n"
                      "Short forms are the capitals, any case is accepted; `<n>` is a channel (1 or 2,\n"
                      "1 when omitted); a node in `[ ]` may be left out. See [scpi.md](scpi.md) for the\n"
                      "syntax, values, units and error codes.\n";
    // Groups in the order their first header stands in the tree.
    std::vector<std::pair<std::string, std::vector<CommandForms>>> groups;
    for (const CommandForms &c : scpi_command_forms()) {
        // The heading is the first node without its colon: "CHANnel#:SCALe" falls under
        // "CHANnel<n>". A header of one node, such as RUN, has no colon to cut at and forms a
        // group of its own.
        const std::string heading = c.pattern.front() == '*'
                                        ? "IEEE 488.2 common commands"
                                        : scpi_header_text(c.pattern.substr(0, c.pattern.find(':'))).substr(1);
        // A linear search keeps the groups in order of appearance, where a map would sort them.
        // Entries far apart in the tree still meet: ACQuire:TYPE joins the group that
        // ACQuire:SRATe opened.
        auto g = std::find_if(groups.begin(), groups.end(), [&](const auto &x) { return x.first == heading; });
        if (g == groups.end())
            g = groups.insert(groups.end(), {heading, {}});
        g->second.push_back(c);
    }
    for (const auto &[heading, rows] : groups) {
        out += "\n## " + heading + "\n\n| Header | Command | Query |\n|---|---|---|\n";
        for (const CommandForms &c : rows) {
            const std::string h = scpi_header_text(c.pattern);
            out += "| `" + h + "` | " + (c.command ? "`" + h + "`" : "") + " | " + (c.query ? "`" + h + "?`" : "") +
                   " |\n";
        }
    }
    return out;
}

bool line_ends_wait(std::string_view line)
{
    // Only parses and looks up; no handler runs, so the line still has to be dispatched to take
    // effect.
    const ParsedLine parsed = parse_scpi_line(line);
    for (const ProgramMessage &msg : parsed.messages) {
        std::vector<int> suffixes;
        bool bad_suffix = false;
        const std::size_t k = find_command(msg, suffixes, bad_suffix);
        // One such command anywhere in the line is enough, as in `:CHANnel1:SCALe 1;:STOP`. A
        // query never counts, and the index is tested before it is used, since an unknown header
        // gives the size of the tree.
        if (!msg.query && k < std::size(kTree) && kTree[k].ends_wait)
            return true;
    }
    return false;
}

}  // namespace qvx::remote
