// Reduction of a channel record to 500 display points: 250 groups, each
// giving its smallest and largest sample in the order they occurred, so that
// peaks and edges survive on the screen.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#include <immintrin.h>
#endif

#include "frame/sdk_internal.h"
#include "display.h"
#include "pelorin.h"

namespace qvx::sdk::display {
namespace {

constexpr std::size_t kGroups = kPoints / 2;

struct WindowShape {
    std::size_t length;         // samples on the screen
    double source_factor;       // source index of the trigger per percent
    std::size_t screen_factor;  // window index of the trigger per percent
};

constexpr WindowShape window_shape(std::uint16_t record_code)
{
    // The short record shows 10000 of its 10240 samples, the deep buffer
    // 500000 of 524288; the trigger keeps its share of both.
    return record_code == kShortRecordCode ? WindowShape{10000, 102.4, 100} : WindowShape{500000, 5242.88, 5000};
}

// Writes the group's first extreme, then the other one. Min and max are
// plain reductions the compiler vectorises; they run on the samples with
// the top bit flipped, as signed words, because baseline x86 vectors have
// signed 16-bit min/max only. Which extreme came first is then the first
// sample equal to either, found a vector-sized block at a time. A flat group
// gives its value twice.
#if defined(__SSE2__)
inline __m128i load8(const std::uint16_t *p) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p)); }
inline __m128i broadcast_word0(__m128i v) { return _mm_shuffle_epi32(_mm_shufflelo_epi16(v, 0), 0); }

// Writes the group's extremes in the order they came, given both in every
// lane of lo_codes and hi_codes: the first vector of the group that holds
// either decides, by the lowest bit of its byte masks.
template <std::size_t Vectors>
inline void first_extreme(const std::uint16_t *g, __m128i lo_codes, __m128i hi_codes, std::uint16_t *out)
{
    const auto lo = static_cast<std::uint16_t>(_mm_cvtsi128_si32(lo_codes));
    const auto hi = static_cast<std::uint16_t>(_mm_cvtsi128_si32(hi_codes));
    out[0] = hi;
    out[1] = lo;
    if (lo == hi)
        return;
    for (std::size_t k = 0; k < Vectors; ++k) {
        const __m128i v = load8(g + 8 * k);
        const unsigned at_lo = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi16(v, lo_codes)));
        const unsigned at_hi = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi16(v, hi_codes)));
        const unsigned either = at_lo | at_hi;
        if (either == 0)
            continue;
        if (at_lo & either & (0u - either)) {  // the minimum came first: a rising group
            out[0] = lo;
            out[1] = hi;
        }
        return;
    }
}
#endif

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

#if defined(__SSE2__)
// The same with SSE2 words, a group of L samples as L / 8 vectors: the
// vertical min and max (on flipped samples, as above), folded across the
// lanes so that every lane holds the group's extreme, then the first vector
// that holds either extreme, whose byte masks tell which came first.
template <std::size_t L>
inline void reduce_group_sse2(const std::uint16_t *g, std::uint16_t *out)
{
    static_assert(L % 8 == 0);
    constexpr std::size_t kVectors = L / 8;
    const __m128i flip = _mm_set1_epi16(std::int16_t(0x8000));
    __m128i lo = _mm_xor_si128(load8(g), flip), hi = lo;
    for (std::size_t k = 1; k < kVectors; ++k) {
        const __m128i v = _mm_xor_si128(load8(g + 8 * k), flip);
        lo = _mm_min_epi16(lo, v);
        hi = _mm_max_epi16(hi, v);
    }
    lo = _mm_min_epi16(lo, _mm_shuffle_epi32(lo, 0x4E));
    hi = _mm_max_epi16(hi, _mm_shuffle_epi32(hi, 0x4E));
    lo = _mm_min_epi16(lo, _mm_shuffle_epi32(lo, 0xB1));
    hi = _mm_max_epi16(hi, _mm_shuffle_epi32(hi, 0xB1));
    lo = _mm_min_epi16(lo, _mm_shufflehi_epi16(_mm_shufflelo_epi16(lo, 0xB1), 0xB1));
    hi = _mm_max_epi16(hi, _mm_shufflehi_epi16(_mm_shufflelo_epi16(hi, 0xB1), 0xB1));
    first_extreme<kVectors>(g, _mm_xor_si128(lo, flip), _mm_xor_si128(hi, flip), out);
}

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define QVX_DISPLAY_SSE41 1
// The same where the processor has SSE4.1 (chosen at run time): unsigned
// word min and max need no flip, and one phminposuw folds the lanes.
template <std::size_t L>
__attribute__((target("sse4.1"))) void reduce_window_sse41(const std::uint16_t *window, std::uint16_t *points)
{
    constexpr std::size_t kVectors = L / 8;
    const __m128i ones = _mm_set1_epi16(-1);
    for (std::size_t grp = 0; grp < kGroups; ++grp) {
        const std::uint16_t *g = window + grp * L;
        __m128i lo = load8(g), hi = lo;
        for (std::size_t k = 1; k < kVectors; ++k) {
            const __m128i v = load8(g + 8 * k);
            lo = _mm_min_epu16(lo, v);
            hi = _mm_max_epu16(hi, v);
        }
        // The max as the complement of the least complement.
        const __m128i lo_codes = broadcast_word0(_mm_minpos_epu16(lo));
        const __m128i hi_codes = _mm_xor_si128(broadcast_word0(_mm_minpos_epu16(_mm_xor_si128(hi, ones))), ones);
        first_extreme<kVectors>(g, lo_codes, hi_codes, points + 2 * grp);
    }
}
#endif

template <std::size_t L>
void reduce_window(const std::uint16_t *window, std::uint16_t *points, Isa isa)
{
#if QVX_DISPLAY_SSE41
    static const bool sse41 = __builtin_cpu_supports("sse4.1");
    if (sse41 && isa == Isa::Best) {
        reduce_window_sse41<L>(window, points);
        return;
    }
#endif
    for (std::size_t g = 0; g < kGroups; ++g)
        reduce_group_sse2<L>(window + g * L, points + 2 * g);
}
#else
template <std::size_t L>
void reduce_window(const std::uint16_t *window, std::uint16_t *points, Isa)
{
    for (std::size_t g = 0; g < kGroups; ++g)
        reduce_group<L, 8>(window + g * L, points + 2 * g);
}
#endif

}  // namespace

void decimate_for_display(std::uint16_t trigger_position, std::span<std::uint16_t, kPoints> points,
                          std::span<const std::uint16_t> source, std::uint16_t record_code, Isa isa)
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
        reduce_window<40>(window, points.data(), isa);
    else
        reduce_window<2000>(window, points.data(), isa);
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
            trigger->TriggerPosition,
            std::span<std::uint16_t, qvx::sdk::display::kPoints>(points, qvx::sdk::display::kPoints),
            std::span<const std::uint16_t>(source, qvx::sdk::display::source_length(code)), code);
        return 1;
    });
}
