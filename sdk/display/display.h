// Display points, plot geometry and the drawing helpers shared by the trace
// and graticule exports.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "pelorin.h"
#include "qvxgdi.h"

namespace qvx::sdk::display {

inline constexpr std::size_t kPoints = 500;            // display points per trace
inline constexpr std::uint16_t kTopCode = 255;         // top edge of the screen
inline constexpr std::uint16_t kNoData = 300;          // this and above: not drawn
inline constexpr std::uint16_t kShortRecordCode = 10;  // record-length code of the 10240-sample record

// Source entries that sdGetDisplayData may read for a record-length code.
constexpr std::size_t source_length(std::uint16_t record_code)
{
    return record_code == kShortRecordCode ? 10240 : 524288;
}

// Reduces the window that keeps the trigger at its share of the screen to
// 250 (first extreme, second extreme) pairs in time order. `source` must hold
// source_length(record_code) entries; a trigger position above 100 is held at
// the end of the source.
// The loops are the fastest the processor runs (SSE4.1 where it has it),
// or with Isa::Baseline those of the baseline instruction set, so that
// tests can hold one against the other.
enum class Isa { Best, Baseline };
void decimate_for_display(std::uint16_t trigger_position, std::span<std::uint16_t, kPoints> points,
                          std::span<const std::uint16_t> source, std::uint16_t record_code, Isa isa = Isa::Best);

// The plot area of a ScreenFrame: the margins are subtracted in signed
// 32-bit arithmetic, so margins larger than the size give negative extents.
struct PlotArea {
    std::int32_t left, top, right, bottom;  // right = width - right margin, ...
    std::int32_t width() const { return right - left; }
    std::int32_t height() const { return bottom - top; }
};

inline PlotArea plot_area(const ScreenFrame &f)
{
    return {std::int32_t(f.Left), std::int32_t(f.Top), std::int32_t(f.Width) - std::int32_t(f.Right),
            std::int32_t(f.Height) - std::int32_t(f.Bottom)};
}

// Screen coordinates are formed in double and truncated toward zero.
inline std::int32_t trunc32(double v) { return static_cast<std::int32_t>(v); }

// Draws 500 display points as lines (style 1) or dots (any other style).
void draw_trace(HDC dc, const ScreenFrame &frame, std::uint16_t style, std::span<const std::uint16_t, kPoints> points,
                COLORREF color);

// A pen created for one drawing and selected into a context; on scope exit
// the previously selected object goes back in and the pen is deleted, in
// that order (a selected object must not be deleted).
class SelectedPen {
public:
    SelectedPen(HDC dc, std::int32_t style, COLORREF color) : dc_(dc), pen_(CreatePen(style, 1, color))
    {
        if (pen_)
            previous_ = SelectObject(dc_, pen_);
    }
    ~SelectedPen()
    {
        if (!pen_)
            return;
        if (previous_)
            SelectObject(dc_, previous_);
        DeleteObject(pen_);
    }
    SelectedPen(const SelectedPen &) = delete;
    SelectedPen &operator=(const SelectedPen &) = delete;

    explicit operator bool() const { return pen_ != nullptr && previous_ != nullptr; }

private:
    HDC dc_;
    HPEN pen_;
    HGDIOBJ previous_ = nullptr;
};

inline void line(HDC dc, std::int32_t x0, std::int32_t y0, std::int32_t x1, std::int32_t y1)
{
    MoveToEx(dc, x0, y0, nullptr);
    LineTo(dc, x1, y1);
}

}  // namespace qvx::sdk::display
