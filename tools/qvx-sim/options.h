// The command line of qvx-sim.
#pragma once

#include <string>
#include <vector>

#include "instrument.h"

namespace qvx::sim {

struct Options {
    std::string dir;  // empty: the library's default device directory
    std::vector<InstrumentConfig> instruments;
    std::string state_path;  // empty: records live in memory only
    double speed = 1;        // instrument seconds per wall-clock second
    bool verbose = false;
    bool help = false;
};

// Per-instrument options (--ch1, --ch2, --full-speed, --adc-noise,
// --adc-mismatch, --logic, --seed) apply to the instruments added by the
// latest --index or --count, or, before any, to every instrument added
// later. Without --index and --count one instrument, index 0, is served.
// False, with the reason in why, on a bad command line.
bool parse_options(int argc, const char *const *argv, Options &options, std::string &why);

std::string usage();

}  // namespace qvx::sim
