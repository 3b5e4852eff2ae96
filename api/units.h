// The instrument's units: volts per division, the time-base table, screen
// positions and trigger positions, and the conversions between the SDK's
// words and the API's volts, seconds and fractions.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qvx.h"
#include "volt_scales.h"

namespace qvx::api {

using qvx::kVoltsPerDiv;
using qvx::kVoltSteps;
// Time-base indexes the API offers: 0 (4 ns/div) to 24 (0.4 s/div). Slower
// ones are the SDK's roll-display time bases with 256-sample records.
inline constexpr std::size_t kTimebases = 25;
// The SDK always runs the instrument with its 10240-sample record (code 10).
inline constexpr std::uint32_t kRecordLength = 10240;
inline constexpr std::uint16_t kRecordCode = 10;
// Codes per division: 256 codes span eight divisions.
inline constexpr double kCodesPerDiv = QVX_CODES_PER_DIV;
inline constexpr double kScreenCodes = QVX_SCREEN_CODES;
// Room the driver needs in each record: twice the deep record.
inline constexpr std::size_t kRawRoom = 65536;
// Words of the level table: nine pairs per channel, then the trigger pair.
inline constexpr std::size_t kTriggerPair = 36;
// Entries sdChannelInGND writes.
inline constexpr std::size_t kGroundEntries = 32780;

struct TimeBase {
    double seconds_per_div = 0;
    double rate_dual = 0;    // samples per second, both channels
    double rate_single = 0;  // samples per second, one channel
};

// Row `index` (< kTimebases): the time per division of the SDK's time-base
// table and the rates the instrument samples at, from the clock that the
// sample-rate command selects (not the rates the SDK's display assumes).
const TimeBase &time_base(std::size_t index);

// Index of a listed value within a relative 1e-6, else -1.
int volt_index_of(double volts_per_div);
int timebase_index_of(double seconds_per_div);

// Offset fraction f (0..1) <-> screen position p of the SDK (0..255): the
// 0 V line sits at code z = 255 - p, and f = z / 256.
std::uint16_t position_of_offset(double offset);
double offset_of_position(std::uint16_t position);
inline double zero_code(std::uint16_t position) { return 255.0 - position; }

// Trigger position fraction (0..1) <-> percent.
std::uint16_t percent_of_position(double position);

// Index of the trigger sample in a captured record at a time-base index,
// the SDK's ChannelMode (2: both channels) and a trigger position in percent.
std::uint32_t trigger_sample(std::uint16_t timebase, std::uint16_t channel_mode, std::uint16_t percent);

// The SDK's ChannelMode for the enabled channels: 2 both, 0 CH1 only, 3 CH2 only.
std::uint16_t channel_mode(bool ch1, bool ch2);

// Time axis of a captured record: sample i lies at x0 + i * dx seconds from
// the trigger point (x0 = -trigger_sample * dx).
struct TimeAxis {
    double x0 = 0;
    double dx = 0;
};
TimeAxis time_axis(std::uint16_t timebase, std::uint16_t channel_mode, std::uint16_t percent);

// Screen trigger level (0..255, the SDK's word) for `volts` on a channel at
// `position` and `volts_per_div`: the level whose code, over the trigger pair
// (pair_low, pair_high) of the level table, lies closest to those volts,
// which stays on the screen. The volts the instrument then triggers at
// through *applied.
std::uint16_t trigger_level_word(double volts, std::uint16_t position, double volts_per_div, std::uint16_t pair_low,
                                 std::uint16_t pair_high, double *applied);

}  // namespace qvx::api
