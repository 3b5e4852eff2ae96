#include "spectrum_view.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace qvx::scope {

namespace {

void frequency_axis(const SpectrumOptions &opt, const ScreenInfo &info, double largest_span, double &start,
                    double &stop)
{
    if (opt.span) {
        const double centre = opt.centre.value_or(*opt.span / 2);
        start = centre - *opt.span / 2;
        stop = centre + *opt.span / 2;
        return;
    }
    const double f0 = info.ch[0].frequency.value.value_or(info.ch[1].frequency.value.value_or(0));
    start = 0;
    stop = f0 > 0 ? std::min(20 * f0, largest_span) : largest_span;
}

void check(qvx_status st)
{
    if (st != QVX_OK)
        throw std::runtime_error(qvx_last_error_detail());
}

}  // namespace

SpectrumView spectrum_view(const qvx_capture_data &capture, const SpectrumOptions &options, const ScreenInfo &info)
{
    constexpr std::uint32_t kMostPoints = 4096;
    double bin_hz = 0;  // the same at every size: the block spans the record
    check(qvx_spectrum_bin_hz(&capture, kMostPoints, &bin_hz));
    SpectrumView view;
    view.window = qvx_window_name(options.window);
    frequency_axis(options, info, kMostPoints * bin_hz, view.start_hz, view.stop_hz);
    // The smallest block whose span reaches the axis' end, of 64 bins at
    // least: the coarser averages of fewer bins pull the peak read between
    // them off (a 1 kHz sine reads 999.3 Hz with 16).
    std::uint32_t points = kMostPoints;
    for (std::uint32_t n = 64; n < 2048; n *= 2)
        if (qvx_spectrum_bin_hz(&capture, n, &bin_hz) == QVX_OK && n * bin_hz >= view.stop_hz) {
            points = n;
            break;
        }
    for (std::uint32_t c = 0; c < 2; ++c) {
        if (!options.channel[c] || !info.ch[c].enabled)
            continue;
        SpectrumTrace trace;
        trace.channel = int(c);
        trace.dbv.resize(points);
        qvx_spectrum_info peak{};
        check(qvx_spectrum_dbv(&capture, c, options.window, points, trace.dbv.data(), &peak));
        trace.bin_hz = peak.bin_hz;
        trace.rbw_hz = peak.rbw_hz;
        if (peak.peak_found == QVX_PEAK_FOUND) {
            trace.peak_hz = peak.peak_hz;
            trace.peak_dbv = peak.peak_dbv;
        }
        trace.peak_unresolved = peak.peak_found == QVX_PEAK_UNRESOLVED;
        view.traces.push_back(std::move(trace));
    }
    return view;
}

}  // namespace qvx::scope
