#include <algorithm>
#include <chrono>
#include <thread>

#include "quarvex_port.h"
#include "sdk_platform.h"

namespace qvx::sdk::platform {

void sleep_ms(uint32_t Milliseconds)
{
    // A front end's call deadline (libqvx) ends the SDK's waits too: past it
    // the call asks the instrument nothing more, so waiting serves nothing.
    Milliseconds = std::min(Milliseconds, QuarvexCallTimeLeft());
    if (Milliseconds == 0)
        std::this_thread::yield();
    else
        std::this_thread::sleep_for(std::chrono::milliseconds(Milliseconds));
}

}  // namespace qvx::sdk::platform
