// The spectrum windows libqvx offers: one row per qvx_window, with the
// names the front ends accept and the properties the readouts need.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "qvx.h"

namespace qvx::api {

struct WindowRow {
    qvx_window value;
    const char *name;   // the name every front end shows
    const char *alias;  // an older spelling also accepted; nullptr when none
    // Equivalent noise bandwidth in bins (N sum w^2 / (sum w)^2 for long
    // records): the resolution bandwidth is this times the bin spacing.
    double noise_bandwidth;
    // Bins from 0 Hz to the first null of the window's main lobe: a
    // component closer than this to 0 Hz is not told from DC.
    std::uint32_t lobe_bins;
};

// Indexed by qvx_window. The driver's windows: rectangular, Hann
// 0.5 - 0.5 cos, Hamming 0.54 - 0.46 cos, Blackman 0.42 - 0.5 cos + 0.08 cos 2,
// triangular, and the flat top 1 - 1.93 cos + 1.29 cos 2 - 0.388 cos 3 + 0.0322 cos 4.
// For a sum of cosines a_m cos(m x) the noise bandwidth is
// (a_0^2 + sum a_m^2 / 2) / a_0^2.
inline constexpr WindowRow kWindows[] = {
    {QVX_WINDOW_RECTANGULAR, "rectangular", "rect", 1.0, 1},
    {QVX_WINDOW_HANN, "hann", "hanning", 1.5, 2},
    {QVX_WINDOW_HAMMING, "hamming", nullptr, (0.54 * 0.54 + 0.46 * 0.46 / 2) / (0.54 * 0.54), 2},
    {QVX_WINDOW_BLACKMAN, "blackman", nullptr, (0.42 * 0.42 + (0.5 * 0.5 + 0.08 * 0.08) / 2) / (0.42 * 0.42), 3},
    {QVX_WINDOW_TRIANGULAR, "triangular", "bartlett", 4.0 / 3.0, 2},
    {QVX_WINDOW_FLAT_TOP, "flat_top", "flattop", 1 + (1.93 * 1.93 + 1.29 * 1.29 + 0.388 * 0.388 + 0.0322 * 0.0322) / 2,
     5},
};
inline constexpr std::size_t kWindowCount = sizeof kWindows / sizeof kWindows[0];

static_assert(kWindowCount == QVX_WINDOW_FLAT_TOP + 1, "one row per qvx_window");
static_assert(
    [] {
        for (std::size_t i = 0; i < kWindowCount; ++i)
            if (kWindows[i].value != qvx_window(i))
                return false;
        return true;
    }(),
    "rows in qvx_window order");

// The row of a window value; nullptr for a value that is none.
inline const WindowRow *window_row(std::int32_t window)
{
    return window >= 0 && std::size_t(window) < kWindowCount ? &kWindows[window] : nullptr;
}

}  // namespace qvx::api
