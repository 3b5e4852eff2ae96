// The demo's pictures: the scope screen, the spectrum plot and the report.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "measure.h"
#include "pelorin.h"
#include "qvx.h"
#include "qvxgdi.h"
#include "si_units.h"

namespace qvx::scope {

// The traces' colours; text on a white page takes the darker caption colours.
inline constexpr COLORREF kTraceColour[2] = {RGB(255, 220, 0), RGB(0, 200, 255)};

struct Palette {
    COLORREF text;               // labels and the status lines
    COLORREF caption[2];         // a channel's own text
    COLORREF triggered, forced;  // the trigger status
};
inline constexpr Palette kOnDark{
    RGB(220, 220, 220), {RGB(255, 220, 0), RGB(0, 200, 255)}, RGB(60, 200, 90), RGB(255, 140, 0)};
inline constexpr Palette kOnWhite{RGB(0, 0, 0), {RGB(130, 95, 0), RGB(0, 95, 140)}, RGB(0, 120, 40), RGB(170, 80, 0)};

struct ChannelView {
    bool enabled = true;
    std::vector<std::uint16_t> points;  // 500 display points
    double volts_per_division = 1;
    double zero_level = 0.5;  // height of the 0 V line, fraction of the screen from the bottom
    Reading frequency;
    Reading peak_to_peak;
};

struct ScreenInfo {
    ChannelView ch[2];
    double seconds_per_division = 0;
    double sample_rate = 0;         // samples per second
    std::string trigger;            // e.g. "CH1 rising"
    int trigger_source = 0;         // 0 CH1, 1 CH2
    double trigger_level = 0;       // volts on the trigger source
    double trigger_position = 0.5;  // fraction of the screen before the trigger
    std::optional<bool> triggered;  // true: the trigger fired; false: forced (auto sweep)
    std::string instrument;         // e.g. "qvx-0 (simulated)"
    std::string date;               // e.g. "2026-12-25 12:30 UTC"
};

// Where the screen's marks go, from the frame's plot area (the same
// placement as the SDK's traces: code c at top + (255 - c) * height / 256).
struct ScreenGeometry {
    int left, top, right, bottom;
    explicit ScreenGeometry(const ScreenFrame &f)
        : left(f.Left), top(f.Top), right(int(f.Width) - f.Right), bottom(int(f.Height) - f.Bottom)
    {}
    // The screen code (0..255, may lie beyond) at a height in fractions of the screen.
    int y_of_code(double code) const { return top + int((QVX_TOP_CODE - code) * (bottom - top) / QVX_SCREEN_CODES); }
    int y_of_level(double fraction) const { return y_of_code(fraction * QVX_SCREEN_CODES); }
    int x_of(double fraction) const { return left + int(fraction * (right - left)); }
};

// The screen code of `volts` on a channel: its 0 V line's code plus 32 codes
// a division, rounded as the instrument compares them.
double code_of_volts(const ChannelView &ch, double volts);

// Draws background, graticule, both traces, the 0 V, trigger level and
// trigger position markers, the time labels, the trigger status and the
// status lines into dc: the plot in frame's plot area, the rest around it.
void draw_screen(HDC dc, const ScreenFrame &frame, const ScreenInfo &info, int font_height, std::uint32_t background,
                 const Palette &palette = kOnDark);

// The screen picture of the demo's screen.png and the page's /api/screen.png:
// 1000 x 600 pixels on the dark background, written as a PNG to `path`.
// False when the image cannot be made or written.
bool save_screen_png(const ScreenInfo &info, const char *path);

struct SpectrumTrace {
    int channel = 0;
    std::vector<double> dbv;  // bin k at k * bin_hz, RMS level in dBV
    double bin_hz = 0;
    double rbw_hz = 0;
    std::optional<double> peak_hz, peak_dbv;  // the strongest component, read between the bins
    bool peak_unresolved = false;             // it lies within one bin of 0 Hz: no number
};

struct SpectrumView {
    std::vector<SpectrumTrace> traces;
    std::string window;                // e.g. "hann"
    double start_hz = 0, stop_hz = 0;  // the frequency axis
};

// Round tick positions from start to stop: multiples of a 1-2-5 step that
// give at most max_ticks intervals.
std::vector<double> round_ticks(double start, double stop, int max_ticks);

// The spectrum as a plot with labelled axes inside area: the traces in their
// channels' colours, a marker and a readout at each peak (four digits, to
// the power of ten below a hundredth of the bin spacing), the window and
// the resolution bandwidth.
void draw_spectrum(HDC dc, const RECT &area, const SpectrumView &view, int font_height,
                   const Palette &palette = kOnDark);

// The test report page: the export's fixed page, the screen, the spectrum,
// the legend in the traces' colours, date, instrument and measurements.
void draw_report(HDC dc, int width, int height, const ScreenInfo &info, const SpectrumView &spectrum);

// A reading as text: the library's ("1.001 kHz", "2.06 V", "< 10 ns", "no
// period"), "clipped (off screen)" for a trace that leaves the screen.
std::string reading_text(const Reading &r);

}  // namespace qvx::scope
