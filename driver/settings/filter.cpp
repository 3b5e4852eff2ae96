// The three filter switches, one bit each in the filter command.
#include <array>

#include "export_guard.h"
#include "../link/device_link.h"
#include "quarvex.h"
#include "settings_common.h"

namespace qvx::settings {

namespace {

using FilterCommand = std::array<std::uint8_t, 8>;

// 0x00, 0x0F, then bit 0 of each switch in bits 0..2; the rest zero.
FilterCommand filter_command(std::uint32_t first, std::uint32_t second, std::uint32_t third)
{
    FilterCommand c{};
    c[0] = kFilterCommand;
    c[1] = 0x0F;
    c[2] = std::uint8_t((first & 1) | (second & 1) << 1 | (third & 1) << 2);
    return c;
}

}  // namespace

}  // namespace qvx::settings

extern "C" QVX_API uint16_t QVX_CALL dsoSetFilt(uint32_t device_index, uint32_t first, uint32_t second, uint32_t third)
{
    return qvx::guarded<uint16_t>(0, [&]() -> uint16_t {
        const auto command = qvx::settings::filter_command(first, second, third);
        // Issued is enough: a failed write is not reported.
        return qvx::link::send_command(qvx::low16(device_index), command).opened ? 1 : 0;
    });
}
