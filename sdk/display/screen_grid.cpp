// The graticule: 10 by 8 dotted divisions over the plot area and solid
// fifth-division ticks along the two centre lines.
#include <cstdint>

#include "frame/sdk_internal.h"
#include "display.h"
#include "pelorin.h"

namespace qvx::sdk::display {
namespace {

constexpr COLORREF kGridColor = RGB(100, 100, 100);
constexpr int kColumns = 10;
constexpr int kRows = 8;
constexpr int kTicksPerDivision = 5;

void draw_grid(HDC dc, const ScreenFrame &frame)
{
    const PlotArea a = plot_area(frame);
    const double dh = a.width() * 0.1;     // one horizontal division
    const double dv = a.height() * 0.125;  // one vertical division
    {
        SelectedPen dotted(dc, PS_DOT, kGridColor);
        if (!dotted)
            return;
        for (int i = 0; i <= kRows; ++i) {
            const std::int32_t y = trunc32(a.top + i * dv);
            line(dc, a.left, y, a.right, y);
        }
        for (int i = 0; i <= kColumns; ++i) {
            const std::int32_t x = trunc32(a.left + i * dh);
            line(dc, x, a.top, x, a.bottom);
        }
    }
    SelectedPen solid(dc, PS_SOLID, kGridColor);
    if (!solid)
        return;
    // Ticks start on the top and left edges; the bottom and right edges
    // carry none.
    const std::int32_t tx = trunc32(dh * 0.1);
    const std::int32_t xc = (a.right + a.left) / 2;
    for (int i = 0; i < kRows * kTicksPerDivision; ++i) {
        const std::int32_t y = trunc32(a.top + i * dv * 0.2);
        line(dc, xc - tx, y, xc + tx, y);
    }
    const std::int32_t ty = trunc32(dv * 0.1);
    const std::int32_t yc = (a.top + a.bottom) / 2;
    for (int i = 0; i < kColumns * kTicksPerDivision; ++i) {
        const std::int32_t x = trunc32(a.left + i * dh * 0.2);
        line(dc, x, yc - ty, x, yc + ty);
    }
}

}  // namespace
}  // namespace qvx::sdk::display

extern "C" PLR_API uint16_t QVX_CALL sdMainPanelDrawGrid(HDC dc, const ScreenFrame *frame)
{
    return qvx::sdk::guarded<uint16_t>(0, [&]() -> uint16_t {
        if (!dc || !frame)
            return 0;
        qvx::sdk::display::draw_grid(dc, *frame);
        return 1;
    });
}
