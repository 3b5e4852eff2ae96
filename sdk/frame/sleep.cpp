// The SDK's one wait, replaceable so that tests never sleep for real.
#include <atomic>

#include "frame/sdk_internal.h"
#include "platform/sdk_platform.h"

namespace qvx::sdk {

namespace {
std::atomic<SleepHook> g_sleep_hook{nullptr};
}

void sleep_ms(uint32_t Milliseconds)
{
    if (SleepHook hook = g_sleep_hook.load(std::memory_order_acquire))
        hook(Milliseconds);
    else
        platform::sleep_ms(Milliseconds);
}

SleepHook set_sleep_hook(SleepHook Hook) { return g_sleep_hook.exchange(Hook, std::memory_order_acq_rel); }

}  // namespace qvx::sdk
