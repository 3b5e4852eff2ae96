// The host side of the channel-data readback, apart from the transfer: the
// capture address, the choice of layout, and the distribution of the raw
// stream image into the channel records.
#pragma once

#include <cstdint>

#include "quarvex.h"

namespace qvx::acq {

enum class Layout { Short, TwoChannel, Interleaved };

// Slow time bases read one block of 256 sample pairs, unrotated.
inline constexpr std::uint32_t kShortReadBytes = 512;

Layout choose_layout(const TriggerSettings &s);

// The instrument reports the capture address Gray-coded.
std::uint32_t decode_gray(std::uint32_t g);

struct Records {
    std::uint16_t *ch1;
    std::uint16_t *ch2;
};

// Turns the raw image of the stream (512 bytes for a short read, else 2N
// bytes, N the record length) into the records, for the decoded capture
// address a (below N). One pass over the bytes each record receives.
void distribute(Layout layout, const std::uint8_t *raw, std::uint32_t n, std::uint32_t a, const TriggerSettings &s,
                std::uint16_t calibration, Records out);

}  // namespace qvx::acq
