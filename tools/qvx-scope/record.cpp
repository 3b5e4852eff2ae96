// Recording: capture after capture into a file (or parts of a file) until the
// duration is over or Ctrl-C, with a progress line on a terminal.
#include "record.h"

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>

#include "instrument_text.h"
#include "private_sim.h"
#include "qvx.h"
#include "qvx_owners.h"
#include "recording.h"
#include "si_units.h"

namespace qvx::scope {

namespace {

// Printed by --help here and, through record_usage, by the demo's own --help. The defaults it
// quotes are those of RecordOptions, so change both together.
const char *kRecordUsage = R"(Usage: qvx-scope record --out FILE [options]

Records capture after capture into FILE (.h5: an HDF5 capture file of codes
and settings per capture, readable while it grows and after a crash; .sr: a
sigrok session; .csv: time and volts per channel) until the duration is over
or Ctrl-C, which closes the file cleanly. Any length: memory holds a few
captures. The progress line and the summary say how much of the run the
captures cover (the rest is dead time between captures). Uses instrument qvx-N (the first that answers, or a
private simulated one when none does).

Options:
  --out FILE        run.h5, run.sr or run.csv
  --duration T      how long to record (default 10s), e.g. 10s, 2min is 120s
  --split T         write parts of this length: run-0001.sr, run-0002.sr, ...
                    (each part is complete once the next begins)
  --timebase T      time per division, e.g. 1ms (default the instrument's)
  --device N        use instrument N only (0 to 3)
  --sim-ch1 SPEC    signal of the private simulator's CH1 (default sine:1k:2)
  --sim-ch2 SPEC    signal of the private simulator's CH2 (default square:2.5k:1)
  --sim-bus BUS     a bus on both of the private simulator's channels
                    (i2c:RATE:ADDR:HEXBYTES, spi:RATE:HEXBYTES; qvx-sim --help)
  --help            this text

Exit status 0 when the run ended as asked, 1 when the instrument or the file
failed (the parts written before stay readable), 2 on a usage error.
)";

// The handler does nothing but set this flag, as a signal handler may do little else; the capture
// loop reads it between captures. Nothing resets it, so a second Ctrl-C changes nothing.
volatile std::sig_atomic_t g_stop = 0;
void on_stop(int) { g_stop = 1; }

// Exits directly instead of throwing: its callers run before the simulator, the instrument or the
// file is opened, so no destructor is skipped that matters.
[[noreturn]] void usage_error(const std::string &message)
{
    std::fprintf(stderr, "qvx-scope record: %s (see --help)\n", message.c_str());
    std::exit(2);
}

struct RecordOptions {
    std::string out;
    double duration = 10;
    // 0 here and in timebase, and -1 in device, mean "not given". seconds_option refuses 0 and
    // --device takes 0 to 3, so no user value collides with them.
    double split = 0;
    double timebase = 0;
    int device = -1;
    std::string sim_ch1 = "sine:1k:2", sim_ch2 = "square:2.5k:1";
    std::string sim_bus;
};

double seconds_option(const char *name, const char *text)
{
    const auto v = parse_si(text, "s");
    // Written as !(v > 0) so that NaN is refused along with 0 and negative values; a test for v <=
    // 0 would let NaN through.
    if (!v || !(*v > 0))
        usage_error(std::string("bad value for ") + name + ": \"" + text + "\" (seconds, e.g. 10s or 500ms)");
    return *v;
}

RecordOptions parse(int argc, char **argv)
{
    RecordOptions o;
    // Starts at 1 because argv[0] is "record". An option given twice keeps its last value.
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::fputs(kRecordUsage, stdout);
            std::exit(0);
        }
        // Past --help each option takes a value, so the last argument cannot stand alone: a final
        // "--out" needs a value, a final "foo" is unknown.
        if (i + 1 >= argc)
            usage_error(a.rfind("--", 0) == 0 ? a + " needs a value" : "unknown argument \"" + a + "\"");
        const char *v = argv[++i];
        if (a == "--out")
            o.out = v;
        else if (a == "--duration")
            o.duration = seconds_option("--duration", v);
        else if (a == "--split")
            o.split = seconds_option("--split", v);
        else if (a == "--timebase")
            o.timebase = seconds_option("--timebase", v);
        else if (a == "--device") {
            // Exactly one digit: "03" and "1x" are refused, not read as 3 and 1.
            if (std::strlen(v) != 1 || v[0] < '0' || v[0] > '3')
                usage_error(std::string("bad value for --device: \"") + v + "\" (0 to 3)");
            o.device = v[0] - '0';
        } else if (a == "--sim-ch1")
            o.sim_ch1 = v;
        else if (a == "--sim-ch2")
            o.sim_ch2 = v;
        else if (a == "--sim-bus")
            o.sim_bus = v;
        else
            usage_error("unknown option \"" + a + "\"");
    }
    if (o.out.empty())
        usage_error("--out FILE is needed");
    return o;
}

