#include <chrono>
#include <thread>

#include "sdk_platform.h"

namespace qvx::sdk::platform {

void sleep_ms(uint32_t Milliseconds)
{
    if (Milliseconds == 0)
        std::this_thread::yield();
    else
        std::this_thread::sleep_for(std::chrono::milliseconds(Milliseconds));
}

}  // namespace qvx::sdk::platform
