// The demo's pictures: the scope screen, the spectrum plot and the report.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pelorin.h"
#include "qvxgdi.h"
#include "si_units.h"

namespace qvx::scope {

struct ChannelView {
    bool enabled = true;
    std::vector<std::uint16_t> points;  // 500 display points
    double volts_per_division = 1;
    std::optional<double> frequency;
    double peak_to_peak = 0;
};

struct ScreenInfo {
    ChannelView ch[2];
    double seconds_per_division = 0;
    double sample_rate = 0;  // samples per second
    std::string trigger;     // e.g. "CH1 rising"
};

// Draws background, graticule, both traces and the status line into dc
// within the plot area of frame; the status text goes below the plot.
void draw_screen(HDC dc, const ScreenFrame &frame, const ScreenInfo &info, int font_height,
                 std::uint32_t background);

// The amplitude spectrum (volts per bin) as a plot with labelled axes.
void draw_spectrum(HDC dc, int width, int height, const std::vector<double> &spectrum,
                   double bin_hz, const std::string &title);

// The test report page with the screen and the measurements filled in.
void draw_report(HDC dc, int width, int height, const ScreenInfo &info);

}  // namespace qvx::scope
