// The threads vendor requests run on. Each instrument index that has
// answered a request gets one long-lived request thread, which takes its
// requests one after another. A request that finds its index's thread busy
// (another caller's request is in hand, or stuck on a hung instrument),
// that comes before its index has answered, or that names no index runs on
// a thread of its own, started for it and joined after it. So no request
// waits for another, an instrument that never answers holds no thread, and
// a thread stuck on one instrument delays nobody else: the backend's
// time-outs end its request and free it.
#pragma once

#include <cstdint>

namespace qvx::link {

// Indexes with a long-lived thread: the instruments' 0..3.
inline constexpr std::uint16_t kWorkerIndexes = 4;

// Runs fn(arg) on a worker thread for instrument `index` (indexes past
// kWorkerIndexes always get a thread of their own) and returns once it has
// run. False, with fn not run, when no thread could be started.
bool run_on_worker(std::uint16_t index, void (*fn)(void *), void *arg);

// Runs fn(arg) on a thread started for it, and joins it.
bool run_on_own_thread(void (*fn)(void *), void *arg);

// The instrument at `index` answered a request: later requests may use its
// long-lived thread.
void note_answered(std::uint16_t index);

}  // namespace qvx::link
