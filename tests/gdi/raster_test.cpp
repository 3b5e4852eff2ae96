// Pixel rules of the raster context: GDI's one-pixel lines, pen patterns,
// rectangles, fills and regions. Backgrounds are white unless stated.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <set>
#include <utility>
#include <vector>

#include "gdi_test_support.h"

namespace {

using gdi_test::count;
using gdi_test::Dc;
using gdi_test::image;

// Draws small images through the GDI calls and reads them back pixel by pixel, either comparing
// single pixels or counting a colour over a half-open rectangle. Counts usually come in pairs, one
// over the whole image and one over the expected area, so that equal numbers prove nothing was
// painted elsewhere. The parameterized tests take shapes and expected pixels from tables, while
// the plain tests work their numbers out from the geometry. Objects a test creates are selected,
// used, deselected and then deleted, in that order.
constexpr uint32_t white = 0xFFFFFF, red = 0xFF0000, blue = 0x0000FF, green = 0x00FF00;

// Runs `draw` with a red pen of `style` and `width` selected into `dc`, then
// selects the previous pen back and deletes this one.
template <class Draw>
void with_red_pen(HDC dc, int style, int width, Draw draw)
{
    // RGB packs red into the low byte of a COLORREF, while qvxgdi_pixel reports 0xRRGGBB, so this
    // pen shows up as the constant red, 0xFF0000.
    HPEN pen = CreatePen(style, width, RGB(255, 0, 0));
    HGDIOBJ old = SelectObject(dc, pen);
    draw();
    // The old pen goes back first because GDI does not allow an object to be deleted while a
    // context still has it selected.
    SelectObject(dc, old);
    DeleteObject(pen);
}

// One line and the exact set of pixels it must colour. The point `to` is left out of `pixels`,
// since LineTo stops one pixel short of it.
struct LineCase {
    const char *name;
    POINT from, to;
    std::vector<std::pair<int, int>> pixels;
};

class LinePixels : public ::testing::TestWithParam<LineCase> {};

TEST_P(LinePixels, CoverExactlyGdisPixelsWithoutTheEndPoint)
{
    const LineCase &c = GetParam();
    Dc dc = image(12, 10);
    // The result is carried out of the lambda because a failing ASSERT inside it would return from
    // the lambda alone and let the test body run on.
    bool drawn_ok = false;
    with_red_pen(dc.get(), PS_SOLID, 1, [&] {
        MoveToEx(dc.get(), c.from.x, c.from.y, nullptr);
        drawn_ok = LineTo(dc.get(), c.to.x, c.to.y);
    });
    ASSERT_TRUE(drawn_ok);

    std::set<std::pair<int, int>> drawn;
    // The loops span the whole 12 x 10 image, so a pixel painted away from the line also lands in
    // `drawn` and breaks the comparison.
    for (int y = 0; y < 10; ++y)
        for (int x = 0; x < 12; ++x) {
            const uint32_t p = qvxgdi_pixel(dc.get(), x, y);
            EXPECT_TRUE(p == white || p == red) << "smear at " << x << "," << y;
            if (p == red)
                drawn.insert({x, y});
        }
    // Both sides are sets, so the table may list pixels in drawing order, as the reversed cases
    // do, without affecting the result.
    const std::set<std::pair<int, int>> expected(c.pixels.begin(), c.pixels.end());
    EXPECT_EQ(drawn, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Raster, LinePixels,
    ::testing::Values(LineCase{"horizontal", {2, 5}, {8, 5}, {{2, 5}, {3, 5}, {4, 5}, {5, 5}, {6, 5}, {7, 5}}},
                      LineCase{"horizontal_reversed", {8, 5}, {2, 5}, {{8, 5}, {7, 5}, {6, 5}, {5, 5}, {4, 5}, {3, 5}}},
                      LineCase{"vertical", {4, 1}, {4, 6}, {{4, 1}, {4, 2}, {4, 3}, {4, 4}, {4, 5}}},
                      LineCase{"diagonal", {1, 1}, {6, 6}, {{1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}}},
                      LineCase{"anti_diagonal", {6, 1}, {1, 6}, {{6, 1}, {5, 2}, {4, 3}, {3, 4}, {2, 5}}},
                      // Halfway minor coordinates round toward the smaller one, so the
                      // reversed line differs only in its end points.
                      LineCase{"shallow", {0, 0}, {4, 1}, {{0, 0}, {1, 0}, {2, 0}, {3, 1}}},
                      LineCase{"shallow_reversed", {4, 1}, {0, 0}, {{4, 1}, {3, 1}, {2, 0}, {1, 0}}},
                      LineCase{"steep", {0, 0}, {1, 4}, {{0, 0}, {0, 1}, {0, 2}, {1, 3}}},
                      LineCase{"zero_length", {3, 3}, {3, 3}, {}},
                      LineCase{"clipped_at_left", {-5, 2}, {5, 2}, {{0, 2}, {1, 2}, {2, 2}, {3, 2}, {4, 2}}},
                      LineCase{"outside", {-50, -3}, {50, -3}, {}}),
    [](const auto &info) { return std::string(info.param.name); });

// The horizontal distance here is 2^32 - 1, which does not fit in 32 bits, and stepping through it
// pixel by pixel would take billions of iterations. Clipping therefore has to happen before the
// walk, in wider arithmetic.
TEST(Raster, HugeCoordinatesAreClippedNotWalked)
{
    Dc dc = image(8, 8);
    MoveToEx(dc.get(), INT32_MIN, 3, nullptr);
    EXPECT_TRUE(LineTo(dc.get(), INT32_MAX, 3));
    // No pen was selected, so the context's default black pen draws, and all eight pixels of row 3
    // must be covered.
    EXPECT_EQ(count(dc.get(), 0, 3, 8, 4, 0x000000), 8);
    // The two segments run corner to corner and then straight back along the bottom extreme. For
    // these and the rectangle the test looks at the return value, not at pixels.
    const POINT far[3] = {{INT32_MIN, INT32_MIN}, {INT32_MAX, INT32_MAX}, {INT32_MIN, INT32_MAX}};
    EXPECT_TRUE(Polyline(dc.get(), far, 3));
    EXPECT_TRUE(Rectangle(dc.get(), INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX));
}

// A background mode with the colour expected between dots: the untouched white image when
// transparent, the blue background colour when opaque.
struct PatternCase {
    int32_t bk_mode;
    uint32_t gap;  // what the pattern's gaps show
};

class DottedPen : public ::testing::TestWithParam<PatternCase> {};

TEST_P(DottedPen, ThreeOnThreeOffAndPaintsGapsOnlyWhenOpaque)
{
    // The background colour is set in both modes, so the transparent run also shows that it is
    // ignored there.
    Dc dc = image(12, 8);
    SetBkMode(dc.get(), GetParam().bk_mode);
    SetBkColor(dc.get(), RGB(0, 0, 255));
    with_red_pen(dc.get(), PS_DOT, 1, [&] {
        // The pattern runs on across LineTo calls...
        MoveToEx(dc.get(), 0, 1, nullptr);
        // This covers x 0 to 8, which are steps 0 to 8 of the pattern. The corner (9, 1) is left
        // to the next call, which draws it as its own first pixel, step 9.
        LineTo(dc.get(), 9, 1);
        LineTo(dc.get(), 9, 6);
        // ...and restarts at MoveToEx.
        MoveToEx(dc.get(), 0, 7, nullptr);
        // Fourteen steps have been used by now. Without the restart these three pixels would be
        // steps 14 to 16, one dot and two gaps, instead of the three red ones expected below.
        LineTo(dc.get(), 3, 7);
    });

    // GDI's cosmetic dots: three pixels on, three off (as Windows and Wine
    // draw them; every other pixel would be PS_ALTERNATE).
    const uint32_t gap = GetParam().gap;
    // Steps 0 to 2 give 0 and are red, 3 to 5 give 1 and are gaps, 6 to 8 are red again.
    auto dot = [&](int step) { return (step / 3) % 2 == 0 ? red : gap; };
    for (int x = 0; x < 9; ++x)
        EXPECT_EQ(qvxgdi_pixel(dc.get(), x, 1), dot(x)) << "x " << x;
    // The column continues the count of the row, so step is 8 + y: y = 1 is step 9, a gap, and y =
    // 4 is step 12, where the next dot begins.
    for (int y = 1; y < 6; ++y)  // steps 9..13 of the pattern
        EXPECT_EQ(qvxgdi_pixel(dc.get(), 9, y), dot(8 + y)) << "y " << y;
    EXPECT_EQ(qvxgdi_pixel(dc.get(), 9, 6), white);  // end point
    EXPECT_EQ(qvxgdi_pixel(dc.get(), 0, 7), red);
    EXPECT_EQ(qvxgdi_pixel(dc.get(), 1, 7), red);
    EXPECT_EQ(qvxgdi_pixel(dc.get(), 2, 7), red);
    EXPECT_EQ(qvxgdi_pixel(dc.get(), 3, 7), white);  // end point
}

INSTANTIATE_TEST_SUITE_P(Raster, DottedPen,
                         ::testing::Values(PatternCase{TRANSPARENT, white}, PatternCase{OPAQUE, blue}));

// The dash is 18 pixels on and 6 off. Over x 0 to 39 that gives red 0 to 17, a gap 18 to 23, and a
// second dash from 24 that the line's end cuts to 16 pixels.
TEST(Raster, DashedPenDrawsLongRuns)
{
    Dc dc = image(40, 2);
    SetBkMode(dc.get(), TRANSPARENT);
    with_red_pen(dc.get(), PS_DASH, 1, [&] {
        MoveToEx(dc.get(), 0, 0, nullptr);
        LineTo(dc.get(), 40, 0);
    });
    EXPECT_EQ(count(dc.get(), 0, 0, 18, 1, red), 18);
    EXPECT_EQ(count(dc.get(), 18, 0, 24, 1, white), 6);
    EXPECT_EQ(count(dc.get(), 24, 0, 40, 1, red), 16);
}

// Five rows centred on y = 10 are rows 8 to 12.
TEST(Raster, WidePenIsSolidAndCentredOnTheLine)
{
    Dc dc = image(30, 20);
    with_red_pen(dc.get(), PS_DOT, 5, [&] {  // wide styled pens draw solid
        MoveToEx(dc.get(), 5, 10, nullptr);
        LineTo(dc.get(), 25, 10);
    });
    // Ten columns by five rows make 50, so a single gap from the dotted style would show. The
    // columns stay clear of the line's ends at x 5 and 25, where the shape of the pen's caps would
    // matter.
    EXPECT_EQ(count(dc.get(), 10, 8, 20, 13, red), 50);
    // Rows 7 and 13, right beside the stroke, are in none of the three counts, so the test makes
    // no demand on them.
    EXPECT_EQ(count(dc.get(), 0, 0, 30, 7, red), 0);
    EXPECT_EQ(count(dc.get(), 0, 14, 30, 20, red), 0);
}

// Expected counts for Rectangle(2, 2, 8, 6), which covers 6 x 4 = 24 pixels. With a one-pixel pen
// the border takes 2 * 6 + 2 * 4 - 4 = 16 and leaves 4 x 2 = 8 inside.
struct RectangleCase {
    const char *name;
    bool null_pen;
    bool null_brush;
    // Zero also tells the test to skip the check of the four edges.
    int outline;   // blue pixels
    int interior;  // red pixels
    // Half-open like any GDI rectangle. The null-pen case has {2, 2, 7, 5}, which is 5 x 3 = 15
    // pixels.
    RECT filled;   // where the red pixels are
};

class RectanglePixels : public ::testing::TestWithParam<RectangleCase> {};

TEST_P(RectanglePixels, OutlineWithPenFillWithBrushExcludingRightAndBottom)
{
    const RectangleCase &c = GetParam();
    Dc dc = image(12, 10);
    // Pen and brush have different colours so that outline and fill can be counted apart.
    HPEN pen = c.null_pen ? (HPEN)GetStockObject(NULL_PEN) : CreatePen(PS_SOLID, 1, RGB(0, 0, 255));
    HBRUSH brush = c.null_brush ? (HBRUSH)GetStockObject(NULL_BRUSH) : CreateSolidBrush(RGB(255, 0, 0));
    HGDIOBJ old_pen = SelectObject(dc.get(), pen);
    HGDIOBJ old_brush = SelectObject(dc.get(), brush);
    ASSERT_TRUE(Rectangle(dc.get(), 2, 2, 8, 6));

    EXPECT_EQ(count(dc.get(), 0, 0, 12, 10, blue), c.outline);
    EXPECT_EQ(count(dc.get(), 0, 0, 12, 10, red), c.interior);
    // The same number as over the whole image, so no red lies outside `filled`.
    EXPECT_EQ(count(dc.get(), c.filled.left, c.filled.top, c.filled.right, c.filled.bottom, red), c.interior);
    if (c.outline) {
        for (int x = 2; x < 8; ++x) {
            EXPECT_EQ(qvxgdi_pixel(dc.get(), x, 2), blue);
            // Row 5 and column 7 are the last ones inside the exclusive bounds 6 and 8.
            EXPECT_EQ(qvxgdi_pixel(dc.get(), x, 5), blue);
        }
        for (int y = 2; y < 6; ++y) {
            EXPECT_EQ(qvxgdi_pixel(dc.get(), 2, y), blue);
            EXPECT_EQ(qvxgdi_pixel(dc.get(), 7, y), blue);
        }
    }
    // Columns 8 to 11 over ten rows make 40 white pixels, and below, twelve columns over rows 6 to
    // 9 make 48.
    EXPECT_EQ(count(dc.get(), 8, 0, 12, 10, white), 40);  // right edge excluded
    EXPECT_EQ(count(dc.get(), 0, 6, 12, 10, white), 48);  // bottom edge excluded

    // Both objects must leave the context before they are deleted. In the null cases they are
    // stock objects, on which Win32 permits DeleteObject, so the cleanup needs no branch.
    SelectObject(dc.get(), old_pen);
    SelectObject(dc.get(), old_brush);
    DeleteObject(pen);
    DeleteObject(brush);
}

INSTANTIATE_TEST_SUITE_P(Raster, RectanglePixels,
                         ::testing::Values(RectangleCase{"solid_brush", false, false, 16, 8, {3, 3, 7, 5}},
                                           RectangleCase{"null_brush", false, true, 16, 0, {3, 3, 7, 5}},
                                           // GDI fills one pixel less each way without a pen.
                                           RectangleCase{"null_pen", true, false, 0, 15, {2, 2, 7, 5}},
                                           RectangleCase{"null_pen_and_brush", true, true, 0, 0, {0, 0, 0, 0}}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Raster, FillRectCoversLeftTopUpToRightBottom)
{
    Dc dc = image(10, 10);
    HBRUSH brush = CreateSolidBrush(RGB(0, 255, 0));
    const RECT rect{1, 1, 4, 3};
    EXPECT_TRUE(FillRect(dc.get(), &rect, brush));
    // The rectangle {1, 1, 4, 3} is 3 columns by 2 rows. Six over the whole image and six within
    // the rectangle mean an exact fit.
    EXPECT_EQ(count(dc.get(), 0, 0, 10, 10, green), 6);
    EXPECT_EQ(count(dc.get(), 1, 1, 4, 3, green), 6);
    // Left greater than right is not an error: the call still succeeds and the green total stays
    // at six.
    const RECT inverted{4, 1, 1, 3};
    EXPECT_TRUE(FillRect(dc.get(), &inverted, brush));
    EXPECT_EQ(count(dc.get(), 0, 0, 10, 10, green), 6);
    DeleteObject(brush);
}

TEST(Raster, HatchedBrushShowsBackgroundOnlyWhenOpaque)
{
    for (int32_t mode : {OPAQUE, TRANSPARENT}) {
        // A new image for each mode, so the second pass starts from white and not from the first
        // pass's hatching.
        Dc dc = image(16, 16);
        SetBkMode(dc.get(), mode);
        SetBkColor(dc.get(), RGB(0, 0, 255));
        const LOGBRUSH description{BS_HATCHED, RGB(255, 0, 0), HS_CROSS};
        HBRUSH brush = CreateBrushIndirect(&description);
        ASSERT_NE(brush, nullptr);
        const RECT all{0, 0, 16, 16};
        FillRect(dc.get(), &all, brush);
        // The image holds four 8 x 8 cells. A cross colours 8 + 8 pixels of a cell less the one
        // where they meet, so 15 each and 60 in all, leaving 196 for the background.
        const int hatch = count(dc.get(), 0, 0, 16, 16, red);
        EXPECT_EQ(hatch, 4 * 15);  // one row and one column of each 8 x 8 cell
        EXPECT_EQ(count(dc.get(), 0, 0, 16, 16, mode == OPAQUE ? blue : white), 256 - hatch);
        DeleteObject(brush);
    }
}

TEST(Raster, PolygonRegionFillsPixelsWithCentresInside)
{
    Dc dc = image(12, 10);
    // Pixel centres lie at half coordinates, so x from 2 to 9 takes in the centres 2.5 to 8.5,
    // seven columns, and y from 3 to 7 four rows, 28 pixels in all. The corner values 9 and 7 thus
    // act as exclusive bounds.
    const POINT corners[4] = {{2, 3}, {2, 7}, {9, 7}, {9, 3}};
    HRGN region = CreatePolygonRgn(corners, 4, ALTERNATE);
    HBRUSH brush = CreateSolidBrush(RGB(0, 255, 0));
    ASSERT_TRUE(FillRgn(dc.get(), region, brush));
    EXPECT_EQ(count(dc.get(), 0, 0, 12, 10, green), 28);
    EXPECT_EQ(count(dc.get(), 2, 3, 9, 7, green), 28);
    DeleteObject(brush);
    DeleteObject(region);
}

TEST(Raster, FillModeDecidesTheCentreOfAStar)
{
    // A pentagram: its centre is enclosed twice.
    POINT star[5];
    // Steps of 144 degrees join every second corner of a pentagon, which makes the outline cross
    // itself. As y grows downward, -90 degrees is the top, so the first point is (20, 2).
    for (int k = 0; k < 5; ++k) {
        const double a = (-90.0 + 144.0 * k) * M_PI / 180.0;
        star[k] = {int32_t(std::lround(20 + 18 * std::cos(a))), int32_t(std::lround(20 + 18 * std::sin(a)))};
    }
    for (int32_t mode : {ALTERNATE, WINDING}) {
        Dc dc = image(40, 40);
        HRGN region = CreatePolygonRgn(star, 5, mode);
        HBRUSH brush = CreateSolidBrush(RGB(0, 255, 0));
        FillRgn(dc.get(), region, brush);
        // The outline winds around the centre twice. ALTERNATE fills where the number of crossings
        // is odd and leaves the centre white; WINDING fills where the winding number is not zero.
        EXPECT_EQ(qvxgdi_pixel(dc.get(), 20, 20), mode == WINDING ? green : white) << "mode " << mode;
        // An arm is enclosed once, so both modes must fill it. This keeps the ALTERNATE case from
        // passing with an empty region.
        EXPECT_EQ(qvxgdi_pixel(dc.get(), 20, 8), green);  // inside the top arm
        DeleteObject(brush);
        DeleteObject(region);
    }
}

TEST(Raster, OpaqueTextFillsItsCellWithTheBackgroundColour)
{
    for (int32_t mode : {OPAQUE, TRANSPARENT}) {
        Dc dc = image(80, 40);
        HFONT font = CreateFontA(20, 0, 0, 0, FW_NORMAL, 0, 0, 0, 0, 0, 0, 2, 0, "Liberation Sans");
        ASSERT_NE(font, nullptr);
        HGDIOBJ old = SelectObject(dc.get(), font);
        SetBkMode(dc.get(), mode);
        SetBkColor(dc.get(), RGB(0, 0, 255));
        SIZE size{};
        // The measured extent defines the cell that the later counts use, so measuring and drawing
        // have to agree on the same selected font.
        ASSERT_TRUE(GetTextExtentPoint32A(dc.get(), "HI", 2, &size));
        ASSERT_TRUE(TextOutA(dc.get(), 5, 5, "HI", 2));
        const int cell = size.cx * size.cy;
        // A positive font height asks for the height of the cell, not of the characters, so 20 is
        // also the text's extent and the cell covers rows 5 to 24.
        EXPECT_EQ(size.cy, 20);
        if (mode == OPAQUE) {
            EXPECT_EQ(count(dc.get(), 5, 5, 5 + size.cx, 25, white), 0);
            // A lower bound and not an exact count, because how many pixels the strokes take
            // depends on the glyphs.
            EXPECT_GT(count(dc.get(), 5, 5, 5 + size.cx, 25, blue), cell / 2);
        } else {
            EXPECT_EQ(count(dc.get(), 0, 0, 80, 40, blue), 0);
            EXPECT_GT(count(dc.get(), 5, 5, 5 + size.cx, 25, white), cell / 2);
        }
        EXPECT_GT(count(dc.get(), 5, 5, 5 + size.cx, 25, 0x000000), 10);  // the strokes of H and I
        // Nothing outside the cell.
        EXPECT_EQ(count(dc.get(), 0, 0, 80, 5, white) + count(dc.get(), 0, 25, 80, 40, white), 80 * 20);
        SelectObject(dc.get(), old);
        DeleteObject(font);
    }
}

}  // namespace

namespace {

// Every one-pixel line between points of an 8 x 8 grid: one pixel per major
// step, each within half a pixel of the exact line, and the reversed line
// covering the same pixels apart from the two end points.
TEST(Raster, EveryShortLineIsSymmetricAndWithinHalfAPixel)
{
    // One image for each direction, so that both drawings of a line can be compared pixel by
    // pixel.
    Dc forward = image(8, 8), backward = image(8, 8);
    HBRUSH clear = static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH));
    const RECT all{0, 0, 8, 8};
    int failures = 0;
    // Each index numbers a grid point row by row, so a = 10 is (2, 1), and the loops cover 64 x 64
    // ordered pairs, including lines of zero length. Five bad lines stop both loops, which keeps a
    // broken rasterizer from flooding the output.
    for (int a = 0; a < 64 && failures < 5; ++a)
        for (int b = 0; b < 64 && failures < 5; ++b) {
            const POINT p{a % 8, a / 8}, q{b % 8, b / 8};
            FillRect(forward.get(), &all, clear);
            FillRect(backward.get(), &all, clear);
            MoveToEx(forward.get(), p.x, p.y, nullptr);
            LineTo(forward.get(), q.x, q.y);
            MoveToEx(backward.get(), q.x, q.y, nullptr);
            LineTo(backward.get(), p.x, p.y);
            const int dx = q.x - p.x, dy = q.y - p.y;
            // Without its end point a line has as many pixels as its longer axis has steps: (0, 0)
            // to (4, 1) has four.
            const int steps = std::max(std::abs(dx), std::abs(dy));
            int drawn = 0;
            bool ok = true;
            for (int y = 0; y < 8; ++y)
                for (int x = 0; x < 8; ++x) {
                    const bool f = qvxgdi_pixel(forward.get(), x, y) != white;
                    const bool r = qvxgdi_pixel(backward.get(), x, y) != white;
                    drawn += f;
                    const bool is_p = x == p.x && y == p.y, is_q = x == q.x && y == q.y;
                    // Forward leaves out q and backward leaves out p. With each direction's
                    // missing end point added, the two pixel sets must be equal.
                    if (steps && (f || is_q) != (r || is_p))
                        ok = false;
                    if (f) {
                        // Distance along the minor axis from the exact line.
                        const double t = std::abs(dx) >= std::abs(dy) ? double(x - p.x) / dx : double(y - p.y) / dy;
                        // For (0, 0) to (4, 1), pixel (3, 1) has t = 0.75 and lies 0.25 from the
                        // line, while (2, 0) lies exactly 0.5 away, the largest distance allowed.
                        const double off = std::abs(dx) >= std::abs(dy) ? y - (p.y + t * dy) : x - (p.x + t * dx);
                        // The small margin lets exact halves pass despite rounding. The bounds on
                        // t reject pixels before the start and at or past the end.
                        if (std::abs(off) > 0.5 + 1e-9 || t < 0 || t >= 1)
                            ok = false;
                    }
                }
            // The distance check sees only pixels that were drawn, so this count is what catches
            // gaps. It also demands an empty image for a line of zero length.
            if (drawn != steps)
                ok = false;
            if (!ok) {
                ++failures;
                ADD_FAILURE() << "line " << p.x << "," << p.y << " -> " << q.x << "," << q.y;
            }
        }
}

}  // namespace
