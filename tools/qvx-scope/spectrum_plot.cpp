// The spectrum plot: levels in dBV over a frequency axis with round ticks.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "render.h"
#include "render_gdi.h"
#include "si_units.h"

namespace qvx::scope {

namespace {

constexpr double kTopDbv = 20, kBottomDbv = -100, kDbvStep = 20;
constexpr COLORREF kPlotBackground = RGB(8, 10, 12);
constexpr COLORREF kGridColour = RGB(90, 90, 90);

// The peak read between the bins holds to about a hundredth of their
// spacing: its readout is rounded to the power of ten below that.
double peak_readout_hz(double peak_hz, double bin_hz)
{
    // Without a usable bin spacing, NaN included, the peak is returned unrounded.
    if (!(bin_hz > 0))
        return peak_hz;
    // Bins 25 Hz apart give 0.25, so the step is 0.1 Hz and a peak at 1234.56 Hz becomes 1234.6.
    const double step = std::pow(10.0, std::floor(std::log10(bin_hz / 100)));
    return std::round(peak_hz / step) * step;
}

std::string dbv_text(double dbv)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f dBV", dbv);
    return buf;
}

}  // namespace

// Picks the smallest step of 1, 2 or 5 times a power of ten that is at least span / max_ticks,
// then lists its multiples within the range. max_ticks bounds the number of steps, so there can be
// one tick more: 0 to 20000 with 10 gives a step of 2000 and 11 ticks. An empty, reversed or
// non-finite range gives no ticks.
std::vector<double> round_ticks(double start, double stop, int max_ticks)
{
    std::vector<double> ticks;
    const double span = stop - start;
    if (!std::isfinite(span) || !(span > 0) || max_ticks < 1)
        return ticks;
    const double raw = span / max_ticks;
    const double decade = std::pow(10.0, std::floor(std::log10(raw)));
    // Stays when 5 is still too small: a raw step of 6000 becomes 10000.
    double step = 10 * decade;
    for (const double m : {1.0, 2.0, 5.0})
        if (m * decade >= raw * (1 - 1e-9)) {
            step = m * decade;
            break;
        }
    // The small allowance keeps a start that lies on a multiple from being skipped through
    // rounding error in the division.
    const double first = std::ceil(start / step - 1e-9);
    for (int i = 0;; ++i) {
        // Each tick is computed from its index instead of by repeated addition, so rounding errors
        // do not build up along the axis.
        const double t = (first + i) * step;
        if (t > stop + step * 1e-9)
            break;
        // A tick that misses zero by rounding is set to exactly 0, or its label would show a tiny
        // stray value.
        ticks.push_back(std::fabs(t) < step * 1e-9 ? 0.0 : t);
    }
    return ticks;
}

