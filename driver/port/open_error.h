// Why the last open of a device failed, kept per thread so that a tool can
// tell its user ("permission denied; see README, section USB permissions")
// and a front end can act on the kind of failure instead of its wording.
#pragma once

#include <string>
#include <string_view>

#include "device_port.h"

namespace qvx::port {

// The reason the calling thread's last open_device refused its name; empty
// after a successful open or before any open.
std::string last_open_error();

// Called by open_device with its refusal (status ok on success).
void set_last_open_error(const Refusal &why);

}  // namespace qvx::port
