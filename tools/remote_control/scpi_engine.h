// One SCPI connection's interpreter: a program line in, the reply out
// (empty when the line holds no query; otherwise the replies joined by `;`
// and ended by `\n`, binary blocks included). Errors go to the connection's
// own queue; a line with an error is executed up to that error's message.
#pragma once

#include <string>
#include <string_view>

#include "instrument.h"
#include "scpi_status.h"

namespace qvx::remote {

enum class WaveformFormat { Byte = 0, Word = 1, Ascii = 4 };

class ScpiEngine {
public:
    explicit ScpiEngine(Instrument &instrument) : instrument_(instrument) {}

    std::string execute(std::string_view line);

    ScpiStatus &status() { return status_; }
    Instrument &instrument() { return instrument_; }

    // The connection's waveform transfer settings (*RST restores them).
    int waveform_source = 0;
    WaveformFormat waveform_format = WaveformFormat::Byte;

private:
    Instrument &instrument_;
    ScpiStatus status_;
};

}  // namespace qvx::remote
