// Writing the demo's files under temporary names, renamed into place once
// all are complete.
#include "outputs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "csv_writer.h"
#include "gdi_objects.h"
#include "pelorin.h"
#include "qvxgdi.h"
#include "render.h"

namespace fs = std::filesystem;

namespace qvx::scope {

namespace {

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

// The frequency axis the options ask for; by default from 0 Hz to the 20th
// harmonic of CH1's signal (CH2's when CH1 has none), within what the
// largest block shows.
void frequency_axis(const Options &opt, const ScreenInfo &info, double largest_span, double &start, double &stop)
{
    if (opt.spectrum.span) {
        const double centre = opt.spectrum.centre.value_or(*opt.spectrum.span / 2);
        start = centre - *opt.spectrum.span / 2;
        stop = centre + *opt.spectrum.span / 2;
        return;
    }
    const double f0 = info.ch[0].frequency.value.value_or(info.ch[1].frequency.value.value_or(0));
    start = 0;
    stop = f0 > 0 ? std::min(20 * f0, largest_span) : largest_span;
}

// Each chosen channel's spectrum through the driver's transform, in dBV.
SpectrumView spectrum_of(const Options &opt, const Acquisition &a)
{
    const double dt = a.dt;
    SpectrumView view;
    view.window = qvx_window_name(opt.spectrum.window);
    frequency_axis(opt, a.info, 1.0 / (2 * 1.25 * dt), view.start_hz, view.stop_hz);
    // The spectrum spans the record's duration whatever the block size, so
    // pick the smallest block whose span reaches the axis' end.
    std::uint32_t points = 4096;
    double spacing = dt * 1.25;  // above 4096 samples: every 1.25th record sample
    for (std::uint32_t n = 16; n < 2048; n *= 2) {
        const double q = std::floor(10240.0 / (2 * n));  // block averages of q samples
        if (1.0 / (2 * q * dt) >= view.stop_hz) {
            points = n;
            spacing = q * dt;
            break;
        }
    }
    const std::uint32_t transform = points == 4096 ? 8192 : 2 * points;
    for (int c = 0; c < 2; ++c) {
        if (!opt.spectrum.channel[c] || !a.info.ch[c].enabled)
            continue;
        std::vector<std::uint16_t> block(8192);
        std::vector<double> volts(points);
        dsoFFTGetSamples(a.frame.raw[c].data(), points, block.data());
        const FftSettings fs{0, std::uint16_t(opt.spectrum.window), std::uint16_t(points), 0,
                             a.info.ch[c].volts_per_division};
        // Volts are measured from the channel's own zero level.
        dsoFFT(&fs, block.data(), a.positions[c], volts.data());
        SpectrumTrace trace;
        trace.channel = c;
        trace.bin_hz = 1.0 / (transform * spacing);
        trace.dbv.resize(points);
        std::size_t peak = 1;  // the strongest bin above DC
        for (std::size_t k = 0; k < points; ++k) {
            // Bin 0 holds twice the mean; the others peak volts of a sine.
            trace.dbv[k] = 20 * std::log10(std::max(k ? volts[k] / std::sqrt(2.0) : volts[k] / 2, 1e-9));
            if (k > 1 && volts[k] > volts[peak])
                peak = k;
        }
        if (points > 1) {
            trace.peak_hz = double(peak) * trace.bin_hz;
            trace.peak_dbv = trace.dbv[peak];
        }
        view.traces.push_back(std::move(trace));
    }
    return view;
}

}  // namespace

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

std::vector<std::string> write_outputs(const Options &opt, const Acquisition &a)
{
    const ScreenInfo &info = a.info;
    const TriggerSettings &trig = a.trigger;
    const double dt = a.dt;
    const auto &volts = a.volts;
    Outputs out(opt.out);
    {
        Context dc(qvxgdi_create_image(1000, 600, 0x101418));
        if (!dc)
            fail(1, "cannot create the screen image");
        draw_screen(dc.get(), ScreenFrame{980, 500, 20, 0, 20, 0}, info, 16, 0x101418);
        if (!qvxgdi_save_png(dc.get(), out.temp("screen.png").c_str()))
            fail(1, "cannot write screen.png into " + opt.out);
    }
    const SpectrumView spectrum = spectrum_of(opt, a);
    {
        Context dc(qvxgdi_create_image(1000, 500, 0x101418));
        if (!dc)
            fail(1, "cannot create the spectrum image");
        draw_spectrum(dc.get(), RECT{10, 12, 990, 490}, spectrum, 16);
        if (!qvxgdi_save_png(dc.get(), out.temp("spectrum.png").c_str()))
            fail(1, "cannot write spectrum.png into " + opt.out);
    }
    if (opt.report) {
        Context dc(qvxgdi_create_pdf(out.temp("report.pdf").c_str(), 595.28, 841.89, 2480, 3508));
        if (!dc)
            fail(1, "cannot write report.pdf into " + opt.out);
        draw_report(dc.get(), 2480, 3508, info, spectrum);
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
        // Both channels in one file with the metadata, as other tools read it.
        files::CaptureView view;
        view.length = volts[0].size();
        view.dx = dt;
        view.x0 = -t_trigger * dt;
        for (int c = 0; c < 2; ++c)
            if (a.setup.ch[c].enabled && volts[c].size() == view.length)
                view.ch[c] = {volts[c].data(), info.ch[c].volts_per_division,
                              a.setup.ch[c].ground ? QVX_COUPLING_GND
                              : a.setup.ch[c].dc   ? QVX_COUPLING_DC
                                                   : QVX_COUPLING_AC};
        view.trigger_source = a.setup.trigger_source;
        view.trigger_slope = a.setup.trigger_slope;
        view.trigger_level = info.trigger_level;  // as the instrument compares it
        view.trigger_position = trig.TriggerPosition / 100.0;
        const std::string text =
            files::capture_csv(view, {"Quarvex DSO qvx-" + std::to_string(a.device), files::utc_now_iso8601()});
        std::ofstream csv(out.temp("capture.csv"), std::ios::binary);
        if (!(csv << text) || !csv.flush())
            fail(1, "cannot write capture.csv into " + opt.out);
    }
    return out.commit();
}

}  // namespace qvx::scope