// Set once a progress line is on the terminal: a failure then starts a line of its own.
bool g_progress_shown = false;

// A failure unwinds to run_record, so that the private simulator stops and
// its directory goes (std::exit would skip their destructors).
struct RecordFailure {
    // Without the program's name, which run_record puts in front when it prints the message.
    std::string message;
};

[[noreturn]] void fail(const std::string &message) { throw RecordFailure{message}; }

// The folder FILE goes into must exist and take files: said before any
// instrument or simulator is touched.
void check_out_folder(const std::string &out)
{
    // "data/run.h5" gives "data". "/run.h5" and "run.h5" both give an empty string here, and the
    // next line tells them apart: "/" for the first, "." for the second.
    const std::string slash = out.substr(0, out.find_last_of('/') == std::string::npos ? 0 : out.find_last_of('/'));
    const std::string folder = out.find('/') == std::string::npos ? "." : slash.empty() ? "/" : slash;
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        fail("--out " + out + ": the folder " + folder + " does not exist; create it or choose another");
    // Creating a file in a folder takes both write and search permission on it.
    if (::access(folder.c_str(), W_OK | X_OK) != 0)
        fail("--out " + out + ": cannot write into the folder " + folder + " (" + std::strerror(errno) +
             "); choose another");
}

// The instrument the options name, or the first that answers, or a private
// simulator's (started in `sim`).
qvx_scope *open_instrument(const RecordOptions &o, PrivateSimulator &sim, int &index)
{
    index = o.device;
    // An explicit --device skips both the search and the simulator: if that instrument is missing,
    // qvx_open fails and the run ends with its message.
    if (index < 0) {
        qvx_device_info info[QVX_MAX_DEVICES];
        std::size_t n = 0;
        // A failed listing counts as no instrument. The loop is bounded by the array as well as by
        // n, and takes the instrument's number from its entry, not from its position in the list.
        if (qvx_list_devices(info, QVX_MAX_DEVICES, &n) == QVX_OK)
            for (std::size_t i = 0; i < n && i < QVX_MAX_DEVICES && index < 0; ++i)
                if (info[i].present)
                    index = int(info[i].index);
    }
    if (index < 0) {
        const std::string program = find_simulator();
        std::string why;
        if (program.empty())
            fail("no instrument answers (qvx-0 to qvx-3) and no qvx-sim was found");
        if (!sim.start(program, o.sim_ch1, o.sim_ch2, why, o.sim_bus))
            fail("no instrument answers and " + why);
        // PrivateSimulator::start passes "--index 0", so the simulator answers as this instrument.
        index = 0;
        std::printf("No instrument attached: using a simulated one (%s)\n",
                    simulated_signals(o.sim_ch1, o.sim_ch2, o.sim_bus).c_str());
    }
    qvx_scope *scope = nullptr;
    if (const qvx_status st = qvx_open(std::uint32_t(index), &scope); st != QVX_OK)
        fail(instrument_failure(std::uint32_t(index), st));
    return scope;
}

// Columns of the terminal on stdout: its window size, else $COLUMNS, else 80.
int terminal_columns()
{
    winsize ws{};
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0)
        return ws.ws_col;
    if (const char *c = std::getenv("COLUMNS")) {
        char *end = nullptr;
        // COLUMNS counts only when all of it is a number from 1 to 9999: "120" is taken, while "",
        // "80x" and "0" fall through to 80.
        const long v = std::strtol(c, &end, 10);
        if (end != c && *end == '\0' && v > 0 && v < 10000)
            return int(v);
    }
    return 80;
}

