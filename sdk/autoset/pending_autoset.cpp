// Placeholders until autoset lands.
#include "pelorin.h"

extern "C" {
// Both return 0 and touch none of their pointers, so the caller's data stays unchanged.
PLR_API uint16_t QVX_CALL sdAutoset(uint32_t, TriggerSettings *, AutosetSettings *, const SweepSettings *, OffsetSettings *, const ChannelLevelTable *) { return 0; }
PLR_API uint16_t QVX_CALL sdChannelInGND(uint32_t, uint16_t *) { return 0; }
}
