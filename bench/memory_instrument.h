// An in-process instrument for the benchmarks, installed as the process's
// device port. It answers from memory: bulk reads after the channel-data
// command copy the next bytes of a prepared sample-memory image, every
// other request is answered in a few instructions. It keeps counts of what
// the host asked for, so that a benchmark can tell where a frame's time goes.
#pragma once

#include <cstdint>
#include <vector>

namespace qvx::bench {

struct Counts {
    std::uint64_t opens = 0;
    std::uint64_t vendor_requests = 0;
    std::uint64_t bulk_writes = 0;
    std::uint64_t bulk_reads = 0;
    std::uint64_t bulk_read_bytes = 0;
    std::uint64_t bulk_write_bytes = 0;
};

class MemoryInstrument {
public:
    // Installs itself; the destructor restores the built-in backends.
    MemoryInstrument();
    ~MemoryInstrument();
    MemoryInstrument(const MemoryInstrument &) = delete;
    MemoryInstrument &operator=(const MemoryInstrument &) = delete;

    // The stream that follows the channel-data command (2N bytes, or 512 for
    // a short read); read round and round.
    std::vector<std::uint8_t> image;
    std::uint8_t high_speed = 1;     // first byte of the status reply
    std::uint8_t capture_state = 2;  // 2: a complete capture
    std::uint32_t gray_address = 0;  // capture address, Gray-coded
    std::uint8_t logic = 1;          // logic byte (nonzero: no pre-trigger wait)
    std::uint8_t calibration = 0;    // stored calibration byte

    Counts counts;

    // Port callbacks (public for the C trampolines).
    int io_control(std::uint32_t code, const void *in, std::uint32_t in_length, void *out, std::uint32_t out_length,
                   std::uint32_t *transferred);

private:
    std::uint8_t last_command_ = 0xFF;
    std::size_t offset_ = 0;
};

}  // namespace qvx::bench
