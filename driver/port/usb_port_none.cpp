// Builds without libusb: a /dev/<name> node cannot be served.
#include "device_port.h"
#include "usb_port.h"

namespace qvx::port {

std::unique_ptr<Device> open_usb_device(std::string_view name, Refusal &why)
{
    return open_usb_link("/dev/" + std::string(name), why);
}

// Refuses without touching the path; `why` still gets backend, path and a reason with the opening
// that usb_port.h promises.
std::unique_ptr<Device> open_usb_link(const std::string &link, Refusal &why)
{
    why.backend = Backend::usb;
    why.path = link;
    why.set(OpenStatus::failed, link + " exists but this build has no USB backend (libusb)");
    return nullptr;
}

// Yields the struct's defaults, 1000 ms control and 2000 ms bulk, even after a set, which stores
// nothing.
UsbTimeouts usb_timeouts() { return {}; }
void set_usb_timeouts(UsbTimeouts) {}

}  // namespace qvx::port
