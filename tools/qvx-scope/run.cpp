// The demo run: the instrument search, its setup, the acquisition cycle and
// the measurements of the last frame.
#include "run.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "measure.h"
#include "qvx.h"

namespace qvx::scope {

namespace {

std::uint16_t volt_index_of(double volts)
{
    int best = 0;
    for (int i = 0; i < 9; ++i)
        if (std::fabs(std::log(kVoltsPerDivision[i] / volts)) <
            std::fabs(std::log(kVoltsPerDivision[best] / volts)))
            best = i;
    return std::uint16_t(best);
}

std::uint16_t timebase_index_of(double seconds)
{
    int best = 0;
    double best_err = 1e300;
    for (int i = 0; i <= 24; ++i) {
        double spd = 0;
        sdDisplaySampling(1, 1, 0, std::uint32_t(i), 10, &spd);
        const double err = std::fabs(std::log(spd / seconds));
        if (spd > 0 && err < best_err) {
            best = i;
            best_err = err;
        }
    }
    return std::uint16_t(best);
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
            std::printf("No instrument attached: using a simulated one (CH1 %s, CH2 %s)\n",
                        opt.sim_ch1.c_str(), opt.sim_ch2.c_str());
        }
    }

    Session session{std::uint32_t(device)};
    if (!session.read_levels())
        fail(1, "qvx-" + std::to_string(device) + " does not answer the level request");

    Setup setup = opt.setup;
    if (opt.autoset) {
        session.autoset(setup);
    } else {
        if (opt.volts[0] > 0) {
            setup.ch[0].volt_index = volt_index_of(opt.volts[0]);
            setup.ch[1].volt_index = volt_index_of(opt.volts[1]);
        }
        if (opt.timebase > 0)
            setup.timebase = timebase_index_of(opt.timebase);
    }
    session.apply(setup);

    double spd = 0;
    const double dt = sample_interval(setup.timebase, spd);
    // A capture takes its record's duration plus the pre-trigger wait.
    const int timeout_ms = 3000 + int(spd * 10 * 2 * 1000);
    const bool tty = ::isatty(STDOUT_FILENO);
    for (int f = 0; f < opt.frames; ++f) {
        if (!session.acquire(frame, timeout_ms))
            fail(1, "qvx-" + std::to_string(device) + " stopped answering (no capture within " +
                        std::to_string(timeout_ms / 1000) + " s); check the instrument and try again");
        if (tty && opt.frames > 1)
            std::printf("\rframes %d / %d", f + 1, opt.frames), std::fflush(stdout);
    }
    if (tty && opt.frames > 1)
        std::printf("\n");

    // Measurements and display points.
    const TriggerSettings &trig = session.trigger();
    const OffsetSettings &off = session.offsets();
    const std::uint16_t positions[2] = {off.Ch1Position, off.Ch2Position};
    ScreenInfo &info = a.info;
    info.seconds_per_division = spd;
    info.sample_rate = 1.0 / dt;
    info.trigger = std::string(setup.trigger_source ? "CH2 " : "CH1 ") +
                   (setup.trigger_slope ? "falling" : "rising");
    auto &volts = a.volts;
    std::vector<std::uint16_t> display(32768);
    for (int c = 0; c < 2; ++c) {
        ChannelView &v = info.ch[c];
        v.enabled = setup.ch[c].enabled;
        v.volts_per_division = kVoltsPerDivision[setup.ch[c].volt_index];
        volts[c] = codes_to_volts(frame.raw[c], positions[c], v.volts_per_division);
        v.frequency = frequency(volts[c], dt);
        v.peak_to_peak = summarise(volts[c]).peak_to_peak();
        std::fill(display.begin(), display.end(), 0);
        sdChannelDataBuffer(&trig, 1, display.data(), frame.raw[c].data());
        v.points.assign(500, 300);
        sdGetDisplayData(&trig, v.points.data(), display.data());
    }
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
                    v.frequency ? format_si(*v.frequency, "Hz").c_str() : "---",
                    format_si(v.peak_to_peak, "V").c_str());
    }
    for (const auto &p : paths)
        std::printf("wrote %s\n", p.c_str());
}

}  // namespace qvx::scope
