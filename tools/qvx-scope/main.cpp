// qvx-scope: the demo oscilloscope. Finds an instrument (or starts a private
// simulator), autosets or applies the given settings, acquires through the
// SDK cycle and writes the screen, the spectrum, the report and the records.
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "measure.h"
#include "pelorin.h"
#include "private_sim.h"
#include "qvxgdi.h"
#include "gdi_objects.h"
#include "render.h"
#include "session.h"

namespace fs = std::filesystem;
using namespace qvx::scope;

namespace {

const char *kUsage = R"(Usage: qvx-scope [options]

Runs the oscilloscope on instrument qvx-N (the first that answers of 0 to 3;
when none answers, a private simulated instrument with a 1 kHz sine on CH1
and a 2.5 kHz square on CH2) and writes what it saw into the output folder.

Options:
  --device N        use instrument N only (0 to 3); no simulator is started
  --frames N        acquisitions to run (default 1); the last one is shown
  --out DIR         output folder (default ./out)
  --autoset         choose volts and time base from the signal (default)
  --volts V1[,V2]   volts per division of CH1 (and CH2), e.g. 0.5 or 0.5,1
  --timebase T      time per division in seconds, e.g. 200e-6 or 1e-3
  --trigger SPEC    ch1|ch2[:rising|falling][:LEVEL]  (LEVEL: screen level 0..255,
                    default the channel's zero)
  --fft WINDOW      window of the spectrum: rect, hann, hamming, blackman,
                    triangular, flattop (default hann)
  --csv             also write ch1.csv and ch2.csv (time in s, volts)
  --report          also write report.pdf (the test report page)
  --sim-ch1 SPEC    signal of the private simulator's CH1 (default sine:1k:2)
  --sim-ch2 SPEC    signal of the private simulator's CH2 (default square:2.5k:1)
  --help            this text

Writes screen.png and spectrum.png always. Exit status 0 on success, 2 on a
usage error, 1 when the instrument or the output folder fails.
)";

struct Options {
    int device = -1;
    int frames = 1;
    std::string out = "out";
    bool autoset = true;
    double volts[2] = {0, 0};
    double timebase = 0;
    Setup setup;
    int window = 1;
    bool csv = false;
    bool report = false;
    std::string sim_ch1 = "sine:1k:2", sim_ch2 = "square:2.5k:1";
};

[[noreturn]] void fail(int code, const std::string &message)
{
    std::fprintf(stderr, "qvx-scope: %s\n", message.c_str());
    std::exit(code);
}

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

double number(const char *opt, const std::string &s)
{
    char *end = nullptr;
    const double v = std::strtod(s.c_str(), &end);
    if (end == s.c_str() || *end || !(v > 0) || !std::isfinite(v))
        fail(2, std::string("bad value for ") + opt + ": \"" + s + "\"");
    return v;
}

int integer(const char *opt, const std::string &s, int lo, int hi)
{
    char *end = nullptr;
    const long v = std::strtol(s.c_str(), &end, 10);
    if (end == s.c_str() || *end || v < lo || v > hi)
        fail(2, std::string("bad value for ") + opt + ": \"" + s + "\" (" + std::to_string(lo) + " to " +
                    std::to_string(hi) + ")");
    return int(v);
}

Options parse(int argc, char **argv)
{
    Options o;
    auto value = [&](int &i) -> std::string {
        if (i + 1 >= argc)
            fail(2, std::string(argv[i]) + " needs a value (see --help)");
        return argv[++i];
    };
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            std::exit(0);
        } else if (a == "--device") {
            o.device = integer("--device", value(i), 0, 3);
        } else if (a == "--frames") {
            o.frames = integer("--frames", value(i), 1, 1000000);
        } else if (a == "--out") {
            o.out = value(i);
        } else if (a == "--autoset") {
            o.autoset = true;
        } else if (a == "--volts") {
            const std::string v = value(i);
            const auto comma = v.find(',');
            o.volts[0] = number("--volts", v.substr(0, comma));
            o.volts[1] = comma == std::string::npos ? o.volts[0] : number("--volts", v.substr(comma + 1));
            o.autoset = false;
        } else if (a == "--timebase") {
            o.timebase = number("--timebase", value(i));
            o.autoset = false;
        } else if (a == "--trigger") {
            std::string v = value(i);
            std::vector<std::string> parts;
            for (std::size_t s = 0;;) {
                const auto e = v.find(':', s);
                parts.push_back(v.substr(s, e - s));
                if (e == std::string::npos)
                    break;
                s = e + 1;
            }
            if (parts[0] == "ch1")
                o.setup.trigger_source = 0;
            else if (parts[0] == "ch2")
                o.setup.trigger_source = 1;
            else
                fail(2, "bad trigger source \"" + parts[0] + "\" (ch1 or ch2)");
            if (parts.size() > 1) {
                if (parts[1] == "rising")
                    o.setup.trigger_slope = 0;
                else if (parts[1] == "falling")
                    o.setup.trigger_slope = 1;
                else
                    fail(2, "bad trigger slope \"" + parts[1] + "\" (rising or falling)");
            }
            if (parts.size() > 2)
                o.setup.trigger_level = integer("--trigger level", parts[2], 0, 255);
        } else if (a == "--fft") {
            static const char *names[] = {"rect", "hann", "hamming", "blackman", "triangular", "flattop"};
            const std::string v = value(i);
            o.window = -1;
            for (int k = 0; k < 6; ++k)
                if (v == names[k])
                    o.window = k;
            if (o.window < 0)
                fail(2, "unknown window \"" + v + "\" (see --help)");
        } else if (a == "--csv") {
            o.csv = true;
        } else if (a == "--report") {
            o.report = true;
        } else if (a == "--sim-ch1") {
            o.sim_ch1 = value(i);
        } else if (a == "--sim-ch2") {
            o.sim_ch2 = value(i);
        } else {
            fail(2, "unknown option \"" + a + "\" (see --help)");
        }
    }
    return o;
}

