// The report page: its exact call sequence on the recorder at two page
// sizes, the object lifecycle, and what it leaves on raster and PDF pages.
#include <gtest/gtest.h>

#include <cairo.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "gdi_test_support.h"
#include "qvxgdi.h"
#include "quarvex.h"

namespace {

using gdi_test::count;
using gdi_test::Dc;
using gdi_test::log_of;

// The width of "TEST REPORT" in the title font, measured independently.
int32_t title_width(int32_t height)
{
    // Only the text extent is asked for, so a tiny image is enough. The font arguments have to
    // equal those in the expected logs, or the measured width would belong to another font.
    Dc dc = gdi_test::image(4, 4);
    HFONT font = CreateFontA(height, 0, 0, 0, 400, 0, 0, 0, 0, 0, 0, 2, 0, "Arial Bold Italic");
    HGDIOBJ old = SelectObject(dc.get(), font);
    SIZE size{};
    GetTextExtentPoint32A(dc.get(), "TEST REPORT", 11, &size);
    // The earlier font goes back first, because a GDI object must not be deleted while it is
    // selected into a context.
    SelectObject(dc.get(), old);
    DeleteObject(font);
    return size.cx;
}

// One page size with the figures that follow from it. The title height is a twentieth of the page
// height, cut to a whole number: 3508 / 20 = 175.4 gives 175. The centre is half the width: 2480 /
// 2 = 1240.
struct PageCase {
    int32_t width, height;
    int32_t title_height, centre_x;
    const char *expected;  // with {cx} for the measured title width and {x} for the title's left edge
};

// The page on a recorder whose caller selected font1 before the call.
const char *const page_1000 = "Rectangle 10 30 990 990\n"
                              "Rectangle 15 35 985 985\n"
                              "Rectangle 16 36 984 984\n"
                              "Rectangle 17 37 983 983\n"
                              "CreateFontA 50 0 0 0 400 0 0 0 0 0 0 2 0 \"Arial Bold Italic\" -> font2\n"
                              "SelectObject font2 -> font1\n"
                              "GetTextExtentPoint32A \"TEST REPORT\" 11 -> {cx}x50\n"
                              "TextOutA {x} 50 \"TEST REPORT\" 11\n"
                              "CreateFontA 25 0 0 0 400 0 0 0 0 0 0 2 0 \"Arial Bold Italic\" -> font3\n"
                              "SelectObject font3 -> font2\n"
                              "DeleteObject font2\n"
                              "TextOutA 700 100 \"QUARVEX\" 7\n"
                              "TextOutA 100 710 \"CH1 :\" 5\n"
                              "TextOutA 480 710 \"CH2 :\" 5\n"
                              "CreatePolygonRgn 190,713 190,730 300,730 300,713 4 1 -> rgn4\n"
                              "CreateBrushIndirect {0 #00ff00 5} -> brush5\n"
                              "FillRgn rgn4 brush5\n"
                              "DeleteObject brush5\n"
                              "DeleteObject rgn4\n"
                              "CreatePolygonRgn 570,713 570,730 680,730 680,713 4 1 -> rgn6\n"
                              "CreateBrushIndirect {0 #ff00ff 5} -> brush7\n"
                              "FillRgn rgn6 brush7\n"
                              "DeleteObject brush7\n"
                              "DeleteObject rgn6\n"
                              "CreateFontA 25 0 0 0 400 0 0 0 0 0 0 2 0 \"Times New Roman Bold Italic\" -> font8\n"
                              "SelectObject font8 -> font3\n"
                              "DeleteObject font3\n"
                              "TextOutA 50 830 \"Note  :\" 7\n"
                              "MoveToEx 160 850\n"
                              "LineTo 950 850\n"
                              "MoveToEx 50 890\n"
                              "LineTo 950 890\n"
                              "MoveToEx 50 930\n"
                              "LineTo 950 930\n"
                              "MoveToEx 50 970\n"
                              "LineTo 950 970\n"
                              "SelectObject font1 -> font8\n"
                              "DeleteObject font8\n";

// A4 at 300 dpi: ux = 2.48, uy = 3.508.
const char *const page_a4 = "Rectangle 24 105 2456 3473\n"
                            "Rectangle 37 122 2443 3456\n"
                            "Rectangle 39 126 2441 3452\n"
                            "Rectangle 42 129 2438 3449\n"
                            "CreateFontA 175 0 0 0 400 0 0 0 0 0 0 2 0 \"Arial Bold Italic\" -> font2\n"
                            "SelectObject font2 -> font1\n"
                            "GetTextExtentPoint32A \"TEST REPORT\" 11 -> {cx}x175\n"
                            "TextOutA {x} 175 \"TEST REPORT\" 11\n"
                            "CreateFontA 87 0 0 0 400 0 0 0 0 0 0 2 0 \"Arial Bold Italic\" -> font3\n"
                            "SelectObject font3 -> font2\n"
                            "DeleteObject font2\n"
                            "TextOutA 1736 350 \"QUARVEX\" 7\n"
                            "TextOutA 248 2490 \"CH1 :\" 5\n"
                            "TextOutA 1190 2490 \"CH2 :\" 5\n"
                            "CreatePolygonRgn 471,2501 471,2560 744,2560 744,2501 4 1 -> rgn4\n"
                            "CreateBrushIndirect {0 #00ff00 5} -> brush5\n"
                            "FillRgn rgn4 brush5\n"
                            "DeleteObject brush5\n"
                            "DeleteObject rgn4\n"
                            "CreatePolygonRgn 1413,2501 1413,2560 1686,2560 1686,2501 4 1 -> rgn6\n"
                            "CreateBrushIndirect {0 #ff00ff 5} -> brush7\n"
                            "FillRgn rgn6 brush7\n"
                            "DeleteObject brush7\n"
                            "DeleteObject rgn6\n"
                            "CreateFontA 87 0 0 0 400 0 0 0 0 0 0 2 0 \"Times New Roman Bold Italic\" -> font8\n"
                            "SelectObject font8 -> font3\n"
                            "DeleteObject font3\n"
                            "TextOutA 124 2911 \"Note  :\" 7\n"
                            "MoveToEx 396 2981\n"
                            "LineTo 2356 2981\n"
                            "MoveToEx 124 3122\n"
                            "LineTo 2356 3122\n"
                            "MoveToEx 124 3262\n"
                            "LineTo 2356 3262\n"
                            "MoveToEx 124 3402\n"
                            "LineTo 2356 3402\n"
                            "SelectObject font1 -> font8\n"
                            "DeleteObject font8\n";

// Replaces every occurrence of the key. The search resumes after the inserted value, so a value
// that contains the key is not expanded again. The key must not be empty, since an empty one
// matches everywhere and the loop would not end.
std::string fill_in(std::string text, const std::string &key, const std::string &value)
{
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size()))
        text.replace(at, key.size(), value);
    return text;
}

