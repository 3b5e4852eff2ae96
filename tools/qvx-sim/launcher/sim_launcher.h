// A private qvx-sim as a child process: the one launcher that the demo, the
// benchmarks and the tests share (the Python tests reach it through the C
// calls of sim_launcher_c.h).
//
//   qvx::sim::SimProcess sim;
//   std::string why;
//   if (!sim.start({.args = {"--index", "0", "--ch1", "sine:1k:2"}}, &why))
//       ...;  // `why` says what went wrong
//   // qvx-0 now answers in sim.dir(), and QVX_DEVICE_DIR points there.
//
// POSIX only. One object is used by one thread at a time, except that stop()
// may come from another thread while the owner waits on the instrument.
#pragma once

#include <chrono>
#include <csignal>
#include <string>
#include <vector>

namespace qvx::sim {

struct SimOptions {
    // The qvx-sim to run; empty: find_simulator().
    std::string program;
    // Arguments after `--dir <private dir>` (or all of them without one).
    std::vector<std::string> args;
    // "listening <path>" lines to wait for: one per instrument served.
    int instruments = 1;
    // A fresh directory (0700, under $TMPDIR or /tmp) given as --dir, kept
    // across stop() and restart, removed when the object goes.
    bool private_dir = true;
    // With a private directory and a name here: --state <dir>/<name>, so
    // stored-record writes last as long as the directory.
    std::string state_file;
    // With a private directory: QVX_DEVICE_DIR names it until the object
    // goes, then gets its old value back.
    bool point_library = true;
    // The simulator's stderr goes to /dev/null unless QVX_SIM_LOG is set.
    bool quiet = true;
    // The simulator gets SIGTERM when the thread that started it ends.
    bool stop_with_parent = true;
    std::chrono::milliseconds ready_timeout{20000};
    // stop() sends SIGKILL when the simulator has not exited after this.
    std::chrono::milliseconds stop_timeout{5000};
};

class SimProcess {
public:
    SimProcess() = default;
    ~SimProcess();  // stop(SIGTERM), then the private directory is removed
    SimProcess(const SimProcess &) = delete;
    SimProcess &operator=(const SimProcess &) = delete;

    // Starts the simulator (stopping one still running first) and waits up to
    // ready_timeout for its listening lines. Blocks for at most
    // ready_timeout + stop_timeout. False with the reason in `why` when it
    // cannot be run, exits first (exit_status() then has its status) or is
    // silent too long (it is then killed).
    bool start(const SimOptions &options, std::string *why = nullptr);

    // Sends `sig` (0: none, only wait) and reaps the simulator, with SIGKILL
    // after stop_timeout. Returns exit_status(). SIGKILL ends it at once and leaves its sockets
    // behind, as a vanished instrument does.
    int stop(int sig = SIGTERM);

    bool running() const { return pid_ > 0; }
    // The running simulator's process id (-1 when none runs).
    int pid() const { return pid_; }
    // The exit code of the last simulator, -N for signal N; -1000 before one ended.
    int exit_status() const { return status_; }
    // The private directory; empty without one.
    const std::string &dir() const { return dir_; }
    // The socket paths of the listening lines, in order.
    const std::vector<std::string> &paths() const { return paths_; }
    // Other stdout lines read while waiting (usage text, for instance).
    const std::vector<std::string> &other_output() const { return other_output_; }

private:
    int reap(bool block);
    void restore_environment();

    SimOptions options_;
    int pid_ = -1;
    int status_ = -1000;
    std::string dir_;
    std::vector<std::string> paths_;
    std::vector<std::string> other_output_;
    bool env_saved_ = false;
    bool env_had_value_ = false;
    std::string env_old_;
};

// The qvx-sim next to the running program (build tree or install), else the
// first on PATH; empty when none is found.
std::string find_simulator();

// What a started simulator plays, for the line that says so: "CH1 SPEC,
// CH2 SPEC", or the bus and where it plays when one replaces them.
std::string simulated_signals(const std::string &ch1, const std::string &ch2, const std::string &bus);

}  // namespace qvx::sim
