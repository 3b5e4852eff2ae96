// Small helpers for drawing tests: owned contexts and pixel queries.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "qvxgdi.h"

namespace gdi_test {

struct DcDeleter {
    void operator()(HDC__ *dc) const { qvxgdi_destroy(dc); }
};
using Dc = std::unique_ptr<HDC__, DcDeleter>;

inline Dc image(int32_t width, int32_t height, uint32_t rgb = 0xFFFFFF)
{
    return Dc(qvxgdi_create_image(width, height, rgb));
}

inline Dc recorder() { return Dc(qvxgdi_create_recorder()); }

inline std::string log_of(HDC dc)
{
    const char *log = qvxgdi_recording(dc);
    return log ? log : "<null>";
}

// Pixels of colour rgb in [left, right) x [top, bottom).
inline int count(HDC dc, int32_t left, int32_t top, int32_t right, int32_t bottom, uint32_t rgb)
{
    int n = 0;
    for (int32_t y = top; y < bottom; ++y)
        for (int32_t x = left; x < right; ++x)
            n += qvxgdi_pixel(dc, x, y) == rgb;
    return n;
}

// A scratch file path unique to this process.
inline std::string temp_path(const std::string &name)
{
    const char *dir = std::getenv("TMPDIR");
    return std::string(dir && *dir ? dir : "/tmp") + "/qvxgdi-" + std::to_string(::getpid()) + "-" + name;
}

}  // namespace gdi_test
