// The GDI state machine every context shares: selected objects, current
// position, colours, background mode and pen pattern phase. It turns calls
// into sink primitives; the sink alone differs between raster, PDF and
// recorder contexts.
#pragma once

#include <memory>
#include <string_view>

#include "gdi_objects.h"
#include "sink.h"

namespace qvxgdi {

class Recorder;

class Context {
public:
    Context(uintptr_t handle, std::unique_ptr<Sink> sink, ObjectRef pen, ObjectRef brush, ObjectRef font);

    uintptr_t handle() const { return handle_; }
    Sink &sink() { return *sink_; }
    Recorder *recorder() { return sink_->recorder(); }
    // The first error is kept: a failed context refuses every later call.
    bool failed() const { return failed_ || sink_->failed(); }
    void fail() { failed_ = true; }

    const ObjectRef &initial(Kind kind) const;

    // Selects a pen, brush or font; the previously selected one of its kind.
    ObjectRef select(ObjectRef object);
    void move_to(int32_t x, int32_t y, POINT *previous);
    void line_to(int32_t x, int32_t y);
    void polyline(const POINT *points, int32_t count);
    void rectangle(int32_t left, int32_t top, int32_t right, int32_t bottom);
    void fill_rect(const RECT &rect, const Object &brush);
    void fill_region(const Object &region, const Object &brush);
    bool text_out(int32_t x, int32_t y, std::string_view text);
    bool text_extent(std::string_view text, SIZE &size) const;
    COLORREF set_text_color(COLORREF color);
    COLORREF set_bk_color(COLORREF color);
    // The previous mode, or 0 for a mode that is neither OPAQUE nor TRANSPARENT.
    int32_t set_bk_mode(int32_t mode);

private:
    ObjectRef &slot(Kind kind);
    Stroke stroke() const;
    // False for the null brush (nothing to paint).
    bool fill_of(const Object &brush, Fill &fill) const;
    void segment(POINT a, POINT b, uint64_t &phase);

    uintptr_t handle_;
    std::unique_ptr<Sink> sink_;
    bool failed_ = false;
    ObjectRef initial_pen_, initial_brush_, initial_font_;
    ObjectRef pen_, brush_, font_;
    POINT position_{0, 0};
    uint64_t phase_ = 0;  // pen pattern position of the next LineTo
    COLORREF text_color_ = RGB(0, 0, 0);
    COLORREF bk_color_ = RGB(255, 255, 255);
    int32_t bk_mode_ = OPAQUE;
};

// 0xRRGGBB of a COLORREF.
constexpr uint32_t to_rgb(COLORREF c)
{
    return (uint32_t(GetRValue(c)) << 16) | (uint32_t(GetGValue(c)) << 8) | uint32_t(GetBValue(c));
}

}  // namespace qvxgdi
