// The pixels of a one-pixel line, as GDI steps them: one pixel per step along
// the major axis, end point excluded, the minor coordinate rounded to nearest
// with halves toward the smaller coordinate (so a line and its reverse cover
// the same pixels apart from their end points).
#pragma once

#include <cstdint>

namespace qvxgdi {

// floor(a / b) for b > 0.
constexpr int64_t floor_div(int64_t a, int64_t b)
{
    const int64_t q = a / b;
    return (a % b != 0 && a < 0) ? q - 1 : q;
}

// p / q rounded to nearest, halves down, for q > 0.
constexpr int64_t round_half_down(int64_t p, int64_t q) { return floor_div(2 * p + q - 1, 2 * q); }

struct LineSteps {
    int64_t x0, y0, dx, dy;
    int64_t steps;  // number of pixels: max(|dx|, |dy|)
    bool x_major;

    LineSteps(int64_t ax, int64_t ay, int64_t bx, int64_t by)
        : x0(ax), y0(ay), dx(bx - ax), dy(by - ay)
    {
        const int64_t adx = dx < 0 ? -dx : dx;
        const int64_t ady = dy < 0 ? -dy : dy;
        x_major = adx >= ady;
        steps = x_major ? adx : ady;
    }

    // Pixel of step i (0 <= i < steps).
    int64_t x(int64_t i) const { return x_major ? x0 + (dx < 0 ? -i : i) : x0 + round_half_down(i * dx, steps); }
    int64_t y(int64_t i) const { return x_major ? y0 + round_half_down(i * dy, steps) : y0 + (dy < 0 ? -i : i); }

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
