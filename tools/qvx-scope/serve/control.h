// The page's control messages: one flat JSON object per WebSocket text
// message, parsed into a command or a reason why not. Pure functions.
//
//   {"type":"set","id":7,"key":"ch1.volts_per_div","value":0.5}
//   {"type":"run"} {"type":"stop"} {"type":"single"} {"type":"force"} {"type":"autoset"}
//   {"type":"device","index":1}
//   {"type":"spectrum","channel":0,"window":"hann","id":3}
//   {"type":"record","seq":41,"id":4}  (the full record of frame 41; no seq: the latest)
//   {"type":"analysis","acquire_type":"average","acquire_count":64,"window":"screen","math":"subtract"}
//     (any of the four; acquire_count 2..1024 or "infinite"; math "off", "add", "subtract", "multiply")
//   {"type":"statistics","id":5}  {"type":"statistics_reset"}
//   {"type":"persistence","on":true}  (this client's persistence map: see persistence_map.h)
//   {"type":"setup_save","slot":3} {"type":"setup_recall","slot":3}  (slots 0..9)
//   {"type":"reference_save","ref":1,"source":"ch1"} (ch1, ch2, math)
//   {"type":"reference_show","ref":1,"on":true} {"type":"reference","ref":1}  (its waveform)
//   {"type":"history_select","seq":1234} {"type":"history_select","live":true}  (this page's selection)
//   {"type":"history_pin","seq":1234,"on":true}
//   {"type":"history_search","item":"maximum","source":"ch1","compare":"gt","value":1.25,"id":6}
//     (item as qvx_measurement_name, source ch1|ch2, compare gt|lt, value at the probe tip)
//
// Keys of "set": ch1|ch2 . enabled (bool) | coupling ("ac","dc","gnd") |
// volts_per_div | offset (0..1 of the screen height); time_per_div;
// trigger.source ("ch1","ch2"); trigger.slope ("rising","falling");
// trigger.level (volts); trigger.position (0..1 of the record before the
// trigger); sweep ("auto","normal","single").
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "qvx.h"

namespace qvx::serve {

// A value of a flat JSON object.
using JsonValue = std::variant<std::nullptr_t, bool, double, std::string>;
using JsonObject = std::map<std::string, JsonValue, std::less<>>;

// Parses one JSON object whose values are null, booleans, numbers or
// strings (no nesting). nullopt with `why` set for anything else: bad
// syntax, a nested value, a duplicate key, trailing bytes, more than
// `max_keys` keys.
inline constexpr std::size_t kMaxJsonKeys = 16;
std::optional<JsonObject> parse_flat_json(std::string_view text, std::string &why, std::size_t max_keys = kMaxJsonKeys);

// Writes `s` as a JSON string literal (quotes and escapes included).
std::string json_quote(std::string_view s);

enum class Action {
    Set,
    Run,
    Stop,
    Single,
    Force,
    Autoset,
    Device,
    Spectrum,
    Record,
    Analysis,
    Statistics,
    StatisticsReset,
    Persistence,
    SetupSave,
    SetupRecall,
    ReferenceSave,
    ReferenceShow,
    Reference,
    HistorySelect,
    HistoryPin,
    HistorySearch
};

// The fields of an "analysis" message; those it leaves out stay.
struct AnalysisChange {
    std::optional<std::int32_t> acquire_type;
    std::optional<std::uint32_t> acquire_count;  // QVX_ACQUIRE_INFINITE: "infinite"
    std::optional<std::int32_t> window;
    std::optional<std::int32_t> math;  // -1 off, else the qvx_math_op
};

struct Command {
    Action action = Action::Run;
    std::optional<double> id;  // echoed in the reply
    // Set: applies the value to the settings (checked by the session).
    std::string key;
    void (*apply)(qvx_settings &, std::uint32_t channel, double value) = nullptr;
    std::uint32_t channel = 0;              // Set (per-channel keys), Spectrum
    double value = 0;                       // Set: the value as a number (booleans 0/1, names by their enum)
    std::uint32_t index = 0;                // Device
    std::int32_t window = QVX_WINDOW_HANN;  // Spectrum
    std::optional<std::uint64_t> seq;       // Record: which frame (none: the latest)
    AnalysisChange analysis;                // Analysis
    // HistorySearch: the measurement (channel: the source) above or below `value`.
    std::int32_t measurement = 0;
    bool above = true;
};

struct CommandError {
    std::optional<double> id;
    std::string reason;
};

std::variant<Command, CommandError> parse_command(std::string_view text);

// One setting by its "set" key and value, as a Set command (its apply).
std::variant<Command, CommandError> parse_setting(Command c, const std::string &key, const JsonValue *value);
// Every setting a "set" may name, as `"key":value` pairs joined by commas
// (numbers as exact as doubles carry them): what parse_setting reads back.
std::string settings_as_keys(const qvx_settings &s);

// "ac", "dc", "gnd" and the like for the state message.
const char *coupling_name(std::int32_t coupling);
const char *slope_name(std::int32_t slope);
const char *sweep_name(std::int32_t sweep);
const char *window_name(std::int32_t window);

}  // namespace qvx::serve