// Output files are written under a temporary name and renamed into place
// once complete, so a failure leaves no partial file behind.
class Outputs {
public:
    explicit Outputs(std::string dir) : dir_(std::move(dir)) {}
    ~Outputs()
    {
        for (const auto &t : pending_)
            ::unlink(t.c_str());
    }
    std::string temp(const std::string &name)
    {
        pending_.push_back(dir_ + "/." + name + ".tmp");
        finals_.push_back(dir_ + "/" + name);
        return pending_.back();
    }
    // Renames every written file into place; returns the final paths.
    std::vector<std::string> commit()
    {
        for (std::size_t i = 0; i < pending_.size(); ++i)
            if (std::rename(pending_[i].c_str(), finals_[i].c_str()) != 0)
                fail(1, "cannot write " + finals_[i] + ": " + std::strerror(errno));
        pending_.clear();
        return finals_;
    }

private:
    std::string dir_;
    std::vector<std::string> pending_, finals_;
};

void check_output_dir(const std::string &dir)
{
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec)
        fail(1, "cannot create the output folder " + dir + ": " + ec.message() +
                    "; choose another with --out");
    const std::string probe = dir + "/.qvx-scope-probe";
    FILE *f = std::fopen(probe.c_str(), "w");
    if (!f)
        fail(1, "cannot write into the output folder " + dir + ": " + std::strerror(errno) +
                    "; choose another with --out");
    std::fclose(f);
    ::unlink(probe.c_str());
}

double sample_interval(std::uint16_t timebase, double &seconds_per_division)
{
    // Both channels sample together: the rate flags are set.
    const double rate = sdDisplaySampling(1, 1, 0, timebase, 10, &seconds_per_division);
    if (timebase <= 24 && rate > 0)
        return 1e-6 / rate;
    return seconds_per_division * 10 / 256;  // slow time bases: 256 points a screen
}

}  // namespace

