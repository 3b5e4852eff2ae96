// What a capture offers beyond its record: the SDK's display points and its
// channels as waveforms to measure.
#include <cmath>
#include <mutex>
#include <string>
#include <vector>

#include "capture.h"
#include "internal.h"
#include "live_set.h"
#include "quarvex.h"
#include "units.h"

using namespace qvx::api;

namespace {

constexpr std::size_t kDisplayBuffer = 32768;

}  // namespace

namespace qvx::api {

qvx_status check_captured_channel(const qvx_capture_data *capture, std::uint32_t channel)
{
    if (!capture)
        return fail(QVX_E_ARG, "the capture is NULL");
    // Looked up by address before any field is read, so a freed or foreign pointer is refused
    // without being dereferenced.
    if (!live_captures().contains(capture))
        return fail(QVX_E_ARG, "the capture is not one of qvx_capture's (or was freed)");
    if (channel >= QVX_CHANNELS)
        return fail(QVX_E_ARG, "channel " + std::to_string(channel) + " is neither 0 (CH1) nor 1 (CH2)");
    // A channel that was disabled during the capture has a null codes pointer. The length must
    // equal kRecordLength because that is how many samples each store holds.
    if (!capture->codes[channel] || capture->length != kRecordLength)
        return fail(QVX_E_ARG, "channel " + std::to_string(channel + 1) + " was not captured");
    // Leaves the detail text alone; the exports that call this finish with ok(), which clears it.
    return QVX_OK;
}

}  // namespace qvx::api

extern "C" {

QVX_PUBLIC void qvx_capture_free(qvx_capture_data *capture)
{
    // remove() tests and claims the pointer in one locked step, so of two racing frees only one
    // deletes. The cast makes the delete run Capture's destructor, which releases the sample
    // vectors.
    if (capture && live_captures().remove(capture))
        delete static_cast<Capture *>(capture);
}

QVX_PUBLIC qvx_status qvx_display_points(const qvx_capture_data *capture, uint32_t channel,
                                         uint16_t points[500])
{
    return guarded([&] {
        if (qvx_status st = check_captured_channel(capture, channel); st != QVX_OK)
            return st;
        if (!points)
            return fail(QVX_E_ARG, "points is NULL");
        const Capture &c = impl(*capture);
        std::vector<std::uint16_t> display(kDisplayBuffer, 0);
        // A copy, because the SDK calls take a pointer to mutable settings and the capture is
        // const.
        TriggerSettings trigger = c.trigger;
        {
            // The stretch shares the SDK's sinc table.
            std::lock_guard lk(sdk_state_lock());
            // Works in two steps: the codes go into the scratch buffer, which sdGetDisplayData
            // then reduces to the caller's points.
            sdChannelDataBuffer(&trigger, 1, display.data(), c.code_store[channel].data());
            sdGetDisplayData(&trigger, points, display.data());
        }
        return ok();
    });
}

QVX_PUBLIC qvx_status qvx_capture_waveform(const qvx_capture_data *capture, uint32_t channel,
                                           qvx_waveform *out)
{
    return guarded([&] {
        if (qvx_status st = check_captured_channel(capture, channel); st != QVX_OK)
            return st;
        if (!out)
            return fail(QVX_E_ARG, "out is NULL");
        const Capture &c = impl(*capture);
        const double z = zero_code(c.position[channel]);
        const double scale = c.settings.channel[channel].volts_per_div / kCodesPerDiv;
        // Borrowed from the capture, not copied: the waveform is valid only until
        // qvx_capture_free.
        out->volts = capture->volts[channel];
        out->count = capture->length;
        out->dx = capture->dx;
        if (c.settings.channel[channel].coupling == QVX_COUPLING_GND) {
            out->clip_low = -INFINITY;  // the ground line is drawn, not converted
            out->clip_high = INFINITY;
        } else {
            // The same formula as in make_capture, so a sample at code 0 or 255 equals its limit
            // exactly and levels_of marks it as clipped. With z = 128 and scale = 0.04 the limits
            // are -5.12 V and 5.08 V.
            out->clip_low = (0.0 - z) * scale;
            out->clip_high = (255.0 - z) * scale;
        }
        return ok();
    });
}

QVX_PUBLIC qvx_status qvx_measure_capture(const qvx_capture_data *capture, uint32_t channel,
                                          int32_t measurement, double *value)
{
    qvx_waveform w{};
    if (qvx_status st = qvx_capture_waveform(capture, channel, &w); st != QVX_OK)
        return st;
    // A bad measurement number or a NULL value is refused here, after the capture and channel have
    // been checked.
    return qvx_measure(&w, measurement, value);
}

}  // extern "C"
