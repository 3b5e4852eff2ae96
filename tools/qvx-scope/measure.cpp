/*
 * Folds the library's status and out-parameter into one Reading, so a failed call's leftover
 * number never shows as a value.
 */
#include "measure.h"

namespace qvx::scope {

Reading measure(const qvx_capture_data &capture, std::uint32_t channel, qvx_measurement what)
{
    double value = 0;
    const qvx_status status = qvx_measure_capture(&capture, channel, what, &value);
    if (status != QVX_OK)
        return Reading{std::nullopt, status};
    return Reading{value, QVX_OK};
}

}  // namespace qvx::scope
