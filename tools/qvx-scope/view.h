// What the pictures show of a capture: each channel's display points and
// measurements, and the time base, rate and trigger, all from libqvx.
#pragma once

#include <memory>

#include "qvx.h"
#include "render.h"

namespace qvx::scope {

// Releases a capture with the library's own function.
struct CaptureFree {
    void operator()(qvx_capture_data *c) const { qvx_capture_free(c); }
};
using CapturePtr = std::unique_ptr<qvx_capture_data, CaptureFree>;

// The view of `capture`. A channel that was not captured, or that autoset
// found no signal on (signal[c] == 0), is shown as without signal.
ScreenInfo describe(const qvx_capture_data &capture, const int signal[2]);

}  // namespace qvx::scope
