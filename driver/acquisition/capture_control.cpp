// Capture control: start a capture, arm and force the trigger, and poll the
// capture state with the capture address the readback needs.
#include "export_guard.h"
#include "../link/device_link.h"
#include "quarvex.h"

namespace {

namespace link = qvx::link;

constexpr std::uint8_t kForceTrigger = 0x02;
constexpr std::uint8_t kCaptureStart = 0x03;
constexpr std::uint8_t kTriggerEnable = 0x04;
constexpr std::uint8_t kCaptureState = 0x06;

// The capture start is reported as issued even when its write failed.
std::uint16_t capture_start(std::uint16_t index) { return link::send_command(index, kCaptureStart).opened ? 1 : 0; }

std::uint32_t trigger_enable(std::uint16_t index)
{
    const link::CommandResult r = link::send_command(index, kTriggerEnable);
    return r.opened && r.written ? 1 : 0;
}

}  // namespace

extern "C" {

QVX_API uint16_t QVX_CALL dsoCaptureStart(uint32_t device_index)
{
    return qvx::guarded<uint16_t>(0, [&] { return capture_start(qvx::low16(device_index)); });
}

QVX_API uint32_t QVX_CALL dsoTriggerEnabled(uint32_t device_index)
{
    return qvx::guarded<uint32_t>(0, [&] { return trigger_enable(qvx::low16(device_index)); });
}

QVX_API uint32_t QVX_CALL dsoForceTrigger(uint32_t device_index)
{
    return qvx::guarded<uint32_t>(0, [&]() -> uint32_t {
        const std::uint16_t index = qvx::low16(device_index);
        // A fresh capture, armed, then triggered at once; only the force
        // itself decides the result.
        capture_start(index);
        trigger_enable(index);
        const link::CommandResult r = link::send_command(index, kForceTrigger);
        return r.opened && r.written ? 1 : 0;
    });
}

QVX_API uint16_t QVX_CALL dsoGetCaptureState(uint32_t device_index, uint32_t *capture_address)
{
    return qvx::guarded<uint16_t>(0, [&]() -> uint16_t {
        if (!capture_address)
            return 0;
        const std::uint16_t index = qvx::low16(device_index);
        if (!link::send_command(index, kCaptureState).opened)
            return 0;
        link::Packet reply;
        if (!link::read_reply_packet(index, reply))
            return 0;
        // Byte 1 is the address's high byte; bytes 2 and 3 its low 16 bits,
        // little-endian. A failed read leaves zeros: state 0, address 0.
        *capture_address = std::uint32_t(reply.bytes[1]) << 16 | std::uint32_t(reply.bytes[3]) << 8 | reply.bytes[2];
        return reply.bytes[0];
    });
}

}  // extern "C"
