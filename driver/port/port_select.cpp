// Opens a device by name: an installed port first (tests, custom
// transports), else the platform's backends. Records why an open failed,
// and traces it when the trace is on.
#include <string>

#include "../platform/trace.h"
#include "device_port.h"
#include "call_state.h"
#include "installed_port.h"
#include "open_error.h"
#include "platform_port.h"

namespace qvx::port {

std::unique_ptr<Device> open_device(std::string_view name)
{
    Refusal why;
    if (name.empty()) {
        why.set(OpenStatus::no_device, "empty device name");
        set_last_open_error(why);
        return nullptr;
    }
    if (call_spoiled())
        return nullptr;  // the call's first fault tells the story
    if (deadline_passed()) {
        why.set(OpenStatus::timeout, "the call's time ran out before " + std::string(name) + " was opened");
        set_last_open_error(why);
        return nullptr;
    }
    std::unique_ptr<Device> device;
    if (open_installed(name, device)) {
        why.backend = Backend::installed;
        why.path = std::string(name);
        if (!device)
            why.set(OpenStatus::no_device, "the installed device port refused " + std::string(name));
        set_last_open_error(why);
        return device;
    }

    device = open_platform_device(name, why);
    if (device)
        why.status = OpenStatus::ok;
    else if (why.status == OpenStatus::ok)
        why.status = OpenStatus::failed;  // a backend that gave no kind
    set_last_open_error(why);
    if (!device && platform::trace_enabled())
        platform::trace("Quarvex: " + std::string(name) + ": " + why.reason + "\n");
    return device;
}

}  // namespace qvx::port
