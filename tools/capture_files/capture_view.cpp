/*
 * Builds the CaptureView of a libqvx capture and formats the date and sample rate for the
 * metadata. The view borrows the sample arrays, and their null pointers decide both the channel
 * count and the layout comparison.
 */
#include "capture_view.h"

#include <cmath>
#include <cstdio>
#include <ctime>

namespace qvx::files {

int CaptureView::captured_channels() const
{
    int n = 0;
    for (const auto &c : ch)
        n += c.volts != nullptr;
    return n;
}

bool CaptureView::same_layout(const CaptureView &o) const
{
    for (int c = 0; c < QVX_CHANNELS; ++c)
        if ((ch[c].volts == nullptr) != (o.ch[c].volts == nullptr))
            return false;
    // dx is compared exactly, without a tolerance; V/div, coupling and trigger settings play no
    // part.
    return length == o.length && dx == o.dx;
}

CaptureView view_of(const qvx_capture_data &capture)
{
    CaptureView v;
    v.length = capture.length;
    v.x0 = capture.x0;
    v.dx = capture.dx;
    for (int c = 0; c < QVX_CHANNELS; ++c) {
        v.ch[c].volts = capture.volts[c];
        v.ch[c].volts_per_div = capture.settings.channel[c].volts_per_div;
        v.ch[c].coupling = capture.settings.channel[c].coupling;
    }
    v.trigger_source = capture.settings.trigger_source;
    v.trigger_slope = capture.settings.trigger_slope;
    v.trigger_level = capture.settings.trigger_level;
    v.trigger_position = capture.settings.trigger_position;
    v.triggered = capture.triggered != 0;
    return v;
}

std::string utc_now_iso8601()
{
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

std::string rate_text(double dx)
{
    const double rate = 1.0 / dx;
    char buf[48];
    // 1.0 / dx can miss an integer by a rounding error, so the tolerance is relative: 1e-8 gives
    // 100000000, while 3 gives 0.333... and takes the 17-digit branch.
    if (std::fabs(rate - std::round(rate)) < 1e-6 * rate && rate < 1e15)
        std::snprintf(buf, sizeof buf, "%.0f", std::round(rate));
    else
        std::snprintf(buf, sizeof buf, "%.17g", rate);
    return buf;
}

}  // namespace qvx::files
