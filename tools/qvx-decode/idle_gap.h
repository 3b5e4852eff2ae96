// Where the decoding of a capture begins. A capture starts in the middle of
// a frame, and libsigrokdecode's UART and SPI (without chip select) decoders
// do not find their way back into a stream that starts mid-byte; from an
// idle gap on, every decoder starts where a frame starts.
#pragma once

#include <cstdint>
#include <span>

namespace qvx::decode {

// A steady run this many times the shortest counts as an idle gap: longer
// than any run inside a UART frame of 8 data bits, parity and stop bits.
inline constexpr std::size_t kGapRuns = 11;

// The sample where decoding starts: where the first run of steady `mask`
// bits lasting at least kGapRuns times the shortest run between two edges
// begins (0 when the capture opens with such a run); 0 with `gap_found`
// false when there is no such run; -1 when no masked bit ever changes.
std::int64_t first_idle_gap(std::span<const std::uint8_t> samples, std::uint8_t mask, bool &gap_found);

}  // namespace qvx::decode
