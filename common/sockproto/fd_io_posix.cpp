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
}  // namespace

bool read_full(int fd, void *buf, std::size_t len, Clock::time_point deadline)
{
    auto *p = static_cast<std::uint8_t *>(buf);
    while (len > 0) {
        if (!wait_ready(fd, POLLIN, deadline))
            return false;
        ssize_t n = ::recv(fd, p, len, MSG_DONTWAIT);
        if (n == 0)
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

bool write_full(int fd, const void *buf, std::size_t len, Clock::time_point deadline)
{
    auto *p = static_cast<const std::uint8_t *>(buf);
    while (len > 0) {
        if (!wait_ready(fd, POLLOUT, deadline))
            return false;
        ssize_t n = ::send(fd, p, len, MSG_NOSIGNAL | MSG_DONTWAIT);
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

}  // namespace qvx::fdio
