// Serial-bus signals for the simulator: a UART line on one channel, or an
// I2C or SPI bus on both, each a fixed frame of logic levels repeated after an
// idle gap, at the levels of 3.3 V logic. Tests know every byte and where it
// lies in the frame, so a decoder's output can be checked bit for bit.
#pragma once

#include <string>
#include <string_view>

#include "input_signal.h"

namespace qvx::sim {

// The idle time after each frame, in bit times: longer than the longest
// steady run inside a UART frame (nine bits), so the gap is unmistakable.
inline constexpr int kBusIdleBits = 16;
// 3.3 V logic: low 0 V, high 3.3 V.
inline constexpr double kLogicHigh = 3.3;

// "uart:BAUD:TEXT[:PP]": 8N1, idle high, least significant bit first, the
// text's bytes back to back (byte k's start bit at bit 10 k of the frame),
// then kBusIdleBits idle bits. PP (default 3.3 V) is the high level.
bool parse_uart_signal(std::string_view text, SignalSpec &out, std::string &why);

// "i2c:RATE:ADDR:HEXBYTES" (SCL on CH1, SDA on CH2) or "spi:RATE:HEXBYTES"
// (clock on CH1, data on CH2, mode 0, most significant bit first, no chip
// select). I2C: START, the 7-bit address with the write bit, each byte, every
// one acknowledged, STOP; SDA changes a quarter bit after SCL falls. SPI: the
// data changes as the clock falls, the bytes back to back. Both then idle for
// kBusIdleBits bits (I2C both lines high, SPI both low).
bool parse_bus(std::string_view text, SignalSpec &ch1, SignalSpec &ch2, std::string &why);

// The volts of a pattern signal at `phase` cycles (any real number).
double pattern_volts(const SignalSpec &s, double phase);

}  // namespace qvx::sim
