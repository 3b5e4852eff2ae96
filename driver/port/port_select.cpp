// Opens a device by name: an installed port first (tests, custom
// transports), else the platform's backends. Records why an open failed,
// and traces it when the trace is on.
#include <string>

#include "../platform/trace.h"
#include "device_port.h"
#include "installed_port.h"
#include "open_error.h"
#include "platform_port.h"

namespace qvx::port {

std::unique_ptr<Device> open_device(std::string_view name)
{
    if (name.empty()) {
        set_last_open_error("empty device name");
        return nullptr;
    }
    std::unique_ptr<Device> device;
    if (open_installed(name, device)) {
        set_last_open_error(device ? "" : "the installed device port refused " + std::string(name));
        return device;
    }

    std::string why;
    device = open_platform_device(name, why);
    set_last_open_error(device ? std::string() : why);
    if (!device && platform::trace_enabled())
        platform::trace("Quarvex: " + std::string(name) + ": " + why + "\n");
    return device;
}

}  // namespace qvx::port
