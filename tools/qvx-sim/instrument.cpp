// Construction at power-on and the analog front end: ranges, coupling and
// the code of 0 V that the offset LevelWords select.
#include "instrument.h"

#include <algorithm>
#include <cmath>

#include "instrument_internal.h"

namespace qvx::sim {

using namespace detail;

Instrument::Instrument(const InstrumentConfig &config, Records records)
    : config_(config), records_(std::move(records)), volts_(kBlock), input_(kBlock)
{
    logic_ = config_.logic_inputs;
    // Power-on settings: 1 ms/div (index 16), 10240 samples, trigger on CH1
    // rising at 50 %, both channels; 1 V/div DC; both traces at position 128
    // (0 V at code 127), trigger level at code 127.
    const std::uint32_t preset = kPresetSpan - 5120;
    const std::uint8_t cmd[12] = {kCmdSampleRate,
                                  0,
                                  std::uint8_t(1 | 1 << 2 | 4 << 5),
                                  2,
                                  0xE8,
                                  0xFF,
                                  std::uint8_t(preset),
                                  std::uint8_t(preset >> 8),
                                  0,
                                  0,
                                  std::uint8_t(preset >> 16),
                                  0};
    decode_sample_rate(cmd);
    for (int ch = 0; ch < 2; ++ch)
        level_words_[ch] = std::uint16_t(stored_word(records_.levels, std::size_t(18 * ch + 12)) + 1270);
    level_words_[2] = 127;
    start_capture(0);
}

int Instrument::volt_index(int channel) const
{
    const unsigned range_hi = channel == 0 ? 0x04 : 0x20;  // set for 6..8
    const unsigned range_lo = channel == 0 ? 0x08 : 0x40;  // set for 3..8
    const int group = (switches_ & range_hi) ? 2 : (switches_ & range_lo) ? 1 : 0;
    const int gain = std::min(2, int(gain_codes_ >> (2 * channel)) & 3);
    return 3 * group + gain;
}

bool Instrument::dc_coupled(int channel) const { return switches_ & (channel == 0 ? 0x02 : 0x10); }

double Instrument::zero_code(int channel) const
{
    // The host sends LevelWord = A + trunc((255 - P) * (B - A) / 256) for a
    // screen position P; 0 V then sits at code 255 - P.
    const std::size_t w = std::size_t(18 * channel + 2 * volt_index(channel));
    const double a = stored_word(records_.levels, w);
    const double b = stored_word(records_.levels, w + 1);
    if (a == b)
        return 127;
    return (double(level_words_[channel]) - a) * 256.0 / (b - a);
}

int Instrument::code_for(int channel, double volts) const
{
    const double x = zero_code(channel) + volts * kCodesPerDiv / kVoltsPerDiv[volt_index(channel)];
    return int(std::clamp(std::floor(x + 0.5), 0.0, 255.0));
}

Instrument::ChannelPath Instrument::path_of(int channel) const
{
    ChannelPath p;
    p.input = config_.input[channel];
    p.zero = zero_code(channel);
    p.codes_per_volt = kCodesPerDiv / kVoltsPerDiv[volt_index(channel)];
    p.ac = !dc_coupled(channel);
    return p;
}

}  // namespace qvx::sim
