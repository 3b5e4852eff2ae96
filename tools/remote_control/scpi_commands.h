// The SCPI command tree: one table of headers and their handlers.
#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "instrument.h"
#include "scpi_parser.h"
#include "scpi_values.h"

namespace qvx::remote {

class ScpiEngine;

// What a handler gets: the engine, the message, the numeric suffixes of
// the header's suffixed nodes (1-based as sent, 1 when omitted).
struct ScpiCall {
    ScpiEngine &engine;
    const ProgramMessage &msg;
    std::vector<int> suffixes;
};

using ScpiHandler = ScpiError (*)(ScpiCall &call, std::string &reply);

// Finds the message's header in the tree and runs its command or query
// form: -113 for an unknown header (or a form it lacks), -114 for a suffix
// out of range, else the handler's result.
ScpiError dispatch_scpi(ScpiEngine &engine, const ProgramMessage &msg, std::string &reply);

// One header of the tree as the command reference shows it.
struct CommandForms {
    std::string_view pattern;  // as in the tree: short forms in capitals, `#` a channel, `[NODE]` optional
    bool command = false;      // has a command form
    bool query = false;        // has a query form
};
std::vector<CommandForms> scpi_command_forms();

// A tree pattern as users write the header: `:CHANnel<n>:SCALe`,
// `:TRIGger[:EDGE]:LEVel`, `*IDN`.
std::string scpi_header_text(std::string_view pattern);

// The command reference in Markdown: every header of the tree with its
// command and query forms, grouped by the header's first node.
std::string scpi_command_reference();

// Whether a line holds a command that ends pending operations (`:STOP`,
// `*RST`): one that arrives while the connection waits ends the wait.
bool line_ends_wait(std::string_view line);

// Handlers of the vertical, horizontal and trigger settings (scpi_settings.cpp).
ScpiError display(ScpiCall &, std::string &);
ScpiError display_query(ScpiCall &, std::string &);
ScpiError scale(ScpiCall &, std::string &);
ScpiError scale_query(ScpiCall &, std::string &);
ScpiError offset(ScpiCall &, std::string &);
ScpiError offset_query(ScpiCall &, std::string &);
ScpiError coupling(ScpiCall &, std::string &);
ScpiError coupling_query(ScpiCall &, std::string &);
ScpiError probe(ScpiCall &, std::string &);
ScpiError probe_query(ScpiCall &, std::string &);
ScpiError timebase_scale(ScpiCall &, std::string &);
ScpiError timebase_scale_query(ScpiCall &, std::string &);
ScpiError timebase_position(ScpiCall &, std::string &);
ScpiError timebase_position_query(ScpiCall &, std::string &);
ScpiError sweep(ScpiCall &, std::string &);
ScpiError sweep_query(ScpiCall &, std::string &);
ScpiError trigger_source(ScpiCall &, std::string &);
ScpiError trigger_source_query(ScpiCall &, std::string &);
ScpiError trigger_level(ScpiCall &, std::string &);
ScpiError trigger_level_query(ScpiCall &, std::string &);
ScpiError slope(ScpiCall &, std::string &);
ScpiError slope_query(ScpiCall &, std::string &);

// Handlers of the waveform and measurement groups (scpi_waveform.cpp).
ScpiError waveform_source(ScpiCall &, std::string &);
ScpiError waveform_source_query(ScpiCall &, std::string &);
ScpiError waveform_format(ScpiCall &, std::string &);
ScpiError waveform_format_query(ScpiCall &, std::string &);
ScpiError waveform_points(ScpiCall &, std::string &);
ScpiError waveform_points_query(ScpiCall &, std::string &);
ScpiError waveform_preamble(ScpiCall &, std::string &);
ScpiError waveform_data(ScpiCall &, std::string &);
ScpiError measure(ScpiCall &, std::string &);

// ---- Analysis (scpi_analysis.cpp): acquisition type, measurement window,
// statistics, math, and the sources beyond the channels.
ScpiError waveform_minimum_data(ScpiCall &, std::string &);
ScpiError acquire_type(ScpiCall &, std::string &);
ScpiError acquire_type_query(ScpiCall &, std::string &);
ScpiError acquire_count(ScpiCall &, std::string &);
ScpiError acquire_count_query(ScpiCall &, std::string &);
ScpiError measure_window(ScpiCall &, std::string &);
ScpiError measure_window_query(ScpiCall &, std::string &);
ScpiError statistics_query(ScpiCall &, std::string &);
ScpiError statistics_reset(ScpiCall &, std::string &);
ScpiError math_display(ScpiCall &, std::string &);
ScpiError math_display_query(ScpiCall &, std::string &);
ScpiError math_operator(ScpiCall &, std::string &);
ScpiError math_operator_query(ScpiCall &, std::string &);
ScpiError reference_save(ScpiCall &, std::string &);
ScpiError reference_display(ScpiCall &, std::string &);
ScpiError reference_display_query(ScpiCall &, std::string &);
ScpiError setup_save(ScpiCall &, std::string &);
ScpiError setup_recall(ScpiCall &, std::string &);

// ---- Capture history (scpi_history.cpp).
ScpiError history_count(ScpiCall &, std::string &);
ScpiError history_range(ScpiCall &, std::string &);
ScpiError history_select(ScpiCall &, std::string &);
ScpiError history_select_query(ScpiCall &, std::string &);
ScpiError history_search(ScpiCall &, std::string &);
ScpiError history_pin(ScpiCall &, std::string &);
// The capture this connection looks at: the selected history capture, or
// the last one when none is selected (null when there is none, or the
// selected one is no longer held).
std::shared_ptr<const qvx_capture_data> shown_capture(ScpiCall &call);

// A :MEASure item: its header, the libqvx measurement, the factor of the
// reply (duty cycle in percent) and whether the probe scales it.
struct MeasureItem {
    const char *name;
    int measurement;
    double scale;
    bool volts;
};
const MeasureItem *find_measure_item(std::string_view name);

// The waveform sources after the channels: MATH (QVX_SOURCE_MATH), REF1, REF2.
inline constexpr int kMathSource = QVX_SOURCE_MATH;
inline constexpr int kRefSource = QVX_SOURCE_MATH + 1;  // REF1; REF2 follows
inline bool is_reference(int source) { return source >= kRefSource; }
// CHANnel<n>, MATH or REF<n> as a parameter (-224 for another word).
ScpiError source_parameter(const std::string &text, int &source);
// "CHANnel1", "MATH", "REF1".
std::string source_name(int source);
// What a source is read from: its reference, or the latest capture.
std::shared_ptr<const qvx_capture_data> source_capture(ScpiCall &c, int source);
// The source's record of `cap` as a waveform to measure, over the
// measurement window unless `windowed` is false (math computed into
// `store`): -221 for a channel or math that is off.
ScpiError source_waveform(ScpiCall &c, const qvx_capture_data &cap, int source, std::vector<double> &store,
                          qvx_waveform &w, bool windowed = true);

// Handlers of protocol decoding (scpi_decode.cpp).
ScpiError decode_decoder(ScpiCall &, std::string &);
ScpiError decode_decoder_query(ScpiCall &, std::string &);
ScpiError decode_channel(ScpiCall &, std::string &);
ScpiError decode_channel_query(ScpiCall &, std::string &);
ScpiError decode_option(ScpiCall &, std::string &);
ScpiError decode_option_query(ScpiCall &, std::string &);
ScpiError decode_stack(ScpiCall &, std::string &);
ScpiError decode_stack_query(ScpiCall &, std::string &);
ScpiError decode_threshold(ScpiCall &, std::string &);
ScpiError decode_threshold_query(ScpiCall &, std::string &);
ScpiError decode_data(ScpiCall &, std::string &);
ScpiError decode_status_query(ScpiCall &, std::string &);
ScpiError decode_search_query(ScpiCall &, std::string &);

// `#<d><length><bytes>`: a definite-length block of `payload`.
std::string definite_block(const std::string &payload);

// Shared parts of the handlers.
ScpiError no_parameters(const ScpiCall &call);
ScpiError one_parameter(const ScpiCall &call);
Instrument &inst(ScpiCall &call);
// The 0-based channel of a CHANnel<n> header.
inline int channel_of(const ScpiCall &call) { return call.suffixes.empty() ? 0 : call.suffixes[0] - 1; }
// Changes the shared settings through `change`, which may refuse with an
// error; the instrument takes all or nothing.
ScpiError change_settings(ScpiCall &call, const std::function<ScpiError(qvx_settings &)> &change);
ScpiError number_parameter(const ScpiCall &call, Unit unit, Number &n);
// A parameter that names one of `words` (long forms with their short forms
// in capitals): its index, or -224.
ScpiError word_parameter(const ScpiCall &call, std::initializer_list<const char *> words, int &index);
inline ScpiError out_of_range(const std::string &what) { return {kDataOutOfRange, what}; }
// A CHANnel<n> parameter: a channel the instrument lacks is an illegal
// value here (-224), not a header suffix.
ScpiError channel_parameter(const std::string &text, int &channel);

}  // namespace qvx::remote
