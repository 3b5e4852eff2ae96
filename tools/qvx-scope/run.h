// One demo run: find the instrument (or start the private simulator), set it
// up, acquire the frames and measure the last one.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cli.h"
#include "pelorin.h"
#include "private_sim.h"
#include "render.h"
#include "session.h"

namespace qvx::scope {

// What a run saw: the last frame, the records it was taken with, its
// volts, display points and measurements.
struct Acquisition {
    int device = -1;
    Setup setup;
    Frame frame;
    TriggerSettings trigger{};
    std::uint16_t positions[2] = {};  // screen positions of CH1 and CH2
    double dt = 0;                    // seconds between record samples
    double spd = 0;                   // seconds per division
    ScreenInfo info;
    std::vector<double> volts[2];
};

// Runs the instrument the options name; a private simulator it starts lives
// in sim. Fails (exits) when no instrument answers or a capture fails.
Acquisition acquire(const Options &opt, PrivateSimulator &sim);

// The settings and measurements on stdout, then the files written.
void print_summary(const Acquisition &a, const std::vector<std::string> &paths);

}  // namespace qvx::scope
