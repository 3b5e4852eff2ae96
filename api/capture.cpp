// What a capture offers beyond its record: the SDK's display points and its
// channels as waveforms to measure.
#include <cmath>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "capture.h"
#include "internal.h"
#include "live_set.h"
#include "quarvex.h"
#include "scope.h"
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
    // Looked up by address alone, so a pointer that is not live is refused before the codes are
    // read through it.
    if (!live_captures().contains(capture))
        return fail(QVX_E_ARG, "the capture is not one of qvx_capture's (or was freed)");
    if (channel >= QVX_CHANNELS)
        return fail(QVX_E_ARG, "channel index " + std::to_string(channel) + " is neither 0 (CH1) nor 1 (CH2)");
    if (!capture->codes[channel] || capture->length != kRecordLength)
        return fail(QVX_E_ARG, "CH" + std::to_string(channel + 1) + " was not captured");
    return QVX_OK;
}

}  // namespace qvx::api

extern "C" {

QVX_PUBLIC void qvx_capture_free(qvx_capture_data *capture)
{
    // remove() tests and claims in one locked step, so of two frees of the same pointer only one
    // deletes. The cast back to Capture lets delete run the destructors of the vectors holding the
    // samples.
    if (capture && live_captures().remove(capture))
        delete static_cast<Capture *>(capture);
}

// Builds a capture without an instrument: checks the settings, copies the codes, computes volts
// from them, then fills the trigger record and time axis. The caller's arrays need only last for
// the call, and *out is written only on success.
QVX_PUBLIC qvx_status qvx_capture_from_codes(const qvx_settings *settings, const uint8_t *const codes[2],
                                             uint32_t length, int32_t triggered, qvx_capture_data **out)
{
    if (!settings || !codes || !out)
        return fail(QVX_E_ARG, "NULL argument");
    return guarded([&] {
        qvx_settings st;
        if (qvx_status s = check_settings(*settings, st, OffScreenLevel::clamp); s != QVX_OK)
            return s;
        // The level the capture was taken at stays as it was applied.
        st.trigger_level = settings->trigger_level;
        if (length != kRecordLength)
            return fail(QVX_E_ARG, "a record of " + std::to_string(length) + " samples (captures hold " +
                                       std::to_string(kRecordLength) + ")");
        const bool on1 = st.channel[0].enabled, on2 = st.channel[1].enabled;
        if (!on1 && !on2)
            return fail(QVX_E_ARG, "no channel is enabled");
        // Codes and enabled flag must agree in both directions, so the loop below can take a
        // non-null codes[c] as the sign of a channel that is on.
        for (std::size_t c = 0; c < 2; ++c)
            if (bool(codes[c]) != bool(st.channel[c].enabled))
                return fail(QVX_E_ARG, "CH" + std::to_string(c + 1) +
                                           (codes[c] ? " has codes but is off" : " is on but has no codes"));
        // Owned here until the end, so that an exception from a vector's allocation also frees the
        // half-built capture.
        auto cap = std::make_unique<Capture>();
        for (std::size_t c = 0; c < 2; ++c) {
            // Position and volt index are filled for a channel that is off too; its stores stay
            // empty and its public pointers null.
            cap->position[c] = position_of_offset(st.channel[c].offset);
            cap->volt_index[c] = std::uint16_t(volt_index_of(st.channel[c].volts_per_div));
            if (!codes[c])
                continue;
            // As a capture turns its codes into volts.
            const double z = zero_code(cap->position[c]);
            const double scale = st.channel[c].volts_per_div / kCodesPerDiv;
            cap->code_store[c].assign(codes[c], codes[c] + length);
            cap->volt_store[c].resize(length);
            // Linear around the zero code: at 0.5 V per division, a code kCodesPerDiv above z
            // gives 0.5 V and one twice that below gives -1 V.
            for (std::size_t i = 0; i < length; ++i)
                cap->volt_store[c][i] = (double(codes[c][i]) - z) * scale;
            // The public pointers lead into the capture's own vectors, which must not be resized
            // from here on.
            cap->codes[c] = cap->code_store[c].data();
            cap->volts[c] = cap->volt_store[c].data();
        }
        cap->trigger.TriggerSource = std::uint16_t(st.trigger_source);
        cap->trigger.ChannelMode = channel_mode(on1, on2);
        cap->trigger.TimebaseIndex = std::uint16_t(timebase_index_of(st.time_per_div));
        cap->trigger.TriggerPosition = percent_of_position(st.trigger_position);
        cap->trigger.DeepMemory = kRecordCode;
        // Reads three fields of the trigger record, so those have to be filled first.
        const TimeAxis axis =
            time_axis(cap->trigger.TimebaseIndex, cap->trigger.ChannelMode, cap->trigger.TriggerPosition);
        cap->length = length;
        cap->x0 = axis.x0;
        cap->dx = axis.dx;
        cap->triggered = triggered ? 1 : 0;
        cap->settings = st;
        // Registered before release(): should add() throw, the unique_ptr still owns the capture
        // and *out stays untouched.
        live_captures().add(cap.get());
        *out = cap.release();
        return ok();
    });
}

QVX_PUBLIC qvx_status qvx_display_points(const qvx_capture_data *capture, uint32_t channel, uint16_t points[500])
{
    return guarded([&] {
        if (qvx_status st = check_captured_channel(capture, channel); st != QVX_OK)
            return st;
        if (!points)
            return fail(QVX_E_ARG, "points is NULL");
        const Capture &c = impl(*capture);
        if (c.reference)
            return fail(QVX_E_ARG, "a reference has no display points (draw its volts)");
        std::vector<std::uint16_t> display(kDisplayBuffer, 0);
        // A copy, because the SDK calls take a non-const pointer and the capture is const here.
        TriggerSettings trigger = c.trigger;
        {
            // The stretch shares the SDK's sinc table.
            std::lock_guard lk(sdk_state_lock());
            // The first call fills display from the stored codes and the second makes the points
            // from it, so their order is fixed.
            sdChannelDataBuffer(&trigger, 1, display.data(), c.code_store[channel].data());
            sdGetDisplayData(&trigger, points, display.data());
        }
        return ok();
    });
}

QVX_PUBLIC qvx_status qvx_capture_waveform(const qvx_capture_data *capture, uint32_t channel, qvx_waveform *out)
{
    return guarded([&] {
        if (qvx_status st = check_captured_channel(capture, channel); st != QVX_OK)
            return st;
        if (!out)
            return fail(QVX_E_ARG, "out is NULL");
        const Capture &c = impl(*capture);
        const double z = zero_code(c.position[channel]);
        const double scale = c.settings.channel[channel].volts_per_div / kCodesPerDiv;
        // Borrowed, not copied: the waveform is good only until the capture is freed.
        out->volts = capture->volts[channel];
        out->count = capture->length;
        out->dx = capture->dx;
        if (c.settings.channel[channel].coupling == QVX_COUPLING_GND) {
            // Infinite limits also leave qvx_format_measurement without a finite code step, so
            // only the digit limit rounds such values.
            out->clip_low = -INFINITY;  // the ground line is drawn, not converted
            out->clip_high = INFINITY;
        } else {
            // The volts of codes 0 and 255 by the same formula as the samples. With z = 100 and a
            // scale of 0.02 the limits are -2 V and 3.1 V; the formatter divides that 5.1 V span
            // by 255, gets 0.02 V back and rounds to hundredths of a volt.
            out->clip_low = (0.0 - z) * scale;
            out->clip_high = (255.0 - z) * scale;
        }
        return ok();
    });
}

QVX_PUBLIC qvx_status qvx_measure_capture(const qvx_capture_data *capture, uint32_t channel, int32_t measurement,
                                          double *value)
{
    // Only a view on the stack, so there is nothing to release. A refused capture or channel
    // returns with the detail qvx_capture_waveform recorded, before qvx_measure runs.
    qvx_waveform w{};
    if (qvx_status st = qvx_capture_waveform(capture, channel, &w); st != QVX_OK)
        return st;
    return qvx_measure(&w, measurement, value);
}

}  // extern "C"
