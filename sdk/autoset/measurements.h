// The two measurements autoset makes on a record: its peak-to-peak span and
// the length of one signal period.
#pragma once

#include <cstdint>
#include <span>

namespace qvx::sdk::autoset {

// Samples 100 to 9899 of a record are judged; the first and last hundred
// of the short record are left out.
inline constexpr std::size_t kJudgedFirst = 100;
inline constexpr std::size_t kJudgedEnd = 9900;
// MeasurePeriod scans up to here; its "no period" answer is this length too.
inline constexpr std::size_t kScanEnd = 10240;

struct Extremes {
    std::uint16_t largest;   // from 0 upwards
    std::uint16_t smallest;  // from 255 downwards
};

// Largest and smallest sample of the judged span. `record` holds at least
// kScanEnd entries.
Extremes judged_extremes(std::span<const std::uint16_t> record);

// |largest - smallest| over the judged span.
std::uint16_t peak_to_peak(std::span<const std::uint16_t> record, Extremes *extremes = nullptr);

// Samples from one falling crossing of the mid level to the next falling
// crossing after a rising one, with a band of +-6 codes around the mid
// level; kScanEnd when the record holds no whole period.
std::uint16_t measure_period(std::span<const std::uint16_t> record);

}  // namespace qvx::sdk::autoset
