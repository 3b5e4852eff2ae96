// The raster context: a Cairo RGB image. One-pixel pens are stepped here
// pixel by pixel, as GDI steps them; everything else goes through Cairo
// without anti-aliasing (text excepted).
#include "sink.h"

#include "line_steps.h"

namespace qvxgdi {
namespace {

class RasterSink final : public CairoSink {
public:
    RasterSink(cairo_surface_t *surface, int32_t width, int32_t height) : CairoSink(surface, width, height) {}

    void thin_line(const Stroke &stroke, POINT a, POINT b, uint64_t phase) override
    {
        const LineSteps line(a.x, a.y, b.x, b.y);
        int64_t first = 0, last = 0;
        // Bounds the loop by the image, not the line: from x = -1000000 to 1000000 on an image 100
        // wide, only steps 1000000 to 1000099 run.
        line.clip_major(line.x_major ? width_ : height_, first, last);
        if (first >= last)
            return;
        // Cairo must complete pending drawing before the pixels are touched directly; mark_dirty
        // after the loop tells it they changed.
        cairo_surface_flush(surface_);
        uint8_t *data = cairo_image_surface_get_data(surface_);
        if (!data)
            return;
        // Cairo gives the stride in bytes; the index below counts 32-bit pixels.
        const int64_t stride = cairo_image_surface_get_stride(surface_) / 4;
        auto *pixels = reinterpret_cast<uint32_t *>(data);
        for (int64_t i = first; i < last; ++i) {
            // i counts from the line's true start, so clipping does not shift the dashes. With
            // period 4, pattern binary 0011 and phase 3, step 2 tests bit 5 % 4 = 1 and is drawn.
            const bool on = stroke.solid() || ((stroke.pattern >> ((phase + uint64_t(i)) % stroke.period)) & 1u);
            if (!on && !stroke.paint_gaps)
                continue;
            const int64_t x = line.x(i), y = line.y(i);
            // Clipping covered only the major axis; a slanted line can still leave the image on
            // the other.
            if (x < 0 || x >= width_ || y < 0 || y >= height_)
                continue;
            pixels[y * stride + x] = on ? stroke.rgb : stroke.gap_rgb;
        }
        cairo_surface_mark_dirty(surface_);
    }

    uint32_t pixel(int32_t x, int32_t y) override
    {
        if (x < 0 || y < 0 || x >= width_ || y >= height_)
            return 0;
        cairo_surface_flush(surface_);
        const uint8_t *data = cairo_image_surface_get_data(surface_);
        if (!data)
            return 0;
        const int stride = cairo_image_surface_get_stride(surface_);
        // The stride is applied in bytes before the cast. The mask drops the top byte, which RGB24
        // leaves unused.
        return reinterpret_cast<const uint32_t *>(data + int64_t(y) * stride)[x] & 0xFFFFFFu;
    }

    bool write_png(const char *path) override
    {
        cairo_surface_flush(surface_);
        return cairo_surface_write_to_png(surface_, path) == CAIRO_STATUS_SUCCESS;
    }
};

}  // namespace

std::unique_ptr<Sink> make_raster_sink(int32_t width, int32_t height, uint32_t rgb)
{
    // Cairo's limit for image surfaces.
    constexpr int32_t max_side = 32767;
    if (width < 1 || height < 1 || width > max_side || height > max_side)
        return nullptr;
    cairo_surface_t *surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
    // Cairo reports failure through an error surface, not a null pointer, so the status is what
    // must be tested.
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(surface);
        return nullptr;
    }
    auto sink = std::make_unique<RasterSink>(surface, width, height);
    Fill background;
    background.rgb = rgb & 0xFFFFFF;
    // A new image starts out black, so the background has to be painted.
    sink->fill_rect(background, 0, 0, width, height);
    if (sink->failed())
        return nullptr;
    return sink;
}

}  // namespace qvxgdi
