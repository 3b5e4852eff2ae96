// Trigger-point stretch: each source sample becomes a segment of F
// destination entries interpolated towards its neighbour, forwards from the
// trigger point and then backwards from it.
#include "stretch.h"

#include <algorithm>
#include <cmath>

#include "spectrum.h"

namespace qvx::processing {
namespace {

constexpr std::size_t kLast = kRecordLength - 1;

// Entries r = 0, 1, ... below factor: 34 for 33.5, 67 for 67.
std::size_t segment_entries(double factor) { return std::size_t(std::ceil(factor)); }

// Entry u of a segment, trunc(u slope + prev). With u < F it lies between
// prev and next, so it fits the 16-bit code.
inline std::uint16_t interpolate(int u, double slope, double prev)
{
    return static_cast<std::uint16_t>(static_cast<std::int32_t>(double(u) * slope + prev));
}

}  // namespace

std::optional<StretchLayout> stretch_layout(const TriggerSettings &settings)
{
    const unsigned position = settings.TriggerPosition;
    if (position > 100)
        return std::nullopt;
    StretchLayout layout{};
    const bool wide = settings.TimebaseIndex < 5;
    layout.length = wide ? 40000 : kRecordLength;
    layout.source_trigger = position == 100 ? kLast : std::size_t(double(position) * 102.4);
    if (!wide)
        layout.destination_trigger = layout.source_trigger;
    else
        layout.destination_trigger = position == 100 ? 29999 : 10000 + std::size_t(double(position) * 20000.0 / 100.0);
    layout.factor = settings.ChannelMode == 2 && settings.AlternateTrigger != 1 ? 67.0 : 33.5;
    return layout;
}

void stretch_record(const StretchLayout &layout, const std::uint16_t *source, std::uint16_t *destination)
{
    const std::size_t D = layout.length, s = layout.source_trigger, d = layout.destination_trigger;
    const double F = layout.factor;
    const std::size_t entries = segment_entries(F);

    // Forward: segment i starts at d + trunc(i F) and runs from source(s + i)
    // towards source(s + i + 1), the last sample repeated past the end.
    const double after = double(D - d) / F;
    double prev = source[s];
    for (std::size_t i = 0; double(i) < after; ++i) {
        const double next = source[std::min(s + i + 1, kLast)];
        const double slope = (next - prev) / F;
        const std::size_t start = d + std::size_t(double(i) * F);  // < D as i F < D - d
        if (start >= D)
            break;
        const int count = int(std::min(entries, D - start));  // segment entries, at most 67
        std::uint16_t *out = destination + start;
        for (int r = 0; r < count; ++r)
            out[r] = interpolate(r, slope, prev);
        prev = next;
    }

    // Backward: segment h starts at d - trunc(h F) and runs down from
    // source(s - h) towards source(s - h - 1), the first sample repeated
    // before the record's start.
    const double before = double(d) / F;
    prev = source[s];
    for (std::size_t h = 0; double(h) < before; ++h) {
        const double next = source[s >= h + 1 ? s - h - 1 : 0];
        const double slope = (next - prev) / F;
        const std::size_t back = std::size_t(double(h) * F);  // < d as h F < d
        if (back >= d)
            break;
        const std::size_t top = d - back;
        const int count = int(std::min(entries, top + 1));
        // Entry u lands at top - u; written in rising addresses.
        std::uint16_t *out = destination + (top + 1 - std::size_t(count));
        for (int j = 0; j < count; ++j)
            out[j] = interpolate(count - 1 - j, slope, prev);
        prev = next;
    }

    destination[0] = destination[1];
}

}  // namespace qvx::processing
