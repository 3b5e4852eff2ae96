// How the live session analyses its captures, shared by the session and
// its front ends (page, SCPI): libqvx's acquisition type and count, the
// window that measurements and statistics take, and the math of the two
// channels.
#pragma once

#include <cstdint>

#include "qvx.h"

namespace qvx {

struct AnalysisSettings {
    std::int32_t acquire_type = QVX_ACQUIRE_NORMAL;
    std::uint32_t acquire_count = 16;  // QVX_ACQUIRE_INFINITE: an unbounded envelope
    std::int32_t window = QVX_MEAS_WINDOW_SCREEN;
    bool math_on = false;
    std::int32_t math_op = QVX_MATH_ADD;
    bool reference_on[2] = {false, false};  // REF1, REF2 shown

    // The math op the statistics keep: -1 while the math is off.
    std::int32_t statistics_math() const { return math_on ? math_op : -1; }
    bool operator==(const AnalysisSettings &) const = default;
};

// A setup (libqvx's qvx_setup) of the instrument's settings, the analysis
// and the probe factors, and the analysis a recalled one asks for (the math
// keeps its operator while off, the references' display stays).
inline qvx_setup setup_of(const qvx_settings &settings, const AnalysisSettings &a, double probe1, double probe2)
{
    qvx_setup s{};
    s.settings = settings;
    s.acquire_type = a.acquire_type;
    s.acquire_count = a.acquire_count;
    s.meas_window = a.window;
    s.math_op = a.statistics_math();
    s.probe[0] = probe1;
    s.probe[1] = probe2;
    return s;
}

inline AnalysisSettings analysis_of(const qvx_setup &s, AnalysisSettings a)
{
    a.acquire_type = s.acquire_type;
    a.acquire_count = s.acquire_count;
    a.window = s.meas_window;
    a.math_on = s.math_op >= 0;
    if (s.math_op >= 0)
        a.math_op = s.math_op;
    return a;
}

struct StatisticsFree {
    void operator()(qvx_statistics *s) const { qvx_statistics_free(s); }
};

}  // namespace qvx
