// The simulator under test (QVX_SIM_PROGRAM) through the shared launcher.
#pragma once

#include <string>
#include <vector>

#include "sim_launcher.h"

namespace simtest {

using qvx::sim::SimProcess;

// qvx-sim with `args`, awaited for `instruments` listening lines. With
// `private_dir` the launcher makes the device directory, passes --dir and
// points QVX_DEVICE_DIR at it; without, `args` say everything.
inline qvx::sim::SimOptions sim_options(std::vector<std::string> args, int instruments = 1, bool private_dir = true)
{
    qvx::sim::SimOptions o;
    o.program = QVX_SIM_PROGRAM;
    o.args = std::move(args);
    o.instruments = instruments;
    o.private_dir = private_dir;
    return o;
}

// The same with the arguments as given (the test names the directory).
inline qvx::sim::SimOptions raw_options(std::vector<std::string> args, int instruments = 1)
{
    return sim_options(std::move(args), instruments, false);
}

}  // namespace simtest
