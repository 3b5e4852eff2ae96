// Measurements on a captured record, in the instrument's units, through the
// C API's measurement functions (qvx_measure).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace qvx::scope {

// Volts per division of each VoltIndex 0..8.
inline constexpr double kVoltsPerDivision[9] = {0.01, 0.02, 0.05, 0.1, 0.2, 0.5, 1.0, 2.0, 5.0};

// A sample code c of a channel at screen position p reads
// (c - (255 - p)) x V/div / 32 volts.
std::vector<double> codes_to_volts(std::span<const std::uint16_t> codes, std::uint16_t position,
                                   double volts_per_division);

struct Summary {
    double minimum = 0, maximum = 0, mean = 0;
    double peak_to_peak() const { return maximum - minimum; }
};
Summary summarise(std::span<const double> volts);

// Frequency from the middle-level crossings (with hysteresis) of a record
// taken every dt seconds; nullopt when the record holds less than one full
// period or its crossings are not periodic.
std::optional<double> frequency(std::span<const double> volts, double dt);

}  // namespace qvx::scope
