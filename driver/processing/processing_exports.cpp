// Spectrum and stretch exports: argument checks, then the processing code.
#include <cmath>

#include "export_guard.h"
#include "quarvex.h"
#include "spectrum.h"
#include "stretch.h"

using namespace qvx::processing;

extern "C" QVX_API uint16_t QVX_CALL dsoFFT(const FftSettings *settings, const uint16_t *samples, uint32_t zero_level,
                                            double *spectrum)
{
    return qvx::guarded<uint16_t>(0, [&]() -> uint16_t {
        // A scale that is not a finite number would turn every bin into NaN.
        if (!settings || !samples || !spectrum || settings->Points == 0 || !std::isfinite(settings->VoltsPerDivision))
            return 0;
        amplitude_spectrum({samples, settings->Points, window_kind(settings->WindowKind), settings->VoltsPerDivision,
                            qvx::low16(zero_level)},
                           spectrum);
        return 1;
    });
}

extern "C" QVX_API uint16_t QVX_CALL dsoFFTGetSamples(const uint16_t *record, uint32_t points, uint16_t *block)
{
    return qvx::guarded<uint16_t>(0, [&]() -> uint16_t {
        if (!record || !block)
            return 0;
        return reduce_record(record, qvx::low16(points), block) != 0 ? 1 : 0;
    });
}

extern "C" QVX_API uint16_t QVX_CALL dsoFFTBuffer(const TriggerSettings *settings, uint32_t timebase,
                                                  uint16_t *destination, const uint16_t *source)
{
    return qvx::guarded<uint16_t>(0, [&]() -> uint16_t {
        // Only time base 5 is stretched here; every other one is left alone.
        if (qvx::low16(timebase) != 5 || !settings || !destination || !source)
            return 0;
        const auto layout = stretch_layout(*settings);
        if (!layout)
            return 0;
        stretch_record(*layout, source, destination);
        return 5;
    });
}