int main(int argc, char **argv)
{
    Options opt = parse(argc, argv);
    check_output_dir(opt.out);

    // Find the instrument.
    PrivateSimulator sim;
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
    Frame frame;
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
    const TriggerSettings trig = session.trigger();
    const OffsetSettings &off = session.offsets();
    const std::uint16_t positions[2] = {off.Ch1Position, off.Ch2Position};
    ScreenInfo info;
    info.seconds_per_division = spd;
    info.sample_rate = 1.0 / dt;
    info.trigger = std::string(setup.trigger_source ? "CH2 " : "CH1 ") +
                   (setup.trigger_slope ? "falling" : "rising");
    std::vector<double> volts[2];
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

    Outputs out(opt.out);
    {
        Context dc(qvxgdi_create_image(1000, 600, 0x101418));
        if (!dc)
            fail(1, "cannot create the screen image");
        draw_screen(dc.get(), ScreenFrame{980, 500, 20, 0, 20, 0}, info, 16, 0x101418);
        if (!qvxgdi_save_png(dc.get(), out.temp("screen.png").c_str()))
            fail(1, "cannot write screen.png into " + opt.out);
    }
    {
        // The spectrum spans the record's duration whatever the block size, so
        // pick the smallest block whose span shows the first harmonics.
        const double f0 = info.ch[0].frequency.value_or(0);
        std::uint32_t points = 4096;
        double spacing = dt * 1.25;  // above 4096 samples: every 1.25th record sample
        for (std::uint32_t n = 16; n < 2048; n *= 2) {
            const double q = std::floor(10240.0 / (2 * n));  // block averages of q samples
            if (f0 > 0 && 1.0 / (2 * q * dt) >= 20 * f0) {
                points = n;
                spacing = q * dt;
                break;
            }
        }
        const std::uint32_t transform = points == 4096 ? 8192 : 2 * points;
        std::vector<std::uint16_t> block(8192);
        std::vector<double> spectrum(points);
        dsoFFTGetSamples(frame.raw[0].data(), points, block.data());
        const FftSettings fs{0, std::uint16_t(opt.window), std::uint16_t(points), 0,
                             info.ch[0].volts_per_division};
        // Volts are measured from the channel's own zero level.
        dsoFFT(&fs, block.data(), positions[0], spectrum.data());
        const double bin_hz = 1.0 / (transform * spacing);
        Context dc(qvxgdi_create_image(1000, 500, 0x101418));
        if (!dc)
            fail(1, "cannot create the spectrum image");
        draw_spectrum(dc.get(), 1000, 500, spectrum, bin_hz, "CH1 amplitude spectrum");
        if (!qvxgdi_save_png(dc.get(), out.temp("spectrum.png").c_str()))
            fail(1, "cannot write spectrum.png into " + opt.out);
    }
    if (opt.report) {
        Context dc(qvxgdi_create_pdf(out.temp("report.pdf").c_str(), 595.28, 841.89, 2480, 3508));
        if (!dc)
            fail(1, "cannot write report.pdf into " + opt.out);
        draw_report(dc.get(), 2480, 3508, info);
        dc.close();
    }
    if (opt.csv) {
        // Time relative to the trigger point.
        const double t_trigger = std::floor(trig.TriggerPosition * 102.4);
        for (int c = 0; c < 2; ++c) {
            const std::string name = "ch" + std::to_string(c + 1) + ".csv";
            std::ofstream csv(out.temp(name));
            csv << "time_s,volts\n";
            char buf[64];
            for (std::size_t i = 0; i < volts[c].size(); ++i) {
                std::snprintf(buf, sizeof buf, "%.9g,%.6g\n", (double(i) - t_trigger) * dt, volts[c][i]);
                csv << buf;
            }
            if (!csv.flush())
                fail(1, "cannot write " + name + " into " + opt.out);
        }
    }
    const std::vector<std::string> paths = out.commit();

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
    return 0;
}
