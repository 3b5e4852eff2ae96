#include "instrument_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "sockproto/device_dir.h"

namespace qvx::api {

namespace {

long read_pid(int fd)
{
    char buf[32] = {};
    const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
    if (n <= 0)
        return 0;
    char *end = nullptr;
    const long pid = std::strtol(buf, &end, 10);
    return pid > 0 ? pid : 0;
}

}  // namespace

InstrumentLock::~InstrumentLock()
{
    if (fd_ < 0)
        return;
    // Removed while still held: a process that opened the old file finds it
    // unlinked after its flock and starts over with a new one.
    ::unlink(path_.c_str());
    ::close(fd_);
}

InstrumentLock::Result InstrumentLock::take(std::uint32_t index, long &holder, std::string &why)
{
    holder = 0;
    const std::string dir = sockproto::device_dir();
    ::mkdir(dir.c_str(), 0700);  // a USB instrument's lock may come first
    std::string unsafe;
    if (!sockproto::is_private_dir(dir, unsafe)) {
        why = unsafe;
        return Result::unavailable;
    }
    path_ = dir + "/qvx-" + std::to_string(index) + ".lock";
    for (int attempt = 0; attempt < 8; ++attempt) {
        const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            why = "lock file " + path_ + ": " + std::strerror(errno);
            return Result::unavailable;
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int error = errno;
            holder = read_pid(fd);
            ::close(fd);
            if (error == EWOULDBLOCK) {
                why = "held by process " + std::to_string(holder);
                return Result::held_elsewhere;
            }
            why = "lock file " + path_ + ": " + std::strerror(error);
            return Result::unavailable;
        }
        // The file must still be the one at the path (not unlinked by the
        // holder that just let go).
        struct stat held {
        }, named{};
        if (::fstat(fd, &held) == 0 && ::stat(path_.c_str(), &named) == 0 && held.st_ino == named.st_ino &&
            held.st_dev == named.st_dev) {
            const std::string pid = std::to_string(::getpid()) + "\n";
            if (::ftruncate(fd, 0) == 0 && ::pwrite(fd, pid.data(), pid.size(), 0) == ssize_t(pid.size())) {
                fd_ = fd;
                return Result::taken;
            }
        }
        ::close(fd);
    }
    why = "lock file " + path_ + " keeps changing";
    return Result::unavailable;
}

}  // namespace qvx::api
