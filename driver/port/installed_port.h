// A device port installed by the process through QuarvexSetDevicePort.
#pragma once

#include <memory>
#include <string_view>

#include "device_port.h"

namespace qvx::port {

// True and a device (or null when the installed port refuses the name) when a
// port is installed; false when the built-in backends should serve the name.
bool open_installed(std::string_view name, std::unique_ptr<Device> &device);

}  // namespace qvx::port
