// Shared by the instrument-settings exports: the vertical ranges and the
// vendor requests the settings travel in.
#pragma once

#include <cstdint>

#include "../link/device_link.h"

namespace qvx::settings {

// Vertical ranges per channel, numbered by VoltIndex 0..8 (10 mV to 5 V per
// division). A larger index has no gain code, switch bits or level pair, so
// the exports refuse it before anything is sent.
inline constexpr std::uint16_t kVoltIndexCount = 9;
constexpr bool valid_volt_index(std::uint16_t volt) { return volt < kVoltIndexCount; }

// Vendor requests of the instrument settings.
inline constexpr std::uint8_t kStoreRequest = 0xA2;
inline constexpr std::uint8_t kOffsetRequest = 0xB4;
inline constexpr std::uint8_t kSwitchRequest = 0xB5;

// Bulk command codes.
inline constexpr std::uint8_t kFilterCommand = 0x00;
inline constexpr std::uint8_t kGainCommand = 0x07;

// The switch and offset requests carry a 17-byte data stage.
inline constexpr std::uint32_t kLevelStageLength = 17;

// Opens the instrument under `index` and sends `stage` (contiguous bytes) in
// vendor request `request`; false when it does not open or the request fails.
template <class Stage>
bool send_stage(std::uint16_t index, std::uint8_t request, Stage &stage)
{
    link::Handle h = link::open_device(link::device_name(index));
    if (!h)
        return false;
    return link::vendor_request(index, h.get(), request, 0, link::kToDevice, stage.data(),
                                std::uint32_t(stage.size())) != 0;
}

}  // namespace qvx::settings
