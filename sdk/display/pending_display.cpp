// Placeholders until traces and the graticule land.
#include "pelorin.h"

extern "C" {
PLR_API uint16_t QVX_CALL sdDisplayData(HDC, const ScreenFrame *, uint32_t, const uint16_t *, const TraceColor *) { return 0; }
PLR_API uint16_t QVX_CALL sdMainPanelDrawGrid(HDC, const ScreenFrame *) { return 0; }
}
