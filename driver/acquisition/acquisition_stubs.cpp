// Placeholders until capture control, readback and logic data land.
#include "quarvex.h"

extern "C" {
// Defines eight capture exports that ignore their arguments and return 0. No device is reached,
// and the pointers passed in are neither read nor written, so a caller's address and record
// buffers keep their earlier contents.
QVX_API uint16_t QVX_CALL dsoCaptureStart(uint32_t) { return 0; }
QVX_API uint32_t QVX_CALL dsoTriggerEnabled(uint32_t) { return 0; }
QVX_API uint32_t QVX_CALL dsoForceTrigger(uint32_t) { return 0; }
QVX_API uint16_t QVX_CALL dsoGetCaptureState(uint32_t, uint32_t *) { return 0; }
QVX_API uint16_t QVX_CALL dsoGetChannelData(uint32_t, uint16_t *, uint16_t *, const TriggerSettings *, uint32_t, uint32_t) { return 0; }
QVX_API uint16_t QVX_CALL dsoGetLogicData(uint32_t) { return 0; }
QVX_API uint16_t QVX_CALL dsoSetLogicData(uint32_t, uint32_t) { return 0; }
QVX_API uint16_t QVX_CALL dsoSetTriggerAndSampleRate(uint32_t, uint32_t, const TriggerSettings *) { return 0; }
}
