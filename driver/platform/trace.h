// The library's diagnostic trace: the load and unload lines and the device
// port's refusal reasons. Quiet unless the platform's trace is switched on.
#pragma once

#include <string_view>

namespace qvx::platform {

bool trace_enabled();
// Writes text as it is (callers end lines with '\n').
void trace(std::string_view text);

}  // namespace qvx::platform
