// Software trigger in a deep record: find a level crossing and move the
// 10240 samples around it to the front of the record, the crossing at the
// window position the trigger position asks for.
#include <algorithm>
#include <array>
#include <cstdlib>

#include "frame/sdk_internal.h"

namespace qvx::sdk {

namespace {

constexpr int kRecord = 32768;  // deep record
constexpr int kWindow = 10240;  // the display's window
constexpr int kReach = 40;      // samples before and after a crossing that must lie apart
constexpr int kNear = 10;       // a crossing lies within this many codes of the level
constexpr int kMaxCandidates = kRecord - kWindow;

// Window index of the crossing: p percent of the window, truncated, taken
// as 16 bits and limited to the window.
int window_index(double Percent)
{
    const auto t = uint16_t(int64_t(Percent * 102.4));
    return std::min<int>(t, kWindow - 1);
}

// Rewrites entries 0..10239 so that W(T + m) = record(F + m). Positions
// whose source lies outside the record keep their old content.
void move_window(uint16_t *Record, int T, int F)
{
    std::array<uint16_t, kWindow> w;
    std::copy_n(Record, kWindow, w.begin());
    const int shift = F - T;
    const int first = std::max(0, -shift);
    const int last = std::min(kWindow, kRecord - shift);  // exclusive
    for (int k = first; k < last; ++k)
        w[k] = Record[k + shift];
    std::copy(w.begin(), w.end(), Record);
}

}  // namespace

}  // namespace qvx::sdk

using namespace qvx::sdk;

extern "C" {

PLR_API uint16_t QVX_CALL sdSoftFindTriggerPoint(uint32_t TriggerPosition, uint32_t /*Ignored*/, uint32_t TriggerLevel,
                                                 uint32_t Slope, uint16_t *Record)
{
    return guarded<uint16_t>(0, [&]() -> uint16_t {
        if (!Record)
            return 0;
        const int T = window_index(low16(TriggerPosition));
        const int level = 255 - int(low16(TriggerLevel));
        const bool rising = low16(Slope) == 0;
        const int S = std::max(T, kReach);
        // Keep the sample 40 places after every candidate inside the record.
        const int E = kWindow - T < kReach ? T + kMaxCandidates - kReach : T + kMaxCandidates;

        int F = T;
        for (int i = S; i < E; ++i) {
            if (std::abs(int(Record[i]) - level) >= kNear)
                continue;
            const int before = Record[i - kReach];
            const int after = Record[i + kReach];
            if (rising ? (before < level && after > level) : (before > level && after < level)) {
                F = i;
                break;
            }
        }
        move_window(Record, T, F);
        return uint16_t(F);
    });
}

PLR_API uint16_t QVX_CALL sdSoftFindTriggerPointCopy(uint32_t TriggerPosition, uint32_t TriggerIndex, uint16_t *Record)
{
    return guarded<uint16_t>(0, [&]() -> uint16_t {
        if (!Record)
            return 0;
        // Here the position is a signed 16-bit value.
        const int T = window_index(int16_t(low16(TriggerPosition)));
        move_window(Record, T, low16(TriggerIndex));
        return 1;
    });
}

}  // extern "C"
