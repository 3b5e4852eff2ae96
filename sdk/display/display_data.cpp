// Reduction of a channel record to 500 display points: 250 groups, each
// giving its smallest and largest sample in the order they occurred, so that
// peaks and edges survive on the screen.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "frame/sdk_internal.h"
#include "display.h"
#include "pelorin.h"

namespace qvx::sdk::display {
namespace {

constexpr std::size_t kGroups = kPoints / 2;

struct WindowShape {
    std::size_t length;    // samples on the screen
    double source_factor;  // source index of the trigger per percent
    std::size_t screen_factor;  // window index of the trigger per percent
};

constexpr WindowShape window_shape(std::uint16_t record_code)
{
    // The short record shows 10000 of its 10240 samples, the deep buffer
    // 500000 of 524288; the trigger keeps its share of both.
    return record_code == kShortRecordCode ? WindowShape{10000, 102.4, 100}
                                           : WindowShape{500000, 5242.88, 5000};
}

// Writes the group's first extreme, then the other one. Min and max are
// plain reductions the compiler vectorises; they run on the samples with
// the top bit flipped, as signed words, because baseline x86 vectors have
// signed 16-bit min/max only. Which extreme came first is then the first
// sample equal to either, found a vector-sized block at a time. A flat group
// gives its value twice.
template <std::size_t L, std::size_t Block>
inline void reduce_group(const std::uint16_t *g, std::uint16_t *out)
{
    static_assert(L % Block == 0);
    std::int16_t lo_s = INT16_MAX;
    std::int16_t hi_s = INT16_MIN;
    for (std::size_t j = 0; j < L; ++j) {
        const auto v = static_cast<std::int16_t>(g[j] ^ 0x8000u);
        lo_s = v < lo_s ? v : lo_s;
        hi_s = v > hi_s ? v : hi_s;
    }
    const auto lo = static_cast<std::uint16_t>(std::uint16_t(lo_s) ^ 0x8000u);
    const auto hi = static_cast<std::uint16_t>(std::uint16_t(hi_s) ^ 0x8000u);
    if (lo == hi) {
        out[0] = hi;
        out[1] = lo;
        return;
    }
    for (std::size_t base = 0; base < L; base += Block) {
        unsigned hit = 0;
        for (std::size_t k = 0; k < Block; ++k)
            hit |= unsigned(g[base + k] == lo) | unsigned(g[base + k] == hi);
        if (!hit)
            continue;
        for (std::size_t k = base;; ++k) {
            if (g[k] == lo) {  // the minimum came first: a rising group
                out[0] = lo;
                out[1] = hi;
                return;
            }
            if (g[k] == hi) {
                out[0] = hi;
                out[1] = lo;
                return;
            }
        }
    }
}

template <std::size_t L, std::size_t Block>
void reduce_window(const std::uint16_t *window, std::uint16_t *points)
{
    for (std::size_t g = 0; g < kGroups; ++g)
        reduce_group<L, Block>(window + g * L, points + 2 * g);
}

}  // namespace

void decimate_for_display(std::uint16_t trigger_position, std::span<std::uint16_t, kPoints> points,
                          std::span<const std::uint16_t> source, std::uint16_t record_code)
{
    const WindowShape shape = window_shape(record_code);
    // The trigger's source index t and window index c, each taken one
    // sample earlier when not at the start; the window is the source
    // shifted by t - c.
    auto t = static_cast<std::int64_t>(double(trigger_position) * shape.source_factor);
    auto c = static_cast<std::int64_t>(trigger_position) * std::int64_t(shape.screen_factor);
    if (t >= 1)
        --t;
    if (c >= 1)
        --c;
    // Positions above 100 percent would run past the source: hold the window
    // at its end instead.
    const std::int64_t last_start = std::int64_t(source.size()) - std::int64_t(shape.length);
    const std::int64_t start = std::clamp<std::int64_t>(t - c, 0, std::max<std::int64_t>(last_start, 0));
    if (start + std::int64_t(shape.length) > std::int64_t(source.size())) {
        std::fill(points.begin(), points.end(), kNoData);
        return;
    }
    const std::uint16_t *window = source.data() + start;
    if (record_code == kShortRecordCode)
        reduce_window<40, 8>(window, points.data());
    else
        reduce_window<2000, 8>(window, points.data());
}

}  // namespace qvx::sdk::display

extern "C" PLR_API uint16_t QVX_CALL sdGetDisplayData(const TriggerSettings *trigger, uint16_t *points,
                                                      const uint16_t *source)
{
    return qvx::sdk::guarded<uint16_t>(0, [&]() -> uint16_t {
        if (!trigger || !points || !source)
            return 0;
        const std::uint16_t code = trigger->DeepMemory;
        qvx::sdk::display::decimate_for_display(
            trigger->TriggerPosition, std::span<std::uint16_t, qvx::sdk::display::kPoints>(points, qvx::sdk::display::kPoints),
            std::span<const std::uint16_t>(source, qvx::sdk::display::source_length(code)), code);
        return 1;
    });
}
