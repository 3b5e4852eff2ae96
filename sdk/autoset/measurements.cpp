/*
 * Both measurements start from the extremes of the judged span. One subtracts them; the other
 * halves their sum into a threshold and walks the samples through a three-phase search for a fall,
 * a rise and a second fall. No state outlives a call.
 */
#include "measurements.h"

#include <cstdlib>

namespace qvx::sdk::autoset {

Extremes judged_extremes(std::span<const std::uint16_t> record)
{
    // With 100 samples or fewer the loop never runs and these values stand, so peak_to_peak gives
    // 255.
    Extremes e{0, 255};
    for (std::size_t i = kJudgedFirst; i < kJudgedEnd && i < record.size(); ++i) {
        const std::uint16_t s = record[i];
        e.largest = s > e.largest ? s : e.largest;
        e.smallest = s < e.smallest ? s : e.smallest;
    }
    return e;
}

std::uint16_t peak_to_peak(std::span<const std::uint16_t> record, Extremes *extremes)
{
    const Extremes e = judged_extremes(record);
    if (extremes)
        *extremes = e;
    return static_cast<std::uint16_t>(std::abs(int(e.largest) - int(e.smallest)));
}

std::uint16_t measure_period(std::span<const std::uint16_t> record)
{
    // The scan below indexes up to kScanEnd - 1 with no further check.
    if (record.size() < kScanEnd)
        return std::uint16_t(kScanEnd);
    const Extremes e = judged_extremes(record);
    const int mid = (int(e.largest) + int(e.smallest)) / 2;
    constexpr int kBand = 6;

    // A sample inside the band keeps the last class, so a crossing counts at
    // the first sample that leaves the band on the other side.
    bool previous_high = record[0] > mid;
    bool current_high = previous_high;
    enum { SeekFirstFall, SeekRise, SeekSecondFall } phase = SeekFirstFall;
    std::size_t start = 0;
    for (std::size_t i = kJudgedFirst + 1; i < kScanEnd; ++i) {
        const int s = record[i];
        // Extremes 200 and 50 give mid 125: codes from 132 up are high, up to 118 low.
        if (s - kBand > mid) {
            previous_high = current_high;
            current_high = true;
        } else if (s + kBand < mid) {
            previous_high = current_high;
            current_high = false;
        } else {
            continue;
        }
        const bool falling = previous_high && !current_high;
        const bool rising = !previous_high && current_high;
        switch (phase) {
        case SeekFirstFall:
            if (falling) {
                start = i;
                phase = SeekRise;
            }
            break;
        case SeekRise:
            if (rising)
                phase = SeekSecondFall;
            break;
        case SeekSecondFall:
            // Falls found at samples 300 and 1300, with a rise between them, give 1000.
            if (falling)
                return static_cast<std::uint16_t>(i - start);
            break;
        }
    }
    return std::uint16_t(kScanEnd);
}

}  // namespace qvx::sdk::autoset
