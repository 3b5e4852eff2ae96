// The sample-rate command (0x01): sample clock and record length from the
// time-base table, the post-trigger preset, trigger source and slope, the
// channels a capture takes and the interleave bit.
#include <array>
#include <optional>

#include "export_guard.h"
#include "../acquisition/record.h"
#include "../link/device_link.h"
#include "quarvex.h"

namespace {

namespace acq = qvx::acq;
namespace link = qvx::link;

constexpr std::uint8_t kSampleRateCommand = 0x01;

struct Clock {
    std::uint8_t select;
    std::uint16_t divider;
};

// Clock select and divider by time-base index, for the normal record and for
// the deep record. The dividers count down: read as signed numbers they are
// -1, -4, -9, ... Indexes 25 to 37 share the last row.
constexpr Clock kClock[26][2] = {
    {{0, 0x0000}, {0, 0x0000}}, {{0, 0x0000}, {0, 0x0000}}, {{0, 0x0000}, {0, 0x0000}}, {{0, 0x0000}, {0, 0x0000}},
    {{0, 0x0000}, {0, 0x0000}}, {{0, 0x0000}, {0, 0x0000}}, {{0, 0x0000}, {0, 0x0000}}, {{0, 0x0000}, {0, 0x0000}},
    {{0, 0x0000}, {0, 0x0000}}, {{0, 0x0000}, {0, 0x0000}}, {{0, 0x0000}, {0, 0x0000}},  // 0..10
    {{1, 0x0000}, {0, 0x0000}},                                                          // 11
    {{2, 0x0000}, {0, 0x0000}},                                                          // 12
    {{3, 0xFFFF}, {2, 0xFFFF}},                                                          // 13
    {{4, 0xFFFC}, {3, 0x0000}},                                                          // 14
    {{4, 0xFFF7}, {4, 0xFFFC}},                                                          // 15
    {{4, 0xFFE8}, {4, 0xFFF7}},                                                          // 16
    {{4, 0xFFCE}, {4, 0xFFE8}},                                                          // 17
    {{4, 0xFF9C}, {4, 0xFFCE}},                                                          // 18
    {{4, 0xFF07}, {4, 0xFF9D}},                                                          // 19 (deep: -99, not -100)
    {{4, 0xFE0D}, {4, 0xFF07}},                                                          // 20
    {{4, 0xFC19}, {4, 0xFE0D}},                                                          // 21
    {{4, 0xF63D}, {4, 0xFC19}},                                                          // 22
    {{4, 0xEC79}, {4, 0xF63D}},                                                          // 23
    {{4, 0xD8F1}, {4, 0xEC79}},                                                          // 24
    {{4, 0xFFED}, {4, 0xFFED}},                                                          // 25..37
};

// Samples after the trigger, as the instrument's 19-bit up-counter preset:
// 2^19 minus the post-trigger count, rounded up. 100 % is the counter's
// last-but-one value.
std::uint32_t post_trigger_preset(std::uint32_t percent, std::uint32_t length)
{
    if (percent >= 100)
        return 0x7FFFE;
    return (1u << 19) - ((100 - percent) * length + 99) / 100;
}

// Source codes by TriggerSource 0..4. TriggerSource 2 has no source of its
// own: it only asks for the interleaved capture, and its code bits stay 0.
constexpr std::uint8_t kSourceCode[5] = {1, 0, 0, 2, 2};
// Channel codes by ChannelMode 0..3; mode 1 has none and is refused.
constexpr std::uint8_t kChannelCode[4] = {0, 0, 2, 1};

std::optional<std::array<std::uint8_t, 12>> sample_rate_command(const TriggerSettings &s, std::uint16_t trigger_flag)
{
    if (s.TimebaseIndex > acq::kLastTimebase || s.TriggerSource > 4 || s.ChannelMode == 1 || s.ChannelMode > 3)
        return std::nullopt;

    const bool deep = s.DeepMemory != 0;
    const bool fast = s.TimebaseIndex <= acq::kLastFastTimebase;
    const Clock clock = kClock[std::min<std::uint16_t>(s.TimebaseIndex, 25)][deep ? 1 : 0];
    const std::uint8_t memory_mode = fast ? (deep ? 2 : 1) : 0;
    const std::uint32_t preset = fast ? post_trigger_preset(acq::trigger_percent(s), acq::record_length(s)) : 0;
    // Both converters sample one channel in turn on the fastest time bases,
    // unless both channels are wanted.
    const bool interleave = s.TimebaseIndex <= 9 && (s.ChannelMode != 2 || s.TriggerSource == 2);

    std::array<std::uint8_t, 12> c{};
    c[0] = kSampleRateCommand;
    c[2] = std::uint8_t(kSourceCode[s.TriggerSource] | memory_mode << 2 | clock.select << 5);
    c[3] = std::uint8_t(kChannelCode[s.ChannelMode] | (interleave ? 1 : 0) << 2 | (trigger_flag & 1) << 3);
    c[4] = std::uint8_t(clock.divider);
    c[5] = std::uint8_t(clock.divider >> 8);
    c[6] = std::uint8_t(preset);
    c[7] = std::uint8_t(preset >> 8);
    c[10] = std::uint8_t(preset >> 16 & 0x07);
    return c;
}

}  // namespace

extern "C" QVX_API uint16_t QVX_CALL dsoSetTriggerAndSampleRate(uint32_t device_index, uint32_t trigger_flag,
                                                                const TriggerSettings *settings)
{
    return qvx::guarded<uint16_t>(0, [&]() -> uint16_t {
        if (!settings)
            return 0;
        const TriggerSettings s = *settings;
        const auto command = sample_rate_command(s, qvx::low16(trigger_flag));
        if (!command)
            return 0;
        const std::uint16_t index = qvx::low16(device_index);
        link::send_mode_request(index, 1);
        link::Handle h = link::open_device(link::device_name(index));
        if (!h)
            return 0;
        // Neither the write's nor the mode request's outcome changes the result.
        link::bulk_write(*h, *command);
        // The slow time bases switch the instrument's mode while the command's
        // handle is still open.
        if (s.TimebaseIndex > acq::kLastFastTimebase)
            link::send_mode_request(index, 4);
        return 1;
    });
}
