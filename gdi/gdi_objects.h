// Drawing objects of the GDI layer: immutable descriptions shared by
// reference between the object table and the contexts that select them.
#pragma once

#include "qvxgdi.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "font_engine.h"

namespace qvxgdi {

enum class Kind { pen, brush, font, region };

// Where an object came from decides who may free it: created objects die on
// DeleteObject (once deselected); stock and context-initial objects ignore it.
enum class Origin { created, stock, initial };

struct PenData {
    int32_t style = PS_SOLID;
    int32_t width = 1;  // 0 and 1: the one-pixel cosmetic pen
    COLORREF color = 0;
};

struct BrushData {
    uint32_t style = BS_SOLID;
    COLORREF color = 0;
    uint32_t hatch = 0;
};

struct FontData {
    Font font;  // resolved face and metrics; face may be null when unresolved
};

struct RegionData {
    std::vector<POINT> points;
    int32_t fill_mode = ALTERNATE;
};

struct Object {
    explicit Object(Kind k) : kind(k) {}

    Kind kind;
    Origin origin = Origin::created;
    uintptr_t handle = 0;
    int stock_index = -1;  // GetStockObject's index for stock objects
    PenData pen;
    BrushData brush;
    FontData font;
    RegionData region;
};

using ObjectRef = std::shared_ptr<const Object>;

inline HGDIOBJ to_handle(uintptr_t value) { return reinterpret_cast<HGDIOBJ>(value); }
inline uintptr_t from_handle(const void *handle) { return reinterpret_cast<uintptr_t>(handle); }

// Validated object descriptions; nullptr for arguments GDI would refuse.
std::shared_ptr<Object> make_pen(int32_t style, int32_t width, COLORREF color);
std::shared_ptr<Object> make_brush(uint32_t style, COLORREF color, uintptr_t hatch);
std::shared_ptr<Object> make_font(const FontRequest &request);
std::shared_ptr<Object> make_region(const POINT *points, int32_t count, int32_t fill_mode);
std::shared_ptr<Object> make_stock(int32_t which);

// GetStockObject's name for an index ("NULL_BRUSH"), or nullptr.
const char *stock_name(int32_t which);

// Largest point count of a polygon region or polyline, and the longest text,
// that the layer reads from a caller's buffer.
inline constexpr int32_t max_points = 1 << 20;
inline constexpr int32_t max_text = 1 << 16;

}  // namespace qvxgdi
