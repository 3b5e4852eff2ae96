// Channel offsets and trigger level. Each level is a screen position 0..255
// placed linearly between the two calibrated codes of its channel's range
// (or of the trigger), sent high byte first with a tag in the high byte.
#include <array>
#include <cstring>
#include <optional>

#include "export_guard.h"
#include "../link/device_link.h"
#include "quarvex.h"
#include "settings_common.h"

namespace qvx::settings {

namespace {

constexpr std::size_t kLevelWords = sizeof(ChannelLevelTable::Level) / sizeof(std::uint16_t);
constexpr std::size_t kCh1Pairs = 0;
constexpr std::size_t kCh2Pairs = 2 * kVoltIndexCount;
constexpr std::size_t kTriggerPair = 4 * kVoltIndexCount;
static_assert(kTriggerPair + 2 == kLevelWords, "38 words: 9 pairs per channel and the trigger pair");

// High-byte tags of the three levels.
constexpr std::uint8_t kCh1Tag = 0x20;
constexpr std::uint8_t kCh2Tag = 0x30;
constexpr std::uint8_t kTriggerTag = 0x20;

struct LevelPair {
    std::uint16_t low;   // A: the code at position 255
    std::uint16_t high;  // B: approached towards position 0
};

// The pair at `word` (an even word index), or none past the table.
std::optional<LevelPair> pair_at(const ChannelLevelTable &table, std::size_t word)
{
    if (word + 1 >= kLevelWords)
        return std::nullopt;
    return LevelPair{table.Level[word], table.Level[word + 1]};
}

std::optional<LevelPair> channel_pair(const ChannelLevelTable &table, std::size_t first, std::uint16_t volt)
{
    if (!valid_volt_index(volt))
        return std::nullopt;
    return pair_at(table, first + 2 * std::size_t(volt));
}

// A + (255 - P) x (B - A) / 256, the quotient truncated toward zero. The
// product is formed in 64 bits: positions above 255 extrapolate, and with
// a wide pair a 32-bit product would overflow. The word sent is the low 16
// bits of the result.
std::uint16_t level_word(std::uint16_t position, LevelPair pair)
{
    const std::int64_t a = pair.low;
    const std::int64_t span = std::int64_t(pair.high) - a;
    const std::int64_t product = (255 - std::int64_t(position)) * span;
    return std::uint16_t(a + product / 256);
}

using OffsetStage = std::array<std::uint8_t, kLevelStageLength>;

// High byte first; the tag is ORed into the high byte, so tag bits the
// word already has stay as they are.
void put_level(OffsetStage &stage, std::size_t first, std::uint16_t word, std::uint8_t tag)
{
    stage[first] = std::uint8_t((word >> 8) | tag);
    stage[first + 1] = std::uint8_t(word);
}

std::uint16_t trigger_position(const OffsetSettings &p, std::uint16_t trigger_source)
{
    switch (trigger_source) {
    case 0: return p.TriggerLevelCh1;
    case 1: return p.TriggerLevelCh2;
    default: return p.TriggerLevelOther;
    }
}

// Bytes 0-1 channel 1, 2-3 channel 2, 4-5 the trigger; bytes 6..16 zero.
// None when a VoltIndex has no pair.
std::optional<OffsetStage> offset_stage(const OffsetSettings &p, std::uint16_t ch1_volt, std::uint16_t ch2_volt,
                                        std::uint16_t trigger_source, const ChannelLevelTable &table)
{
    const auto trigger = pair_at(table, kTriggerPair);
    const auto ch1 = channel_pair(table, kCh1Pairs, ch1_volt);
    const auto ch2 = channel_pair(table, kCh2Pairs, ch2_volt);
    if (!trigger || !ch1 || !ch2)
        return std::nullopt;
    OffsetStage s{};
    put_level(s, 4, level_word(trigger_position(p, trigger_source), *trigger), kTriggerTag);
    put_level(s, 0, level_word(p.Ch1Position, *ch1), kCh1Tag);
    put_level(s, 2, level_word(p.Ch2Position, *ch2), kCh2Tag);
    return s;
}

std::uint8_t set_offset(std::uint16_t index, const OffsetSettings &positions, std::uint16_t ch1_volt,
                        std::uint16_t ch2_volt, std::uint16_t trigger_source, const ChannelLevelTable &table)
{
    auto stage = offset_stage(positions, ch1_volt, ch2_volt, trigger_source, table);
    if (!stage)
        return 0;
    return send_stage(index, kOffsetRequest, *stage) ? 1 : 0;
}

}  // namespace

}  // namespace qvx::settings

extern "C" QVX_API uint8_t QVX_CALL dsoSetOffset(uint32_t device_index, const OffsetSettings *positions,
                                                 uint32_t ch1_volt, uint32_t ch2_volt, uint32_t trigger_source,
                                                 const ChannelLevelTable *levels)
{
    return qvx::guarded<uint8_t>(0, [&]() -> uint8_t {
        if (!positions || !levels)
            return 0;
        // Copied out: the caller's records need not be aligned.
        OffsetSettings p;
        ChannelLevelTable table;
        std::memcpy(&p, positions, sizeof p);
        std::memcpy(&table, levels, sizeof table);
        return qvx::settings::set_offset(qvx::low16(device_index), p, qvx::low16(ch1_volt), qvx::low16(ch2_volt),
                                         qvx::low16(trigger_source), table);
    });
}
