/*
 * Builds the screen description of one capture: the applied settings are copied first, then each
 * channel gets its scale, its measurements and its display points. The capture and the signal
 * flags are only read.
 */
#include "view.h"

#include <string>

#include "measure.h"

namespace qvx::scope {

ScreenInfo describe(const qvx_capture_data &capture, const int signal[2])
{
    const qvx_settings &st = capture.settings;
    ScreenInfo info;
    info.seconds_per_division = st.time_per_div;
    info.sample_rate = 1.0 / capture.dx;
    // Any source other than CH2 is shown as CH1, and below any slope other than falling as rising.
    info.trigger_source = st.trigger_source == QVX_TRIGGER_CH2 ? 1 : 0;
    info.trigger =
        std::string(info.trigger_source ? "CH2 " : "CH1 ") +
        qvx_name(QVX_NAMES_SLOPE, st.trigger_slope == QVX_SLOPE_FALLING ? QVX_SLOPE_FALLING : QVX_SLOPE_RISING);
    info.trigger_level = st.trigger_level;  // as applied: a whole screen code
    info.trigger_position = st.trigger_position;
    info.triggered = capture.triggered != 0;
    for (std::uint32_t c = 0; c < 2; ++c) {
        ChannelView &v = info.ch[c];
        v.volts_per_division = st.channel[c].volts_per_div;
        v.zero_level = st.channel[c].offset;
        // A channel with data but no signal counts as disabled, yet is still measured and given
        // points below.
        v.enabled = capture.volts[c] != nullptr && signal[c] != 0;
        if (!capture.volts[c])
            continue;
        v.frequency = measure(capture, c, QVX_MEAS_FREQUENCY);
        v.peak_to_peak = measure(capture, c, QVX_MEAS_PEAK_TO_PEAK);
        v.points.assign(500, 300);
        // Refilled on failure, so that no partly written points are drawn.
        if (qvx_display_points(&capture, c, v.points.data()) != QVX_OK)
            v.points.assign(500, 300);  // 300 and up: no data
    }
    return info;
}

}  // namespace qvx::scope
