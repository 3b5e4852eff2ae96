// The demo's command line: its options, their parsing and the usage text.
// Values are in the instrument's units (volts, seconds, fractions of the
// screen or record, hertz), checked against libqvx's tables.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>

#include "qvx.h"

namespace qvx::scope {

struct ChannelOptions {
    std::optional<double> volts_per_div;  // one of qvx_list_volts_per_div
    std::optional<double> offset;         // 0 V line, fraction of the screen height from the bottom
    std::optional<int> coupling;          // qvx_coupling
};

struct TriggerOptions {
    int source = QVX_TRIGGER_CH1;
    int slope = QVX_SLOPE_RISING;
    std::optional<double> level;  // volts on the source channel; not given: 0 V
};

struct SpectrumOptions {
    int window = QVX_WINDOW_HANN;        // qvx_window
    bool channel[2] = {true, true};      // which channels the spectrum shows
    std::optional<double> span, centre;  // hertz; not given: from 0 to the 20th harmonic
};

struct Options {
    int device = -1;
    int frames = 1;
    std::string out = "out";
    bool autoset = true;  // off once a scale or a time base is given
    ChannelOptions ch[2];
    std::optional<double> time_per_div;  // one of qvx_list_time_bases
    std::optional<TriggerOptions> trigger;
    std::optional<double> trigger_position;  // fraction of the record before the trigger
    std::optional<int> sweep;                // qvx_sweep
    SpectrumOptions spectrum;
    bool csv = false;
    bool report = false;
    std::string sim_ch1 = "sine:1k:2", sim_ch2 = "square:2.5k:1";
    bool help = false;     // print usage() and stop
    bool version = false;  // print version_text() and stop
};

// A bad command line: what() says what was wrong and what to write instead.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The options of a demo run (argv[0] is the program); throws UsageError.
Options parse_options(int argc, char **argv);

// Writes the settings the options give over s; what they leave out stays.
void apply_options(const Options &opt, qvx_settings &s);

const char *usage();
// "qvx-scope 1.0.0.1 (libqvx 1.0.0)".
std::string version_text();

// Writes "qvx-scope: message" to stderr and exits with code (2 for a usage
// error, 1 when the instrument or the output folder fails).
[[noreturn]] void fail(int code, const std::string &message);

}  // namespace qvx::scope
