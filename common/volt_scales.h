// The instrument's volts-per-division scales, VoltIndex 0 to 8: the one
// list that libqvx offers its callers and the simulated instrument models.
#pragma once

#include <cstddef>

namespace qvx {

inline constexpr double kVoltsPerDiv[] = {0.01, 0.02, 0.05, 0.1, 0.2, 0.5, 1.0, 2.0, 5.0};
inline constexpr std::size_t kVoltSteps = sizeof kVoltsPerDiv / sizeof kVoltsPerDiv[0];
static_assert(kVoltSteps == 9, "VoltIndex 0..8");

}  // namespace qvx
