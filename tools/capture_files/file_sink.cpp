/*
 * Writes files through POSIX descriptors and reports failures as text. FileSink tracks in size_
 * the length of the completed units, which is where append cuts the file back to after a failed
 * write. write_file_atomically fills a temporary file through a sink and renames it over the
 * target only once it is flushed and closed.
 */
#include "file_sink.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace qvx::files {

FileSink::~FileSink()
{
    if (fd_ >= 0)
        ::close(fd_);
}

bool FileSink::open(const std::string &path, std::string &why)
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0) {
        why = "cannot create " + path + ": " + std::strerror(errno);
        return false;
    }
    path_ = path;
    size_ = 0;
    return true;
}

bool FileSink::append(std::string_view unit, std::string &why)
{
    if (fd_ < 0) {
        why = "the file is not open";
        return false;
    }
    std::size_t done = 0;
    // write may accept only part of the data, so the loop goes on from `done`.
    while (done < unit.size()) {
        const ssize_t n = ::write(fd_, unit.data() + done, unit.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            why = "cannot write " + path_ + ": " + std::strerror(n < 0 ? errno : ENOSPC);
            // Cut the partial unit off so the file ends after a complete one.
            if (::ftruncate(fd_, off_t(size_)) != 0 || ::lseek(fd_, off_t(size_), SEEK_SET) < 0)
                why += " (and the partly written part could not be removed)";
            return false;
        }
        done += std::size_t(n);
    }
    size_ += unit.size();
    return true;
}

bool FileSink::close(std::string &why)
{
    if (fd_ < 0)
        return true;
    bool ok = true;
    // EINVAL is tolerated because fsync reports it for targets that cannot be synchronised, such
    // as a pipe.
    if (::fsync(fd_) != 0 && errno != EINVAL) {
        why = "cannot write " + path_ + ": " + std::strerror(errno);
        ok = false;
    }
    // close runs even after a failed fsync, but the first error is the one kept in `why`.
    if (::close(fd_) != 0 && ok) {
        why = "cannot write " + path_ + ": " + std::strerror(errno);
        ok = false;
    }
    // Cleared on failure too, so the destructor does not close the same descriptor number again.
    fd_ = -1;
    return ok;
}

bool write_file_atomically(const std::string &path, std::string_view bytes, std::string &why)
{
    // The same directory keeps the rename within one file system, where it replaces the target in
    // a single step.
    const std::string temp = path + ".partial";
    FileSink sink;
    if (!sink.open(temp, why))
        return false;
    if (!sink.append(bytes, why) || !sink.close(why)) {
        ::unlink(temp.c_str());
        return false;
    }
    if (std::rename(temp.c_str(), path.c_str()) != 0) {
        why = "cannot write " + path + ": " + std::strerror(errno);
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}

}  // namespace qvx::files
