// The platform's own backends for a device name, tried in order; null with
// the reason in why when none serves it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "device_port.h"

namespace qvx::port {

std::unique_ptr<Device> open_platform_device(std::string_view name, Refusal &why);

}  // namespace qvx::port
