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
    bool dc = true;      // DC coupling; AC otherwise
    bool ground = false; // shown as the flat 0 V line (reaches the instrument as AC)
    int position = -1;   // screen position 0..255 (0 V at code 255 - position); -1: autoset's or the default
};

struct Setup {
    ChannelSetup ch[2];
    std::uint16_t timebase = 16;        // TimebaseIndex
    std::uint16_t trigger_source = 0;   // 0 CH1, 1 CH2
    std::uint16_t trigger_slope = 0;    // 0 rising, 1 falling
    std::uint16_t trigger_position = 50;
    double trigger_volts = 0;  // on the trigger source channel
    std::uint16_t sweep = 0;   // 0 auto, 1 normal, 2 single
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
    // Whether the last acquire forced the trigger (auto sweep, no trigger came).
    bool forced() const { return forced_; }

private:
    std::uint32_t device_;
    bool forced_ = false;
    ChannelLevelTable levels_{};
    TriggerSettings trigger_{0, 2, 16, 50, 10, 0};
    SweepSettings sweep_{0, 0, 0, 0, 0};
    OffsetSettings offsets_{64, 192, 128, 128, 128};
    std::uint16_t volts_[2] = {6, 6};
    std::vector<std::uint16_t> buffers_[2] = {std::vector<std::uint16_t>(65536),
                                              std::vector<std::uint16_t>(65536)};
};

}  // namespace qvx::scope
