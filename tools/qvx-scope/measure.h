// Measurements on a captured record, in the instrument's units, through the
// C API's measurement functions (qvx_measure).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "qvx.h"

namespace qvx::scope {

// Volts per division of each VoltIndex 0..8.
inline constexpr double kVoltsPerDivision[9] = {0.01, 0.02, 0.05, 0.1, 0.2, 0.5, 1.0, 2.0, 5.0};

// A sample code c of a channel at screen position p reads
// (c - (255 - p)) x V/div / 32 volts.
std::vector<double> codes_to_volts(std::span<const std::uint16_t> codes, std::uint16_t position,
                                   double volts_per_division);

// A measurement as the demo shows it: the value, or the status that says
// why there is none (QVX_E_CLIPPED: the trace leaves the screen;
// QVX_E_NO_PERIOD, QVX_E_NO_EDGE: the record does not allow it).
struct Reading {
    std::optional<double> value;
    qvx_status status = QVX_OK;
};

// `what` on a record taken every dt seconds; samples at or beyond the clip
// limits count as off the screen.
Reading measure(std::span<const double> volts, double dt, double clip_low, double clip_high,
                qvx_measurement what);

// The volts of codes 0 and 255 of a channel: the screen's bottom and top edge.
std::pair<double, double> clip_limits(std::uint16_t position, double volts_per_division);

}  // namespace qvx::scope