// The caller's side: a font of its own selected before the page is drawn.
struct CallerSetup {
    // The members initialise in this order and depend on it: the font is selected into the context
    // above it, and the log length is taken last so that it covers the setup's own lines.
    Dc dc = gdi_test::recorder();
    HFONT font = CreateFontA(12, 0, 0, 0, 400, 0, 0, 0, 0, 0, 0, 2, 0, "Liberation Mono");
    HGDIOBJ original = SelectObject(dc.get(), font);
    size_t setup_length = log_of(dc.get()).size();

    // The body runs before the members are destroyed, so the context still exists here. The font
    // is deselected before it is deleted.
    ~CallerSetup()
    {
        SelectObject(dc.get(), original);
        DeleteObject(font);
    }
    // Cuts off the setup's lines and returns what was logged since. Calls made after the page are
    // included too, so take the log straight after the page call.
    std::string page_log() const { return log_of(dc.get()).substr(setup_length); }
};

// Walks a page log: every object the page creates is deleted, none while
// selected, and the font selected at the end is the one selected before.
void check_lifecycle(const std::string &log, const std::string &caller_font)
{
    // Group 1 is the object's name as later lines refer to it, such as font2. A creation that
    // failed has no such name and falls through to the last branch below.
    static const std::regex created(R"(^Create\w+ .* -> ((pen|brush|font|rgn)\d+)$)");
    static const std::regex selected(R"(^SelectObject (\S+) -> (\S+)$)");
    static const std::regex deleted(R"(^DeleteObject (\S+)$)");
    // Names created and not yet deleted. The caller's font is kept out of it, so a page that
    // deletes that font fails the check.
    std::set<std::string> alive;
    std::string font = caller_font;
    std::istringstream lines(log);
    std::string line;
    std::smatch m;
    while (std::getline(lines, line)) {
        if (std::regex_match(line, m, created)) {
            alive.insert(m[1]);
        } else if (std::regex_match(line, m, selected)) {
            // The new font must be alive or the caller's, and the one reported as replaced must be
            // the one tracked so far. For example, "SelectObject font3 -> font2" moves the tracked
            // font to font3, and only then may "DeleteObject font2" pass.
            ASSERT_TRUE(alive.count(m[1]) || m[1] == caller_font) << line;
            ASSERT_EQ(m[2], font) << line;
            font = m[1];
        } else if (std::regex_match(line, m, deleted)) {
            ASSERT_TRUE(alive.count(m[1])) << "not created by the page: " << line;
            ASSERT_NE(m[1], font) << "deleted while selected: " << line;
            alive.erase(m[1]);
        } else {
            // Lines that neither create, select nor delete end up here, along with failed
            // creations; a result logged as bad stops the walk.
            ASSERT_EQ(line.find("-> bad"), std::string::npos) << line;
        }
    }
    // The message is built only when the check fails, so begin() is not dereferenced on an empty
    // set.
    EXPECT_TRUE(alive.empty()) << "left alive: " << *alive.begin();
    EXPECT_EQ(font, caller_font);
}

