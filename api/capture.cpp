// What a capture offers beyond its record: the SDK's display points, the
// driver's spectrum, and its channels as waveforms to measure.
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
constexpr std::uint32_t kMaxSpectrumPoints = 4096;  // dsoFFTGetSamples pairs with dsoFFT up to here
constexpr std::size_t kBlockRoom = 8192;

qvx_status check_channel(const qvx_capture_data *capture, std::uint32_t channel)
{
    if (!capture)
        return fail(QVX_E_ARG, "the capture is NULL");
    if (!live_captures().contains(capture))
        return fail(QVX_E_ARG, "the capture is not one of qvx_capture's (or was freed)");
    if (channel >= QVX_CHANNELS)
        return fail(QVX_E_ARG, "channel " + std::to_string(channel) + " is neither 0 (CH1) nor 1 (CH2)");
    if (!capture->codes[channel] || capture->length != kRecordLength)
        return fail(QVX_E_ARG, "channel " + std::to_string(channel + 1) + " was not captured");
    return QVX_OK;
}

// Seconds between the samples of the block that dsoFFTGetSamples makes of a
// 10240-sample record for `points` bins: means of q samples below 4096
// block samples, every 2.5th sample at 4096, every 1.25th above.
double block_interval(std::uint32_t points, double dx)
{
    const std::uint32_t m = 2 * points;
    if (m < 4096)
        return dx * double(kRecordLength / m);
    return dx * (m == 4096 ? 2.5 : 1.25);
}

}  // namespace

extern "C" {

QVX_PUBLIC void qvx_capture_free(qvx_capture_data *capture)
{
    if (capture && live_captures().remove(capture))
        delete static_cast<Capture *>(capture);
}

QVX_PUBLIC qvx_status qvx_display_points(const qvx_capture_data *capture, uint32_t channel,
                                         uint16_t points[500])
{
    return guarded([&] {
        if (qvx_status st = check_channel(capture, channel); st != QVX_OK)
            return st;
        if (!points)
            return fail(QVX_E_ARG, "points is NULL");
        const Capture &c = impl(*capture);
        std::vector<std::uint16_t> display(kDisplayBuffer, 0);
        TriggerSettings trigger = c.trigger;
        {
            // The stretch shares the SDK's sinc table.
            std::lock_guard lk(sdk_state_lock());
            sdChannelDataBuffer(&trigger, 1, display.data(), c.code_store[channel].data());
            sdGetDisplayData(&trigger, points, display.data());
        }
        return ok();
    });
}

QVX_PUBLIC qvx_status qvx_spectrum(const qvx_capture_data *capture, uint32_t channel, int32_t window,
                                   uint32_t points, double *amplitudes, double *bin_hz)
{
    return guarded([&] {
        if (qvx_status st = check_channel(capture, channel); st != QVX_OK)
            return st;
        if (!amplitudes || !bin_hz)
            return fail(QVX_E_ARG, "amplitudes or bin_hz is NULL");
        if (window < QVX_WINDOW_RECTANGULAR || window > QVX_WINDOW_FLAT_TOP)
            return fail(QVX_E_ARG, "window " + std::to_string(window) + " is none of 0 (rectangular) to 5 (flat top)");
        if (points < 2 || points > kMaxSpectrumPoints || (points & (points - 1)) != 0)
            return fail(QVX_E_ARG, "points " + std::to_string(points) + " is not a power of two from 2 to 4096");
        const Capture &c = impl(*capture);
        std::vector<std::uint16_t> block(kBlockRoom, 0);
        std::vector<double> spectrum(points, 0.0);
        if (!dsoFFTGetSamples(c.code_store[channel].data(), points, block.data()))
            return fail(QVX_E_INTERNAL, "dsoFFTGetSamples refused " + std::to_string(points) + " points");
        const FftSettings fs{0, std::uint16_t(window), std::uint16_t(points), 0,
                             c.settings.channel[channel].volts_per_div};
        // The channel's screen position names its 0 V code (255 - position).
        if (!dsoFFT(&fs, block.data(), c.position[channel], spectrum.data()))
            return fail(QVX_E_INTERNAL, "dsoFFT refused the block");
        std::copy(spectrum.begin(), spectrum.end(), amplitudes);
        // n bins of a 2n-sample transform span 0 to half the block's rate.
        *bin_hz = 1.0 / (2.0 * points * block_interval(points, c.dx));
        return ok();
    });
}

QVX_PUBLIC qvx_status qvx_capture_waveform(const qvx_capture_data *capture, uint32_t channel,
                                           qvx_waveform *out)
{
    return guarded([&] {
        if (qvx_status st = check_channel(capture, channel); st != QVX_OK)
            return st;
        if (!out)
            return fail(QVX_E_ARG, "out is NULL");
        const Capture &c = impl(*capture);
        const double z = zero_code(c.position[channel]);
        const double scale = c.settings.channel[channel].volts_per_div / kCodesPerDiv;
        out->volts = capture->volts[channel];
        out->count = capture->length;
        out->dx = capture->dx;
        if (c.settings.channel[channel].coupling == QVX_COUPLING_GND) {
            out->clip_low = -INFINITY;  // the ground line is drawn, not converted
            out->clip_high = INFINITY;
        } else {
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
    return qvx_measure(&w, measurement, value);
}

}  // extern "C"
