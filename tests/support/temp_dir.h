// A private directory (mode 0700) under /tmp for the lifetime of the object,
// removed with all it holds when the object goes.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace simtest {

class TempDir {
public:
    // Makes /tmp/<prefix>-XXXXXX; path() is empty when that fails.
    explicit TempDir(const std::string &prefix)
    {
        std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
        if (::mkdtemp(tmpl.data()) != nullptr) {
            path_ = tmpl;
            ::chmod(path_.c_str(), 0700);
        }
    }
    ~TempDir()
    {
        std::error_code ec;
        if (!path_.empty())
            std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &path() const { return path_; }

private:
    std::string path_;
};

}  // namespace simtest
