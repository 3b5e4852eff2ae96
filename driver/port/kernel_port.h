// The instrument's kernel driver on win32: "\\.\<name>" and DeviceIoControl.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "device_port.h"

namespace qvx::port {

// Opens "\\.\<name>" for writing, shared write, existing device only. Null,
// with the refusal in `why`, when the device does not open.
std::unique_ptr<Device> open_kernel_device(std::string_view name, Refusal &why);

}  // namespace qvx::port
