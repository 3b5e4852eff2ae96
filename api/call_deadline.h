// One deadline for each libqvx call that talks to the instrument. The SDK
// and driver exports it calls each bound their own waits; the deadline is
// handed down to the device port so that together they end in time, and
// the port's record of what went wrong on the wire tells a silent
// instrument (QVX_E_GONE) from a failed transfer (QVX_E_IO).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "qvx.h"

namespace qvx::api {

using Clock = std::chrono::steady_clock;

// Added to a caller's time-out for the request in flight when it passes.
inline constexpr std::uint32_t kDeadlineMarginMs = QVX_DEADLINE_MARGIN_MS;

// The bound of qvx_open and of each index of qvx_list_devices, and the
// initial bound of qvx_apply and qvx_autoset on a new handle.
std::uint32_t default_call_bound_ms();
// The first bound of a handle's autoset: the process's bound once it was
// set, else QVX_DEFAULT_AUTOSET_BOUND_MS.
std::uint32_t default_autoset_bound_ms();
void set_default_call_bound_ms(std::uint32_t ms);

class CallDeadline {
public:
    explicit CallDeadline(std::uint64_t budget_ms);
    ~CallDeadline();
    CallDeadline(const CallDeadline &) = delete;
    CallDeadline &operator=(const CallDeadline &) = delete;

    Clock::time_point end() const { return end_; }
    // The wire faults (QVX_FAULT_* bits) seen since the deadline was set.
    std::uint32_t faults();

private:
    Clock::time_point end_;
    std::uint32_t faults_ = 0;
};

// The status of a step that the wire faults spoiled: QVX_E_GONE when the
// instrument fell silent or went away, the open's own kind when the device
// no longer opened, QVX_E_IO for a refused or broken transfer. QVX_OK when
// faults is 0.
qvx_status wire_failure(const std::string &name, const std::string &during, std::uint32_t faults);

}  // namespace qvx::api
