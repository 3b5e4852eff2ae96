// Win32 backend: the instrument's kernel driver.
#include "kernel_port.h"
#include "platform_port.h"

namespace qvx::port {

std::unique_ptr<Device> open_platform_device(std::string_view name, Refusal &why)
{
    return open_kernel_device(name, why);
}

}  // namespace qvx::port
