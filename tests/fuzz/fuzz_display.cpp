// Display points and trace drawing with random records and frames:
// sdGetDisplayData over a source exactly as long as its record-length code
// asks for, sdDisplayData and sdMainPanelDrawGrid into a recording context.
// The recording must show every pen created, selected back out and deleted,
// and the lines of a trace inside the frame's plot area.
//
// Input: byte 0 picks the export; then TriggerSettings or ScreenFrame,
// style and colour; the rest, repeated, fills the points or the source.
#include <bitset>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "pelorin.h"
#include "qvxgdi.h"

namespace {

[[noreturn]] void fail(const char *what, const std::string &detail = {})
{
    std::fprintf(stderr, "display: %s %s\n", what, detail.c_str());
    std::abort();
}

std::vector<std::uint16_t> fill(const std::uint8_t *p, std::size_t n, std::size_t count)
{
    std::vector<std::uint16_t> v(count, 0);
    for (std::size_t i = 0; n >= 2 && i < count; ++i) {
        const std::size_t at = (2 * i) % (n - n % 2);
        v[i] = std::uint16_t(p[at] | p[at + 1] << 8);
    }
    return v;
}

struct DcDeleter {
    void operator()(HDC__ *dc) const { qvxgdi_destroy(dc); }
};

// Pens created, selected and deleted in the log; every coordinate of the
// line calls checked against the box when one is given.
void check_recording(const std::string &log, const std::int32_t *box)
{
    std::istringstream lines(log);
    std::string line;
    std::map<std::string, bool> pens;  // created pen -> deleted
    std::string selected = "pen0";
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string call;
        words >> call;
        const auto arrow = line.find(" -> ");
        const std::string result = arrow == std::string::npos ? "" : line.substr(arrow + 4);
        if (call == "CreatePen") {
            pens[result] = false;
        } else if (call == "SelectObject") {
            std::string object;
            words >> object;
            if (object.rfind("pen", 0) == 0)
                selected = object;
        } else if (call == "DeleteObject") {
            std::string object;
            words >> object;
            if (!pens.count(object))
                fail("deleted an object it did not create:", line);
            if (object == selected)
                fail("deleted the selected pen:", line);
            pens[object] = true;
        } else if ((call == "MoveToEx" || call == "LineTo") && box) {
            long x = 0, y = 0;
            words >> x >> y;
            if (x < box[0] || x > box[2] || y < box[1] || y > box[3])
                fail("line outside the plot area:", line);
        }
    }
    for (const auto &[pen, deleted] : pens)
        if (!deleted)
            fail("pen left undeleted:", pen);
    if (selected != "pen0")
        fail("the context's pen was not selected back:", selected);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 1)
        return 0;
    const std::uint8_t which = data[0] % 3;
    if (which == 0) {
        if (size < 13)
            return 0;
        TriggerSettings t;
        std::memcpy(&t, data + 1, sizeof t);
        const std::size_t length = t.DeepMemory == 10 ? 10240 : 524288;
        const std::vector<std::uint16_t> source = fill(data + 13, size - 13, length);
        std::vector<std::uint16_t> points(500, 0xFFFF);
        if (sdGetDisplayData(&t, points.data(), source.data()) != 1)
            fail("sdGetDisplayData result");
        // Every point is an extreme of its group: a value of the source.
        auto seen = std::make_unique<std::bitset<65536>>();
        for (std::uint16_t v : source)
            seen->set(v);
        for (std::uint16_t v : points)
            if (!seen->test(v))
                fail("a display point that is no source sample");
        return 0;
    }
    if (size < 1 + sizeof(ScreenFrame) + 4 + sizeof(TraceColor))
        return 0;
    ScreenFrame frame;
    std::memcpy(&frame, data + 1, sizeof frame);
    std::uint32_t style;
    std::memcpy(&style, data + 1 + sizeof frame, 4);
    TraceColor color;
    std::memcpy(&color, data + 5 + sizeof frame, sizeof color);
    const std::size_t head = 5 + sizeof frame + sizeof color;
    std::unique_ptr<HDC__, DcDeleter> dc(qvxgdi_create_recorder());
    if (!dc)
        fail("no recorder");
    const std::int32_t box[4] = {frame.Left, frame.Top, std::int32_t(frame.Width) - frame.Right,
                                 std::int32_t(frame.Height) - frame.Bottom};
    const bool sane = box[2] >= box[0] && box[3] >= box[1];
    if (which == 1) {
        const std::vector<std::uint16_t> points = fill(data + head, size - head, 500);
        if (sdDisplayData(dc.get(), &frame, style, points.data(), &color) != 1)
            fail("sdDisplayData result");
        // Lines stay inside the plot area; the dots of the other style sit
        // one unit right of their points.
        check_recording(qvxgdi_recording(dc.get()), sane && (style & 0xFFFF) == 1 ? box : nullptr);
    } else {
        if (sdMainPanelDrawGrid(dc.get(), &frame) != 1)
            fail("sdMainPanelDrawGrid result");
        check_recording(qvxgdi_recording(dc.get()), nullptr);
    }
    return 0;
}
