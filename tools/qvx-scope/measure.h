// Measurements of a captured channel through the C API's measurement
// functions (libqvx, qvx.h), the same ones applications and the Python
// package use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "qvx.h"

namespace qvx::scope {

// A measurement as the demo shows it: the value, or the status that says
// why there is none (QVX_E_CLIPPED: the trace leaves the screen;
// QVX_E_NO_PERIOD, QVX_E_NO_EDGE: the record does not allow it;
// QVX_E_UNRESOLVED: an edge faster than a sample), and the library's text
// of it (qvx_format_measurement: "2.06 V", "< 10 ns", "clipped").
struct Reading {
    std::optional<double> value;
    qvx_status status = QVX_OK;
    std::string text;
};

// `what` on channel `channel` of a capture, with the capture's clip limits
// (the screen's bottom and top edge).
Reading measure(const qvx_capture_data &capture, std::uint32_t channel, qvx_measurement what);

}  // namespace qvx::scope