class PageSequence : public ::testing::TestWithParam<PageCase> {};

TEST_P(PageSequence, RecordsTheFullCallSequence)
{
    const PageCase &c = GetParam();
    CallerSetup caller;
    PageGDICalls(caller.dc.get(), c.width, c.height);
    // A copy, taken before the measuring and selecting below can add lines of their own.
    const std::string log = caller.page_log();

    const int32_t cx = title_width(c.title_height);  // logged on the recorder too, after the page
    ASSERT_GT(cx, 0);
    std::string expected = fill_in(c.expected, "{cx}", std::to_string(cx));
    // The left edge is the centre minus half the width, with the half cut to a whole number before
    // subtracting. A width of 301 on the 1000 page would give 500 - 150 = 350.
    expected = fill_in(expected, "{x}", std::to_string(c.centre_x - int32_t(cx / 2.0)));
    EXPECT_EQ(log, expected);
    check_lifecycle(log, "font1");
    // The caller's font is back in place.
    HGDIOBJ now = SelectObject(caller.dc.get(), caller.original);
    // SelectObject returns the handle it replaces, which is how the current font is read.
    // Selecting it again afterwards leaves the setup's destructor the state it expects.
    EXPECT_EQ(now, caller.font);
    SelectObject(caller.dc.get(), now);
}

INSTANTIATE_TEST_SUITE_P(Report, PageSequence,
                         ::testing::Values(PageCase{1000, 1000, 50, 500, page_1000},
                                           PageCase{2480, 3508, 175, 1240, page_a4}),
                         [](const auto &info) {
                             // The names must be unique and made of letters, digits or
                             // underscores, hence "1000x1000" and "2480x3508".
                             return std::to_string(info.param.width) + "x" + std::to_string(info.param.height);
                         });

TEST(Report, FontsThatCannotBeMadeLeaveTheCallersFont)
{
    // Heights this large are refused, so every CreateFontA fails.
    CallerSetup caller;
    PageGDICalls(caller.dc.get(), 1000, INT32_MAX);
    const std::string log = caller.page_log();
    // With no font made there must be nothing to select and nothing to delete, so the caller's
    // font stays selected throughout.
    EXPECT_EQ(log.find("SelectObject"), std::string::npos) << log;
    EXPECT_EQ(log.find("DeleteObject font"), std::string::npos) << log;
    // The rest of the page is still drawn. The heading sits at a tenth of the height: 2147483647 /
    // 10, cut to 214748364.
    EXPECT_NE(log.find("TextOutA 700 214748364 \"QUARVEX\" 7"), std::string::npos) << log;
    EXPECT_NE(log.find("FillRgn"), std::string::npos);
    HGDIOBJ now = SelectObject(caller.dc.get(), caller.original);
    EXPECT_EQ(now, caller.font);
    SelectObject(caller.dc.get(), now);
}

