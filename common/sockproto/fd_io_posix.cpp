#include "fd_io.h"

#include <cerrno>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qvx::fdio {

namespace {
// Waits until fd is ready for `events` or the deadline passes.
bool wait_ready(int fd, short events, Clock::time_point deadline)
{
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() < 0)
            return false;
        pollfd p{fd, events, 0};
        int r = ::poll(&p, 1, int(left.count()) + 1);
        if (r > 0)
            return true;
        if (r == 0)
            continue;  // re-check the deadline
        if (errno != EINTR)
            return false;
    }
}

// Moves `len` bytes at `p` through `io` (a non-blocking recv or send),
// waiting for `ready` before each try; false at the deadline, on an error, or
// when a read finds the stream's end.
template <class Byte, class Io>
bool transfer_full(int fd, Byte *p, std::size_t len, short ready, Clock::time_point deadline, Io io)
{
    while (len > 0) {
        if (!wait_ready(fd, ready, deadline))
            return false;
        ssize_t n = io(p, len);
        if (n == 0 && ready == POLLIN)
            return false;
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
                continue;
            return false;
        }
        p += n;
        len -= std::size_t(n);
    }
    return true;
}
}  // namespace

bool read_full(int fd, void *buf, std::size_t len, Clock::time_point deadline)
{
    return transfer_full(fd, static_cast<std::uint8_t *>(buf), len, POLLIN, deadline,
                         [fd](std::uint8_t *p, std::size_t n) { return ::recv(fd, p, n, MSG_DONTWAIT); });
}

bool write_full(int fd, const void *buf, std::size_t len, Clock::time_point deadline)
{
    return transfer_full(
        fd, static_cast<const std::uint8_t *>(buf), len, POLLOUT, deadline,
        [fd](const std::uint8_t *p, std::size_t n) { return ::send(fd, p, n, MSG_NOSIGNAL | MSG_DONTWAIT); });
}

}  // namespace qvx::fdio