// Draws the grid and labels, then title and readouts, then the traces with their peak markers on
// top. The margins scale with the font height, which leaves room for the labels on the left and
// below and for two text rows above.
void draw_spectrum(HDC dc, const RECT &area, const SpectrumView &view, int font_height, const Palette &palette)
{
    const int fh = font_height;
    const int l = area.left + fh * 5, r = area.right - fh;
    const int t = area.top + fh * 3, b = area.bottom - fh * 3;
    const double span = view.stop_hz - view.start_hz;
    fill(dc, l, t, r, b, kPlotBackground);
    auto y_of = [&](double dbv) {
        // Levels outside the axis are held at its edge, so a trace runs along the border instead
        // of leaving the plot. In a plot 600 pixels high, -40 dBV lands 300 below the top.
        dbv = std::clamp(dbv, kBottomDbv, kTopDbv);
        return t + int((kTopDbv - dbv) / (kTopDbv - kBottomDbv) * (b - t));
    };
    // Divides by span, so it may be called only once span > 0 has been checked, as both users
    // below do.
    auto x_of = [&](double hz) { return l + int((hz - view.start_hz) / span * (r - l)); };

    SetBkMode(dc, TRANSPARENT);
    Selected font(dc, make_font(fh));
    SetTextColor(dc, palette.text);
    {
        Selected grid(dc, CreatePen(PS_DOT, 1, kGridColour));
        for (double dbv = kBottomDbv; dbv <= kTopDbv; dbv += kDbvStep) {
            line(dc, l, y_of(dbv), r, y_of(dbv));
            char buf[16];
            std::snprintf(buf, sizeof buf, dbv == 0 ? "%.0f" : "%+.0f", dbv);
            text_at(dc, l - fh / 2, y_of(dbv) - fh / 2, buf, 1);
        }
        if (span > 0)
            for (const double f : round_ticks(view.start_hz, view.stop_hz, 10)) {
                line(dc, x_of(f), t, x_of(f), b);
                text_at(dc, x_of(f), b + fh / 3, format_si(f, "Hz"), 0);
            }
    }
    text_at(dc, (l + r) / 2, b + fh * 3 / 2, "Frequency", 0);
    text(dc, area.left, t - fh * 2, "dBV (RMS)");

    // Title: channels, window and resolution bandwidth, then one peak
    // readout per channel in its colour.
    std::string title = "Spectrum";
    for (const SpectrumTrace &s : view.traces)
        title += std::string(&s == &view.traces.front() ? " " : ", ") + "CH" + std::to_string(s.channel + 1);
    if (!view.traces.empty()) {
        // The window is common to the view; the resolution shown is that of the first trace, with
        // the bin spacing in its place when no bandwidth is given.
        const SpectrumTrace &s = view.traces.front();
        title += "   " + view.window + " window, " +
                 (s.rbw_hz > 0 ? "RBW " + format_si(s.rbw_hz, "Hz") : "bins " + format_si(s.bin_hz, "Hz"));
    }
    text(dc, l, area.top, title);
    int readout_x = r;
    // Readouts are laid out from the right edge leftwards, so going through the traces backwards
    // leaves them in trace order from left to right.
    for (auto it = view.traces.rbegin(); it != view.traces.rend(); ++it) {
        const SpectrumTrace &s = *it;
        const std::string readout =
            "CH" + std::to_string(s.channel + 1) + " peak " +
            (s.peak_hz ? format_si_fixed(peak_readout_hz(*s.peak_hz, s.bin_hz), "Hz") + "  " + dbv_text(*s.peak_dbv)
                       : std::string(s.peak_unresolved ? "unresolved (under one period)" : "none"));
        SetTextColor(dc, palette.caption[s.channel]);
        text_at(dc, readout_x, area.top + fh * 3 / 2, readout, 1);
        readout_x -= text_width(dc, readout) + fh * 2;
    }
    // With no frequency range the title and readouts still appear, but nothing can be placed along
    // the axis.
    if (!(span > 0))
        return;

    for (const SpectrumTrace &s : view.traces) {
        std::vector<POINT> pts;
        for (std::size_t k = 0; k < s.dbv.size(); ++k) {
            // Bin k lies at k * bin_hz, counted from 0 Hz whatever the axis start, so bins outside
            // the axis are dropped here.
            const double f = double(k) * s.bin_hz;
            if (f >= view.start_hz && f <= view.stop_hz)
                pts.push_back({x_of(f), y_of(s.dbv[k])});
        }
        {
            Selected pen(dc, CreatePen(PS_SOLID, 1, kTraceColour[s.channel]));
            if (pts.size() > 1)
                Polyline(dc, pts.data(), std::int32_t(pts.size()));
        }
        // A peak off the axis gets no marker, though its readout above still gives the frequency.
        if (s.peak_hz && s.peak_dbv && *s.peak_hz >= view.start_hz && *s.peak_hz <= view.stop_hz)
            marker(dc, x_of(*s.peak_hz), y_of(*s.peak_dbv) - 2, Pointing::down, std::max(6, fh * 2 / 3),
                   kTraceColour[s.channel]);
    }
}

}  // namespace qvx::scope
