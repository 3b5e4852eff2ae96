// What a context draws into. The GDI state machine (context.h) turns calls
// into these few primitives in logical units; the raster, PDF and recorder
// contexts differ only in the sink behind them.
#pragma once

#include "qvxgdi.h"

#include <cairo.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "font_engine.h"

namespace qvxgdi {

class Recorder;

// A pen as the sink needs it. The dash pattern is a bit mask over a period of
// pixels, bit k set when pixel k of the period is drawn.
struct Stroke {
    uint32_t rgb = 0;  // 0xRRGGBB
    int32_t width = 1;
    uint32_t pattern = 1;
    uint32_t period = 1;
    bool paint_gaps = false;  // OPAQUE background mode: gaps take gap_rgb
    uint32_t gap_rgb = 0;

    bool solid() const { return period == 1; }
};

// A brush as the sink needs it (never the null brush: nothing is drawn then).
struct Fill {
    uint32_t rgb = 0;
    bool hatched = false;
    uint32_t hatch = 0;
    bool paint_background = false;  // OPAQUE mode behind a hatch
    uint32_t background_rgb = 0;
};

class Sink {
public:
    virtual ~Sink() = default;

    // The sink's first error, if any (sticky).
    virtual bool failed() const { return false; }
    // A one-pixel pen from a to b, b excluded; phase is the pattern position
    // of the first pixel.
    virtual void thin_line(const Stroke &, POINT, POINT, uint64_t /*phase*/) {}
    // A wide pen along points (pixel centres), round caps and joins.
    virtual void wide_path(const Stroke &, const std::vector<POINT> &, bool /*closed*/) {}
    // The pixels [left, right) x [top, bottom).
    virtual void fill_rect(const Fill &, int32_t, int32_t, int32_t, int32_t) {}
    // The polygon's interior under the fill mode (ALTERNATE or WINDING).
    virtual void fill_polygon(const Fill &, const std::vector<POINT> &, int32_t) {}
    // Laid-out glyphs in one colour.
    virtual void text(const Font &, uint32_t /*rgb*/, const TextLayout &) {}

    virtual Recorder *recorder() { return nullptr; }
    // Raster pixel 0xRRGGBB; 0 outside or for other sinks.
    virtual uint32_t pixel(int32_t, int32_t) { return 0; }
    virtual bool write_png(const char *) { return false; }
    // Completes the output (PDF: writes the page); false when that fails.
    virtual bool finish() { return true; }
};

// The shared part of the raster and PDF sinks: Cairo fills, wide pens, text.
class CairoSink : public Sink {
public:
    ~CairoSink() override;
    bool failed() const override;
    void wide_path(const Stroke &, const std::vector<POINT> &, bool closed) override;
    void fill_rect(const Fill &, int32_t left, int32_t top, int32_t right, int32_t bottom) override;
    void fill_polygon(const Fill &, const std::vector<POINT> &, int32_t fill_mode) override;
    void text(const Font &, uint32_t rgb, const TextLayout &) override;

protected:
    // Takes ownership of surface; width x height is the logical extent.
    CairoSink(cairo_surface_t *surface, int32_t width, int32_t height);
    void set_source(const Fill &);
    void set_rgb(uint32_t rgb);
    // A coordinate clamped to where Cairo's fixed point stays exact and the
    // result cannot change (well outside the logical extent).
    double clamp_x(double x) const;
    double clamp_y(double y) const;

    cairo_surface_t *surface_ = nullptr;
    cairo_t *cr_ = nullptr;
    int32_t width_ = 0;
    int32_t height_ = 0;
};

std::unique_ptr<Sink> make_raster_sink(int32_t width, int32_t height, uint32_t rgb);
std::unique_ptr<Sink> make_pdf_sink(const char *path, double width_pt, double height_pt, int32_t width_units,
                                    int32_t height_units);

}  // namespace qvxgdi
