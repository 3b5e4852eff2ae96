// Blocking-with-deadline I/O on a stream socket, for both ends of the socket
// device protocol.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace qvx::fdio {

using Clock = std::chrono::steady_clock;

// Reads exactly len bytes before the deadline. False on time-out, error or
// end of stream.
bool read_full(int fd, void *buf, std::size_t len, Clock::time_point deadline);
// Writes exactly len bytes before the deadline (no SIGPIPE).
bool write_full(int fd, const void *buf, std::size_t len, Clock::time_point deadline);

}  // namespace qvx::fdio
