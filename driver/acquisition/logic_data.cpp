// Logic data: one byte exchanged with the instrument; the library gives it
// no meaning of its own.
#include "export_guard.h"
#include "../link/device_link.h"
#include "quarvex.h"

namespace {

constexpr std::uint8_t kLogicSetting = 0x08;
constexpr std::uint8_t kLogicData = 0x09;

}  // namespace

extern "C" {

// Exported as "_dsoGetLogicData@4".
QVX_API uint16_t QVX_CALL dsoGetLogicData(uint32_t device_index)
{
    return qvx::guarded<uint16_t>(0, [&]() -> uint16_t {
        const std::uint16_t index = qvx::low16(device_index);
        if (!qvx::link::send_command(index, kLogicData).opened)
            return 0;
        qvx::link::Packet reply;
        if (!qvx::link::read_reply_packet(index, reply))
            return 0;
        return reply.bytes[0];  // 0 after a failed read
    });
}

// Exported as "_dsoSetLogicData@8".
QVX_API uint16_t QVX_CALL dsoSetLogicData(uint32_t device_index, uint32_t value)
{
    return qvx::guarded<uint16_t>(0, [&]() -> uint16_t {
        const std::uint8_t command[8] = {kLogicSetting, 0x0F, std::uint8_t(qvx::low16(value)), 0, 0, 0, 0, 0};
        const qvx::link::CommandResult r = qvx::link::send_command(qvx::low16(device_index), command);
        return r.opened && r.written ? 1 : 0;
    });
}

}  // extern "C"
