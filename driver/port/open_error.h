// Why the last open of a device failed, kept per thread so that a tool can
// tell its user ("permission denied; see README, section USB permissions")
// instead of a bare failed search.
#pragma once

#include <string>
#include <string_view>

namespace qvx::port {

// The reason the calling thread's last open_device refused its name; empty
// after a successful open or before any open.
std::string last_open_error();

// Called by open_device with the refusal reason (empty on success).
void set_last_open_error(std::string_view why);

}  // namespace qvx::port
