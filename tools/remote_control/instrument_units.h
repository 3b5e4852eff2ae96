// The instrument's settings grids in the units remote clients use: which
// volts per division, time bases, offsets and trigger levels it can take.
// A value off the grid is refused (never rounded): these return false then.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "qvx.h"

namespace qvx::remote {

inline constexpr double kCodesPerDiv = QVX_CODES_PER_DIV;
inline constexpr int kCentreCode = QVX_CENTRE_CODE;  // the screen's centre line
inline constexpr int kTopCode = QVX_TOP_CODE;        // the screen's top edge
inline constexpr double kScreenCodes = QVX_SCREEN_CODES;

const std::vector<double> &volts_per_div_list();
const std::vector<qvx_time_base> &time_base_list();
std::uint32_t record_length();

// The listed value equal to `value` within a relative 1e-6, if any.
std::optional<double> listed(const std::vector<double> &list, double value);
std::optional<double> listed_time_base(double seconds);

// Zero-volt code of a channel (0..255) from its offset fraction.
int zero_code(double offset_fraction);

// Offset in volts (the voltage at the screen's centre line) <-> offset
// fraction. The volts must land on a code within the screen.
double centre_volts(double offset_fraction, double volts_per_div);
std::optional<double> offset_fraction_for(double centre_volts, double volts_per_div);

// A trigger level must land on a screen code of the source channel.
std::optional<double> trigger_level_on_grid(double volts, double offset_fraction, double volts_per_div);

// Trigger position fraction <-> seconds of the record's centre after the
// trigger point, for a record of ten divisions: (0.5 - fraction) * 10 * t/div.
// The fraction goes in steps of 1/100.
double position_seconds(double fraction, double time_per_div);
std::optional<double> position_fraction_for(double seconds, double time_per_div);

// Sample interval of a capture at these settings (both channels on, or one).
double sample_interval(const qvx_settings &settings);

// Within a relative 1e-6 (absolute 1e-12 near zero) of an integer.
std::optional<long> near_integer(double value);

}  // namespace qvx::remote
