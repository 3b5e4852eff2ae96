// SCPI parameter values: numbers with units and SI multipliers, MIN/MAX/DEF,
// booleans, mnemonics in long or short form, and reply formatting.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "scpi_status.h"

namespace qvx::remote {

enum class Unit { None, Volt, Second, Hertz };
enum class Special { None, Minimum, Maximum, Default };

struct Number {
    double value = 0;
    Special special = Special::None;
};

// `1.5`, `-2e-3`, `500 mV`, `2ms`, `1 kHz`, `MIN`, `max`, `DEF`. Multipliers
// are SCPI's (M milli, MA mega, U micro, N nano, K kilo, ...; MHZ is
// megahertz); a multiplier may stand without the unit. -104 for text that is
// no number, -131 for a suffix that is not the expected unit, -222 for a
// value that is not finite.
ScpiError parse_number(std::string_view text, Unit unit, Number &out);

// `pattern` written as SCPI does, short form in capitals (`CHANnel`):
// `given` matches its short or its long form, in any case.
bool mnemonic_matches(std::string_view pattern, std::string_view given);

// ON|OFF|1|0 (any case). -224 otherwise.
ScpiError parse_boolean(std::string_view text, bool &out);

// CHANnel<n> as a parameter: the 0-based channel, -114 for a channel number
// the instrument does not have, -224 for another word.
ScpiError parse_channel(std::string_view text, int channels, int &out);

// A reply's number, in at most twelve significant digits.
std::string format_number(double value);

}  // namespace qvx::remote
