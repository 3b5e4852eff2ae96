// A file descriptor that closes itself: the one owner of a descriptor on
// every way out of the code that opened it.
#pragma once

#include <unistd.h>

#include <utility>

namespace qvx::fdio {

class UniqueFd {
public:
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd &operator=(UniqueFd &&) = delete;
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    ~UniqueFd()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    int get() const { return fd_; }
    // Hands the descriptor on; this object closes nothing afterwards.
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

}  // namespace qvx::fdio
