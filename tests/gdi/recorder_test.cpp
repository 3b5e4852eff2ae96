// The recorder's call log: format, object naming, and calls without a context.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "qvxgdi.h"

namespace {

// Makes GDI calls against recorder contexts and compares the resulting text log with the exact
// lines expected. Calls that create or delete objects take no context, yet they show up in the log
// of a recorder alive at that time, so each test makes its recorder before the objects it wants to
// see created. Objects are named by kind and number, and the smart pointer destroys the context
// when the test ends.
struct DcDeleter {
    void operator()(HDC__ *dc) const { qvxgdi_destroy(dc); }
};
using Dc = std::unique_ptr<HDC__, DcDeleter>;

Dc recorder() { return Dc(qvxgdi_create_recorder()); }

// Copies the log into a string of its own. A null recording becomes a visible marker, so it can't
// be confused with an empty log and never reaches the string constructor.
std::string log_of(HDC dc)
{
    const char *log = qvxgdi_recording(dc);
    return log ? log : "<null>";
}

TEST(Recorder, LogsCallsInWin32ArgumentOrder)
{
    Dc dc = recorder();
    ASSERT_TRUE(dc);
    HPEN pen = CreatePen(PS_DOT, 1, RGB(100, 100, 100));
    // The first selection returns the context's default pen, which the log calls pen0. Numbers
    // from 1 on go to created objects.
    HGDIOBJ old = SelectObject(dc.get(), pen);
    // The starting values differ from the expected origin, so the check below proves that MoveToEx
    // wrote the old position.
    POINT previous{-1, -1};
    MoveToEx(dc.get(), 10, 10, &previous);
    LineTo(dc.get(), 510, 10);
    const POINT zigzag[3] = {{1, 2}, {3, -4}, {5, 6}};
    Polyline(dc.get(), zigzag, 3);
    Rectangle(dc.get(), 1, 2, 30, 40);
    const RECT rect{5, 6, 7, 8};
    // Pens and brushes share one counter, so this brush is brush2 although it is the first brush.
    // The three different bytes show that the log prints red first, #123456, the reverse of their
    // order in a COLORREF.
    HBRUSH solid = CreateSolidBrush(RGB(0x12, 0x34, 0x56));
    FillRect(dc.get(), &rect, solid);
    SetTextColor(dc.get(), RGB(255, 0, 0));
    SetBkColor(dc.get(), RGB(0, 0, 255));
    SetBkMode(dc.get(), TRANSPARENT);
    // The count of 7 ends the text after QUARVEX. The log must hold just those characters and
    // nothing of what follows.
    TextOutA(dc.get(), 700, 100, "QUARVEXtrailing", 7);
    SelectObject(dc.get(), old);
    DeleteObject(pen);
    DeleteObject(solid);

    EXPECT_EQ(previous.x, 0);
    EXPECT_EQ(previous.y, 0);
    // Polyline logs its points before their count, as the arguments come, and MoveToEx leaves out
    // its output pointer.
    EXPECT_EQ(log_of(dc.get()), "CreatePen 2 1 #646464 -> pen1\n"
                                "SelectObject pen1 -> pen0\n"
                                "MoveToEx 10 10\n"
                                "LineTo 510 10\n"
                                "Polyline 1,2 3,-4 5,6 3\n"
                                "Rectangle 1 2 30 40\n"
                                "CreateSolidBrush #123456 -> brush2\n"
                                "FillRect {5 6 7 8} brush2\n"
                                "SetTextColor #ff0000\n"
                                "SetBkColor #0000ff\n"
                                "SetBkMode 1\n"
                                "TextOutA 700 100 \"QUARVEX\" 7\n"
                                "SelectObject pen0 -> pen1\n"
                                "DeleteObject pen1\n"
                                "DeleteObject brush2\n");
}

TEST(Recorder, LogsObjectArgumentsAndResults)
{
    Dc dc = recorder();
    HFONT font = CreateFontA(50, 0, 0, 0, 400, 0, 0, 0, 0, 0, 0, 2, 0, "Arial Bold Italic");
    ASSERT_NE(font, nullptr);
    HGDIOBJ old_font = SelectObject(dc.get(), font);
    // The width depends on the font's metrics, so the expected log is built from the size returned
    // here. Only the height is fixed, at the 50 the font was created with.
    SIZE size{};
    ASSERT_TRUE(GetTextExtentPoint32A(dc.get(), "TEST REPORT", 11, &size));
    const POINT corners[4] = {{190, 713}, {190, 730}, {300, 730}, {300, 713}};
    HRGN region = CreatePolygonRgn(corners, 4, ALTERNATE);
    // A solid brush has no use for the hatch value, but the log must still show the 5, as it
    // records arguments the way they were passed.
    const LOGBRUSH description{BS_SOLID, RGB(0, 255, 0), 5};
    HBRUSH brush = CreateBrushIndirect(&description);
    FillRgn(dc.get(), region, brush);
    DeleteObject(brush);
    DeleteObject(region);
    // GetStockObject is an argument and so is logged before SelectObject. Stock objects go by name
    // and use up no number, and they need no deleting, so the brush may stay selected.
    SelectObject(dc.get(), GetStockObject(NULL_BRUSH));
    SelectObject(dc.get(), old_font);
    DeleteObject(font);

    EXPECT_EQ(size.cy, 50);
    const std::string extent = std::to_string(size.cx) + "x" + std::to_string(size.cy);
    EXPECT_EQ(log_of(dc.get()), "CreateFontA 50 0 0 0 400 0 0 0 0 0 0 2 0 \"Arial Bold Italic\" -> font1\n"
                                "SelectObject font1 -> font0\n"
                                "GetTextExtentPoint32A \"TEST REPORT\" 11 -> " +
                                    extent +
                                    "\n"
                                    "CreatePolygonRgn 190,713 190,730 300,730 300,713 4 1 -> rgn2\n"
                                    "CreateBrushIndirect {0 #00ff00 5} -> brush3\n"
                                    "FillRgn rgn2 brush3\n"
                                    "DeleteObject brush3\n"
                                    "DeleteObject rgn2\n"
                                    "GetStockObject 5 -> stock:NULL_BRUSH\n"
                                    "SelectObject stock:NULL_BRUSH -> brush0\n"
                                    "SelectObject font0 -> font1\n"
                                    "DeleteObject font1\n");
}

TEST(Recorder, EscapesStringsAndMarksUnreadArguments)
{
    Dc dc = recorder();
    // Nine bytes, each kind with its own form: quote and backslash get a backslash, newline and
    // tab their letters, and other unprintable bytes three octal digits, so 0xe9 becomes \351.
    TextOutA(dc.get(), 0, 0, "a\"b\\c\n\t\x01\xe9", 9);
    TextOutA(dc.get(), 1, 2, nullptr, 3);
    // The pointer is good here, but a negative count gives no length to read, so the string is
    // marked just like a null one.
    TextOutA(dc.get(), 1, 2, "x", -1);
    Polyline(dc.get(), nullptr, 2);
    SelectObject(dc.get(), nullptr);
    FillRect(dc.get(), nullptr, nullptr);
    CreateBrushIndirect(nullptr);
    // An unknown pen style keeps its arguments in the log, as they are plain numbers; only the
    // result is bad.
    CreatePen(99, 1, 0);
    EXPECT_EQ(log_of(dc.get()), "TextOutA 0 0 \"a\\\"b\\\\c\\n\\t\\001\\351\" 9\n"
                                "TextOutA 1 2 bad 3\n"
                                "TextOutA 1 2 bad -1\n"
                                "Polyline bad 2\n"
                                "SelectObject bad -> bad\n"
                                "FillRect bad bad\n"
                                "CreateBrushIndirect bad -> bad\n"
                                "CreatePen 99 1 #000000 -> bad\n");
}

// Numbers belong to a recorder and not to an object: the pen is pen1 in the first log and pen2 in
// the second, and the brush is brush2 and brush1.
TEST(Recorder, EachRecorderNumbersObjectsInItsOwnOrder)
{
    Dc first = recorder();
    HPEN early = CreatePen(PS_SOLID, 1, 0);
    Dc second = recorder();
    // Both recorders are alive now, so this one creation appears in both logs.
    HBRUSH brush = CreateSolidBrush(RGB(1, 2, 3));
    SelectObject(second.get(), early);  // made before the second recorder: named on first sight
    SelectObject(first.get(), brush);

    EXPECT_EQ(log_of(first.get()), "CreatePen 0 1 #000000 -> pen1\n"
                                   "CreateSolidBrush #010203 -> brush2\n"
                                   "SelectObject brush2 -> brush0\n");
    EXPECT_EQ(log_of(second.get()), "CreateSolidBrush #010203 -> brush1\n"
                                    "SelectObject pen2 -> pen0\n");

    // Stock objects take the place of the brush and the pen so that neither is still selected when
    // it is deleted. This comes after the log checks because it adds lines to the logs.
    SelectObject(first.get(), GetStockObject(WHITE_BRUSH));
    SelectObject(second.get(), GetStockObject(BLACK_PEN));
    DeleteObject(early);
    DeleteObject(brush);
}

TEST(Recorder, RecordingOfOtherHandles)
{
    EXPECT_EQ(qvxgdi_recording(nullptr), nullptr);
    // A raw handle, since the test destroys it halfway through and an owning pointer would destroy
    // it a second time.
    HDC image = qvxgdi_create_image(4, 4, 0);
    ASSERT_NE(image, nullptr);
    // A live context that doesn't record gives an empty string, while null is kept for handles
    // that are no context, including the destroyed one below.
    EXPECT_STREQ(qvxgdi_recording(image), "");
    qvxgdi_destroy(image);
    EXPECT_EQ(qvxgdi_recording(image), nullptr);
}

}  // namespace
