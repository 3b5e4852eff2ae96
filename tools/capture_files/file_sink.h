// An output file written in whole units (a capture's lines): a unit that
// cannot be written completely (disk full, file size limit) is cut off
// again, so the file always ends after the last complete unit.
#pragma once

#include <string>
#include <string_view>

namespace qvx::files {

class FileSink {
public:
    FileSink() = default;
    ~FileSink();
    FileSink(const FileSink &) = delete;
    FileSink &operator=(const FileSink &) = delete;

    // Creates or truncates `path`. False with a reason.
    bool open(const std::string &path, std::string &why);
    // Writes all of `unit` or, on failure, nothing of it (the file is cut
    // back to its previous end). False with a reason ("No space left on
    // device", "File too large").
    bool append(std::string_view unit, std::string &why);
    // Flushes to the disk and closes. False with a reason.
    bool close(std::string &why);

    unsigned long long size() const { return size_; }

private:
    int fd_ = -1;
    std::string path_;
    unsigned long long size_ = 0;
};

// Writes `bytes` to `path` through a temporary file beside it and renames it
// into place: `path` is either the complete new file or untouched.
bool write_file_atomically(const std::string &path, std::string_view bytes, std::string &why);

}  // namespace qvx::files
