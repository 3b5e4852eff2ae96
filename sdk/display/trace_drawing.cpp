// One trace of 500 display points drawn into the application's context, as
// connected lines or as single-pixel dots.
#include <cstdint>
#include <span>

#include "frame/sdk_internal.h"
#include "display.h"
#include "pelorin.h"

namespace qvx::sdk::display {
namespace {

// Screen placement of point i and code v. Codes above the screen sit on its
// top edge (code 255).
struct TraceGeometry {
    std::int32_t left, top;
    double step_x;  // plot width / 500
    double step_y;  // plot height / 256

    explicit TraceGeometry(const PlotArea &a)
        : left(a.left), top(a.top), step_x(a.width() * 0.002), step_y(a.height() * 0.00390625)
    {}
    std::int32_t x(std::size_t i) const { return left + trunc32(double(i) * step_x); }
    std::int32_t y(std::uint16_t v) const
    {
        const std::uint16_t code = v > kTopCode ? kTopCode : v;
        return top + trunc32(double(kTopCode - code) * step_y);
    }
};

// A segment between two neighbours is left out when either has no data, when
// both are above the screen, or when it would run along the bottom or top
// rail (a flat run there is a clipped signal, not a trace).
bool segment_drawn(std::uint16_t r, std::uint16_t t)
{
    if (r >= kNoData || t >= kNoData)
        return false;
    if (r > kTopCode && t > kTopCode)
        return false;
    if (r == t && (r == 0 || r >= kTopCode))
        return false;
    return true;
}

}  // namespace

void draw_trace(HDC dc, const ScreenFrame &frame, std::uint16_t style, std::span<const std::uint16_t, kPoints> points,
                COLORREF color)
{
    SelectedPen pen(dc, PS_SOLID, color);
    if (!pen)
        return;
    const TraceGeometry geo(plot_area(frame));
    if (style == 1) {
        for (std::size_t i = 1; i < kPoints; ++i) {
            const std::uint16_t r = points[i - 1];
            const std::uint16_t t = points[i];
            if (segment_drawn(r, t))
                line(dc, geo.x(i - 1), geo.y(r), geo.x(i), geo.y(t));
        }
        return;
    }
    // Dots: one pixel one unit right of the point; the rails 0 and 255 and
    // everything beyond them are not drawn, nor is point 0.
    for (std::size_t i = 1; i < kPoints; ++i) {
        const std::uint16_t v = points[i];
        if (v < 1 || v > 254)
            continue;
        const std::int32_t x = geo.x(i) + 1;
        const std::int32_t y = geo.y(v);
        line(dc, x, y, x, y + 1);
    }
}

}  // namespace qvx::sdk::display

extern "C" PLR_API uint16_t QVX_CALL sdDisplayData(HDC dc, const ScreenFrame *frame, uint32_t style,
                                                   const uint16_t *points, const TraceColor *color)
{
    return qvx::sdk::guarded<uint16_t>(0, [&]() -> uint16_t {
        if (!dc || !frame || !points || !color)
            return 0;
        // The colour words carry one byte each in their low half.
        const COLORREF rgb = RGB(color->Red & 0xFF, color->Green & 0xFF, color->Blue & 0xFF);
        qvx::sdk::display::draw_trace(
            dc, *frame, qvx::sdk::low16(style),
            std::span<const std::uint16_t, qvx::sdk::display::kPoints>(points, qvx::sdk::display::kPoints), rgb);
        return 1;
    });
}
