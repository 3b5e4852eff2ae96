// The page's files, embedded in the program at build time.
#pragma once

#include <cstddef>
#include <string_view>

namespace qvx::serve {

struct Asset {
    const char *path;  // "/index.html"
    const char *type;  // its Content-Type
    const unsigned char *data;
    std::size_t size;
};

// The file served at `path`; nullptr when there is none.
const Asset *find_asset(std::string_view path);

}  // namespace qvx::serve
