// Linux backends: /dev/<name> (a udev link to the instrument's usbfs node)
// is the USB backend; otherwise a socket device in the device directory.
#include <sys/stat.h>

#include <string>

#include "platform_port.h"

namespace qvx::port {

std::unique_ptr<Device> open_platform_device(std::string_view name, Refusal &why)
{
    const std::string node = "/dev/" + std::string(name);
    struct stat st {};
    if (::stat(node.c_str(), &st) == 0)
        return open_usb_device(name, why);
    return open_socket_device(name, why);
}

}  // namespace qvx::port
