// Placeholders until the instrument settings land.
#include "quarvex.h"

extern "C" {
// Like the stubs below, ignores its arguments and returns 0 without opening a device.
QVX_API uint16_t QVX_CALL dsoSetVoltageAndCoupling(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) { return 0; }
QVX_API uint16_t QVX_CALL dsoSetVoltageAndCouplingFirst(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) { return 0; }
QVX_API uint16_t QVX_CALL dsoSetVoltageAndCouplingSecond(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) { return 0; }
// The implementation in channel_offset.cpp also returns 0 when the request fails, so callers see
// an ordinary failure. Both define the same C symbol, so a program can link only one of them.
QVX_API uint8_t QVX_CALL dsoSetOffset(uint32_t, const OffsetSettings *, uint32_t, uint32_t, uint32_t, const ChannelLevelTable *) { return 0; }
QVX_API uint16_t QVX_CALL dsoSetFilt(uint32_t, uint32_t, uint32_t, uint32_t) { return 0; }
// The caller's buffer stays unwritten, as after a failed read in stored_records.cpp, so its
// contents mean nothing here.
QVX_API uint16_t QVX_CALL dsoGetChannelLevel(uint32_t, uint16_t *, uint32_t) { return 0; }
QVX_API uint16_t QVX_CALL dsoSetChannelLevel(uint32_t, const uint16_t *, uint32_t) { return 0; }
QVX_API uint16_t QVX_CALL dsoGetCalData(uint32_t, uint16_t *) { return 0; }
QVX_API uint16_t QVX_CALL dsoSetCalData(uint32_t, uint32_t) { return 0; }
QVX_API uint32_t QVX_CALL dsoGetDeviceID(uint32_t, uint16_t *) { return 0; }
QVX_API uint32_t QVX_CALL dsoSetDeviceID(uint32_t, uint32_t) { return 0; }
QVX_API uint16_t QVX_CALL dsoGetDeviceAddress(uint32_t, uint16_t *) { return 0; }
QVX_API uint16_t QVX_CALL dsoSetDeviceAddress(uint32_t, const uint8_t *) { return 0; }
}
