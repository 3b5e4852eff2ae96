// Settings of the USB backend (open_usb_device in device_port.h).
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "device_port.h"

namespace qvx::port {

// How long one transfer may take before it counts as failed. The instrument
// answers a control request in milliseconds and a bulk packet as soon as it
// has it; the bounds only keep a wedged or vanished instrument from hanging
// the caller.
struct UsbTimeouts {
    std::chrono::milliseconds control{1000};
    std::chrono::milliseconds bulk{2000};
};

UsbTimeouts usb_timeouts();
// Tests shorten the time-outs; applies to transfers started afterwards.
void set_usb_timeouts(UsbTimeouts timeouts);

// What open_usb_device does for /dev/<name>, for any path of a link to (or
// of) a usbfs node; refusal reasons start with "<link> exists but".
std::unique_ptr<Device> open_usb_link(const std::string &link, Refusal &why);

}  // namespace qvx::port
