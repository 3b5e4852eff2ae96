#include <windows.h>

#include "sdk_platform.h"

namespace qvx::sdk::platform {

// Sleep(0) gives up the rest of the time slice, as the SDK's callers expect.
void sleep_ms(uint32_t Milliseconds) { Sleep(Milliseconds); }

}  // namespace qvx::sdk::platform
