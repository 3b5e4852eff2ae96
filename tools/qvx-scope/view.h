// What the pictures show of a capture: each channel's display points and
// measurements, and the time base, rate and trigger, all from libqvx.
#pragma once

#include "qvx.h"
#include "qvx_owners.h"
#include "render.h"

namespace qvx::scope {

// The view of `capture`. A channel that was not captured, or that autoset
// found no signal on (signal[c] == 0), is shown as without signal.
ScreenInfo describe(const qvx_capture_data &capture, const int signal[2]);

}  // namespace qvx::scope