TEST(Report, BadContextsAndExtentsAreHarmless)
{
    // A null handle and a made-up one have no result to compare; the calls pass by returning.
    PageGDICalls(nullptr, 1000, 1000);
    PageGDICalls(reinterpret_cast<HDC>(uintptr_t(0x4321)), 1000, 1000);
    Dc dc = gdi_test::image(50, 50);
    // Empty, mirrored, extreme and one-pixel pages on a real image, whose context must still
    // report itself as good after the last of them.
    for (auto [w, h] : {std::pair{0, 0}, {-1000, -1000}, {INT32_MAX, INT32_MAX}, {INT32_MIN, INT32_MIN}, {1, 1}})
        PageGDICalls(dc.get(), w, h);
    EXPECT_EQ(qvxgdi_ok(dc.get()), 1);
}

// Whether the caller selects the null brush, and the colour the frames' interior should then have.
// Without it the context's default brush paints the interior white.
struct BrushCase {
    const char *name;
    bool null_brush;
    uint32_t inside;  // the page's interior after the call
};

class PageRaster : public ::testing::TestWithParam<BrushCase> {};

TEST_P(PageRaster, FramesUseTheCallersPenAndBrush)
{
    const BrushCase &c = GetParam();
    constexpr uint32_t grey = 0x808080, red = 0xFF0000;
    // The grey start colour tells pixels that were left alone from those painted white.
    Dc dc = gdi_test::image(1000, 1000, grey);
    HPEN pen = CreatePen(PS_SOLID, 1, RGB(255, 0, 0));
    HGDIOBJ old_pen = SelectObject(dc.get(), pen);
    // A null old_brush records that no brush was replaced, and the cleanup at the end relies on
    // that.
    HGDIOBJ old_brush = c.null_brush ? SelectObject(dc.get(), GetStockObject(NULL_BRUSH)) : nullptr;
    PageGDICalls(dc.get(), 1000, 1000);

    // Outlines: the outer frame and the triple rule, in the caller's pen.
    for (int32_t x : {10, 15, 16, 17, 982, 983, 984, 989})
        EXPECT_EQ(qvxgdi_pixel(dc.get(), x, 500), red) << "x " << x;
    // Right and bottom edges are exclusive, so "Rectangle 10 30 990 990" has its last row at 989,
    // and the three inner frames end at 984, 983 and 982.
    for (int32_t y : {30, 35, 36, 37, 982, 983, 984, 989})
        EXPECT_EQ(qvxgdi_pixel(dc.get(), 500, y), red) << "y " << y;
    // Interiors: painted over by the brush, or left as they were.
    EXPECT_EQ(qvxgdi_pixel(dc.get(), 12, 500), c.inside);
    EXPECT_EQ(qvxgdi_pixel(dc.get(), 500, 500), c.inside);
    // Outside the outer frame the background stays grey with either brush.
    EXPECT_EQ(qvxgdi_pixel(dc.get(), 5, 500), grey);
    EXPECT_EQ(count(dc.get(), 400, 300, 600, 600, c.inside), 200 * 300);
    // Swatches, exactly their polygons.
    EXPECT_EQ(count(dc.get(), 190, 713, 300, 730, 0x00FF00), 110 * 17);
    EXPECT_EQ(count(dc.get(), 570, 713, 680, 730, 0xFF00FF), 110 * 17);
    // The window is five pixels wider on each side than the swatch, yet the count must stay 110 *
    // 17 = 1870, so any green spilling over an edge shows up.
    EXPECT_EQ(count(dc.get(), 185, 708, 305, 735, 0x00FF00), 110 * 17);
    // Note rules end one pixel short of their end points.
    EXPECT_EQ(count(dc.get(), 160, 850, 950, 851, red), 790);
    EXPECT_EQ(qvxgdi_pixel(dc.get(), 950, 850), c.inside);
    // The window reaches one pixel past the rule: x runs from 50 to 950, but only 50 to 949 are
    // red, which makes 900.
    EXPECT_EQ(count(dc.get(), 50, 970, 951, 971, red), 900);
    // The title is drawn in black around its centre.
    EXPECT_GT(count(dc.get(), 300, 50, 700, 100, 0x000000), 500);

    if (old_brush)
        SelectObject(dc.get(), old_brush);
    // The pen is deselected before it is deleted. The null brush is a stock object and needs no
    // deletion.
    SelectObject(dc.get(), old_pen);
    DeleteObject(pen);
}

