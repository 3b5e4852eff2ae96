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

struct StatisticsFree {
    void operator()(qvx_statistics *s) const { qvx_statistics_free(s); }
};

}  // namespace qvx
