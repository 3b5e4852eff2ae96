/*
 * Turns the two signal specs and an optional bus into the simulator's arguments and starts it as
 * instrument 0, the index open_instrument then opens.
 */
#include "private_sim.h"

namespace qvx::scope {

bool PrivateSimulator::start(const std::string &program, const std::string &ch1, const std::string &ch2,
                             std::string &why, const std::string &bus)
{
    sim::SimOptions options;
    options.program = program;
    options.args = {"--index", "0", "--ch1", ch1, "--ch2", ch2};
    if (!bus.empty())
        options.args.insert(options.args.end(), {"--bus", bus});
    options.state_file = "state";
    options.quiet = false;  // the simulator's complaints reach the user
    options.ready_timeout = std::chrono::seconds(10);
    if (sim_.start(options, &why))
        return true;
    // Worded to continue a caller's sentence, as in "no instrument answers and the simulator ...".
    why = "the simulator " + why;
    return false;
}

}  // namespace qvx::scope