// The progress line in fewer columns than `width` (a line that fills the
// last column wraps on many terminals): the whole line where it fits, else
// a shorter bar, no bar, the file's name without its folder, no name, no
// gaps, a compact line, and at last that line cut.
std::string progress_line(const std::string &name, double elapsed, double total, std::size_t captures, std::size_t gaps,
                          double coverage, int width)
{
    // A bar of w cells between brackets, then a space. With w = 30, 4 s of 10 s fill 12 cells; the
    // clamp keeps a run past its duration from writing over the bracket. total is above 0 because
    // seconds_option refuses 0.
    auto bar = [&](int w) {
        const std::size_t done = std::size_t(std::clamp(double(w) * elapsed / total, 0.0, double(w)));
        std::string b(std::size_t(w) + 3, ' ');
        b.front() = '[';
        b[std::size_t(w) + 1] = ']';
        std::fill_n(b.begin() + 1, done, '#');
        return b;
    };
    char times[64], counts[64], cover[32];
    // The elapsed time is padded to six places, so the text after it does not shift as the run
    // goes from 9.9 to 10.0 s.
    std::snprintf(times, sizeof times, "%6.1f / %.1f s", elapsed, total);
    std::snprintf(counts, sizeof counts, "  captures %zu", captures);
    std::snprintf(cover, sizeof cover, "  covered %.1f %%", 100 * coverage);
    const std::string gap_text = "  gaps " + std::to_string(gaps);
    char compact[96];
    std::snprintf(compact, sizeof compact, "%.1f/%.1f s, %zu captures, %.1f %%", elapsed, total, captures,
                  100 * coverage);
    const std::string base = name.substr(name.find_last_of('/') == std::string::npos ? 0 : name.find_last_of('/') + 1);
    // times is a char array: the std::string around counts is what makes the + signs join text.
    const std::string rest = times + std::string(counts) + gap_text + cover;
    // Ordered from the fullest to the shortest, since the first that fits is taken. The compact
    // line must stay last: it is the one that gets cut when none fits.
    const std::string candidates[] = {
        name + " " + bar(30) + rest,
        name + " " + bar(10) + rest,
        name + " " + rest,
        base + " " + rest,
        rest,
        times + std::string(counts) + cover,
        compact,
    };
    // 80 columns leave room for 79 characters. Sizes are in bytes, so a name with multi-byte
    // characters may switch to a shorter form a little early.
    const std::size_t room = std::size_t(std::max(1, width - 1));
    for (const std::string &line : candidates)
        if (line.size() <= room)
            return line;
    return candidates[std::size(candidates) - 1].substr(0, room);
}

// Rewrites the progress line in place, padded to erase a longer one before.
void progress(const std::string &name, double elapsed, double total, std::size_t captures, std::size_t gaps,
              double coverage)
{
    // Asked anew at each redraw, so the line follows a resized window.
    const int width = terminal_columns();
    std::string line = progress_line(name, elapsed, total, captures, gaps, coverage, width);
    line.resize(std::size_t(std::max(1, width - 1)), ' ');
    std::printf("\r%s", line.c_str());
    // The line has no newline, so a line-buffered stdout would hold it back without the flush.
    std::fflush(stdout);
    g_progress_shown = true;
}

}  // namespace

const char *record_usage() { return kRecordUsage; }

namespace {
// Declared ahead because run_record, outside the unnamed namespace, calls it before its
// definition.
int record(int argc, char **argv);
}  // namespace

int run_record(int argc, char **argv)
{
    try {
        // When the handler below runs, record's locals are already destroyed: the instrument is
        // closed and the simulator stopped before the message appears.
        return record(argc, argv);
    } catch (const RecordFailure &f) {
        std::fprintf(stderr, "%sqvx-scope record: %s\n", g_progress_shown ? "\n" : "", f.message.c_str());
        return 1;
    }
}

