/*
 * Resolves the selected pen and brush and the background settings into Stroke and Fill values at
 * the moment of drawing, then hands the shapes to the sink. Thin lines go out segment by segment
 * with a running pattern phase, wide ones as paths. Successive line_to calls share the phase kept
 * in the context, while polyline and rectangle start their own at zero. Null pens and brushes are
 * sorted out here, before the sink is called.
 */
#include "context.h"

#include <algorithm>
#include <utility>

#include "line_steps.h"

namespace qvxgdi {
namespace {

// Bit n of the mask tells whether pixel n of the period is drawn, lowest bit first. PS_DASHDOTDOT
// sets bits 0-8, 12-14 and 18-20 of 24.
struct Pattern {
    uint32_t mask;
    uint32_t period;
};

// Pixel patterns of the cosmetic pen styles, one bit per pixel.
Pattern pattern_of(int32_t style)
{
    switch (style) {
    case PS_DASH: return {(1u << 18) - 1, 24};                                           // 18 on, 6 off
    case PS_DOT: return {0b111, 6};                                                      // 3 on, 3 off
    case PS_DASHDOT: return {((1u << 9) - 1) | (0b111u << 15), 24};                      // 9 on 6 off 3 on 6 off
    case PS_DASHDOTDOT: return {((1u << 9) - 1) | (0b111u << 12) | (0b111u << 18), 24};  // 9, 3 on/off pairs
    default: return {1, 1};
    }
}

int32_t saturate(int64_t v) { return int32_t(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); }

}  // namespace

// The initial objects are declared before the current ones, so they are copied before the
// parameters are moved from. Swapping the declarations would leave them empty.
Context::Context(uintptr_t handle, std::unique_ptr<Sink> sink, ObjectRef pen, ObjectRef brush, ObjectRef font)
    : handle_(handle), sink_(std::move(sink)), initial_pen_(pen), initial_brush_(brush), initial_font_(font),
      pen_(std::move(pen)), brush_(std::move(brush)), font_(std::move(font))
{}

const ObjectRef &Context::initial(Kind kind) const
{
    switch (kind) {
    case Kind::pen: return initial_pen_;
    case Kind::brush: return initial_brush_;
    default: return initial_font_;
    }
}

// A region would land in the font slot, so callers must keep regions away from select.
ObjectRef &Context::slot(Kind kind)
{
    switch (kind) {
    case Kind::pen: return pen_;
    case Kind::brush: return brush_;
    default: return font_;
    }
}

ObjectRef Context::select(ObjectRef object)
{
    // The object must not be null. The exchange hands the old reference to the caller, which keeps
    // that object alive for as long as the caller needs it.
    ObjectRef &held = slot(object->kind);
    return std::exchange(held, std::move(object));
}

void Context::move_to(int32_t x, int32_t y, POINT *previous)
{
    if (previous)
        *previous = position_;
    position_ = {x, y};
    // The next line_to starts its dash pattern afresh.
    phase_ = 0;
}

Stroke Context::stroke() const
{
    const PenData &pen = pen_->pen;
    Stroke s;
    s.rgb = to_rgb(pen.color);
    s.width = pen.width;
    const Pattern p = pattern_of(pen.style);
    s.pattern = p.mask;
    s.period = p.period;
    s.paint_gaps = bk_mode_ == OPAQUE;
    s.gap_rgb = to_rgb(bk_color_);
    return s;
}

// The phase is passed by reference so that the next segment continues the pattern: after 20 steps
// of PS_DASH it begins at position 20, inside the gap of 18 to 23.
void Context::segment(POINT a, POINT b, uint64_t &phase)
{
    const LineSteps steps(a.x, a.y, b.x, b.y);
    if (pen_->pen.width <= 1)
        sink_->thin_line(stroke(), a, b, phase);
    else
        sink_->wide_path(stroke(), {a, b}, false);
    phase += uint64_t(steps.steps);
}

void Context::line_to(int32_t x, int32_t y)
{
    const POINT to{x, y};
    if (pen_->pen.style != PS_NULL)
        segment(position_, to, phase_);
    // A null pen draws nothing but still moves the position.
    position_ = to;
}

void Context::polyline(const POINT *points, int32_t count)
{
    if (pen_->pen.style == PS_NULL)
        return;
    // One path for the whole polyline gives round joins at the inner points. The caller must have
    // checked the pointer and count, which are used as they are.
    if (pen_->pen.width > 1) {
        sink_->wide_path(stroke(), std::vector<POINT>(points, points + count), false);
        return;
    }
    uint64_t phase = 0;
    for (int32_t i = 1; i < count; ++i)
        segment(points[i - 1], points[i], phase);
}

bool Context::fill_of(const Object &brush, Fill &fill) const
{
    const BrushData &b = brush.brush;
    // On false the fill is left as it was, so callers must not use it.
    if (b.style == BS_NULL)
        return false;
    fill.rgb = to_rgb(b.color);
    fill.hatched = b.style == BS_HATCHED;
    fill.hatch = b.hatch;
    fill.paint_background = bk_mode_ == OPAQUE;
    fill.background_rgb = to_rgb(bk_color_);
    return true;
}

void Context::rectangle(int32_t left, int32_t top, int32_t right, int32_t bottom)
{
    if (right < left)
        std::swap(left, right);
    if (bottom < top)
        std::swap(top, bottom);
    if (right == left || bottom == top)
        return;
    // The outline runs through the pixels l .. r-1 and t .. b-1: GDI excludes
    // the right and bottom edges.
    const int32_t r1 = right - 1, b1 = bottom - 1;
    const PenData &pen = pen_->pen;
    Fill fill;
    const bool filled = fill_of(*brush_, fill);
    if (pen.style == PS_NULL) {
        // Without an outline, r1 and b1 serve as exclusive edges: a rectangle from 0 to 10 fills
        // pixels 0 to 8.
        if (filled)
            sink_->fill_rect(fill, left, top, r1, b1);
        return;
    }
    // The fill stays inside a one-pixel outline: from 0 to 10 it covers pixels 1 to 8. It is
    // painted first so that a wide outline lies on top.
    if (filled && r1 > left + 1 && b1 > top + 1)
        sink_->fill_rect(fill, left + 1, top + 1, r1, b1);
    if (pen.width > 1) {
        sink_->wide_path(stroke(), {{left, top}, {r1, top}, {r1, b1}, {left, b1}}, true);
        return;
    }
    // One phase for the four sides lets the pattern run on round the corners.
    uint64_t phase = 0;
    const POINT corners[5] = {{left, top}, {r1, top}, {r1, b1}, {left, b1}, {left, top}};
    for (int i = 0; i < 4; ++i)
        segment(corners[i], corners[i + 1], phase);
}

void Context::fill_rect(const RECT &rect, const Object &brush)
{
    Fill fill;
    if (fill_of(brush, fill))
        sink_->fill_rect(fill, rect.left, rect.top, rect.right, rect.bottom);
}

void Context::fill_region(const Object &region, const Object &brush)
{
    Fill fill;
    if (fill_of(brush, fill))
        sink_->fill_polygon(fill, region.region.points, region.region.fill_mode);
}

bool Context::text_out(int32_t x, int32_t y, std::string_view text)
{
    const Font &font = font_->font.font;
    TextLayout layout;
    if (!font.layout(text, x, y, layout))
        return false;
    if (bk_mode_ == OPAQUE && layout.width > 0) {
        Fill cell;
        cell.rgb = to_rgb(bk_color_);
        // The sums are formed in 64 bits and clamped, since x near INT32_MAX plus the text width
        // would overflow. The cell goes before the glyphs, or it would cover them.
        sink_->fill_rect(cell, x, y, saturate(int64_t(x) + layout.width), saturate(int64_t(y) + layout.height));
    }
    sink_->text(font, to_rgb(text_color_), layout);
    return true;
}

bool Context::text_extent(std::string_view text, SIZE &size) const
{
    TextLayout layout;
    if (!font_->font.font.layout(text, 0, 0, layout))
        return false;
    size = {layout.width, layout.height};
    return true;
}

COLORREF Context::set_text_color(COLORREF color) { return std::exchange(text_color_, color); }

COLORREF Context::set_bk_color(COLORREF color) { return std::exchange(bk_color_, color); }

int32_t Context::set_bk_mode(int32_t mode)
{
    // A refused mode leaves the current one unchanged.
    if (mode != OPAQUE && mode != TRANSPARENT)
        return 0;
    return std::exchange(bk_mode_, mode);
}

}  // namespace qvxgdi
