// A word two threads hand work over with, waited on through the kernel's
// futex. The changing side swaps the word with a sequentially consistent
// exchange and then always calls FUTEX_WAKE, and the kernel compares the
// word under its own lock before a waiter sleeps: a waiter either sees the
// new value or is already queued when the wake comes, so no wake-up is lost.
// (std::atomic's wait and notify skip the wake when they count no waiter,
// and that count can be read stale: both sides then sleep for good.)
#pragma once

#include <atomic>
#include <cstdint>

namespace qvx::platform {

// Sets the word to `value` and wakes a thread waiting on it.
void futex_set(std::atomic<int> &word, int value);

// Returns once the word no longer holds `old`, with the value it holds.
// The kernel wait is timed (a safety net): a wait that times out and then
// finds the word changed has missed its wake-up, and is counted.
int futex_wait_while(std::atomic<int> &word, int old);

// Timed waits of the process that found the word changed without being
// woken: rescued lost wake-ups. Stays 0 while the hand-off is sound.
std::uint64_t rescued_waits();

}  // namespace qvx::platform
