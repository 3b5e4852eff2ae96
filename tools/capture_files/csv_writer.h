// capture.csv: a column line `time,CH1,CH2` (the captured channels), the
// metadata in `#` lines, then one line per sample: seconds from the trigger
// point and volts. sigrok-cli (-I csv:comment_leader=#:column_formats=t,2a),
// numpy (genfromtxt(names=True)) and pandas (read_csv(comment='#')) read it.
#pragma once

#include <string>

#include "capture_view.h"

namespace qvx::files {

// The column line and the metadata lines of a file whose captures look like
// `first` (the channels, V/div, coupling, sample rate, trigger); `time_axis`
// says where time 0 is.
std::string csv_head(const CaptureView &first, const Identity &who,
                     const char *time_axis = "seconds from the trigger point");

// Appends one line per sample; `time_shift` seconds are added to every time
// (0 for a single capture: time 0 is its trigger point).
void append_csv_rows(std::string &out, const CaptureView &capture, double time_shift = 0);

// A whole single-capture file.
std::string capture_csv(const CaptureView &capture, const Identity &who);

}  // namespace qvx::files
