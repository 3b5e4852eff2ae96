// The shared simulator launcher: programs that never come up are reported
// with their status and cleaned up within the bounds, stops escalate to
// SIGKILL, listening lines are collected in order, and the private
// directory and QVX_DEVICE_DIR live exactly as long as the object; the C
// calls the Python tests use refuse bad arguments.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "sim_launcher.h"
#include "sim_launcher_c.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qvx::sim::SimOptions;
using qvx::sim::SimProcess;

// /bin/sh running `script` in place of the simulator, with short bounds.
SimOptions shell(const std::string &script, int instruments = 1)
{
    SimOptions o;
    o.program = "/bin/sh";
    o.args = {"-c", script};
    o.instruments = instruments;
    // Without a private directory dir() stays empty, and the scripts can announce made-up paths
    // such as /a.
    o.private_dir = false;
    o.ready_timeout = 300ms;
    o.stop_timeout = 300ms;
    return o;
}

// Keeps the default bounds and private directory, as the real program needs more than the 300 ms
// given to the scripts' failure cases.
SimOptions simulator(std::vector<std::string> args)
{
    SimOptions o;
    o.program = QVX_SIM_PROGRAM;
    o.args = std::move(args);
    return o;
}

struct NoStart {
    const char *name;
    SimOptions options;
    // A non-negative value is the program's own exit status, a negative one the signal that ended
    // it.
    int status;          // exit_status() afterwards
    const char *reason;  // part of `why`
};

TEST(Launcher, ProgramsThatNeverListenAreReportedAndReaped)
{
    SimOptions missing = shell("");
    missing.program = "/nonexistent/qvx-sim";
    // The scripts use exec so that sleep replaces the shell and the kill reaches it directly;
    // otherwise a sleeping child could outlive the test. The last case prints one listening line
    // where two are wanted, so even a clean exit with 0 counts as a failed start.
    const NoStart cases[] = {
        {"exits first", shell("echo oops; exit 3"), 3, "exited with status 3 before it listened"},
        {"cannot be run", missing, 127, "could not be run"},
        {"stays silent", shell("exec sleep 30"), -SIGKILL, "did not listen within 300 ms"},
        {"closes stdout and lingers", shell("exec >&-; exec sleep 30"), -SIGKILL, "ended by signal 9"},
        {"too few instruments", shell("echo listening /a; exit 0", 2), 0, "exited with status 0"},
    };
    for (const NoStart &c : cases) {
        SCOPED_TRACE(c.name);
        SimProcess sim;
        std::string why;
        // The launcher must have reaped the program by the time start returns false, as the status
        // is read right after it.
        EXPECT_FALSE(sim.start(c.options, &why));
        EXPECT_FALSE(sim.running());
        EXPECT_EQ(sim.exit_status(), c.status);
        EXPECT_NE(why.find(c.reason), std::string::npos) << why;
    }
}

TEST(Launcher, CollectsListeningLinesInOrderAndTheRestApart)
{
    SimProcess sim;
    std::string why;
    // The plain line comes first, which shows that start reads on past it until both listening
    // lines are in.
    ASSERT_TRUE(sim.start(shell("echo hello; echo listening /a; echo listening /b; exec sleep 30", 2), &why)) << why;
    EXPECT_TRUE(sim.running());
    EXPECT_EQ(sim.paths(), (std::vector<std::string>{"/a", "/b"}));
    EXPECT_EQ(sim.other_output(), (std::vector<std::string>{"hello"}));
    EXPECT_TRUE(sim.dir().empty());
    // The sleeping process has no handler for SIGTERM, so the signal itself is the end that gets
    // reported.
    EXPECT_EQ(sim.stop(SIGTERM), -SIGTERM);
    EXPECT_FALSE(sim.running());
    EXPECT_EQ(sim.stop(SIGTERM), -SIGTERM) << "a second stop reports the same end";
}

TEST(Launcher, StopEscalatesToSigkillWhenTheSignalIsIgnored)
{
    SimProcess sim;
    // An ignored signal stays ignored across exec, so sleep inherits the shell's trap and only
    // SIGKILL can end it after the 300 ms bound.
    ASSERT_TRUE(sim.start(shell("trap '' TERM; echo listening /a; exec sleep 30")));
    EXPECT_EQ(sim.stop(SIGTERM), -SIGKILL);
}

