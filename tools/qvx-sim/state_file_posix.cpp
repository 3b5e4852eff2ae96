// Atomic replacement of the state file on POSIX file systems.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "sockproto/unique_fd.h"
#include "state_file.h"

namespace qvx::sim {

namespace {

// Reads errno when called, so the failure paths below build their message before unlink() can
// overwrite it.
std::string error_text(const std::string &what) { return what + ": " + std::strerror(errno); }

using Fd = fdio::UniqueFd;

bool write_all(int fd, std::string_view data)
{
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        // write() may take only a part: of 100 bytes with 60 taken, the next round sends the last
        // 40.
        data.remove_prefix(std::size_t(n));
    }
    return true;
}

std::string directory_of(const std::string &path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// Has to match the name write_file_atomically() builds, less its pid: "/a/state" gives
// "state.tmp.".
std::string temporary_prefix(const std::string &path)
{
    const std::size_t slash = path.rfind('/');
    return (slash == std::string::npos ? path : path.substr(slash + 1)) + ".tmp.";
}

}  // namespace

void remove_stale_temporaries(const std::string &path)
{
    const std::string dir = directory_of(path), prefix = temporary_prefix(path);
    DIR *d = ::opendir(dir.c_str());
    if (!d)
        return;
    while (const dirent *e = ::readdir(d)) {
        const std::string_view name = e->d_name;
        if (!name.starts_with(prefix))
            continue;
        const std::string_view digits = name.substr(prefix.size());
        long pid = 0;
        auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
        // from_chars() also takes a minus sign, and kill() reads 0 and negative numbers as process
        // groups, so just positive ones pass. "12a" fails because the parse stops early.
        if (ec != std::errc() || p != digits.data() + digits.size() || pid <= 0)
            continue;
        // Signal 0 sends nothing and tests whether the process exists. EPERM means it runs under
        // another user, so the file stays.
        if (::kill(pid_t(pid), 0) != 0 && errno == ESRCH)
            ::unlink((dir + "/" + std::string(name)).c_str());
    }
    ::closedir(d);
}

bool write_file_atomically(const std::string &path, std::string_view contents, std::string &why)
{
    const std::string dir = directory_of(path);
    // Beside the target, since rename() cannot cross file systems; the pid keeps two processes off
    // each other's file.
    const std::string tmp = path + ".tmp." + std::to_string(::getpid());
    Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (fd.get() < 0) {
        why = error_text("cannot create " + tmp);
        return false;
    }
    // The data must reach the disk before the rename, or a power loss could leave the final name
    // on an incomplete file.
    if (!write_all(fd.get(), contents) || ::fsync(fd.get()) != 0) {
        why = error_text("cannot write " + tmp);
        ::unlink(tmp.c_str());
        return false;
    }
    // Closed by hand because close() can still report a write error; release() keeps the
    // destructor from closing it again.
    if (::close(fd.release()) != 0) {
        why = error_text("cannot write " + tmp);
        ::unlink(tmp.c_str());
        return false;
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        why = error_text("cannot replace " + path);
        ::unlink(tmp.c_str());
        return false;
    }
    // Make the rename itself durable.
    Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Best effort: the new file is already in place, so a failure here is not reported.
    if (d.get() >= 0)
        ::fsync(d.get());
    return true;
}

bool read_file(const std::string &path, std::string &contents, bool &missing, std::string &why)
{
    missing = false;
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        // An absent file is a success with missing set; contents then stays as the caller had it.
        if (errno == ENOENT) {
            missing = true;
            return true;
        }
        why = error_text("cannot open " + path);
        return false;
    }
    contents.clear();
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            why = error_text("cannot read " + path);
            return false;
        }
        if (n == 0)
            return true;
        contents.append(buf, std::size_t(n));
        // The limit is 16777216 bytes, tested after each append: a file of exactly that size
        // passes, and contents overshoots by one buffer at most.
        if (contents.size() > (std::size_t(1) << 24)) {
            why = path + " is too large for a state file";
            return false;
        }
    }
}

}  // namespace qvx::sim
