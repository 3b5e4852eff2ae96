// Fonts: face names with style words, GDI's height conventions, and text
// extents from the font engine.
#include <gtest/gtest.h>

#include <string>

#include "gdi_test_support.h"

namespace {

using gdi_test::Dc;

// Measures text and checks the results mostly against one another, so few exact sizes are written
// down. extent() selects a new font into a fresh recorder context, measures one string, then puts
// the previous font back before deleting its own, so calls share no state. Its size starts at -1,
// which keeps an unwritten result from passing as an empty extent. lean() draws a glyph on an
// image instead and reads the pixels back, since a slant need not show in the advance widths.
SIZE extent(const char *face, int32_t height, const char *text, int32_t weight = FW_NORMAL)
{
    Dc dc = gdi_test::recorder();
    HFONT font = CreateFontA(height, 0, 0, 0, weight, 0, 0, 0, 0, 0, 0, 2, 0, face);
    EXPECT_NE(font, nullptr) << face;
    HGDIOBJ old = SelectObject(dc.get(), font);
    SIZE size{-1, -1};
    EXPECT_TRUE(GetTextExtentPoint32A(dc.get(), text, int32_t(std::char_traits<char>::length(text)), &size));
    SelectObject(dc.get(), old);
    DeleteObject(font);
    return size;
}

TEST(Fonts, PositiveHeightIsTheCellNegativeTheCharacter)
{
    EXPECT_EQ(extent("Arial", 50, "TEST").cy, 50);
    EXPECT_EQ(extent("Arial", 87, "TEST").cy, 87);
    // Arial's cell is about 1.15 em.
    const SIZE character = extent("Arial", -50, "TEST");
    // An em of 50 gives a cell of about 50 * 1.15 = 57.5, between the two bounds.
    EXPECT_GT(character.cy, 55);
    EXPECT_LT(character.cy, 60);
    // A cell of 50 leaves an em of only about 43.5, so the same text is narrower there.
    EXPECT_GT(character.cx, extent("Arial", 50, "TEST").cx);
}

TEST(Fonts, StyleWordsInTheFaceNameSelectBoldAndItalic)
{
    // Lower case: Arial's bold capitals mostly keep the regular advances.
    const char *text = "test report";
    const SIZE regular = extent("Arial", 50, text);
    const SIZE bold = extent("Arial Bold", 50, text);
    const SIZE bold_italic = extent("Arial Bold Italic", 50, text);
    EXPECT_GT(bold.cx, regular.cx);
    // The style word and the weight argument must lead to the same face, and the next line shows
    // that the name's case does not matter.
    EXPECT_EQ(extent("Arial", 50, text, FW_BOLD).cx, bold.cx);
    EXPECT_EQ(extent("arial bold", 50, text).cx, bold.cx);
    // Arial resolves to its metric-compatible substitute.
    EXPECT_EQ(extent("Liberation Sans Bold Italic", 50, text).cx, bold_italic.cx);
    EXPECT_EQ(extent("Liberation Sans Italic", 50, text).cx, extent("Arial Italic", 50, text).cx);
    // The equalities above would also hold if every name fell back to one font; these two rule
    // that out.
    EXPECT_NE(extent("Times New Roman Bold Italic", 50, text).cx, bold_italic.cx);
    EXPECT_NE(extent("Times New Roman Bold Italic", 50, text).cx, extent("Times New Roman", 50, text).cx);
}

// How far right the ink of a large "I" leans: mean x of its top rows minus
// that of its bottom rows.
double lean(const char *face)
{
    Dc dc = gdi_test::image(100, 120);
    HFONT font = CreateFontA(100, 0, 0, 0, FW_NORMAL, 0, 0, 0, 0, 0, 0, 2, 0, face);
    HGDIOBJ old = SelectObject(dc.get(), font);
    TextOutA(dc.get(), 30, 0, "I", 1);
    SelectObject(dc.get(), old);
    DeleteObject(font);
    int top = 0, bottom = 0;
    double top_x = 0, bottom_x = 0;
    for (int y = 0; y < 120; ++y)
        for (int x = 0; x < 100; ++x) {
            // Only full black counts as ink, so blended edge pixels stay out of the means.
            if (qvxgdi_pixel(dc.get(), x, y) != 0x000000)
                continue;
            // Rows 40 to 59 count for neither mean, which keeps the two samples apart and makes a
            // slant show more clearly.
            if (y < 40) {
                top_x += x;
                ++top;
            } else if (y >= 60) {
                bottom_x += x;
                ++bottom;
            }
        }
    EXPECT_GT(top, 0);
    EXPECT_GT(bottom, 0);
    // The expectations above do not stop the function, so a missing half must still not divide by
    // zero.
    return top && bottom ? top_x / top - bottom_x / bottom : 0;
}

TEST(Fonts, ItalicFacesLean)
{
    EXPECT_NEAR(lean("Arial"), 0, 1);
    EXPECT_GT(lean("Arial Italic"), 4);
    EXPECT_GT(lean("Times New Roman Bold Italic"), 4);
}

TEST(Fonts, ExtentGrowsWithTheTextAndIsEmptyForNoText)
{
    const SIZE one = extent("Arial", 20, "M");
    const SIZE two = extent("Arial", 20, "MM");
    EXPECT_GT(one.cx, 0);
    // Rounding may cost one unit: a width of 16.6 gives 17, but twice that gives 33, not 34.
    EXPECT_NEAR(two.cx, 2 * one.cx, 1);
    const SIZE none = extent("Arial", 20, "");
    EXPECT_EQ(none.cx, 0);
    EXPECT_EQ(none.cy, 20);
}

TEST(Fonts, TheSameExtentOnEveryKindOfContext)
{
    const SIZE recorded = extent("Times New Roman", 40, "Note  :");
    Dc raster = gdi_test::image(10, 10);
    const std::string path = gdi_test::temp_path("extent.pdf");
    Dc pdf(qvxgdi_create_pdf(path.c_str(), 50, 50, 5000, 5000));
    ASSERT_TRUE(pdf);
    HFONT font = CreateFontA(40, 0, 0, 0, FW_NORMAL, 0, 0, 0, 0, 0, 0, 2, 0, "Times New Roman");
    // One font serves both contexts in turn and is deselected from each, so it can be deleted
    // after the loop.
    for (HDC dc : {raster.get(), pdf.get()}) {
        HGDIOBJ old = SelectObject(dc, font);
        SIZE size{};
        ASSERT_TRUE(GetTextExtentPoint32A(dc, "Note  :", 7, &size));
        EXPECT_EQ(size.cx, recorded.cx);
        EXPECT_EQ(size.cy, recorded.cy);
        SelectObject(dc, old);
    }
    DeleteObject(font);
    // The context must be gone before the file is removed, since destroying it writes the page.
    pdf.reset();
    std::remove(path.c_str());
}

TEST(Fonts, DefaultFontMeasuresText)
{
    Dc dc = gdi_test::image(10, 10);
    SIZE size{};
    ASSERT_TRUE(GetTextExtentPoint32A(dc.get(), "abc", 3, &size));
    EXPECT_GT(size.cx, 0);
    EXPECT_EQ(size.cy, 16);
    EXPECT_FALSE(GetTextExtentPoint32A(dc.get(), "abc", 3, nullptr));
    EXPECT_FALSE(GetTextExtentPoint32A(dc.get(), nullptr, 3, &size));
    EXPECT_FALSE(GetTextExtentPoint32A(dc.get(), "abc", -1, &size));
    EXPECT_TRUE(TextOutA(dc.get(), 0, 0, "", 0));
    EXPECT_TRUE(TextOutA(dc.get(), 0, 0, "\x80\x81\xff", 3));  // Windows-1252 bytes, one undefined
}

}  // namespace
