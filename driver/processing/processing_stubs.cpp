// Placeholders until the spectrum and stretch operations land.
#include "quarvex.h"

extern "C" {
QVX_API uint16_t QVX_CALL dsoFFT(const FftSettings *, const uint16_t *, uint32_t, double *) { return 0; }
QVX_API uint16_t QVX_CALL dsoFFTGetSamples(const uint16_t *, uint32_t, uint16_t *) { return 0; }
QVX_API uint16_t QVX_CALL dsoFFTBuffer(const TriggerSettings *, uint32_t, uint16_t *, const uint16_t *) { return 0; }
}
