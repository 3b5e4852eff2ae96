// Files written by the contexts: PNG round trip, PDF page.
#include <gtest/gtest.h>

#include <cairo.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "gdi_test_support.h"

namespace {

using gdi_test::Dc;
using gdi_test::image;
using gdi_test::temp_path;

// Writes drawings to PNG and PDF files and judges them by pixels that cairo loads back, not by the
// success of the calls alone. A PNG is compared with the context it came from, pixel by pixel. A
// PDF is first turned into a PNG by pdftoppm, then sampled at chosen points. Its page is written
// when the context is destroyed, so that must happen before the file is read.
struct SurfaceDeleter {
    void operator()(cairo_surface_t *s) const { cairo_surface_destroy(s); }
};
using Surface = std::unique_ptr<cairo_surface_t, SurfaceDeleter>;

// Finds the row in bytes, since a stride may be longer than the pixels need, then indexes 32-bit
// pixels. The mask drops the top byte, so 0xFFFF0000 compares as 0xFF0000.
uint32_t png_pixel(cairo_surface_t *s, int x, int y)
{
    const uint8_t *data = cairo_image_surface_get_data(s);
    return reinterpret_cast<const uint32_t *>(data + y * cairo_image_surface_get_stride(s))[x] & 0xFFFFFF;
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void draw_sample(HDC dc)
{
    HBRUSH brush = CreateSolidBrush(RGB(255, 0, 0));
    const RECT rect{50, 25, 150, 75};
    FillRect(dc, &rect, brush);
    DeleteObject(brush);
    HPEN pen = CreatePen(PS_DOT, 1, RGB(0, 0, 255));
    HGDIOBJ old = SelectObject(dc, pen);
    MoveToEx(dc, 0, 90, nullptr);
    LineTo(dc, 200, 95);
    SelectObject(dc, old);
    DeleteObject(pen);
    TextOutA(dc, 5, 5, "png", 3);
}

TEST(Output, PngReadsBackPixelForPixel)
{
    // The three bytes of the background differ, so swapped colour channels would show.
    Dc dc = image(200, 100, 0x123456);
    draw_sample(dc.get());
    const std::string path = temp_path("roundtrip.png");
    ASSERT_EQ(qvxgdi_save_png(dc.get(), path.c_str()), 1);
    Surface png(cairo_image_surface_create_from_png(path.c_str()));
    std::remove(path.c_str());
    ASSERT_EQ(cairo_surface_status(png.get()), CAIRO_STATUS_SUCCESS);
    ASSERT_EQ(cairo_image_surface_get_width(png.get()), 200);
    ASSERT_EQ(cairo_image_surface_get_height(png.get()), 100);
    int differing = 0;
    for (int y = 0; y < 100; ++y)
        for (int x = 0; x < 200; ++x)
            differing += png_pixel(png.get(), x, y) != qvxgdi_pixel(dc.get(), x, y);
    EXPECT_EQ(differing, 0);
    // RGB() keeps red in the low byte, while pixels read as 0xRRGGBB, so the red brush appears as
    // 0xFF0000.
    EXPECT_EQ(png_pixel(png.get(), 100, 50), 0xFF0000u);
    EXPECT_EQ(png_pixel(png.get(), 199, 0), 0x123456u);
}

TEST(Output, PngNeedsARasterContextAndAWritablePath)
{
    Dc dc = image(4, 4);
    EXPECT_EQ(qvxgdi_save_png(dc.get(), nullptr), 0);
    EXPECT_EQ(qvxgdi_save_png(dc.get(), "/nonexistent-dir/x.png"), 0);
    EXPECT_EQ(qvxgdi_ok(dc.get()), 1);  // a refused call is not a context error
    Dc recorder = gdi_test::recorder();
    // The path is writable, so only the kind of context can cause this refusal.
    EXPECT_EQ(qvxgdi_save_png(recorder.get(), "/dev/null"), 0);
}

bool have_pdftoppm() { return std::system("command -v pdftoppm >/dev/null 2>&1") == 0; }

TEST(Output, PdfPageMapsLogicalUnitsOntoThePage)
{
    const std::string pdf = temp_path("page.pdf");
    // 2000 x 1000 units on a 200 x 100 pt page: ten units to the point.
    Dc dc(qvxgdi_create_pdf(pdf.c_str(), 200, 100, 2000, 1000));
    ASSERT_TRUE(dc);
    HBRUSH brush = CreateSolidBrush(RGB(255, 0, 0));
    // At ten units to the point this covers x from 50 to 150 and y from 25 to 75 on the page.
    const RECT rect{500, 250, 1500, 750};
    FillRect(dc.get(), &rect, brush);
    DeleteObject(brush);
    TextOutA(dc.get(), 100, 100, "pdf", 3);
    EXPECT_EQ(qvxgdi_ok(dc.get()), 1);
    dc.reset();  // writes the page

    const std::string bytes = read_file(pdf);
    ASSERT_GE(bytes.size(), 5u);
    EXPECT_EQ(bytes.substr(0, 5), "%PDF-");
    EXPECT_NE(bytes.find("%%EOF"), std::string::npos);
    if (!have_pdftoppm()) {
        std::remove(pdf.c_str());
        FAIL() << "pdftoppm not found: install poppler-utils (./scripts/deps)";
    }
    const std::string stem = temp_path("page");
    // At 72 dpi one point becomes one pixel, so the page gives 200 x 100 pixels. With -singlefile
    // no page number is added, and the output is the stem plus ".png".
    const std::string command = "pdftoppm -r 72 -png -singlefile '" + pdf + "' '" + stem + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    Surface png(cairo_image_surface_create_from_png((stem + ".png").c_str()));
    std::remove(pdf.c_str());
    std::remove((stem + ".png").c_str());
    ASSERT_EQ(cairo_surface_status(png.get()), CAIRO_STATUS_SUCCESS);
    ASSERT_EQ(cairo_image_surface_get_width(png.get()), 200);
    ASSERT_EQ(cairo_image_surface_get_height(png.get()), 100);
    EXPECT_EQ(png_pixel(png.get(), 100, 50), 0xFF0000u);
    // The samples stay at least two pixels from the edges, where blending could change the colour:
    // 52 and 147 lie inside 50 to 150, 46 and 154 outside.
    EXPECT_EQ(png_pixel(png.get(), 52, 27), 0xFF0000u);
    EXPECT_EQ(png_pixel(png.get(), 147, 72), 0xFF0000u);
    EXPECT_EQ(png_pixel(png.get(), 46, 50), 0xFFFFFFu);
    EXPECT_EQ(png_pixel(png.get(), 154, 50), 0xFFFFFFu);
    EXPECT_EQ(png_pixel(png.get(), 100, 21), 0xFFFFFFu);
    EXPECT_EQ(png_pixel(png.get(), 100, 79), 0xFFFFFFu);
}

}  // namespace
