// Traces and graticule drawn through the recording context: the exact GDI
// calls, the geometry of the plot area, and the pen bookkeeping.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "pelorin.h"
#include "qvxgdi.h"

namespace {

struct DcDeleter {
    void operator()(HDC__ *dc) const { qvxgdi_destroy(dc); }
};
using Dc = std::unique_ptr<HDC__, DcDeleter>;

std::vector<std::string> lines_of(HDC dc)
{
    std::vector<std::string> lines;
    std::istringstream in(qvxgdi_recording(dc));
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::string segment(int x0, int y0, int x1, int y1)
{
    return "MoveToEx " + std::to_string(x0) + " " + std::to_string(y0) + "\nLineTo " + std::to_string(x1) + " " +
           std::to_string(y1);
}

// The drawing calls between the pen set-up (first two lines) and the
// restore (last two), joined back into one text.
std::string body(const std::vector<std::string> &lines, std::size_t head = 2, std::size_t tail = 2)
{
    std::string out;
    for (std::size_t i = head; i + tail < lines.size(); ++i)
        out += (out.empty() ? "" : "\n") + lines[i];
    return out;
}

// 500 x 256 plot area: one unit per point and per code.
const ScreenFrame kFrame{520, 276, 10, 10, 10, 10};
const TraceColor kColor{0x1FF, 0x80, 0x10};  // only the low bytes count

std::vector<uint16_t> no_data() { return std::vector<uint16_t>(500, 300); }

class TraceDrawing : public ::testing::Test {
protected:
    std::vector<std::string> draw(uint32_t style, const std::vector<uint16_t> &points,
                                  const ScreenFrame &frame = kFrame)
    {
        EXPECT_EQ(sdDisplayData(dc.get(), &frame, style, points.data(), &kColor), 1);
        return lines_of(dc.get());
    }
    Dc dc{qvxgdi_create_recorder()};
};

TEST_F(TraceDrawing, PenCreatedSelectedRestoredDeleted)
{
    const auto lines = draw(1, no_data());
    const std::vector<std::string> expected = {"CreatePen 0 1 #ff8010 -> pen1", "SelectObject pen1 -> pen0",
                                               "SelectObject pen0 -> pen1", "DeleteObject pen1"};
    EXPECT_EQ(lines, expected);
}

TEST_F(TraceDrawing, PreviousPenOfTheApplicationComesBack)
{
    HPEN mine = CreatePen(PS_DASH, 3, RGB(1, 2, 3));
    SelectObject(dc.get(), mine);
    const auto lines = draw(2, no_data());
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[2], "CreatePen 0 1 #ff8010 -> pen2");
    EXPECT_EQ(lines[3], "SelectObject pen2 -> pen1");
    EXPECT_EQ(lines[4], "SelectObject pen1 -> pen2");
    EXPECT_EQ(lines[5], "DeleteObject pen2");
    SelectObject(dc.get(), GetStockObject(BLACK_PEN));
    DeleteObject(mine);
}

TEST_F(TraceDrawing, LineRulesForRailsAndMissingData)
{
    std::vector<uint16_t> p = no_data();
    p[0] = 128, p[1] = 255;                 // drawn: ends on the top edge at (11, 10)
    p[3] = 100, p[4] = 300, p[5] = 100;     // no data on either side: nothing
    p[10] = 0, p[11] = 0;                   // flat on the bottom rail: nothing
    p[20] = 5, p[21] = 5;                   // flat inside the screen: drawn
    p[30] = 250, p[31] = 280;               // into the area above the screen: ends on the top edge
    p[40] = 270, p[41] = 280;               // both above the screen: nothing
    p[50] = 255, p[51] = 255;               // flat on the top rail: nothing
    p[52] = 300, p[53] = 256, p[54] = 256;  // flat above the screen: nothing
    p[60] = 254, p[61] = 254;               // one below the top rail: drawn
    p[70] = 0, p[71] = 255;                 // rail to rail: drawn
    p[80] = 299, p[81] = 100;               // from above the screen
    p[90] = 1, p[91] = 65535;               // a wrapped negative code is no data
    p[498] = 128, p[499] = 0;               // the last point: (509, 265)
    const auto lines = draw(1, p);
    const std::string expected = segment(10, 137, 11, 10) + "\n" + segment(30, 260, 31, 260) + "\n" +
                                 segment(40, 15, 41, 10) + "\n" + segment(70, 11, 71, 11) + "\n" +
                                 segment(80, 265, 81, 10) + "\n" + segment(90, 10, 91, 165) + "\n" +
                                 segment(508, 137, 509, 265);
    EXPECT_EQ(body(lines), expected);
}

TEST_F(TraceDrawing, ConnectedTraceHasOneSegmentPerNeighbourPair)
{
    std::vector<uint16_t> p(500);
    for (std::size_t i = 0; i < p.size(); ++i)
        p[i] = uint16_t(20 + i % 200);
    const auto lines = draw(0x10001, p);  // style from the low half: lines
    ASSERT_EQ(lines.size(), 4u + 2 * 499);
    EXPECT_EQ(lines[2] + "\n" + lines[3], segment(10, 245, 11, 244));
}

TEST_F(TraceDrawing, DotsOnePixelRightOfEachPoint)
{
    std::vector<uint16_t> p = no_data();
    p[0] = 128;   // point 0 is never a dot
    p[10] = 128;  // at x = 21
    p[11] = 1;    // the lowest code drawn
    p[12] = 254;  // the highest code drawn
    p[13] = 0;    // rails and beyond: not drawn
    p[14] = 255;
    p[15] = 256;
    p[499] = 77;
    for (uint32_t style : {0u, 2u, 0x10000u}) {
        SCOPED_TRACE(style);
        Dc fresh{qvxgdi_create_recorder()};
        ASSERT_EQ(sdDisplayData(fresh.get(), &kFrame, style, p.data(), &kColor), 1);
        const std::string expected = segment(21, 137, 21, 138) + "\n" + segment(22, 264, 22, 265) + "\n" +
                                     segment(23, 11, 23, 12) + "\n" + segment(510, 188, 510, 189);
        EXPECT_EQ(body(lines_of(fresh.get())), expected);
    }
}

// Margins larger than the size give negative plot extents: coordinates run
// the other way and nothing is corrected, nor does anything fail.
TEST_F(TraceDrawing, MarginsLargerThanTheSize)
{
    const ScreenFrame inverted{100, 80, 300, 250, 200, 150};  // plot 450 x 270 backwards
    std::vector<uint16_t> p(500, 128);
    p[499] = 0;
    const auto lines = draw(1, p, inverted);
    ASSERT_EQ(lines.size(), 4u + 2 * 499);
    // w = -0.9, u = -270/256: x(498) = 300 + trunc(-448.2), y(128) = 200 + trunc(127 u),
    // y(0) = 200 + trunc(255 u).
    EXPECT_EQ(lines[lines.size() - 4] + "\n" + lines[lines.size() - 3], segment(-148, 67, -149, -68));
}

TEST_F(TraceDrawing, NullArgumentsDrawNothing)
{
    const auto p = no_data();
    EXPECT_EQ(sdDisplayData(nullptr, &kFrame, 1, p.data(), &kColor), 0);
    EXPECT_EQ(sdDisplayData(dc.get(), nullptr, 1, p.data(), &kColor), 0);
    EXPECT_EQ(sdDisplayData(dc.get(), &kFrame, 1, nullptr, &kColor), 0);
    EXPECT_EQ(sdDisplayData(dc.get(), &kFrame, 1, p.data(), nullptr), 0);
    EXPECT_EQ(std::string(qvxgdi_recording(dc.get())), "");
}

// ---- graticule -------------------------------------------------------------

TEST(GridDrawing, DottedDivisionsAndSolidCentreTicks)
{
    Dc dc{qvxgdi_create_recorder()};
    ASSERT_EQ(sdMainPanelDrawGrid(dc.get(), &kFrame), 1);
    const auto lines = lines_of(dc.get());

    std::vector<std::string> expected = {"CreatePen 2 1 #646464 -> pen1", "SelectObject pen1 -> pen0"};
    auto add = [&](int x0, int y0, int x1, int y1) {
        expected.push_back("MoveToEx " + std::to_string(x0) + " " + std::to_string(y0));
        expected.push_back("LineTo " + std::to_string(x1) + " " + std::to_string(y1));
    };
    for (int i = 0; i <= 8; ++i)  // 32 units per division
        add(10, 10 + 32 * i, 510, 10 + 32 * i);
    for (int i = 0; i <= 10; ++i)  // 50 units per division
        add(10 + 50 * i, 10, 10 + 50 * i, 266);
    expected.insert(expected.end(), {"SelectObject pen0 -> pen1", "DeleteObject pen1", "CreatePen 0 1 #646464 -> pen2",
                                     "SelectObject pen2 -> pen0"});
    for (int i = 0; i < 40; ++i) {  // every 6.4 units, truncated; half-length 5 about x = 260
        const int y = 10 + (64 * i) / 10;
        add(255, y, 265, y);
    }
    for (int i = 0; i < 50; ++i)  // every 10 units; half-length 3 about y = 138
        add(10 + 10 * i, 135, 10 + 10 * i, 141);
    expected.insert(expected.end(), {"SelectObject pen0 -> pen2", "DeleteObject pen2"});
    EXPECT_EQ(lines, expected);
    ASSERT_GE(lines.size(), 2u + 18 + 22 + 4 + 2 * 40);
    EXPECT_EQ(lines[2 + 18 + 22 + 4 + 2 * 39], "MoveToEx 255 259");  // the last tick above the bottom edge
}

TEST(GridDrawing, MarginsLargerThanTheSize)
{
    Dc dc{qvxgdi_create_recorder()};
    const ScreenFrame inverted{100, 80, 300, 250, 200, 150};  // dh = -45, dv = -33.75
    ASSERT_EQ(sdMainPanelDrawGrid(dc.get(), &inverted), 1);
    const auto lines = lines_of(dc.get());
    ASSERT_EQ(lines.size(), 2u + 2 * 20 + 4 + 2 * 90 + 2);
    EXPECT_EQ(lines[4], "MoveToEx 300 166");  // second horizontal line, y = trunc(200 - 33.75)
    EXPECT_EQ(lines[5], "LineTo -150 166");
    // First vertical-axis tick: half-length trunc(-4.5) = -4 about x = 75.
    EXPECT_EQ(lines[2 + 40 + 4], "MoveToEx 79 200");
    EXPECT_EQ(lines[2 + 40 + 5], "LineTo 71 200");
    EXPECT_EQ(lines.back(), "DeleteObject pen2");
}

TEST(GridDrawing, NullArgumentsDrawNothing)
{
    Dc dc{qvxgdi_create_recorder()};
    EXPECT_EQ(sdMainPanelDrawGrid(nullptr, &kFrame), 0);
    EXPECT_EQ(sdMainPanelDrawGrid(dc.get(), nullptr), 0);
    EXPECT_EQ(std::string(qvxgdi_recording(dc.get())), "");
}

// ---- on a raster ---------------------------------------------------------------

// A reduced record drawn on an image: the trace lies on the row of its code,
// the graticule's centre ticks where the grid puts them.
TEST(ScreenRaster, TraceSitsOnItsCodeRow)
{
    Dc dc{qvxgdi_create_image(520, 276, 0x000000)};
    ASSERT_TRUE(dc);
    std::vector<uint16_t> record(10240, 64);
    for (std::size_t i = 5000; i < 5100; ++i)
        record[i] = 192;  // a pulse in the middle of the screen
    TriggerSettings t{};
    t.DeepMemory = 10;
    std::vector<uint16_t> points(500);
    ASSERT_EQ(sdGetDisplayData(&t, points.data(), record.data()), 1);
    ASSERT_EQ(sdMainPanelDrawGrid(dc.get(), &kFrame), 1);
    const TraceColor yellow{255, 255, 0};
    ASSERT_EQ(sdDisplayData(dc.get(), &kFrame, 1, points.data(), &yellow), 1);

    // Code 64 is row 10 + 191; code 192 row 10 + 63; the pulse covers
    // samples 5000..5099, points 250..254.
    EXPECT_EQ(qvxgdi_pixel(dc.get(), 100, 201), 0xFFFF00u);
    EXPECT_EQ(qvxgdi_pixel(dc.get(), 100, 200), 0x000000u);
    EXPECT_EQ(qvxgdi_pixel(dc.get(), 100, 203), 0x000000u);  // 202 is a grid line
    EXPECT_EQ(qvxgdi_pixel(dc.get(), 262, 73), 0xFFFF00u);
    EXPECT_EQ(qvxgdi_pixel(dc.get(), 262, 201), 0x000000u);
    // A solid centre tick away from the trace.
    EXPECT_EQ(qvxgdi_pixel(dc.get(), 258, 16), 0x646464u);
}

}  // namespace
