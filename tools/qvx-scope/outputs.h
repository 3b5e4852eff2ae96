// The demo's files: the screen and spectrum pictures, the report page and
// the records as CSV, each written completely or not at all.
#pragma once

#include <string>
#include <vector>

#include "cli.h"
#include "run.h"

namespace qvx::scope {

// Creates the output folder and checks that files can be written there;
// fails (exits) with a hint to --out otherwise.
void check_output_dir(const std::string &dir);

// Writes screen.png and spectrum.png, and report.pdf and ch1/ch2.csv when
// the options ask for them; returns the paths written.
std::vector<std::string> write_outputs(const Options &opt, const Acquisition &a);

}  // namespace qvx::scope
