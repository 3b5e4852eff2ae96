// The demo run: the instrument search, its setup, the acquisition cycle and
// the measurements of the last frame.
#include "run.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "measure.h"
#include "qvx.h"

namespace qvx::scope {

namespace {

// Index of a listed value in a table read from libqvx (the options hold
// listed values only); the table's order is the SDK's index.
template <typename T, typename Get>
std::uint16_t index_in(const T *table, std::size_t n, double value, Get get)
{
    for (std::size_t i = 0; i < n; ++i)
        if (std::fabs(get(table[i]) - value) <= 1e-6 * value)
            return std::uint16_t(i);
    return 0;
}

std::uint16_t volt_index_of(double volts)
{
    return index_in(kVoltsPerDivision, 9, volts, [](double v) { return v; });
}

std::uint16_t timebase_index_of(double seconds)
{
    qvx_time_base table[64];
    std::size_t n = 0;
    qvx_list_time_bases(table, 64, &n);
    return index_in(table, std::min<std::size_t>(n, 64), seconds,
                    [](const qvx_time_base &t) { return t.time_per_div; });
}

// "2026-12-25 12:30 UTC".
std::string utc_now()
{
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    char buf[32];
    if (!gmtime_r(&now, &utc) || !std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M UTC", &utc))
        return "";
    return buf;
}

// The options over the setup (autoset's or the default one).
void take_options(const Options &opt, Setup &setup)
{
    for (int c = 0; c < 2; ++c) {
        const ChannelOptions &ch = opt.ch[c];
        if (ch.volts_per_div)
            setup.ch[c].volt_index = volt_index_of(*ch.volts_per_div);
        if (ch.offset)
            setup.ch[c].position = 255 - int(std::clamp(std::round(*ch.offset * 256), 0.0, 255.0));
        if (ch.coupling) {
            setup.ch[c].dc = *ch.coupling == QVX_COUPLING_DC;
            setup.ch[c].ground = *ch.coupling == QVX_COUPLING_GND;
        }
    }
    if (opt.time_per_div)
        setup.timebase = timebase_index_of(*opt.time_per_div);
    if (opt.trigger) {
        setup.trigger_source = std::uint16_t(opt.trigger->source);
        setup.trigger_slope = std::uint16_t(opt.trigger->slope);
        setup.trigger_volts = opt.trigger->level.value_or(0.0);
    }
    if (opt.trigger_position)
        setup.trigger_position = std::uint16_t(std::round(*opt.trigger_position * 100));
    if (opt.sweep)
        setup.sweep = std::uint16_t(*opt.sweep);
}

double sample_interval(std::uint16_t timebase, double &seconds_per_division)
{
    sdDisplaySampling(1, 1, 0, timebase, 10, &seconds_per_division);
    // Both channels sample together, at the rate of the clock the sample-rate
    // command selects as libqvx lists it; the SDK's display assumes faster
    // rates below 10 us/div.
    qvx_time_base bases[32];
    size_t count = 0;
    if (qvx_list_time_bases(bases, 32, &count) == QVX_OK && timebase < count && timebase < 32)
        return 1.0 / bases[timebase].sample_rate;
    return seconds_per_division * 10 / 256;  // slow time bases: 256 points a screen
}

}  // namespace

Acquisition acquire(const Options &opt, PrivateSimulator &sim)
{
    Acquisition a;
    Frame &frame = a.frame;
    // Find the instrument.
    int device = opt.device;
    bool simulated = false;
    if (device >= 0) {
        if (!sdSearchDevice(std::uint32_t(device)))
            fail(1, "no instrument answers as qvx-" + std::to_string(device) +
                        "; check the USB cable and permissions (README, section USB permissions)"
                        " or start qvx-sim");
    } else {
        for (int i = 0; i < 4 && device < 0; ++i)
            if (sdSearchDevice(std::uint32_t(i)))
                device = i;
        if (device < 0) {
            const std::string program = find_simulator();
            if (program.empty())
                fail(1, "no instrument answers (qvx-0 to qvx-3) and no qvx-sim was found;"
                        " attach an instrument or build the simulator");
            std::string why;
            if (!sim.start(program, opt.sim_ch1, opt.sim_ch2, why))
                fail(1, "no instrument answers and " + why);
            device = 0;
            if (!sdSearchDevice(0))
                fail(1, "the private simulator does not answer");
            simulated = true;
            std::printf("No instrument attached: using a simulated one (CH1 %s, CH2 %s)\n",
                        opt.sim_ch1.c_str(), opt.sim_ch2.c_str());
        }
    }

    Session session{std::uint32_t(device)};
    if (!session.read_levels())
        fail(1, "qvx-" + std::to_string(device) + " does not answer the level request");

    Setup setup;
    if (opt.autoset)
        session.autoset(setup);
    take_options(opt, setup);
    {
        // The level must lie on the screen of its channel, as the instrument
        // compares it with the screen codes.
        const int src = setup.trigger_source ? 1 : 0;
        const int position = setup.ch[src].position >= 0 ? setup.ch[src].position
                                                         : src ? session.offsets().Ch2Position
                                                               : session.offsets().Ch1Position;
        const double vpd = kVoltsPerDivision[setup.ch[src].volt_index];
        const double low = -(255.0 - position) * vpd / 32, high = position * vpd / 32;
        if (setup.trigger_volts < low - 1e-9 || setup.trigger_volts > high + 1e-9)
            fail(2, "the trigger level " + format_si(setup.trigger_volts, "V") + " is off CH" +
                        std::to_string(src + 1) + "'s screen, which spans " + format_si(low, "V") + " to " +
                        format_si(high, "V") + " at " + format_si(vpd, "V/div") +
                        "; choose a level in between (--trigger) or another scale or offset");
    }
    session.apply(setup);

    double spd = 0;
    const double dt = sample_interval(setup.timebase, spd);
    // A capture takes its record's duration plus the pre-trigger wait.
    const int timeout_ms = 3000 + int(spd * 10 * 2 * 1000);
    const bool tty = ::isatty(STDOUT_FILENO);
    for (int f = 0; f < opt.frames; ++f) {
        if (!session.acquire(frame, timeout_ms)) {
            if (setup.sweep != QVX_SWEEP_AUTO)
                fail(1, "nothing triggered on qvx-" + std::to_string(device) + " within " +
                            std::to_string(timeout_ms / 1000) + " s (" +
                            (setup.sweep == QVX_SWEEP_NORMAL ? "normal" : "single") +
                            " sweep); check the trigger level and source, or use --sweep auto");
            fail(1, "qvx-" + std::to_string(device) + " stopped answering (no capture within " +
                        std::to_string(timeout_ms / 1000) + " s); check the instrument and try again");
        }
        if (tty && opt.frames > 1)
            std::printf("\rframes %d / %d", f + 1, opt.frames), std::fflush(stdout);
    }
    if (tty && opt.frames > 1)
        std::printf("\n");

    // Measurements and display points.
    const TriggerSettings &trig = session.trigger();
    const OffsetSettings &off = session.offsets();
    const std::uint16_t positions[2] = {off.Ch1Position, off.Ch2Position};
    // A grounded channel shows its flat 0 V line.
    for (int c = 0; c < 2; ++c)
        if (setup.ch[c].ground)
            std::fill(frame.raw[c].begin(), frame.raw[c].end(), std::uint16_t(255 - positions[c]));
    ScreenInfo &info = a.info;
    info.seconds_per_division = spd;
    info.sample_rate = 1.0 / dt;
    info.trigger = std::string(setup.trigger_source ? "CH2 " : "CH1 ") +
                   (setup.trigger_slope ? "falling" : "rising");
    info.trigger_source = setup.trigger_source ? 1 : 0;
    info.trigger_position = setup.trigger_position / 100.0;
    info.triggered = !session.forced();
    info.instrument = "qvx-" + std::to_string(device) + (simulated ? " (simulated)" : "");
    info.date = utc_now();
    auto &volts = a.volts;
    std::vector<std::uint16_t> display(32768);
    for (int c = 0; c < 2; ++c) {
        ChannelView &v = info.ch[c];
        v.enabled = setup.ch[c].enabled;
        v.volts_per_division = kVoltsPerDivision[setup.ch[c].volt_index];
        v.zero_level = (255.0 - positions[c]) / 256.0;
        volts[c] = codes_to_volts(frame.raw[c], positions[c], v.volts_per_division);
        const auto [low, high] = clip_limits(positions[c], v.volts_per_division);
        v.frequency = measure(volts[c], dt, low, high, QVX_MEAS_FREQUENCY);
        v.peak_to_peak = measure(volts[c], dt, low, high, QVX_MEAS_PEAK_TO_PEAK);
        std::fill(display.begin(), display.end(), 0);
        sdChannelDataBuffer(&trig, 1, display.data(), frame.raw[c].data());
        v.points.assign(500, 300);
        sdGetDisplayData(&trig, v.points.data(), display.data());
    }
    // The level the instrument compares with: a whole screen code.
    const ChannelView &src = info.ch[info.trigger_source];
    info.trigger_level = (code_of_volts(src, setup.trigger_volts) - src.zero_level * 256.0) *
                         src.volts_per_division / 32.0;
    a.device = device;
    a.setup = setup;
    a.trigger = trig;
    a.positions[0] = positions[0];
    a.positions[1] = positions[1];
    a.dt = dt;
    a.spd = spd;
    return a;
}

void print_summary(const Acquisition &a, const std::vector<std::string> &paths)
{
    const int device = a.device;
    const double spd = a.spd;
    const ScreenInfo &info = a.info;
    const TriggerSettings &trig = a.trigger;
    std::printf("Instrument qvx-%d: %s, %s, trigger %s at %u %%\n", device,
                format_si(spd, "s/div").c_str(), format_si(info.sample_rate, "Sa/s").c_str(),
                info.trigger.c_str(), unsigned(trig.TriggerPosition));
    for (int c = 0; c < 2; ++c) {
        const ChannelView &v = info.ch[c];
        if (!v.enabled) {
            std::printf("CH%d: %s, no signal\n", c + 1, format_si(v.volts_per_division, "V/div").c_str());
            continue;
        }
        std::printf("CH%d: %s, frequency %s, peak-to-peak %s\n", c + 1,
                    format_si(v.volts_per_division, "V/div").c_str(),
                    reading_text(v.frequency, "Hz").c_str(), reading_text(v.peak_to_peak, "V").c_str());
    }
    for (const auto &p : paths)
        std::printf("wrote %s\n", p.c_str());
}

}  // namespace qvx::scope
