// A capture as libqvx keeps it: the public record followed by the storage
// its pointers lead to and the SDK records it was taken with.
#pragma once

#include <cstdint>
#include <vector>

#include "pelorin.h"
#include "qvx.h"

namespace qvx::api {

struct Capture : qvx_capture_data {
    std::vector<std::uint16_t> code_store[2];
    std::vector<double> volt_store[2];
    TriggerSettings trigger{};       // the SDK's record, record-length code 10
    std::uint16_t position[2] = {};  // screen positions of both channels
    std::uint16_t volt_index[2] = {};
    // The acquisition type that made the record, its count, and how many
    // captures it holds; an envelope's lower edge per channel.
    qvx_acquisition acquisition{QVX_ACQUIRE_NORMAL, 0, 1, 0};
    std::vector<std::uint16_t> low_code_store[2];
    std::vector<double> low_volt_store[2];
    // Loaded from a stored reference: no SDK record to draw it with.
    bool reference = false;
};

// The capture behind a public pointer (every qvx_capture_data the library
// hands out is a Capture).
inline const Capture &impl(const qvx_capture_data &c) { return static_cast<const Capture &>(c); }

// QVX_OK when `capture` is a live capture and `channel` one it holds;
// otherwise QVX_E_ARG with the reason.
qvx_status check_captured_channel(const qvx_capture_data *capture, std::uint32_t channel);

}  // namespace qvx::api
