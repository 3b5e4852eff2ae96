// The demo run on libqvx: the instrument search, its setup, the frames, and
// the summary of the last one.
#include "run.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

namespace qvx::scope {

namespace {

// "2026-12-25 12:30 UTC".
std::string utc_now()
{
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    char buf[32];
    // Either call failing gives an empty date instead of ending the run. The text is 20 characters
    // for a four-digit year, well inside buf.
    if (!gmtime_r(&now, &utc) || !std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M UTC", &utc))
        return "";
    return buf;
}

// For failures the user's options did not cause: exit code 1 with the library's own text. It must
// follow the failing call directly, before another library call can replace that detail.
void check(qvx_status status)
{
    if (status != QVX_OK)
        fail(1, qvx_last_error_detail());
}

// The instrument the options name, else the first that answers, else the
// private simulator.
ScopePtr open_instrument(const Options &opt, PrivateSimulator &sim, int &device, bool &simulated)
{
    qvx_scope *s = nullptr;
    // A device named by the user is tried alone: when it does not answer, the run ends here and
    // neither searches on nor starts a simulator.
    if (opt.device >= 0) {
        device = opt.device;
        const qvx_status st = qvx_open(std::uint32_t(device), &s);
        if (st == QVX_E_NO_DEVICE)
            fail(1, "no instrument answers as qvx-" + std::to_string(device) +
                        "; check the USB cable and permissions (README, section USB permissions)"
                        " or start qvx-sim");
        check(st);
        return ScopePtr(s);
    }
    // Any failure to open, not just a missing device, moves the search on to the next number. On
    // success device already holds the number that answered.
    for (device = 0; device < QVX_MAX_DEVICES; ++device)
        if (qvx_open(std::uint32_t(device), &s) == QVX_OK)
            return ScopePtr(s);
    const std::string program = find_simulator();
    if (program.empty())
        fail(1, "no instrument answers (qvx-0 to qvx-3) and no qvx-sim was found;"
                " attach an instrument or build the simulator");
    std::string why;
    if (!sim.start(program, opt.sim_ch1, opt.sim_ch2, why))
        fail(1, "no instrument answers and " + why);
    // The search left device at QVX_MAX_DEVICES; the simulator just started is opened as number 0,
    // and later messages print this value.
    device = 0;
    simulated = true;
    if (qvx_open(0, &s) != QVX_OK)
        fail(1, std::string("the private simulator does not answer: ") + qvx_last_error_detail());
    std::printf("No instrument attached: using a simulated one (CH1 %s, CH2 %s)\n", opt.sim_ch1.c_str(),
                opt.sim_ch2.c_str());
    return ScopePtr(s);
}

// Autoset (unless scales or a time base are given), then the options over
// it; signal[c] says whether autoset found a signal on channel c.
void set_up(qvx_scope *scope, const Options &opt, int signal[2])
{
    // Both branches fill st completely from the instrument before the options change single
    // fields, so what the user did not name keeps its present value. Without autoset, signal keeps
    // what the caller put there.
    qvx_settings st{};
    if (opt.autoset) {
        check(qvx_autoset(scope));
        for (std::uint32_t c = 0; c < 2; ++c)
            check(qvx_autoset_signal(scope, c, &signal[c]));
        check(qvx_get_settings(scope, &st));
    } else {
        check(qvx_get_settings(scope, &st));
        // The screen positions 64 (CH1) and 192 (CH2) the demo has always used.
        st.channel[0].offset = (QVX_TOP_CODE - 64.0) / QVX_SCREEN_CODES;
        // The 0 V line lies at code offset * 256: CH1 gets 191 / 256, so code 191, 64 codes below
        // the top one; CH2 gets code 63.
        st.channel[1].offset = (QVX_TOP_CODE - 192.0) / QVX_SCREEN_CODES;
    }
    // After autoset or the fixed offsets, so that an option wins over both, and before the level
    // check, which needs the final scale, offset and source.
    apply_options(opt, st);
    {
        // The level must lie on the screen of its channel, as the instrument
        // compares it with the screen codes.
        const int src = st.trigger_source == QVX_TRIGGER_CH2 ? 1 : 0;
        const double vpd = st.channel[src].volts_per_div;
        const double zero = std::round(st.channel[src].offset * QVX_SCREEN_CODES);  // the 0 V code
        // With offset 0.5 and 1 V/div the 0 V code is 128, so the span runs from -128 / 32 = -4 V
        // to (255 - 128) / 32 = 3.96875 V. The 1e-9 below lets a level exactly on an edge pass
        // despite rounding.
        const double low = -zero * vpd / QVX_CODES_PER_DIV, high = (QVX_TOP_CODE - zero) * vpd / QVX_CODES_PER_DIV;
        if (st.trigger_level < low - 1e-9 || st.trigger_level > high + 1e-9)
            fail(2, "the trigger level " + format_si(st.trigger_level, "V") + " is off CH" + std::to_string(src + 1) +
                        "'s screen, which spans " + format_si(low, "V") + " to " + format_si(high, "V") + " at " +
                        format_si(vpd, "V/div") + "; choose a level in between (--trigger) or another scale or offset");
    }
    // A refused argument comes from the options, so it exits with 2 like the level check above;
    // other failures exit with 1 through check.
    const qvx_status status = qvx_set_settings(scope, &st);
    if (status == QVX_E_ARG)
        fail(2, qvx_last_error_detail());
    check(status);
}

}  // namespace

// The scope handle is local and goes away on return, while the last capture travels out in the
// result. The simulator belongs to the caller, so it is still there when the handle is released.
Acquisition acquire(const Options &opt, PrivateSimulator &sim)
{
    Acquisition a;
    bool simulated = false;
    const ScopePtr scope = open_instrument(opt, sim, a.device, simulated);
    // Both channels count as having a signal unless autoset reports otherwise.
    int signal[2] = {1, 1};
    set_up(scope.get(), opt, signal);

    qvx_settings st{};
    // Read back after set_up, so the timeout and the sweep test below use the settings the
    // instrument reports, not the ones requested.
    check(qvx_get_settings(scope.get(), &st));
    // A capture takes its record's duration plus the pre-trigger wait.
    const std::uint32_t timeout_ms = 3000 + std::uint32_t(st.time_per_div * 10 * 2 * 1000);
    const bool tty = ::isatty(STDOUT_FILENO);
    const std::string name = "qvx-" + std::to_string(a.device);
    const std::string seconds = std::to_string(timeout_ms / 1000);
    for (int f = 0; f < opt.frames; ++f) {
        qvx_capture_data *c = nullptr;
        const qvx_status status = qvx_capture(scope.get(), timeout_ms, &c);
        // In normal and single sweep a timeout can simply mean that no trigger came. Auto sweep
        // forces one, so there a timeout means the instrument went silent, hence the two messages.
        if (status == QVX_E_TIMEOUT && st.sweep_mode != QVX_SWEEP_AUTO)
            fail(1, "nothing triggered on " + name + " within " + seconds + " s (" +
                        (st.sweep_mode == QVX_SWEEP_NORMAL ? "normal" : "single") +
                        " sweep); check the trigger level and source, or use --sweep auto");
        if (status == QVX_E_TIMEOUT)
            fail(1,
                 name + " stopped answering (no capture within " + seconds + " s); check the instrument and try again");
        check(status);
        // Frees the frame before it, so one capture is held between rounds.
        a.capture.reset(c);
        // The carriage return rewrites one line, which needs the flush as no newline follows.
        // Output to a file or pipe gets no progress text.
        if (tty && opt.frames > 1)
            std::printf("\rframes %d / %d", f + 1, opt.frames), std::fflush(stdout);
    }
    if (tty && opt.frames > 1)
        std::printf("\n");
    // Dereferences the last capture, so opt.frames has to be at least 1.
    a.info = describe(*a.capture, signal);
    a.info.instrument = name + (simulated ? " (simulated)" : "");
    a.info.date = utc_now();
    return a;
}

void print_summary(const Acquisition &a, const std::vector<std::string> &paths)
{
    const ScreenInfo &info = a.info;
    std::printf("Instrument qvx-%d: %s, %s, trigger %s at %ld %%\n", a.device,
                format_si(info.seconds_per_division, "s/div").c_str(), format_si(info.sample_rate, "Sa/s").c_str(),
                info.trigger.c_str(), std::lround(a.capture->settings.trigger_position * 100));
    for (int c = 0; c < 2; ++c) {
        const ChannelView &v = info.ch[c];
        // A channel that is not enabled still shows its scale, but its readings are left out.
        if (!v.enabled) {
            std::printf("CH%d: %s, no signal\n", c + 1, format_si(v.volts_per_division, "V/div").c_str());
            continue;
        }
        std::printf("CH%d: %s, frequency %s, peak-to-peak %s\n", c + 1,
                    format_si(v.volts_per_division, "V/div").c_str(), reading_text(v.frequency).c_str(),
                    reading_text(v.peak_to_peak).c_str());
    }
    for (const auto &p : paths)
        std::printf("wrote %s\n", p.c_str());
}

}  // namespace qvx::scope
