// What the SDK needs from the platform: where the driver library's exports
// come from, and a real sleep.
#pragma once

#include <cstdint>

#include "frame/sdk_internal.h"

namespace qvx::sdk::platform {

// The driver library's exports by ordinal and by exported name.
DriverResolver driver_resolver();

// Blocks the calling thread for Milliseconds; 0 gives up the time slice.
void sleep_ms(uint32_t Milliseconds);

}  // namespace qvx::sdk::platform
