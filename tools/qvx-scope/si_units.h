// Values with SI prefixes and units, as the command line reads them and the
// pictures and the summary print them.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qvx::scope {

// "1ms", "500mV", "2.5k", "1e-3", "0.5 V": a finite number, an optional SI
// prefix (p n u µ m k M G) and optionally `unit` (matched without regard to
// case); nullopt for anything else, a different unit included.
std::optional<double> parse_si(std::string_view text, std::string_view unit);

// 1e-3, "s" -> "1 ms"; four significant digits.
std::string format_si(double value, const char *unit);
// The same with trailing zeros kept: 1000, "Hz" -> "1.000 kHz".
std::string format_si_fixed(double value, const char *unit);

// "10 mV, 20 mV, 50 mV" for a list of values.
std::string list_si(std::span<const double> values, const char *unit);

}  // namespace qvx::scope
