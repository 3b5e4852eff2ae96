// qvx-sim: serves simulated instruments over the socket device protocol.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <vector>

#include "options.h"
#include "server.h"
#include "state_file.h"

namespace {

// The signal handler writes to end 1 and Server::run is given end 0, so a signal reaches the
// serving code as readable data.
int g_stop_pipe[2] = {-1, -1};

extern "C" void on_stop_signal(int)
{
    // write may be called from a signal handler. The pipe is non-blocking, so when it is full the
    // byte is dropped instead of hanging the handler, and the bytes already in it carry the same
    // message.
    const char b = 1;
    [[maybe_unused]] ssize_t n = ::write(g_stop_pipe[1], &b, 1);
}

void fail(const std::string &why) { std::fprintf(stderr, "qvx-sim: %s\n", why.c_str()); }

}  // namespace

int main(int argc, char **argv)
{
    using namespace qvx::sim;
    Options options;
    std::string why;
    if (!parse_options(argc, argv, options, why)) {
        // One line: the whole usage buried the reason (qvx-scope's --sim-ch1 shows this too).
        fail(why + " (qvx-sim --help lists the options and signals)");
        return 2;
    }
    if (options.help) {
        std::fputs(usage().c_str(), stdout);
        return 0;
    }

    std::unique_ptr<StateFile> state;
    if (!options.state_path.empty()) {
        state = std::make_unique<StateFile>(options.state_path);
        if (!state->load(why)) {
            fail(why);
            return 1;
        }
    }

    std::vector<std::unique_ptr<Instrument>> instruments;
    std::vector<Instrument *> served;
    for (const InstrumentConfig &config : options.instruments) {
        const Records *stored = state ? state->find(config.index) : nullptr;
        Records records = stored ? *stored : Records::factory(config.index, config.adc_mismatch);
        // Factory values for an instrument that the state file lacks are saved at once, so a file
        // that cannot be written ends the program before it listens.
        if (state && !stored && !state->save(config.index, records, why)) {
            fail(why);
            return 1;
        }
        auto instrument = std::make_unique<Instrument>(config, std::move(records));
        if (state) {
            // The sink keeps this raw pointer. It stays valid because state is declared before
            // instruments and is therefore destroyed after them.
            StateFile *file = state.get();
            const int index = config.index;
            instrument->set_records_sink([file, index](const Records &r) {
                std::string err;
                if (file->save(index, r, err))
                    return true;
                fail(err);
                return false;
            });
        }
        // The vector may move its unique_ptrs as it grows, but the instrument itself stays where
        // it is, so this pointer holds.
        served.push_back(instrument.get());
        instruments.push_back(std::move(instrument));
    }

    // The pipe must exist before the handlers are installed, since a signal could arrive right
    // after that.
    if (::pipe2(g_stop_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        fail("cannot create the stop pipe");
        return 1;
    }
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    // A reader may close stdout once it has the listening lines.
    ::signal(SIGPIPE, SIG_IGN);
    // A state write beyond the file size limit fails with EFBIG (a refused
    // write) instead of ending the process.
    ::signal(SIGXFSZ, SIG_IGN);

    int rc = 0;
    {
        Server server(ServerConfig{options.dir, options.speed, options.verbose}, served);
        if (!server.open(why)) {
            fail(why);
            return 1;
        }
        for (const std::string &path : server.paths())
            std::printf("listening %s\n", path.c_str());
        // Output to a pipe is normally buffered in full, so without the flush a launcher waiting
        // for these lines would see nothing while the server runs.
        std::fflush(stdout);
        rc = server.run(g_stop_pipe[0]);
    }  // removes the sockets
    return rc;
}
