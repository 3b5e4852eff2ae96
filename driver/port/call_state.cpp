/*
 * Holds one CallState per thread, so nothing here locks. A recorded fault ends the deadline, and
 * the wait helpers cut waits to it.
 */
#include "call_state.h"

#include <algorithm>

namespace qvx::port {

namespace {
thread_local CallState t_call;
}

CallState &call_state() { return t_call; }

void note_fault(std::uint32_t faults)
{
    if (t_call.spoiled)
        return;
    t_call.faults |= faults;
    // A call spoiled on the wire asks nothing more of the instrument.
    if (faults != 0 && t_call.deadline != Clock::time_point::max()) {
        // min keeps a deadline that has already passed; otherwise waits worked out from now on end
        // at once.
        t_call.deadline = std::min(t_call.deadline, Clock::now());
        t_call.spoiled = true;
    }
}

bool call_spoiled() { return t_call.spoiled; }

bool deadline_passed() { return Clock::now() >= t_call.deadline; }

Clock::time_point wait_until(std::chrono::milliseconds own)
{
    const Clock::time_point now = Clock::now();
    const Clock::time_point limit = now + std::max(own, std::chrono::milliseconds(0));
    return std::min(limit, t_call.deadline);
}

std::chrono::milliseconds wait_limit(std::chrono::milliseconds own)
{
    // Rounded up: with 2.3 ms left the answer is 3 ms, not a wait that stops short of the
    // deadline.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(wait_until(own) - Clock::now());
    return std::max(left, std::chrono::milliseconds(0));
}

}  // namespace qvx::port
