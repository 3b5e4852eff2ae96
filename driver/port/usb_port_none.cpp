// Builds without libusb: a /dev/<name> node cannot be served.
#include "device_port.h"

namespace qvx::port {

std::unique_ptr<Device> open_usb_device(std::string_view name, std::string &why)
{
    why = "/dev/" + std::string(name) + " exists but this build has no USB backend";
    return nullptr;
}

}  // namespace qvx::port
