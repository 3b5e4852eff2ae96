// Placeholders until the SDK frame, acquisition cycle, software trigger and
// channel data buffer land.
#include "pelorin.h"

extern "C" {
// A program can hold one definition of this C-linkage name and passthrough.cpp has another, so the
// two files cannot be linked together. The 0 matches what forward_call gives when the driver lacks
// the binding.
PLR_API uint16_t QVX_CALL sdCaptureStart(uint32_t) { return 0; }
PLR_API uint16_t QVX_CALL sdChannelDataBuffer(const TriggerSettings *, uint32_t, uint16_t *, const uint16_t *) { return 0; }
PLR_API uint32_t QVX_CALL sdForceTrigger(uint32_t) { return 0; }
// Leaves Table as it was, whereas the passthrough.cpp version clears Count words before it asks
// the driver.
PLR_API uint16_t QVX_CALL sdGetChannelLevel(uint32_t, ChannelLevelTable *, uint32_t) { return 0; }
// Neither channel array is written, so after a 0 the caller's buffers still hold their earlier
// contents.
PLR_API uint16_t QVX_CALL sdGetData(uint32_t, uint32_t, uint32_t, uint16_t *, uint16_t *, TriggerSettings *, const SweepSettings *, const OffsetSettings *, const ChannelLevelTable *, uint32_t) { return 0; }
PLR_API uint16_t QVX_CALL sdGetDataSleep(const TriggerSettings *) { return 0; }
PLR_API uint16_t QVX_CALL sdGetScrollData(uint32_t, const TriggerSettings *, const uint16_t *, ScrollClock *, uint32_t, uint32_t, uint16_t *, uint16_t *, uint16_t *, uint16_t *, uint32_t, uint32_t, uint32_t) { return 0; }
PLR_API uint16_t QVX_CALL sdSearchDevice(uint32_t) { return 0; }
PLR_API uint16_t QVX_CALL sdSetFilt(uint32_t, const SweepSettings *) { return 0; }
PLR_API uint32_t QVX_CALL sdSetOffset(uint32_t, const OffsetSettings *, uint32_t, uint32_t, uint32_t, const ChannelLevelTable *) { return 0; }
// DeepMemory is not set to 10 here, so a record holding 0 keeps it, and read_channel_data would
// translate that to 1, the deep record.
PLR_API uint16_t QVX_CALL sdSetTriggerAndSampleRate(uint32_t, uint32_t, TriggerSettings *, uint32_t) { return 0; }
PLR_API uint16_t QVX_CALL sdSetVoltageAndCoupling(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) { return 0; }
PLR_API uint16_t QVX_CALL sdSoftFindTriggerPoint(uint32_t, uint32_t, uint32_t, uint32_t, uint16_t *) { return 0; }
PLR_API uint16_t QVX_CALL sdSoftFindTriggerPointCopy(uint32_t, uint32_t, uint16_t *) { return 0; }
PLR_API uint32_t QVX_CALL sdTriggerEnabled(uint32_t) { return 0; }
// Null for every ordinal, so callers must test the pointer before calling through it.
PLR_API void *QVX_CALL PelorinProcByOrdinal(uint32_t) { return nullptr; }
PLR_API void *QVX_CALL PelorinProcByName(const char *) { return nullptr; }
}
