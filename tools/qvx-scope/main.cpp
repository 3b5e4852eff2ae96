// qvx-scope: the demo oscilloscope on libqvx. Finds an instrument (or starts
// a private simulator), autosets or applies the given settings, captures and
// writes the screen, the spectrum, the report and the records; subcommands
// (record, ...) run other front ends of the same instrument.
#include <cstdio>
#include <cstring>

#include "cli.h"
#include "outputs.h"
#include "private_sim.h"
#include "record.h"
#include "run.h"
#include "serve.h"

using namespace qvx::scope;

namespace {

// The demo run: options, instrument, files, summary.
int run_demo(int argc, char **argv)
{
    Options opt;
    try {
        opt = parse_options(argc, argv);
    } catch (const UsageError &e) {
        fail(2, e.what());
    }
    if (opt.help) {
        // The subcommands' own texts follow, so one --help shows every front end.
        std::printf("%s\n%s\n%s", usage(), record_usage(), qvx::serve::serve_usage());
        return 0;
    }
    if (opt.version) {
        std::printf("%s\n", version_text().c_str());
        return 0;
    }
    check_output_dir(opt.out);
    PrivateSimulator sim;
    const Acquisition a = acquire(opt, sim);
    const std::vector<std::string> paths = write_outputs(opt, a);
    print_summary(a, paths);
    return 0;
}

// `qvx-scope NAME ...` runs subcommand NAME with the arguments from NAME on
// (argv[0] is NAME); without a known NAME the demo runs.
struct Subcommand {
    const char *name;
    int (*run)(int argc, char **argv);
};
constexpr Subcommand kSubcommands[] = {
    {"record", run_record}, {"serve", qvx::serve::serve_main}, {nullptr, nullptr},  // end of the table
};

}  // namespace

int main(int argc, char **argv)
{
    if (argc > 1)
        for (const Subcommand &s : kSubcommands)
            if (s.name && std::strcmp(argv[1], s.name) == 0)
                return s.run(argc - 1, argv + 1);
    return run_demo(argc, argv);
}
