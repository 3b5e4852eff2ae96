// Helpers shared by the instrument's source files (capture, sample memory,
// stored records, request dispatch). Private to the simulator.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "instrument.h"

namespace qvx::sim::detail {

inline constexpr std::size_t kBlock = 4096;
// Sample pairs of a short read (slow time bases).
inline constexpr std::uint32_t kShortPairs = 256;
inline constexpr std::uint32_t kPresetSpan = 1u << 19;

inline std::int64_t floor_mod(std::int64_t a, std::int64_t n)
{
    std::int64_t r = a % n;
    return r < 0 ? r + n : r;
}

inline std::int64_t floor_div(std::int64_t a, std::int64_t n)
{
    std::int64_t q = a / n;
    return (a % n != 0 && (a < 0) != (n < 0)) ? q - 1 : q;
}

inline int units_per_pair(const Acquisition &a) { return a.interleave ? 2 : 1; }

inline IoReply refuse(std::string why)
{
    IoReply r;
    r.refusal = std::move(why);
    return r;
}

inline IoReply accept(std::uint32_t transferred, std::vector<std::uint8_t> data = {})
{
    IoReply r;
    r.ok = true;
    r.transferred = transferred;
    r.data = std::move(data);
    return r;
}

inline std::string hex2(unsigned v)
{
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%02X", v & 0xFFu);
    return buf;
}

// Word `word` of the level record, high byte first; zero past its end.
inline std::uint16_t stored_word(const std::vector<std::uint8_t> &levels, std::size_t word)
{
    const std::size_t i = 2 * word;
    const unsigned hi = i < levels.size() ? levels[i] : 0;
    const unsigned lo = i + 1 < levels.size() ? levels[i + 1] : 0;
    return std::uint16_t(hi << 8 | lo);
}

}  // namespace qvx::sim::detail
