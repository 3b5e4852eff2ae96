// One demo run on libqvx: find the instrument (or start the private
// simulator), set it up, acquire the frames and keep the last one.
#pragma once

#include <string>
#include <vector>

#include "cli.h"
#include "private_sim.h"
#include "qvx.h"
#include "view.h"

namespace qvx::scope {

// What a run saw: the instrument, its last capture and what the pictures
// and the summary show of it.
struct Acquisition {
    int device = -1;
    CapturePtr capture;
    ScreenInfo info;
};

// Runs the instrument the options name; a private simulator it starts lives
// in sim. Fails (exits) when no instrument answers or a capture fails.
Acquisition acquire(const Options &opt, PrivateSimulator &sim);

// The settings and measurements on stdout, then the files written.
void print_summary(const Acquisition &a, const std::vector<std::string> &paths);

}  // namespace qvx::scope
