// Small drawing helpers shared by the demo's pictures.
#pragma once

#include <string>

#include "gdi_objects.h"
#include "qvxgdi.h"

namespace qvx::scope {

// The caller owns the returned font and has to release it with DeleteObject once no DC has it
// selected.
inline HFONT make_font(int height, const char *face = "Liberation Sans")
{
    // A negative height asks GDI for that character height; a positive one would mean the cell
    // height, internal leading included, and give smaller letters.
    return CreateFontA(-height, 0, 0, 0, FW_NORMAL, 0, 0, 0, ANSI_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS,
                       PROOF_QUALITY, DEFAULT_PITCH, face);
}

inline void text(HDC dc, int x, int y, const std::string &s) { TextOutA(dc, x, y, s.c_str(), std::int32_t(s.size())); }

inline int text_width(HDC dc, const std::string &s)
{
    SIZE size{0, 0};
    GetTextExtentPoint32A(dc, s.c_str(), std::int32_t(s.size()), &size);
    return size.cx;
}

// Text whose horizontal centre (align 0), or right end (align 1), is x.
inline void text_at(HDC dc, int x, int y, const std::string &s, int align)
{
    const int w = text_width(dc, s);
    text(dc, align == 0 ? x - w / 2 : x - w, y, s);
}

// FillRect leaves out the right and bottom edges, so l = 0, t = 0, r = 10, b = 5 paints columns 0
// to 9 and rows 0 to 4.
inline void fill(HDC dc, int l, int t, int r, int b, COLORREF colour)
{
    HBRUSH brush = CreateSolidBrush(colour);
    RECT rc{l, t, r, b};
    FillRect(dc, &rc, brush);
    DeleteObject(brush);
}

// Uses the pen selected in dc. LineTo stops short of (x1, y1), so that last pixel is not drawn.
inline void line(HDC dc, int x0, int y0, int x1, int y1)
{
    MoveToEx(dc, x0, y0, nullptr);
    LineTo(dc, x1, y1);
}

// A filled triangle with its tip at (x, y) pointing right, left, down or up,
// `size` long and wide.
enum class Pointing { right, left, down, up };
inline void marker(HDC dc, int x, int y, Pointing to, int size, COLORREF colour)
{
    // Integer half: size 9 gives h = 4, a triangle 9 long and 8 across its base.
    const int h = size / 2;
    POINT p[3];
    switch (to) {
    case Pointing::right:
        p[0] = {x, y};
        p[1] = {x - size, y - h};
        p[2] = {x - size, y + h};
        break;
    case Pointing::left:
        p[0] = {x, y};
        p[1] = {x + size, y - h};
        p[2] = {x + size, y + h};
        break;
    case Pointing::down:
        p[0] = {x, y};
        p[1] = {x - h, y - size};
        p[2] = {x + h, y - size};
        break;
    case Pointing::up:
        p[0] = {x, y};
        p[1] = {x - h, y + size};
        p[2] = {x + h, y + size};
        break;
    }
    // A triangle cannot cross itself, so the fill mode makes no difference. Region and brush are
    // freed separately, so one is released even when creating the other failed.
    HRGN region = CreatePolygonRgn(p, 3, ALTERNATE);
    HBRUSH brush = CreateSolidBrush(colour);
    if (region && brush)
        FillRgn(dc, region, brush);
    if (brush)
        DeleteObject(brush);
    if (region)
        DeleteObject(region);
}

}  // namespace qvx::scope
