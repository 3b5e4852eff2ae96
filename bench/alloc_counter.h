// Heap use of the benchmark process: the binary replaces the global
// operator new and delete (the libraries' allocations resolve to them too)
// and counts allocations and the bytes outstanding.
#pragma once

#include <cstdint>

namespace qvx::bench {

struct HeapStats {
    std::uint64_t allocations = 0;
    std::uint64_t bytes = 0;  // allocated in total
    std::uint64_t peak = 0;   // most bytes outstanding at once, above the start
};

// Counts from now on (one thread's scope at a time; the counters are
// process-wide and atomic, so worker threads' allocations are included).
class HeapScope {
public:
    HeapScope();
    HeapStats stats() const;

private:
    std::uint64_t allocations0_, bytes0_;
    std::int64_t live0_;
};

}  // namespace qvx::bench
