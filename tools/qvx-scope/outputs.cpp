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
#include <stdexcept>
#include <string>
#include <vector>

#include "csv_writer.h"
#include "gdi_objects.h"
#include "pelorin.h"
#include "qvx.h"
#include "qvxgdi.h"
#include "render.h"
#include "spectrum_view.h"

namespace fs = std::filesystem;

namespace qvx::scope {

namespace {

// Output files are written under a temporary name and renamed into place
// once complete, so a failure leaves no partial file behind.
class Outputs {
public:
    // The folder must exist by now: run_demo calls check_output_dir, which creates it, before
    // write_outputs.
    explicit Outputs(std::string dir) : dir_(std::move(dir)) {}
    ~Outputs()
    {
        for (const auto &t : pending_)
            ::unlink(t.c_str());
    }
    std::string temp(const std::string &name)
    {
        // For "screen.png" in folder "out" this notes "out/.screen.png.tmp" and "out/screen.png".
        // Both lie in one folder, so the rename does not cross file systems, where it would fail.
        // Entry i of one vector belongs to entry i of the other; commit relies on that.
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

}  // namespace

void check_output_dir(const std::string &dir)
{
    std::error_code ec;
    // A folder that exists already leaves ec clear; the probe below then tells whether it takes
    // files.
    fs::create_directories(dir, ec);
    if (ec)
        fail(1, "cannot create the output folder " + dir + ": " + ec.message() + "; choose another with --out");
    const std::string probe = dir + "/.qvx-scope-probe";
    // Creating a real file also catches what permission bits do not show, such as a read-only file
    // system.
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
    Outputs out(opt.out);
    // temp returns a copy that lives to the end of the full expression, so c_str() stays valid
    // during the call.
    if (!save_screen_png(info, out.temp("screen.png").c_str()))
        fail(1, "cannot write screen.png into " + opt.out);
    SpectrumView spectrum;
    try {
        // Computed once: the picture and the report draw from the same view.
        spectrum = spectrum_view(*a.capture, opt.spectrum, a.info);
    } catch (const std::runtime_error &e) {
        fail(1, std::string("cannot compute the spectrum: ") + e.what());
    }
    {
        Context dc(qvxgdi_create_image(1000, 500, 0x101418));
        if (!dc)
            fail(1, "cannot create the spectrum image");
        draw_spectrum(dc.get(), RECT{10, 12, 990, 490}, spectrum, 16);
        if (!qvxgdi_save_png(dc.get(), out.temp("spectrum.png").c_str()))
            fail(1, "cannot write spectrum.png into " + opt.out);
    }
    if (opt.report) {
        // draw_report must get the same 2480 by 3508 as the page: it lays out in thousandths of
        // them, so 500 across falls on 1240.
        Context dc(qvxgdi_create_pdf(out.temp("report.pdf").c_str(), 595.28, 841.89, 2480, 3508));
        if (!dc)
            fail(1, "cannot write report.pdf into " + opt.out);
        draw_report(dc.get(), 2480, 3508, info, spectrum);
        // Closed before commit gives the file its final name.
        dc.close();
    }
    if (opt.csv) {
        const qvx_capture_data &capture = *a.capture;
        for (int c = 0; c < 2; ++c) {
            // A channel without samples gets no file, and the other keeps its number: with only
            // volts[1] set, ch2.csv is written alone.
            if (!capture.volts[c])
                continue;
            const std::string name = "ch" + std::to_string(c + 1) + ".csv";
            std::ofstream csv(out.temp(name));
            csv << "time_s,volts\n";
            char buf[64];
            // Time from the trigger point.
            for (std::size_t i = 0; i < capture.length; ++i) {
                // With x0 = -0.005 and dx = 0.00001, sample 0 is at -0.005 s and sample 500 at 0,
                // the trigger.
                std::snprintf(buf, sizeof buf, "%.9g,%.6g\n", capture.x0 + double(i) * capture.dx, capture.volts[c][i]);
                csv << buf;
            }
            // The stream buffers, so a full disk may show only at the flush. A failed open leaves
            // the stream failed too and is reported here.
            if (!csv.flush())
                fail(1, "cannot write " + name + " into " + opt.out);
        }
        // Both channels in one file with the metadata, as other tools read it;
        // a channel without signal is left out.
        files::CaptureView view = files::view_of(capture);
        for (int c = 0; c < 2; ++c)
            if (!info.ch[c].enabled)
                view.ch[c] = {};
        const std::string text =
            files::capture_csv(view, {"Quarvex DSO qvx-" + std::to_string(a.device), files::utc_now_iso8601()});
        std::ofstream csv(out.temp("capture.csv"), std::ios::binary);
        if (!(csv << text) || !csv.flush())
            fail(1, "cannot write capture.csv into " + opt.out);
    }
    // The CSV streams and drawing contexts above have left their scopes, so the renames meet
    // closed files.
    return out.commit();
}

}  // namespace qvx::scope
