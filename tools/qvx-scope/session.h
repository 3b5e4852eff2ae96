// One instrument driven through the SDK cycle: settings, autoset, frames.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "pelorin.h"

namespace qvx::scope {

struct ChannelSetup {
    std::uint16_t volt_index = 6;
    bool enabled = true;
};

struct Setup {
    ChannelSetup ch[2];
    std::uint16_t timebase = 16;        // TimebaseIndex
    std::uint16_t trigger_source = 0;   // 0 CH1, 1 CH2
    std::uint16_t trigger_slope = 0;    // 0 rising, 1 falling
    std::uint16_t trigger_position = 50;
    int trigger_level = -1;  // screen level 0..255; -1: the trigger channel's zero
};

// One captured frame, both channels, as the driver library delivered it.
struct Frame {
    std::vector<std::uint16_t> raw[2];  // 10240 codes each
};

class Session {
public:
    explicit Session(std::uint32_t device) : device_(device) {}

    // Reads the level table. False when the instrument does not answer.
    bool read_levels();
    // Runs autoset and takes its results into the setup.
    void autoset(Setup &setup);
    // Sends the setup to the instrument and arms the first capture.
    void apply(const Setup &setup);
    // Polls sdGetData until one frame is read or timeout_ms pass.
    bool acquire(Frame &frame, int timeout_ms);

    const TriggerSettings &trigger() const { return trigger_; }
    const OffsetSettings &offsets() const { return offsets_; }
    std::uint32_t device() const { return device_; }

private:
    std::uint32_t device_;
    ChannelLevelTable levels_{};
    TriggerSettings trigger_{0, 2, 16, 50, 10, 0};
    SweepSettings sweep_{0, 0, 0, 0, 0};
    OffsetSettings offsets_{64, 192, 128, 128, 128};
    std::uint16_t volts_[2] = {6, 6};
    std::vector<std::uint16_t> buffers_[2] = {std::vector<std::uint16_t>(65536),
                                              std::vector<std::uint16_t>(65536)};
};

}  // namespace qvx::scope