TEST(Launcher, StopWithoutASignalWaitsForTheOwnExit)
{
    SimProcess sim;
    ASSERT_TRUE(sim.start(shell("echo listening /a; exit 4")));
    // Signal 0 asks for no signal at all, so the script's own status 4 comes back.
    EXPECT_EQ(sim.stop(0), 4);
}

TEST(Launcher, PrivateDirectoryAndDeviceDirLastAsLongAsTheObject)
{
    ::setenv("QVX_DEVICE_DIR", "/previous", 1);
    // Declared outside the block because the path is checked again once the object is gone.
    std::string dir;
    {
        SimProcess sim;
        std::string why;
        SimOptions o = simulator({"--index", "1"});
        o.state_file = "state";
        ASSERT_TRUE(sim.start(o, &why)) << why;
        dir = sim.dir();
        ASSERT_FALSE(dir.empty());
        struct stat st {};
        ASSERT_EQ(::stat(dir.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        EXPECT_EQ(sim.paths(), (std::vector<std::string>{dir + "/qvx-1"}));
        EXPECT_STREQ(std::getenv("QVX_DEVICE_DIR"), dir.c_str());

        // The simulator handles SIGTERM and exits by itself, hence 0 and not -SIGTERM as with the
        // shell scripts.
        EXPECT_EQ(sim.stop(SIGTERM), 0);
        EXPECT_TRUE(fs::is_directory(dir)) << "kept across a stop";
        ASSERT_TRUE(sim.start(o, &why)) << why;
        EXPECT_EQ(sim.dir(), dir) << "a restart serves the same directory";
        EXPECT_EQ(sim.stop(SIGKILL), -SIGKILL);
        // symlink_status looks at the directory entry itself without following it. The leftover
        // socket also shows that the destructor has to clear a directory that is not empty.
        EXPECT_TRUE(fs::exists(fs::symlink_status(dir + "/qvx-1"))) << "SIGKILL leaves the socket";
    }
    EXPECT_FALSE(fs::exists(dir));
    EXPECT_STREQ(std::getenv("QVX_DEVICE_DIR"), "/previous");
    ::unsetenv("QVX_DEVICE_DIR");
}

TEST(LauncherC, RefusesBadArgumentsWithAReason)
{
    // The closing nullptr is counted as an argument when nargs is 2, which gives the NULL argument
    // case.
    const char *one[] = {"--index", nullptr};
    struct Case {
        const char *name;
        const char *const *args;
        int nargs, instruments;
    };
    const Case cases[] = {
        {"negative count", one, -1, 1},
        {"no argument array", nullptr, 1, 1},
        {"a NULL argument", one, 2, 1},
        {"no instrument", one, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The marker text tells a reason that was written from a buffer left alone.
        char why[64] = "unchanged";
        EXPECT_EQ(qvx_sim_start(QVX_SIM_PROGRAM, c.args, c.nargs, c.instruments, 0, why, sizeof why), nullptr);
        EXPECT_GT(std::strlen(why), 0u);
        EXPECT_STRNE(why, "unchanged");
    }
    char tiny[8];
    const char *bad[] = {"--no-such-option"};
    EXPECT_EQ(qvx_sim_start(QVX_SIM_PROGRAM, bad, 1, 1, 0, tiny, sizeof tiny), nullptr);
    // Seven characters and the terminating NUL fill the eight bytes.
    EXPECT_EQ(std::strlen(tiny), 7u) << "the reason is cut to the buffer";
    EXPECT_EQ(qvx_sim_dir(nullptr), nullptr);
    // No process ends with -1000: exit statuses are not negative and signal numbers are far
    // smaller, so it can't be mistaken for a real end.
    EXPECT_EQ(qvx_sim_stop(nullptr, SIGTERM), -1000);
    qvx_sim_close(nullptr);
}

TEST(LauncherC, RunsStopsAndCleansUp)
{
    const char *args[] = {"--index", "0"};
    char why[256] = "";
    qvx_sim_process *sim = qvx_sim_start(QVX_SIM_PROGRAM, args, 2, 1, 0, why, sizeof why);
    ASSERT_NE(sim, nullptr) << why;
    // Copied into a string because the path is needed after the handle is closed.
    const std::string dir = qvx_sim_dir(sim);
    EXPECT_TRUE(fs::exists(fs::symlink_status(dir + "/qvx-0")));
    EXPECT_EQ(qvx_sim_stop(sim, SIGTERM), 0);
    // Stopping leaves the directory in place; closing the handle removes it, as the next check
    // shows.
    qvx_sim_close(sim);
    EXPECT_FALSE(fs::exists(dir));
}

}  // namespace
