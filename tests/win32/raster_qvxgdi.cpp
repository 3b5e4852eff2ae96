/*
 * Implements make_raster with a libQvxGdi image context, which the returned ImageRaster owns and
 * destroys.
 */
#include "raster.h"

namespace qvx::test {

namespace {

class ImageRaster final : public Raster {
public:
    explicit ImageRaster(HDC dc) : dc_(dc) {}
    ~ImageRaster() override { qvxgdi_destroy(dc_); }
    HDC dc() const override { return dc_; }
    std::uint32_t pixel(int x, int y) const override { return qvxgdi_pixel(dc_, x, y); }

private:
    HDC dc_;
};

}  // namespace

std::unique_ptr<Raster> make_raster(int width, int height, std::uint32_t rgb)
{
    HDC dc = qvxgdi_create_image(width, height, rgb);
    // The wrapper is built only around a non-null context, so its destructor never passes null on.
    if (!dc)
        return nullptr;
    return std::make_unique<ImageRaster>(dc);
}

}  // namespace qvx::test
