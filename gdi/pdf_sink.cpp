// The PDF context: one page whose logical extent is scaled onto the paper.
// One-pixel pens become strokes one logical unit wide that cover the same
// run of steps as the raster line, dash patterns included.
#include "sink.h"

#include <cairo-pdf.h>

#include <cmath>
#include <utility>

#include "line_steps.h"

namespace qvxgdi {
namespace {

// The largest page PDF readers accept: 200 inches.
constexpr double max_page_pt = 14400;
constexpr int32_t max_units = 1 << 24;

class PdfSink final : public CairoSink {
public:
    PdfSink(cairo_surface_t *surface, double width_pt, double height_pt, int32_t width_units, int32_t height_units)
        : CairoSink(surface, width_units, height_units)
    {
        cairo_scale(cr_, width_pt / width_units, height_pt / height_units);
        // Vector output: let the viewer smooth edges.
        cairo_set_antialias(cr_, CAIRO_ANTIALIAS_DEFAULT);
    }

    void thin_line(const Stroke &stroke, POINT a, POINT b, uint64_t phase) override
    {
        const LineSteps line(a.x, a.y, b.x, b.y);
        if (line.steps == 0)
            return;
        // From half a step before the first pixel's centre to half a step
        // before the end point's: the run the raster line covers.
        const double sx = double(line.dx) / double(line.steps), sy = double(line.dy) / double(line.steps);
        double x0 = a.x + 0.5 - 0.5 * sx, y0 = a.y + 0.5 - 0.5 * sy;
        const double ex = double(line.dx), ey = double(line.dy);
        double t0 = 0, t1 = 1;
        if (!clip(x0, ex, -1.0, width_ + 1.0, t0, t1) || !clip(y0, ey, -1.0, height_ + 1.0, t0, t1))
            return;
        const double step_length = std::hypot(sx, sy);
        const double length = step_length * double(line.steps);

        cairo_new_path(cr_);
        cairo_move_to(cr_, x0 + t0 * ex, y0 + t0 * ey);
        cairo_line_to(cr_, x0 + t1 * ex, y0 + t1 * ey);
        cairo_set_line_width(cr_, 1);
        cairo_set_line_cap(cr_, CAIRO_LINE_CAP_BUTT);
        if (!stroke.solid() && stroke.paint_gaps) {
            cairo_set_dash(cr_, nullptr, 0, 0);
            set_rgb(stroke.gap_rgb);
            cairo_stroke_preserve(cr_);
        }
        if (!stroke.solid()) {
            double dashes[32];
            int count = 0;
            // Runs of equal bits of the pattern, starting with a drawn run.
            uint32_t k = 0;
            while (k < stroke.period && count < 32) {
                const bool on = (stroke.pattern >> k) & 1u;
                uint32_t run = 0;
                while (k < stroke.period && bool((stroke.pattern >> k) & 1u) == on) {
                    ++run;
                    ++k;
                }
                dashes[count++] = run * step_length;
            }
            if (count % 2 == 1)
                dashes[count++] = 0;
            const double offset = double(phase % stroke.period) * step_length + t0 * length;
            cairo_set_dash(cr_, dashes, count, offset);
        } else {
            cairo_set_dash(cr_, nullptr, 0, 0);
        }
        set_rgb(stroke.rgb);
        cairo_stroke(cr_);
    }

    bool finish() override
    {
        cairo_show_page(cr_);
        cairo_surface_finish(surface_);
        return cairo_surface_status(surface_) == CAIRO_STATUS_SUCCESS && !failed();
    }

private:
    // Liang-Barsky: narrows [t0, t1] to where p + t * d lies in [lo, hi].
    static bool clip(double p, double d, double lo, double hi, double &t0, double &t1)
    {
        if (d == 0)
            return p >= lo && p <= hi;
        double ta = (lo - p) / d, tb = (hi - p) / d;
        if (ta > tb)
            std::swap(ta, tb);
        if (ta > t0)
            t0 = ta;
        if (tb < t1)
            t1 = tb;
        return t0 < t1;
    }
};

}  // namespace

std::unique_ptr<Sink> make_pdf_sink(const char *path, double width_pt, double height_pt, int32_t width_units,
                                    int32_t height_units)
{
    if (!path || !(width_pt > 0) || !(height_pt > 0) || width_pt > max_page_pt || height_pt > max_page_pt)
        return nullptr;
    if (width_units < 1 || height_units < 1 || width_units > max_units || height_units > max_units)
        return nullptr;
    cairo_surface_t *surface = cairo_pdf_surface_create(path, width_pt, height_pt);
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(surface);
        return nullptr;
    }
    auto sink = std::make_unique<PdfSink>(surface, width_pt, height_pt, width_units, height_units);
    if (sink->failed())
        return nullptr;
    return sink;
}

}  // namespace qvxgdi
