/*
 * Starts one simulator process with two instruments on the first call; later calls reuse it, or
 * report the same failure without retrying.
 */
#include "bench_simulator.h"

#include <cstdlib>
#include <memory>

#include "sim_launcher.h"

namespace qvx::bench {

bool simulator_running(std::string &why)
{
    // Declared before process because that initialiser writes the failure text here.
    static std::string failure;
    static const std::unique_ptr<sim::SimProcess> process = [] {
        auto s = std::make_unique<sim::SimProcess>();
        const char *program = std::getenv("QVX_SIM_PROGRAM");
        sim::SimOptions options;
        // An unset or empty variable selects the compiled-in path.
        options.program = program && *program ? program : QVX_SIM_PROGRAM;
        options.args = {"--index", "0", "--index", "1", "--full-speed"};
        options.instruments = 2;
        if (!s->start(options, &failure))
            s.reset();
        return s;
    }();
    why = failure;
    return process != nullptr;
}

}  // namespace qvx::bench