INSTANTIATE_TEST_SUITE_P(Report, PageRaster,
                         ::testing::Values(BrushCase{"white_brush", false, 0xFFFFFF},
                                           BrushCase{"null_brush", true, 0x808080}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Report, PdfPageShowsTheLegend)
{
    const std::string pdf = gdi_test::temp_path("report.pdf");
    // A page of 500 by 500 points carries 1000 by 1000 drawing units, so one unit is half a point.
    Dc dc(qvxgdi_create_pdf(pdf.c_str(), 500, 500, 1000, 1000));
    ASSERT_TRUE(dc);
    PageGDICalls(dc.get(), 1000, 1000);
    // Releasing the context completes the PDF, which has to happen before another program reads
    // it.
    dc.reset();
    // A missing tool fails the test instead of skipping it. The PDF is removed first because FAIL
    // returns at once.
    if (std::system("command -v pdftoppm >/dev/null 2>&1") != 0) {
        std::remove(pdf.c_str());
        FAIL() << "pdftoppm not found: install poppler-utils (./scripts/deps)";
    }
    const std::string stem = gdi_test::temp_path("report");
    // At 72 dpi one point becomes one pixel, giving a 500 by 500 image. The -singlefile option
    // keeps the page number out of the name, so the output is the stem plus ".png".
    ASSERT_EQ(std::system(("pdftoppm -r 72 -png -singlefile '" + pdf + "' '" + stem + "'").c_str()), 0);
    cairo_surface_t *png = cairo_image_surface_create_from_png((stem + ".png").c_str());
    std::remove(pdf.c_str());
    std::remove((stem + ".png").c_str());
    // Cairo reports a failed load through the surface's status, not a null pointer. The pixels are
    // in memory by now, so the files could already be removed.
    ASSERT_EQ(cairo_surface_status(png), CAIRO_STATUS_SUCCESS);
    // The stride is in bytes, so it is applied to the byte pointer before the cast to 32-bit
    // pixels. The mask drops the top byte, leaving red, green and blue.
    auto pixel = [&](int x, int y) {
        const uint8_t *data = cairo_image_surface_get_data(png);
        return reinterpret_cast<const uint32_t *>(data + y * cairo_image_surface_get_stride(png))[x] & 0xFFFFFF;
    };
    EXPECT_EQ(cairo_image_surface_get_width(png), 500);
    // Doubling the position gives (244, 720) on the page, inside the swatch that spans 190 to 300
    // by 713 to 730.
    EXPECT_EQ(pixel(122, 360), 0x00FF00u);  // channel 1 swatch at half scale
    EXPECT_EQ(pixel(312, 360), 0xFF00FFu);  // channel 2 swatch
    EXPECT_EQ(pixel(250, 250), 0xFFFFFFu);
    // The scanned area is 300 to 700 by 50 to 100 in page units, around the title. Smoothed text
    // has in-between shades, so a low blue value counts as dark and the total is only a lower
    // bound.
    int dark = 0;
    for (int y = 25; y < 50; ++y)
        for (int x = 150; x < 350; ++x)
            dark += (pixel(x, y) & 0xFF) < 0x40;
    EXPECT_GT(dark, 100);  // the title
    cairo_surface_destroy(png);
}

}  // namespace
