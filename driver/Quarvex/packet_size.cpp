// The bulk packet size an instrument's link uses, for tools that show it.
#include "../link/device_link.h"
#include "export_guard.h"
#include "quarvex_port.h"

extern "C" QVX_API uint32_t QVX_CALL QuarvexPacketSize(uint32_t DeviceIndex)
{
    return qvx::guarded<uint32_t>(0, [&]() -> uint32_t {
        const std::uint16_t index = qvx::low16(DeviceIndex);
        const std::string name = qvx::link::device_name(index);
        // The status request itself yields 0 for a device that does not open,
        // which would read as full speed; tell the two apart first.
        if (name.empty() || !qvx::link::open_device(name))
            return 0;
        return qvx::link::packet_size(index);
    });
}
