/*
 * Implements make_raster with a GDI memory DC whose pixels can be read directly from memory. The
 * constructor creates the DC, then the bitmap, fills it and selects it, stopping at the first
 * failure. Selection comes last, so a non-null previous_ tells make_raster that every step
 * succeeded.
 */
#include "raster.h"

namespace qvx::test {

namespace {

// A top-down 32-bit DIB section selected into a memory DC; a pixel is
// 0x00RRGGBB in memory order B, G, R, unused.
class DibRaster final : public Raster {
public:
    DibRaster(int width, int height, std::uint32_t rgb) : width_(width), height_(height)
    {
        BITMAPINFO info{};
        info.bmiHeader.biSize = sizeof info.bmiHeader;
        info.bmiHeader.biWidth = width;
        // The negative height puts row 0 first in memory, so pixel() needs no flip: at width 3,
        // pixel (1, 2) is index 7.
        info.bmiHeader.biHeight = -height;
        info.bmiHeader.biPlanes = 1;
        info.bmiHeader.biBitCount = 32;
        info.bmiHeader.biCompression = BI_RGB;
        dc_ = CreateCompatibleDC(nullptr);
        if (!dc_)
            return;
        void *bits = nullptr;
        bitmap_ = CreateDIBSection(dc_, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
        if (!bitmap_)
            return;
        bits_ = static_cast<std::uint32_t *>(bits);
        for (int i = 0; i < width * height; ++i)
            bits_[i] = rgb & 0xFFFFFF;
        previous_ = SelectObject(dc_, bitmap_);
    }
    ~DibRaster() override
    {
        // GDI does not delete a bitmap that is still selected into a DC, so the original one goes
        // back first.
        if (previous_)
            SelectObject(dc_, previous_);
        if (bitmap_)
            DeleteObject(bitmap_);
        if (dc_)
            DeleteDC(dc_);
    }
    bool ok() const { return previous_ != nullptr; }
    HDC dc() const override { return dc_; }
    std::uint32_t pixel(int x, int y) const override
    {
        if (x < 0 || y < 0 || x >= width_ || y >= height_)
            return 0;
        // GDI may batch drawing calls; they must reach the bitmap before its memory is read.
        GdiFlush();
        return bits_[std::size_t(y) * std::size_t(width_) + std::size_t(x)] & 0xFFFFFF;
    }

private:
    int width_, height_;
    HDC dc_ = nullptr;
    HBITMAP bitmap_ = nullptr;
    HGDIOBJ previous_ = nullptr;
    std::uint32_t *bits_ = nullptr;
};

}  // namespace

std::unique_ptr<Raster> make_raster(int width, int height, std::uint32_t rgb)
{
    auto r = std::make_unique<DibRaster>(width, height, rgb);
    if (!r->ok())
        return nullptr;
    return r;
}

}  // namespace qvx::test
