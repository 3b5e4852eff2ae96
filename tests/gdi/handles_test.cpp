// Object and context handles: refusal of stale or forged handles, deferred
// deletion of selected objects, stock and initial objects.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "gdi_test_support.h"

namespace {

using gdi_test::count;
using gdi_test::Dc;
using gdi_test::image;

// Checks what becomes of handles that are wrong, spent or still in use. Made-up values, destroyed
// contexts, deleted objects and handles of another kind go into the calls, which must answer with
// their failure value. Later tests follow objects through selection, deletion and deselection,
// reading pixels back to show what a context still draws with. Order matters there: a successful
// SelectObject returns the object it replaced, and that handle is what later puts the context
// back.
const HGDIOBJ forged = reinterpret_cast<HGDIOBJ>(uintptr_t(0x1234));
const HDC forged_dc = reinterpret_cast<HDC>(uintptr_t(0x5678));

TEST(Handles, InvalidContextsAreRefusedByEveryCall)
{
    HPEN pen = CreatePen(PS_SOLID, 1, 0);
    Dc destroyed = image(4, 4);
    HDC stale = destroyed.get();
    // release() gives up ownership first, so the deleter does not destroy the context a second
    // time; stale keeps the old value.
    qvxgdi_destroy(destroyed.release());
    const POINT points[2] = {{0, 0}, {1, 1}};
    const RECT rect{0, 0, 1, 1};
    // In turn: null, a made-up value, a context already destroyed, and a live handle that is a
    // pen.
    for (HDC dc : {HDC(nullptr), forged_dc, stale, reinterpret_cast<HDC>(pen)}) {
        SIZE size{};
        EXPECT_EQ(SelectObject(dc, pen), nullptr);
        EXPECT_FALSE(MoveToEx(dc, 1, 1, nullptr));
        EXPECT_FALSE(LineTo(dc, 2, 2));
        EXPECT_FALSE(Polyline(dc, points, 2));
        EXPECT_FALSE(Rectangle(dc, 0, 0, 2, 2));
        EXPECT_FALSE(FillRect(dc, &rect, pen));
        EXPECT_FALSE(FillRgn(dc, pen, pen));
        EXPECT_FALSE(TextOutA(dc, 0, 0, "x", 1));
        EXPECT_FALSE(GetTextExtentPoint32A(dc, "x", 1, &size));
        // Zero is black and so a possible previous colour, which is why a refusal needs a value of
        // its own.
        EXPECT_EQ(SetTextColor(dc, 0), CLR_INVALID);
        EXPECT_EQ(SetBkColor(dc, 0), CLR_INVALID);
        EXPECT_EQ(SetBkMode(dc, OPAQUE), 0);
        EXPECT_EQ(qvxgdi_pixel(dc, 0, 0), 0u);
        EXPECT_EQ(qvxgdi_save_png(dc, "/dev/null"), 0);
        EXPECT_EQ(qvxgdi_ok(dc), 0);
        qvxgdi_destroy(dc);
    }
    DeleteObject(pen);
}

TEST(Handles, InvalidObjectsAreRefused)
{
    Dc dc = image(4, 4);
    HPEN pen = CreatePen(PS_SOLID, 1, 0);
    // From here on pen holds a spent handle, which the list below uses as its deleted object.
    ASSERT_TRUE(DeleteObject(pen));
    const RECT rect{0, 0, 4, 4};
    for (HGDIOBJ object : {HGDIOBJ(nullptr), forged, pen, reinterpret_cast<HGDIOBJ>(dc.get())}) {
        EXPECT_FALSE(DeleteObject(object));
        EXPECT_EQ(SelectObject(dc.get(), object), nullptr);
        EXPECT_FALSE(FillRect(dc.get(), &rect, object));
    }
    // An object of the wrong kind is refused too.
    HBRUSH brush = CreateSolidBrush(RGB(255, 0, 0));
    const POINT corners[3] = {{0, 0}, {4, 0}, {0, 4}};
    HRGN region = CreatePolygonRgn(corners, 3, WINDING);
    // The region comes second and the brush third, so this call has only its region wrong and the
    // next one only its brush.
    EXPECT_FALSE(FillRgn(dc.get(), brush, brush));
    EXPECT_FALSE(FillRgn(dc.get(), region, region));
    EXPECT_EQ(SelectObject(dc.get(), region), nullptr);  // no clipping regions
    // All 4 x 4 = 16 pixels are still white, so none of the refused fills left a mark.
    EXPECT_EQ(count(dc.get(), 0, 0, 4, 4, 0xFFFFFF), 16);
    DeleteObject(brush);
    DeleteObject(region);
}

TEST(Handles, BadCreationArgumentsGiveNull)
{
    EXPECT_EQ(CreatePen(7, 1, 0), nullptr);
    EXPECT_EQ(CreatePen(-1, 1, 0), nullptr);
    EXPECT_EQ(CreateBrushIndirect(nullptr), nullptr);
    const LOGBRUSH pattern{3, 0, 0};
    EXPECT_EQ(CreateBrushIndirect(&pattern), nullptr);
    // Hatch styles run from 0 to 5, so 6 is the first one past the end.
    const LOGBRUSH bad_hatch{BS_HATCHED, 0, 6};
    EXPECT_EQ(CreateBrushIndirect(&bad_hatch), nullptr);
    const POINT corner{0, 0};
    EXPECT_EQ(CreatePolygonRgn(nullptr, 3, ALTERNATE), nullptr);
    EXPECT_EQ(CreatePolygonRgn(&corner, 0, ALTERNATE), nullptr);
    EXPECT_EQ(CreatePolygonRgn(&corner, -1, ALTERNATE), nullptr);
    // ALTERNATE is 1 and WINDING is 2, so 3 is the first unknown fill mode.
    EXPECT_EQ(CreatePolygonRgn(&corner, 1, 3), nullptr);
    EXPECT_EQ(CreateFontA(10, 0, 0, 0, 400, 0, 0, 0, 0, 0, 0, 2, 0, nullptr), nullptr);
    // A negative height is turned into a character height by changing its sign, and INT32_MIN has
    // no positive counterpart in 32 bits.
    EXPECT_EQ(CreateFontA(INT32_MIN, 0, 0, 0, 400, 0, 0, 0, 0, 0, 0, 2, 0, "Arial"), nullptr);
    EXPECT_EQ(GetStockObject(-1), nullptr);
    // The stock numbers have a gap at 9, so a check of the range alone would let it through.
    EXPECT_EQ(GetStockObject(9), nullptr);
    EXPECT_EQ(GetStockObject(1000), nullptr);

    EXPECT_EQ(qvxgdi_create_image(0, 4, 0), nullptr);
    EXPECT_EQ(qvxgdi_create_image(4, -1, 0), nullptr);
    EXPECT_EQ(qvxgdi_create_image(40000, 4, 0), nullptr);
    EXPECT_EQ(qvxgdi_create_pdf(nullptr, 100, 100, 10, 10), nullptr);
    EXPECT_EQ(qvxgdi_create_pdf("/nonexistent-dir/x.pdf", 100, 100, 10, 10), nullptr);
    EXPECT_EQ(qvxgdi_create_pdf("/dev/null", 0, 100, 10, 10), nullptr);
    EXPECT_EQ(qvxgdi_create_pdf("/dev/null", 100, 100, 0, 10), nullptr);
    EXPECT_EQ(qvxgdi_create_pdf("/dev/null", 1e300, 100, 10, 10), nullptr);
}

TEST(Handles, DeletingASelectedObjectDefersItsEndUntilDeselected)
{
    Dc dc = image(8, 4);
    Dc other = image(8, 4);
    HPEN pen = CreatePen(PS_SOLID, 1, RGB(255, 0, 0));
    // The default pen is kept because selecting it again is how the test later deselects its own.
    HGDIOBJ original = SelectObject(dc.get(), pen);
    ASSERT_NE(original, nullptr);
    EXPECT_TRUE(DeleteObject(pen));

    // The context still draws with it; nobody can select it anew.
    MoveToEx(dc.get(), 0, 1, nullptr);
    LineTo(dc.get(), 8, 1);
    // The rectangle is half-open and covers row 1 only, x from 0 to 7, so 8 red pixels mean the
    // whole line was drawn with the deleted pen.
    EXPECT_EQ(count(dc.get(), 0, 1, 8, 2, 0xFF0000), 8);
    EXPECT_EQ(SelectObject(other.get(), pen), nullptr);
    // The first deletion already retired the handle, so a second one fails even while the object
    // lives on in the context.
    EXPECT_FALSE(DeleteObject(pen));

    // Deselecting hands back the old handle once more, then it is gone.
    EXPECT_EQ(SelectObject(dc.get(), original), pen);
    EXPECT_FALSE(DeleteObject(pen));
    EXPECT_EQ(SelectObject(dc.get(), pen), nullptr);
}

TEST(Handles, ContextDestroyedWhileHoldingADeletedObject)
{
    HBRUSH brush = CreateSolidBrush(RGB(1, 2, 3));
    Dc dc = image(4, 4);
    SelectObject(dc.get(), brush);
    DeleteObject(brush);
    dc.reset();  // releases the brush (a leak would show under the sanitizer)
    EXPECT_FALSE(DeleteObject(brush));
}

TEST(Handles, InitialObjectsOutliveTheirContextWhileSelectedElsewhere)
{
    Dc first = image(4, 4);
    Dc second = image(4, 4);
    HPEN red = CreatePen(PS_SOLID, 1, RGB(255, 0, 0));
    HGDIOBJ first_default = SelectObject(first.get(), red);  // black 1-px pen
    ASSERT_NE(first_default, nullptr);
    EXPECT_TRUE(DeleteObject(first_default));  // a default object: kept
    HGDIOBJ second_default = SelectObject(second.get(), first_default);
    ASSERT_NE(second_default, nullptr);
    // The two contexts now hold each other's default pens, and red is selected nowhere. Destroying
    // first then leaves second drawing with a pen whose own context has ended.
    SelectObject(first.get(), second_default);
    first.reset();
    MoveToEx(second.get(), 0, 0, nullptr);
    LineTo(second.get(), 4, 0);
    EXPECT_EQ(count(second.get(), 0, 0, 4, 1, 0x000000), 4);
    // Deselecting still returns the old handle this once. Nothing holds the pen afterwards, so the
    // next line can no longer select it.
    EXPECT_EQ(SelectObject(second.get(), GetStockObject(BLACK_PEN)), first_default);
    EXPECT_EQ(SelectObject(second.get(), first_default), nullptr);  // its context is gone
    DeleteObject(red);
}

TEST(Handles, StockObjectsSurviveDeletion)
{
    Dc dc = image(4, 4);
    for (int32_t which : {WHITE_BRUSH, LTGRAY_BRUSH, GRAY_BRUSH, DKGRAY_BRUSH, BLACK_BRUSH, NULL_BRUSH, WHITE_PEN,
                          BLACK_PEN, NULL_PEN, SYSTEM_FONT, DEFAULT_GUI_FONT}) {
        HGDIOBJ stock = GetStockObject(which);
        ASSERT_NE(stock, nullptr) << which;
        EXPECT_EQ(GetStockObject(which), stock);
        // Deleting a stock object reports success but changes nothing: the next lines get the same
        // handle again and can still select it.
        EXPECT_TRUE(DeleteObject(stock));
        EXPECT_EQ(GetStockObject(which), stock);
        HGDIOBJ previous = SelectObject(dc.get(), stock);
        EXPECT_NE(previous, nullptr) << which;
        // Putting the previous object back also leaves the context with its defaults for the next
        // round.
        EXPECT_EQ(SelectObject(dc.get(), previous), stock);
    }
    EXPECT_EQ(GetStockObject(HOLLOW_BRUSH), GetStockObject(NULL_BRUSH));
    SelectObject(dc.get(), GetStockObject(NULL_PEN));
    SelectObject(dc.get(), GetStockObject(BLACK_BRUSH));
    Rectangle(dc.get(), 0, 0, 4, 4);
    // With a null pen the rectangle loses its right and bottom edge, so 0 to 4 fills only 3 x 3 =
    // 9 pixels. The second count takes in the whole image and is also 9, so column 3 and row 3
    // stayed white.
    EXPECT_EQ(count(dc.get(), 0, 0, 3, 3, 0x000000), 9);
    EXPECT_EQ(count(dc.get(), 0, 0, 4, 4, 0x000000), 9);
}

TEST(Handles, SelectReturnsThePreviousObjectOfTheSameKind)
{
    Dc dc = image(4, 4);
    HPEN pen = CreatePen(PS_SOLID, 1, 0);
    HBRUSH brush = CreateSolidBrush(0);
    HFONT font = CreateFontA(12, 0, 0, 0, 400, 0, 0, 0, 0, 0, 0, 2, 0, "Arial");
    ASSERT_NE(font, nullptr);
    HGDIOBJ pen0 = SelectObject(dc.get(), pen);
    HGDIOBJ brush0 = SelectObject(dc.get(), brush);
    HGDIOBJ font0 = SelectObject(dc.get(), font);
    EXPECT_NE(pen0, brush0);
    EXPECT_NE(brush0, font0);
    // The objects go back in another order than they came. Each kind has its own place in the
    // context, so a font never returns a pen or a brush.
    EXPECT_EQ(SelectObject(dc.get(), font0), font);
    EXPECT_EQ(SelectObject(dc.get(), pen0), pen);
    EXPECT_EQ(SelectObject(dc.get(), brush0), brush);
    for (HGDIOBJ o : {HGDIOBJ(pen), HGDIOBJ(brush), HGDIOBJ(font)})
        EXPECT_TRUE(DeleteObject(o));
}

TEST(Handles, ContextsOnSeparateThreads)
{
    std::vector<std::thread> threads;
    // Sized before the threads start, because growing the vector later could move the elements
    // they write to. Each thread writes only its own element, so no lock is needed.
    std::vector<int> drawn(4, 0);
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t, &drawn] {
            Dc dc = image(50, 50);
            for (int i = 0; i < 50; ++i) {
                HPEN pen = CreatePen(PS_SOLID, 1, RGB(255, 0, 0));
                HGDIOBJ old = SelectObject(dc.get(), pen);
                MoveToEx(dc.get(), 0, i, nullptr);
                // The end point is not drawn, so x runs from 0 to 49 and the line just fills the
                // row.
                LineTo(dc.get(), 50, i);
                SelectObject(dc.get(), old);
                DeleteObject(pen);
            }
            drawn[size_t(t)] = count(dc.get(), 0, 0, 50, 50, 0xFF0000);
        });
    // The results may be read only after every thread has ended.
    for (auto &thread : threads)
        thread.join();
    // 50 rows of 50 pixels make 2500; a pen lost or mixed up between threads would leave a row
    // short.
    for (int n : drawn)
        EXPECT_EQ(n, 2500);
}

}  // namespace
