// What the file writers need of one capture: the volts of each captured
// channel on a common time axis, and the settings that go into the metadata.
#pragma once

#include <cstddef>
#include <string>

#include "qvx.h"

namespace qvx::files {

struct ChannelTrace {
    const double *volts = nullptr;  // nullptr: the channel was not captured
    double volts_per_div = 0;
    int coupling = QVX_COUPLING_DC;
};

struct CaptureView {
    std::size_t length = 0;  // samples per captured channel
    double x0 = 0;           // seconds of sample 0 from the trigger point
    double dx = 0;           // seconds between samples
    ChannelTrace ch[QVX_CHANNELS];
    int trigger_source = QVX_TRIGGER_CH1;
    int trigger_slope = QVX_SLOPE_RISING;
    double trigger_level = 0;     // volts
    double trigger_position = 0;  // fraction of the record before the trigger
    bool triggered = true;

    int captured_channels() const;
    // Same channels, sample interval and length: captures that can share a file.
    bool same_layout(const CaptureView &other) const;
};

// The view of a libqvx capture (valid while the capture lives).
CaptureView view_of(const qvx_capture_data &capture);

// What names the instrument in the metadata.
struct Identity {
    std::string instrument;  // "Quarvex DSO qvx-0"
    std::string date;        // ISO 8601 UTC, "2026-12-25T12:00:00Z"
};

std::string utc_now_iso8601();

// Sample rate in hertz of a sample interval, as an exact integer when it is
// one ("100000000"), otherwise with the digits it needs.
std::string rate_text(double dx);

}  // namespace qvx::files
