// A raster device context of the platform's drawing layer for the drawing
// comparison: GDI's DIB section in a memory DC on win32, libQvxGdi's image
// context on linux.
#pragma once

#include <cstdint>
#include <memory>

#include "qvxgdi.h"

namespace qvx::test {

class Raster {
public:
    virtual ~Raster() = default;
    virtual HDC dc() const = 0;
    // 0xRRGGBB of a pixel, after every drawing call so far.
    virtual std::uint32_t pixel(int x, int y) const = 0;
};

// width x height pixels filled with rgb (0xRRGGBB); null on failure.
std::unique_ptr<Raster> make_raster(int width, int height, std::uint32_t rgb);

}  // namespace qvx::test
