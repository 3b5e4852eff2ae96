/*
 * Looks up one channel's waveform in a capture, measures it and has libqvx word the result, so
 * that a failed measurement still comes back with its status and a text to show.
 */
#include "measure.h"

namespace qvx::scope {

Reading measure(const qvx_capture_data &capture, std::uint32_t channel, qvx_measurement what)
{
    Reading r;
    qvx_waveform wave{};
    if (qvx_capture_waveform(&capture, channel, &wave) != QVX_OK) {
        r.status = QVX_E_ARG;
        r.text = "n/a";
        return r;
    }
    double value = 0;
    r.status = qvx_measure(&wave, what, &value);
    // Stays empty on failure, so a 0 is not taken for a reading.
    if (r.status == QVX_OK)
        r.value = value;
    char text[QVX_MEASUREMENT_TEXT] = "n/a";
    qvx_format_measurement(&wave, what, r.status, value, text, sizeof text);
    r.text = text;
    return r;
}

}  // namespace qvx::scope
