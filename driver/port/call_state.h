// The state of the calling thread's current library call, as far as the
// device port needs it: a deadline that every wait for the instrument is
// cut to, and what went wrong on the wire since the caller last asked.
// A front end (libqvx) sets the deadline around the exports it calls, so
// that the exports' own waits, each bounded by the backend's time-out, add
// up to no more than the front end's time-out. Without a deadline every
// wait keeps the backend's own bound.
#pragma once

#include <chrono>
#include <cstdint>

namespace qvx::port {

using Clock = std::chrono::steady_clock;

// Faults seen by the port, as bits.
enum Fault : std::uint32_t {
    kFaultTimeout = 1u << 0,  // a wait ended at its time-out or at the call's deadline
    kFaultClosed = 1u << 1,   // the instrument closed the connection or vanished
    kFaultReply = 1u << 2,    // a reply broke the protocol (garbage, oversized, cut short)
    kFaultRefused = 1u << 3,  // the instrument refused a request
    kFaultShort = 1u << 4,    // a read of the sample stream brought less than a packet
    kFaultOpen = 1u << 5,     // a device did not open
};

struct CallState {
    Clock::time_point deadline = Clock::time_point::max();
    std::uint32_t faults = 0;
    bool spoiled = false;  // a fault ended the deadline; later failures are its echo
};

// The calling thread's state (trivially destructible: see open_error.cpp).
CallState &call_state();

// Records faults; under a deadline the first one also ends the deadline,
// and what fails after that is not recorded (it follows from the first).
void note_fault(std::uint32_t faults);
bool call_spoiled();
bool deadline_passed();

// The end of a wait that the backend bounds by `own`: now + own, or the
// call's deadline when that comes first.
Clock::time_point wait_until(std::chrono::milliseconds own);
// The same as a duration from now, never negative.
std::chrono::milliseconds wait_limit(std::chrono::milliseconds own);

}  // namespace qvx::port
