/*
 * Turns raw GDI arguments into checked object descriptions. Each maker refuses bad arguments with
 * null before it allocates, then fills only the data that belongs to its kind. make_stock builds
 * on the pen, brush and font makers and afterwards changes the origin from its default, created,
 * which is what keeps DeleteObject from removing the result. Handles stay 0 here, as nothing in
 * this code enters an object into the table.
 */
#include "gdi_objects.h"

namespace qvxgdi {

std::shared_ptr<Object> make_pen(int32_t style, int32_t width, COLORREF color)
{
    if (style < PS_SOLID || style > PS_INSIDEFRAME)
        return nullptr;
    auto object = std::make_shared<Object>(Kind::pen);
    // GDI takes the width's magnitude and draws wide styled pens solid.
    const int64_t magnitude = width < 0 ? -int64_t(width) : int64_t(width);
    // Widened to 64 bits first so that even the smallest int32_t can be negated. Width -5 becomes
    // 5, 40000 becomes 32767 and 0 stays 0.
    object->pen.width = magnitude > 0x7FFF ? 0x7FFF : int32_t(magnitude);
    object->pen.style = style;
    // A dashed pen of width 3 turns solid, but a null pen stays null at any width.
    if (object->pen.width > 1 && style != PS_NULL)
        object->pen.style = PS_SOLID;
    // Needed for widths 0 and 1, which the test above leaves alone.
    if (style == PS_INSIDEFRAME)
        object->pen.style = PS_SOLID;
    object->pen.color = color & 0xFFFFFF;
    return object;
}

std::shared_ptr<Object> make_brush(uint32_t style, COLORREF color, uintptr_t hatch)
{
    if (style != BS_SOLID && style != BS_NULL && style != BS_HATCHED)
        return nullptr;
    // The hatch is unsigned, so an upper bound is enough. Other styles may carry any value, which
    // is dropped below.
    if (style == BS_HATCHED && hatch > HS_DIAGCROSS)
        return nullptr;
    auto object = std::make_shared<Object>(Kind::brush);
    object->brush.style = style;
    object->brush.color = color & 0xFFFFFF;
    object->brush.hatch = style == BS_HATCHED ? uint32_t(hatch) : 0;
    return object;
}

std::shared_ptr<Object> make_font(const FontRequest &request)
{
    Font font = Font::resolve(request);
    // A font object therefore always has a loaded face when it comes from here.
    if (!font)
        return nullptr;
    auto object = std::make_shared<Object>(Kind::font);
    object->font.font = std::move(font);
    return object;
}

std::shared_ptr<Object> make_region(const POINT *points, int32_t count, int32_t fill_mode)
{
    if (!points || count < 1 || count > max_points)
        return nullptr;
    if (fill_mode != ALTERNATE && fill_mode != WINDING)
        return nullptr;
    auto object = std::make_shared<Object>(Kind::region);
    // Copied, so the region does not depend on the caller's buffer.
    object->region.points.assign(points, points + count);
    object->region.fill_mode = fill_mode;
    return object;
}

const char *stock_name(int32_t which)
{
    // Covers the same indices as make_stock; a new stock object needs a case in both.
    switch (which) {
    case WHITE_BRUSH: return "WHITE_BRUSH";
    case LTGRAY_BRUSH: return "LTGRAY_BRUSH";
    case GRAY_BRUSH: return "GRAY_BRUSH";
    case DKGRAY_BRUSH: return "DKGRAY_BRUSH";
    case BLACK_BRUSH: return "BLACK_BRUSH";
    case NULL_BRUSH: return "NULL_BRUSH";
    case WHITE_PEN: return "WHITE_PEN";
    case BLACK_PEN: return "BLACK_PEN";
    case NULL_PEN: return "NULL_PEN";
    case SYSTEM_FONT: return "SYSTEM_FONT";
    case DEFAULT_GUI_FONT: return "DEFAULT_GUI_FONT";
    default: return nullptr;
    }
}

std::shared_ptr<Object> make_stock(int32_t which)
{
    std::shared_ptr<Object> object;
    switch (which) {
    case WHITE_BRUSH: object = make_brush(BS_SOLID, RGB(255, 255, 255), 0); break;
    case LTGRAY_BRUSH: object = make_brush(BS_SOLID, RGB(192, 192, 192), 0); break;
    case GRAY_BRUSH: object = make_brush(BS_SOLID, RGB(128, 128, 128), 0); break;
    case DKGRAY_BRUSH: object = make_brush(BS_SOLID, RGB(64, 64, 64), 0); break;
    case BLACK_BRUSH: object = make_brush(BS_SOLID, RGB(0, 0, 0), 0); break;
    case NULL_BRUSH: object = make_brush(BS_NULL, 0, 0); break;
    case WHITE_PEN: object = make_pen(PS_SOLID, 1, RGB(255, 255, 255)); break;
    case BLACK_PEN: object = make_pen(PS_SOLID, 1, RGB(0, 0, 0)); break;
    case NULL_PEN: object = make_pen(PS_NULL, 1, 0); break;
    case SYSTEM_FONT: object = make_font(FontRequest{0, FW_NORMAL, false, "sans-serif"}); break;
    // Negative, so 11 units of em height rather than cell height.
    case DEFAULT_GUI_FONT: object = make_font(FontRequest{-11, FW_NORMAL, false, "sans-serif"}); break;
    default: return nullptr;
    }
    // Null when no font face could be loaded.
    if (object) {
        object->origin = Origin::stock;
        object->stock_index = which;
    }
    return object;
}

}  // namespace qvxgdi
