// Device discovery: an instrument answers when its kernel device opens.
#include <string>

#include "../link/device_link.h"
#include "export_guard.h"
#include "quarvex.h"

extern "C" QVX_API uint16_t QVX_CALL dsoSearchDevice(uint32_t device_index)
{
    return qvx::guarded<uint16_t>(0, [&]() -> uint16_t {
        // Any 16-bit index forms a name here, not only 0..3.
        const std::string name = "qvx-" + std::to_string(qvx::low16(device_index));
        return qvx::link::open_device(name) ? 1 : 0;
    });
}
