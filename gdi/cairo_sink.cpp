/*
 * Draws filled rectangles and polygons, wide strokes and glyph runs on one Cairo surface. The
 * shape methods start a new path, clamp its coordinates, set a source and then fill or stroke;
 * solid and hatched fills share set_source. Cairo keeps its first error in the context and ignores
 * later drawing, so the methods carry on without checks and failed() reports the outcome.
 */
#include "sink.h"

#include <algorithm>
#include <array>

namespace qvxgdi {
namespace {

// An 8 x 8 hatch cell, one byte per row, bit x set where the hatch is drawn.
std::array<uint8_t, 8> hatch_rows(uint32_t hatch)
{
    // HS_FDIAGONAL gives 0x01 in row 0 and 0x80 in row 7, HS_BDIAGONAL the reverse. An unknown
    // hatch leaves the rows zero, so only the background shows.
    std::array<uint8_t, 8> rows{};
    for (int y = 0; y < 8; ++y) {
        uint8_t row = 0;
        for (int x = 0; x < 8; ++x) {
            const bool horizontal = y == 0, vertical = x == 0;
            const bool forward = x == y, backward = x + y == 7;
            bool on = false;
            switch (hatch) {
            case HS_HORIZONTAL: on = horizontal; break;
            case HS_VERTICAL: on = vertical; break;
            case HS_FDIAGONAL: on = forward; break;
            case HS_BDIAGONAL: on = backward; break;
            case HS_CROSS: on = horizontal || vertical; break;
            case HS_DIAGCROSS: on = forward || backward; break;
            default: break;
            }
            if (on)
                row = uint8_t(row | (1u << x));
        }
        rows[size_t(y)] = row;
    }
    return rows;
}

}  // namespace

// Takes over the caller's surface reference; cairo_create adds its own, and the destructor drops
// both. The font options must be those Font measures with, or drawn text would not match its
// measured width.
CairoSink::CairoSink(cairo_surface_t *surface, int32_t width, int32_t height)
    : surface_(surface), cr_(cairo_create(surface)), width_(width), height_(height)
{
    cairo_set_antialias(cr_, CAIRO_ANTIALIAS_NONE);
    cairo_set_font_options(cr_, Font::options());
}

CairoSink::~CairoSink()
{
    cairo_destroy(cr_);
    cairo_surface_destroy(surface_);
}

bool CairoSink::failed() const { return cairo_status(cr_) != CAIRO_STATUS_SUCCESS; }

// For a width of 100 the range is -264 to 364, which keeps extreme coordinates inside Cairo's
// fixed point; a point beyond it moves to the border.
double CairoSink::clamp_x(double x) const { return std::clamp(x, -2.0 * width_ - 64, 3.0 * width_ + 64); }

double CairoSink::clamp_y(double y) const { return std::clamp(y, -2.0 * height_ - 64, 3.0 * height_ + 64); }

void CairoSink::set_rgb(uint32_t rgb)
{
    cairo_set_source_rgb(cr_, ((rgb >> 16) & 0xFF) / 255.0, ((rgb >> 8) & 0xFF) / 255.0, (rgb & 0xFF) / 255.0);
}

void CairoSink::set_source(const Fill &fill)
{
    if (!fill.hatched) {
        set_rgb(fill.rgb);
        return;
    }
    // If the cell cannot be created, the pattern made from it carries the error into the context,
    // where failed() sees it.
    cairo_surface_t *cell = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 8, 8);
    if (cairo_surface_status(cell) == CAIRO_STATUS_SUCCESS) {
        const auto rows = hatch_rows(fill.hatch);
        auto *data = cairo_image_surface_get_data(cell);
        const int stride = cairo_image_surface_get_stride(cell);
        // The stride counts bytes, so the row address is taken before the cast to 32-bit pixels. A
        // pixel of 0 is fully transparent and leaves what lies beneath visible.
        for (int y = 0; y < 8; ++y) {
            auto *row = reinterpret_cast<uint32_t *>(data + y * stride);
            for (int x = 0; x < 8; ++x) {
                if (rows[size_t(y)] & (1u << x))
                    row[x] = 0xFF000000u | fill.rgb;
                else
                    row[x] = fill.paint_background ? (0xFF000000u | fill.background_rgb) : 0;
            }
        }
        cairo_surface_mark_dirty(cell);
    }
    // The pattern holds its own reference to the cell and the context one to the pattern, so both
    // can be released here. Repetition starts at the origin, not at the shape, so hatches of
    // neighbouring fills line up.
    cairo_pattern_t *pattern = cairo_pattern_create_for_surface(cell);
    cairo_pattern_set_extend(pattern, CAIRO_EXTEND_REPEAT);
    cairo_pattern_set_filter(pattern, CAIRO_FILTER_NEAREST);
    cairo_set_source(cr_, pattern);
    cairo_pattern_destroy(pattern);
    cairo_surface_destroy(cell);
}

