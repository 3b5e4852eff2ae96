// Volts per division and coupling of both channels. The instrument takes a
// range in two parts: the gain step (1, 2 or 5) in the gain command, the
// decade as two switch bits in the switch request, which also carries each
// channel's coupling bit and the trigger-input bit.
#include <array>
#include <optional>

#include "export_guard.h"
#include "../link/device_link.h"
#include "quarvex.h"
#include "settings_common.h"

namespace qvx::settings {

namespace {

// One switch byte of the request: the bit alone sets it, its complement
// clears it.
constexpr std::uint8_t switch_byte(unsigned bit, bool set)
{
    const std::uint8_t mask = std::uint8_t(1u << bit);
    return set ? mask : std::uint8_t(~mask);
}

struct RangeSwitches {
    bool decade_high;  // VoltIndex 6..8
    bool decade_mid;   // VoltIndex 3..8
};

struct ChannelSwitchBits {
    unsigned decade_high;
    unsigned decade_mid;
    unsigned coupling;
};

constexpr ChannelSwitchBits kCh1Bits{2, 3, 1};
constexpr ChannelSwitchBits kCh2Bits{5, 6, 4};
constexpr unsigned kTriggerInputBit = 0;
// The third trigger input with switch bit 0 cleared.
constexpr std::uint16_t kTriggerSourceInputClear = 3;
constexpr std::uint16_t kCouplingDc = 1;

struct Vertical {
    std::uint16_t volt;
    std::uint16_t coupling;
};

// Gain step of a range: VoltIndex mod 3.
std::optional<std::uint8_t> gain_code(std::uint16_t volt)
{
    if (!valid_volt_index(volt))
        return std::nullopt;
    return std::uint8_t(volt % 3);
}

std::optional<RangeSwitches> range_switches(std::uint16_t volt)
{
    if (!valid_volt_index(volt))
        return std::nullopt;
    return RangeSwitches{volt >= 6, volt >= 3};
}

using GainCommand = std::array<std::uint8_t, 8>;

// 0x07, 0x0F, then 0x30 with the channel 1 gain code in bits 0-1 and the
// channel 2 code in bits 2-3; the rest zero.
std::optional<GainCommand> gain_command(std::uint16_t ch1_volt, std::uint16_t ch2_volt)
{
    const auto g1 = gain_code(ch1_volt);
    const auto g2 = gain_code(ch2_volt);
    if (!g1 || !g2)
        return std::nullopt;
    GainCommand c{};
    c[0] = kGainCommand;
    c[1] = 0x0F;
    c[2] = std::uint8_t(0x30 | *g1 | (*g2 << 2));
    return c;
}

using SwitchStage = std::array<std::uint8_t, kLevelStageLength>;

void put_channel(SwitchStage &stage, std::size_t first, const ChannelSwitchBits &bits, const RangeSwitches &range,
                 std::uint16_t coupling)
{
    stage[first] = switch_byte(bits.decade_high, range.decade_high);
    stage[first + 1] = switch_byte(bits.decade_mid, range.decade_mid);
    stage[first + 2] = switch_byte(bits.coupling, coupling == kCouplingDc);
}

// Bytes 1..3 channel 1, 4..6 channel 2, 7 the trigger input; byte 0 and
// bytes 8..16 are zero.
std::optional<SwitchStage> switch_stage(Vertical ch1, Vertical ch2, std::uint16_t trigger_source)
{
    const auto r1 = range_switches(ch1.volt);
    const auto r2 = range_switches(ch2.volt);
    if (!r1 || !r2)
        return std::nullopt;
    SwitchStage s{};
    put_channel(s, 1, kCh1Bits, *r1, ch1.coupling);
    put_channel(s, 4, kCh2Bits, *r2, ch2.coupling);
    s[7] = switch_byte(kTriggerInputBit, trigger_source != kTriggerSourceInputClear);
    return s;
}

std::uint16_t set_gain(std::uint16_t index, std::uint16_t ch1_volt, std::uint16_t ch2_volt)
{
    const auto command = gain_command(ch1_volt, ch2_volt);
    if (!command)
        return 0;
    return link::send_command(index, *command).written ? 1 : 0;
}

std::uint16_t set_switches(std::uint16_t index, Vertical ch1, Vertical ch2, std::uint16_t trigger_source)
{
    auto stage = switch_stage(ch1, ch2, trigger_source);
    if (!stage)
        return 0;
    return send_stage(index, kSwitchRequest, *stage) ? 1 : 0;
}

}  // namespace

}  // namespace qvx::settings

using qvx::low16;
using qvx::settings::Vertical;

extern "C" QVX_API uint16_t QVX_CALL dsoSetVoltageAndCouplingFirst(uint32_t device_index, uint32_t ch1_volt,
                                                                   uint32_t ch2_volt, uint32_t, uint32_t)
{
    return qvx::guarded<uint16_t>(
        0, [&] { return qvx::settings::set_gain(low16(device_index), low16(ch1_volt), low16(ch2_volt)); });
}

extern "C" QVX_API uint16_t QVX_CALL dsoSetVoltageAndCouplingSecond(uint32_t device_index, uint32_t ch1_volt,
                                                                    uint32_t ch2_volt, uint32_t ch1_coupling,
                                                                    uint32_t ch2_coupling, uint32_t trigger_source)
{
    return qvx::guarded<uint16_t>(0, [&] {
        return qvx::settings::set_switches(low16(device_index), Vertical{low16(ch1_volt), low16(ch1_coupling)},
                                           Vertical{low16(ch2_volt), low16(ch2_coupling)}, low16(trigger_source));
    });
}

extern "C" QVX_API uint16_t QVX_CALL dsoSetVoltageAndCoupling(uint32_t device_index, uint32_t ch1_volt,
                                                              uint32_t ch2_volt, uint32_t ch1_coupling,
                                                              uint32_t ch2_coupling, uint32_t trigger_source)
{
    return qvx::guarded<uint16_t>(0, [&] {
        // The gain command's outcome is not part of the result.
        dsoSetVoltageAndCouplingFirst(device_index, ch1_volt, ch2_volt, ch1_coupling, ch2_coupling);
        return dsoSetVoltageAndCouplingSecond(device_index, ch1_volt, ch2_volt, ch1_coupling, ch2_coupling,
                                              trigger_source);
    });
}
