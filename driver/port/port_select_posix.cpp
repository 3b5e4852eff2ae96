// Chooses the backend for a device name: an installed port, then
// /dev/<name> (the USB backend), then a socket in the device directory.
#include <sys/stat.h>

#include <string>

#include "../platform/trace.h"
#include "device_port.h"
#include "installed_port.h"
#include "open_error.h"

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
    std::string node = "/dev/" + std::string(name);
    struct stat st{};
    if (::stat(node.c_str(), &st) == 0) {
        device = open_usb_device(name, why);
    } else {
        device = open_socket_device(name, why);
    }
    set_last_open_error(device ? std::string() : why);
    if (!device && platform::trace_enabled())
        platform::trace("Quarvex: " + std::string(name) + ": " + why + "\n");
    return device;
}

}  // namespace qvx::port
