// The pixels of a one-pixel line, as GDI steps them: one pixel per step along
// the major axis, end point excluded, the minor coordinate rounded to nearest
// with halves toward the smaller coordinate (so a line and its reverse cover
// the same pixels apart from their end points).
#pragma once

#include <cstdint>

namespace qvxgdi {

// i * d / s rounded to nearest, halves toward the smaller value, for
// 0 <= i < s and |d| <= s: the minor-axis offset of step i. Exact over the
// whole 32-bit coordinate range (i * |d| < 2^64).
constexpr int64_t minor_offset(int64_t i, int64_t d, int64_t s)
{
    const uint64_t p = uint64_t(i) * uint64_t(d < 0 ? -d : d);
    const uint64_t us = uint64_t(s);
    const uint64_t q = p / us, r = p % us;
    if (d >= 0)
        return int64_t(q + (2 * r + us - 1) / (2 * us));
    return -int64_t(q + (2 * r + us) / (2 * us));
}

struct LineSteps {
    int64_t x0, y0, dx, dy;
    int64_t steps;  // number of pixels: max(|dx|, |dy|)
    bool x_major;

    LineSteps(int64_t ax, int64_t ay, int64_t bx, int64_t by) : x0(ax), y0(ay), dx(bx - ax), dy(by - ay)
    {
        const int64_t adx = dx < 0 ? -dx : dx;
        const int64_t ady = dy < 0 ? -dy : dy;
        x_major = adx >= ady;
        steps = x_major ? adx : ady;
    }

    // Pixel of step i (0 <= i < steps).
    int64_t x(int64_t i) const { return x_major ? x0 + (dx < 0 ? -i : i) : x0 + minor_offset(i, dx, steps); }
    int64_t y(int64_t i) const { return x_major ? y0 + minor_offset(i, dy, steps) : y0 + (dy < 0 ? -i : i); }

    // The steps [first, last) whose major coordinate lies in [0, extent):
    // bounds the work of a clipped line by the image size.
    void clip_major(int64_t extent, int64_t &first, int64_t &last) const
    {
        const int64_t start = x_major ? x0 : y0;
        const bool down = x_major ? dx < 0 : dy < 0;
        // Step i is at start + i (or start - i when stepping down).
        int64_t lo = down ? start - (extent - 1) : -start;
        int64_t hi = down ? start + 1 : extent - start;
        first = lo < 0 ? 0 : lo;
        last = hi > steps ? steps : hi;
        if (last < first)
            last = first;
    }
};

}  // namespace qvxgdi
