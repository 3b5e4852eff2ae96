// Whether a capture that says it triggered shows its trigger where it says:
// the source crosses the trigger level on the chosen slope at t = 0, within
// a sample or two. Shared by the libqvx and the live-session trigger tests.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <utility>

#include "qvx.h"

namespace triggertest {

// Where a least-squares line through v[a .. b] meets `level`, as an offset
// in samples from t, and its slope per sample.
inline std::pair<double, double> fitted_crossing(const double *v, long a, long b, long t, double level)
{
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (long k = a; k <= b; ++k) {
        const double x = double(k - t);
        sx += x;
        sy += v[k];
        sxx += x * x;
        sxy += x * v[k];
    }
    const double n = double(b - a + 1);
    const double slope = (n * sxy - sx * sy) / (n * sxx - sx * sx);
    const double intercept = (sy - slope * sx) / n;
    return {(level - intercept) / slope, slope};
}

struct Tally {
    int triggered = 0, forced = 0, wrong_edge = 0, misplaced = 0;
    std::string first_fault;
};

// Checks one capture: a triggered one must cross the trigger level on its
// slope within a sample or two of t = 0. The trigger sample is the first
// whose code is the level, so the source comes within half a code of it.
inline void check_trigger_point(const qvx_capture_data &c, Tally &tally)
{
    if (!c.triggered) {
        ++tally.forced;
        return;
    }
    ++tally.triggered;
    const qvx_settings &st = c.settings;
    const int ch = st.trigger_source;
    const bool falling = st.trigger_slope == QVX_SLOPE_FALLING;
    const double half_code = st.channel[ch].volts_per_div / 64;
    const double entry = st.trigger_level + (falling ? half_code : -half_code);
    const long t = std::lround(-c.x0 / c.dx);
    // +-40 samples: the arc of a sine bends the fitted line little even away from
    // its zero crossing; the last entry is a copy.
    const long a = std::max(0L, t - 40), b = std::min(long(c.length) - 2, t + 40);
    const auto [offset, slope] = fitted_crossing(c.volts[ch], a, b, t, entry);
    const bool bad_edge = falling ? slope >= 0 : slope <= 0;
    // A sample or two, and the fit's noise; on a slow edge half a code spans
    // more samples than that, and no fit of 8-bit codes places the crossing
    // finer (a trigger point misplaced by tens of samples still shows).
    const double resolution = half_code / std::max(std::fabs(slope), 1e-12);
    const bool bad_place = !bad_edge && std::fabs(offset) > std::max(4.0, resolution);
    tally.wrong_edge += bad_edge;
    tally.misplaced += bad_place;
    if ((bad_edge || bad_place) && tally.first_fault.empty()) {
        char buf[160];
        std::snprintf(buf, sizeof buf, "position %.2f: slope %.3g V/sample, level met %.2f samples from t = 0",
                      st.trigger_position, slope, offset);
        tally.first_fault = buf;
    }
}

}  // namespace triggertest
