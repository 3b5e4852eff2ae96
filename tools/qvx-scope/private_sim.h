// A private simulated instrument for the demo when no instrument answers.
#pragma once

#include <string>

#include "sim_launcher.h"

namespace qvx::scope {

using sim::find_simulator;
using sim::simulated_signals;

class PrivateSimulator {
public:
    // Starts `program` serving instrument 0 with these input signals in a
    // fresh private directory and points the library at that directory. False
    // with a reason on failure. The simulator stops, and the directory goes,
    // with the object. A non-empty `bus` (qvx-sim --bus) replaces both.
    bool start(const std::string &program, const std::string &ch1, const std::string &ch2, std::string &why,
               const std::string &bus = {});
    bool running() const { return sim_.running(); }

private:
    sim::SimProcess sim_;
};

}  // namespace qvx::scope
