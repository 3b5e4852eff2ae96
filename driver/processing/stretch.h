// Linear stretch of a channel record around its trigger point (time base 5).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "quarvex.h"

namespace qvx::processing {

struct StretchLayout {
    std::size_t length;               // destination entries: 40000 or 10240
    std::size_t source_trigger;       // s
    std::size_t destination_trigger;  // d
    double factor;                    // destination entries per source sample: 33.5 or 67
};

// The layout a settings record asks for; nullopt for trigger positions above
// 100 percent, which lie outside the record.
std::optional<StretchLayout> stretch_layout(const TriggerSettings &settings);

// Writes all layout.length destination entries from the 10240 source
// samples: the source around s spread by the factor and interpolated
// linearly, s landing on d. Source reads stay within 0..10239.
void stretch_record(const StretchLayout &layout, const std::uint16_t *source, std::uint16_t *destination);

}  // namespace qvx::processing