namespace {

int record(int argc, char **argv)
{
    const RecordOptions o = parse(argc, argv);
    files::RecordFormat format;
    // The name's ending picks the format, and a wrong one is a usage error with status 2; a bad
    // folder, checked next, is a failure with status 1.
    if (!files::record_format_of(o.out, format))
        usage_error("--out " + o.out + ": the file name must end in .h5, .sr or .csv");
    check_out_folder(o.out);

    // Ctrl-C and SIGTERM end the run after the capture under way; a file
    // size limit makes writes fail (EFBIG) instead of killing the program.
    struct sigaction sa {};
    sa.sa_handler = on_stop;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    std::signal(SIGXFSZ, SIG_IGN);

    // Declared before scope, so it is destroyed after it: the instrument closes while its
    // simulator still runs.
    PrivateSimulator sim;
    int index = -1;
    const ScopePtr scope{open_instrument(o, sim, index)};
    if (o.timebase > 0 && qvx_set_time_per_div(scope.get(), o.timebase) != QVX_OK)
        fail(std::string("--timebase: ") + qvx_last_error_detail());
    qvx_settings settings{};
    // Read after --timebase is applied, so that the time-out follows the setting in use: 100 ms
    // per division gives 2000 + 0.1 * 10 * 2 * 1000 = 4000 ms.
    qvx_get_settings(scope.get(), &settings);
    // Long enough for a record plus its pre-trigger wait at the slowest time base.
    const std::uint32_t timeout_ms = 2000 + std::uint32_t(settings.time_per_div * 10 * 2 * 1000);

    files::Recording rec(o.out, format, o.split,
                         {"Quarvex DSO qvx-" + std::to_string(index), files::utc_now_iso8601()});
    // Without a terminal the progress line is left out, so redirected output holds no carriage
    // returns.
    const bool tty = ::isatty(STDOUT_FILENO);
    const auto begin = std::chrono::steady_clock::now();
    // The steady clock measures the run, so a change of the system's time neither stretches nor
    // cuts it. The system clock serves only for the time stamp passed with each capture.
    auto seconds = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count(); };
    // Below any elapsed time by more than 0.1 s, so the first capture draws the line at once.
    auto last_print = -1.0;
    std::string why;
    bool failed = false;
    std::size_t timeouts = 0;
    // Checked only between captures: a run may pass its duration by the capture or time-out under
    // way.
    while (!g_stop && seconds() < o.duration) {
        qvx_capture_data *raw = nullptr;
        const qvx_status st = qvx_capture(scope.get(), timeout_ms, &raw);
        // Takes ownership before the status is looked at, so each way out of the loop body frees
        // the capture.
        const CapturePtr cap{raw};
        if (st == QVX_E_TIMEOUT) {
            ++timeouts;  // nothing triggered: the next capture starts after a gap
            continue;
        }
        // Anything but a time-out ends the run, yet control still reaches rec.close below, so the
        // captures taken so far are finished off.
        if (st != QVX_OK) {
            why = instrument_failure(std::uint32_t(index), st);
            failed = true;
            break;
        }
        const double unix_now =
            std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
        if (!rec.add(*cap, seconds(), unix_now, why)) {
            failed = true;
            break;
        }
        // At most ten redraws a second, however fast the captures come.
        if (tty && seconds() - last_print >= 0.1) {
            last_print = seconds();
            progress(o.out, last_print, o.duration, rec.captures(), rec.gaps(), rec.coverage(last_print));
        }
    }
    const double run_seconds = seconds();
    std::string close_why;
    const bool closed = rec.close(close_why);
    // The time shown is capped, so 10.03 s of a 10 s run reads "10.0 / 10.0 s", while the coverage
    // is worked out over the true length.
    if (tty)
        progress(o.out, std::min(run_seconds, o.duration), o.duration, rec.captures(), rec.gaps(),
                 rec.coverage(run_seconds)),
            std::printf("\n");
    std::string written;
    for (const auto &f : rec.files())
        written += (written.empty() ? "" : ", ") + f;
    // When both the run and the close failed, the run's reason is reported, as it came first.
    if (failed || !closed) {
        const std::string reason = failed ? why : close_why;
        fail(reason + (written.empty() ? "; nothing was written"
                                       : "; complete: " + written + " (" + std::to_string(rec.captures()) +
                                             " captures before the failure)"));
    }
    // Time-outs are counted here but do not fail the run, and Ctrl-C only adds "stopped: "; both
    // end with status 0. coverage is a fraction: 0.5 prints as 50.0 %.
    std::printf("%s%zu captures, %zu gaps between them (%.3f s not recorded), %zu time-outs without a trigger; "
                "covered %.1f %% of %.3f s (%.3f s of signal); wrote %s\n",
                g_stop ? "stopped: " : "", rec.captures(), rec.gaps(), rec.missing_seconds(), timeouts,
                100 * rec.coverage(run_seconds), run_seconds, rec.recorded_seconds(),
                written.empty() ? "nothing" : written.c_str());
    return 0;
}

}  // namespace

}  // namespace qvx::scope
