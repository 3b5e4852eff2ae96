// What the sample-rate command and the channel-data readback both read from
// TriggerSettings: the record length, the trigger position and the time-base
// classes.
#pragma once

#include <algorithm>
#include <cstdint>

#include "quarvex.h"

namespace qvx::acq {

inline constexpr std::uint32_t kRecordLength = 10240;
inline constexpr std::uint32_t kDeepRecordLength = 32768;

// Time bases above this index are the slow ones: no post-trigger preset, a
// mode-4 request after the sample-rate command, and short reads.
inline constexpr std::uint16_t kLastFastTimebase = 24;
inline constexpr std::uint16_t kLastTimebase = 37;

inline std::uint32_t record_length(const TriggerSettings &s)
{
    return s.DeepMemory == 0 ? kRecordLength : kDeepRecordLength;
}

// Percent of the record before the trigger. Positions past the end of the
// record are taken as 100, the trigger at the record's end.
inline std::uint32_t trigger_percent(const TriggerSettings &s)
{
    return std::min<std::uint32_t>(s.TriggerPosition, 100);
}

}  // namespace qvx::acq
