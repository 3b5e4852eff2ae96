// The demo's command line: its options, their parsing and the usage text.
#pragma once

#include <string>

#include "session.h"

namespace qvx::scope {

struct Options {
    int device = -1;
    int frames = 1;
    std::string out = "out";
    bool autoset = true;
    double volts[2] = {0, 0};
    double timebase = 0;
    Setup setup;
    int window = 1;
    bool csv = false;
    bool report = false;
    std::string sim_ch1 = "sine:1k:2", sim_ch2 = "square:2.5k:1";
};

// Writes "qvx-scope: message" to stderr and exits with code (2 for a usage
// error, 1 when the instrument or the output folder fails).
[[noreturn]] void fail(int code, const std::string &message);

// The options of a demo run; prints the usage and exits on --help, fails
// with code 2 on a bad option.
Options parse_options(int argc, char **argv);

}  // namespace qvx::scope