void CairoSink::wide_path(const Stroke &stroke, const std::vector<POINT> &points, bool closed)
{
    if (points.empty())
        return;
    cairo_new_path(cr_);
    // The half unit puts vertices on pixel centres: a vertical line at x = 10 with width 3 runs
    // from 9 to 12 and covers pixels 9, 10 and 11.
    for (const POINT &p : points)
        cairo_line_to(cr_, clamp_x(p.x + 0.5), clamp_y(p.y + 0.5));
    if (closed)
        cairo_close_path(cr_);
    cairo_set_line_width(cr_, stroke.width);
    cairo_set_line_cap(cr_, CAIRO_LINE_CAP_ROUND);
    cairo_set_line_join(cr_, CAIRO_LINE_JOIN_ROUND);
    cairo_set_dash(cr_, nullptr, 0, 0);
    set_rgb(stroke.rgb);
    cairo_stroke(cr_);
}

void CairoSink::fill_rect(const Fill &fill, int32_t left, int32_t top, int32_t right, int32_t bottom)
{
    // Edges lie on pixel borders, so left 2 and right 5 cover pixels 2, 3 and 4. A reversed
    // rectangle, or one clamped to nothing, is dropped.
    const double l = clamp_x(left), r = clamp_x(right), t = clamp_y(top), b = clamp_y(bottom);
    if (!(l < r) || !(t < b))
        return;
    cairo_new_path(cr_);
    cairo_rectangle(cr_, l, t, r - l, b - t);
    set_source(fill);
    cairo_fill(cr_);
}

void CairoSink::fill_polygon(const Fill &fill, const std::vector<POINT> &points, int32_t fill_mode)
{
    if (points.size() < 3)
        return;
    cairo_new_path(cr_);
    for (const POINT &p : points)
        cairo_line_to(cr_, clamp_x(p.x), clamp_y(p.y));
    cairo_close_path(cr_);
    cairo_set_fill_rule(cr_, fill_mode == WINDING ? CAIRO_FILL_RULE_WINDING : CAIRO_FILL_RULE_EVEN_ODD);
    set_source(fill);
    cairo_fill(cr_);
}

void CairoSink::text(const Font &font, uint32_t rgb, const TextLayout &layout)
{
    if (layout.glyphs.empty())
        return;
    // Text starting this far outside is not visible; keep Cairo's fixed point
    // away from coordinates it cannot hold.
    const auto &first = layout.glyphs.front();
    if (first.x < -2.0 * width_ - 4096 || first.x > 3.0 * width_ + 4096 || first.y < -2.0 * height_ - 4096 ||
        first.y > 3.0 * height_ + 4096)
        return;
    cairo_set_font_face(cr_, font.face());
    cairo_set_font_size(cr_, font.em());
    set_rgb(rgb);
    // The glyph positions are absolute and already include the baseline, so no current point is
    // set.
    cairo_show_glyphs(cr_, layout.glyphs.data(), int(layout.glyphs.size()));
}

}  // namespace qvxgdi
