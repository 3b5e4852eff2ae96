// Placeholders until display data, traces, grid, sampling table land.
#include "pelorin.h"

extern "C" {
PLR_API uint16_t QVX_CALL sdDisplayData(HDC, const ScreenFrame *, uint32_t, const uint16_t *, const TraceColor *) { return 0; }
PLR_API double QVX_CALL sdDisplaySampling(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, double *) { return 0.0; }
PLR_API uint16_t QVX_CALL sdGetDisplayData(const TriggerSettings *, uint16_t *, const uint16_t *) { return 0; }
PLR_API uint16_t QVX_CALL sdMainPanelDrawGrid(HDC, const ScreenFrame *) { return 0; }
}
