// The fixed parts of a printed test report page: frames, title, model name,
// channel legend with colour swatches, and a ruled note area, laid out on a
// 1000 x 1000 grid spread over the caller's page extent.
#include "qvxgdi.h"

#include "export_guard.h"
#include "quarvex.h"

namespace {

constexpr char title[] = "TEST REPORT";
constexpr char model[] = "QUARVEX";
constexpr char ch1_label[] = "CH1 :";
constexpr char ch2_label[] = "CH2 :";
constexpr char note_label[] = "Note  :";

template <size_t N>
constexpr int32_t length_of(const char (&)[N])
{
    return int32_t(N - 1);  // the text without its terminator
}

// Layout units to logical units: one unit is a thousandth of the extent,
// truncated toward zero.
class Grid {
public:
    Grid(int32_t width, int32_t height) : width_(width), height_(height), ux_(width / 1000.0), uy_(height / 1000.0) {}

    int32_t x(double a) const { return int32_t(a * ux_); }
    int32_t y(double b) const { return int32_t(b * uy_); }
    // Edges inset from the right and bottom.
    int32_t right(double a) const { return int32_t(int64_t(width_) - x(a)); }
    int32_t bottom(double b) const { return int32_t(int64_t(height_) - y(b)); }

private:
    int32_t width_, height_;
    double ux_, uy_;
};

// Holds the fonts this page selects into the caller's context. Each new font
// is selected before the one it replaces is deleted, and the caller's font
// goes back in before the last one is deleted.
class FontSwitch {
public:
    explicit FontSwitch(HDC dc) : dc_(dc) {}
    FontSwitch(const FontSwitch &) = delete;
    FontSwitch &operator=(const FontSwitch &) = delete;
    ~FontSwitch() { restore(); }

    // Selects font (which this object then owns); a font that could not be
    // created or selected leaves the context's font as it is.
    void select(HFONT font)
    {
        if (!font)
            return;
        HGDIOBJ previous = SelectObject(dc_, font);
        if (!previous) {
            DeleteObject(font);
            return;
        }
        if (!held_)
            caller_ = previous;
        HFONT replaced = held_;
        held_ = font;
        if (replaced)
            DeleteObject(replaced);
    }

    void restore()
    {
        if (!held_)
            return;
        SelectObject(dc_, caller_);
        DeleteObject(held_);
        held_ = nullptr;
    }

private:
    HDC dc_;
    HGDIOBJ caller_ = nullptr;
    HFONT held_ = nullptr;
};

HFONT report_font(int32_t height, const char *face)
{
    return CreateFontA(height, 0, 0, 0, FW_NORMAL, 0, 0, 0, ANSI_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS,
                       PROOF_QUALITY, DEFAULT_PITCH | FF_DONTCARE, face);
}

// Paints the polygon of four corners with a new solid brush; a swatch whose
// region or brush cannot be made is left unpainted.
void swatch(HDC dc, const Grid &g, double left, double top, double right, double bottom, COLORREF color)
{
    const POINT corners[4] = {
        {g.x(left), g.y(top)}, {g.x(left), g.y(bottom)}, {g.x(right), g.y(bottom)}, {g.x(right), g.y(top)}};
    HRGN region = CreatePolygonRgn(corners, 4, ALTERNATE);
    const LOGBRUSH description{BS_SOLID, color, 5};  // the hatch of a solid brush is ignored
    HBRUSH brush = CreateBrushIndirect(&description);
    if (region && brush)
        FillRgn(dc, region, brush);
    if (brush)
        DeleteObject(brush);
    if (region)
        DeleteObject(region);
}

void frame(HDC dc, const Grid &g, double inset, double top_inset)
{
    Rectangle(dc, g.x(inset), g.y(top_inset), g.right(inset), g.bottom(inset));
}

void rule(HDC dc, const Grid &g, double from, double to, double at)
{
    MoveToEx(dc, g.x(from), g.y(at), nullptr);
    LineTo(dc, g.x(to), g.y(at));
}

void draw_page(HDC dc, int32_t width, int32_t height)
{
    const Grid g(width, height);
    // Each frame is filled with the caller's brush, so a smaller frame paints
    // over the one before it; the inner three read as a triple rule.
    frame(dc, g, 10, 30);
    frame(dc, g, 15, 35);
    frame(dc, g, 16, 36);
    frame(dc, g, 17, 37);

    FontSwitch fonts(dc);
    const int32_t big = g.y(50), small = g.y(25);

    fonts.select(report_font(big, "Arial Bold Italic"));
    SIZE extent{0, 0};
    GetTextExtentPoint32A(dc, title, length_of(title), &extent);
    TextOutA(dc, g.x(500) - int32_t(extent.cx / 2.0), g.y(50), title, length_of(title));

    fonts.select(report_font(small, "Arial Bold Italic"));
    TextOutA(dc, g.x(700), g.y(100), model, length_of(model));
    TextOutA(dc, g.x(100), g.y(710), ch1_label, length_of(ch1_label));
    TextOutA(dc, g.x(480), g.y(710), ch2_label, length_of(ch2_label));
    swatch(dc, g, 190, 713, 300, 730, RGB(0, 255, 0));
    swatch(dc, g, 570, 713, 680, 730, RGB(255, 0, 255));

    fonts.select(report_font(small, "Times New Roman Bold Italic"));
    TextOutA(dc, g.x(50), g.y(830), note_label, length_of(note_label));
    rule(dc, g, 160, 950, 850);
    rule(dc, g, 50, 950, 890);
    rule(dc, g, 50, 950, 930);
    rule(dc, g, 50, 950, 970);

    fonts.restore();
}

}  // namespace

extern "C" QVX_API void QVX_CALL PageGDICalls(HDC Dc, int32_t Width, int32_t Height)
{
    qvx::guarded(0, [&] {
        if (Dc)
            draw_page(Dc, Width, Height);
        return 0;
    });
}
