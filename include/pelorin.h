/* Pelorin: the SDK library of the two-channel USB storage oscilloscope.
 *
 * It sits on the driver library (quarvex.h) and runs the polled acquisition
 * cycle, the software trigger, the display buffers, the screen drawing and
 * autoset. Every argument takes one 32-bit slot; 16-bit values are read from
 * the low half. Records and buffers belong to the caller.
 *
 * Process-wide state: the acquisition and buffer exports share five globals
 * (the alternate-trigger toggle, the idle-poll count and the sinc table), so
 * an application runs sdGetData, sdChannelDataBuffer and sdAutoset from one
 * thread at a time.
 */
#ifndef PELORIN_H
#define PELORIN_H

#include "quarvex.h"

#if defined(_WIN32)
#define PLR_API
#else
#define PLR_API __attribute__((visibility("default")))
#endif

#if defined(__cplusplus)
#define PLR_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
extern "C" {
#else
#define PLR_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

/* Sweep and filter settings; read only. */
typedef struct SweepSettings {
    uint16_t Filter1;     /* bit 0: first filter switch */
    uint16_t Filter2;     /* bit 0: second filter switch */
    uint16_t Filter3;     /* bit 0: third filter switch */
    uint16_t SweepMode;   /* 0 auto, 1 normal, 2 single */
    uint16_t TriggerFlag; /* bit 0: trigger slope (set = falling) */
} SweepSettings;

/* Autoset inputs and results. */
typedef struct AutosetSettings {
    uint16_t Reserved;
    uint16_t Ch1Volt;     /* VoltIndex 0..8 */
    uint16_t Ch2Volt;
    uint16_t Ch1Timebase; /* time-base result; autoset ran at this + 1 */
    uint16_t Ch2Timebase;
    uint16_t Ch1Ground;   /* nonzero: channel grounded */
    uint16_t Ch2Ground;
    uint16_t Ch1Enable;   /* nonzero: examined; cleared when no signal */
    uint16_t Ch2Enable;
} AutosetSettings;

/* The drawing area inside a device context, in device units. The plot runs
 * from Left to Width - Right and from Top to Height - Bottom. */
typedef struct ScreenFrame {
    uint16_t Width;
    uint16_t Height;
    uint16_t Left;
    uint16_t Right;
    uint16_t Top;
    uint16_t Bottom;
} ScreenFrame;

typedef struct TraceColor {
    uint16_t Red;
    uint16_t Green;
    uint16_t Blue;
} TraceColor;

/* Clock of the roll display. */
typedef struct ScrollClock {
    double Now;             /* current time, seconds (application) */
    double TimePerDivision; /* seconds (application) */
    double LastPoint;       /* time of the last roll point (SDK) */
    double Started;         /* 1.0 once the SDK has started the roll */
} ScrollClock;

PLR_STATIC_ASSERT(sizeof(SweepSettings) == 10, "SweepSettings is 10 bytes");
PLR_STATIC_ASSERT(sizeof(AutosetSettings) == 18, "AutosetSettings is 18 bytes");
PLR_STATIC_ASSERT(sizeof(ScreenFrame) == 12, "ScreenFrame is 12 bytes");
PLR_STATIC_ASSERT(sizeof(TraceColor) == 6, "TraceColor is 6 bytes");
PLR_STATIC_ASSERT(sizeof(ScrollClock) == 32, "ScrollClock is 32 bytes");
PLR_STATIC_ASSERT(offsetof(ScrollClock, Started) == 24, "ScrollClock layout");

/* Ordinals follow the alphabetical order of the names (1..21). */

PLR_API uint16_t QVX_CALL sdAutoset(uint32_t DeviceIndex, TriggerSettings *Trigger,
                                    AutosetSettings *Autoset, const SweepSettings *Sweep,
                                    OffsetSettings *Offsets, const ChannelLevelTable *Levels);
PLR_API uint16_t QVX_CALL sdCaptureStart(uint32_t DeviceIndex);
PLR_API uint16_t QVX_CALL sdChannelDataBuffer(const TriggerSettings *Trigger, uint32_t Mode,
                                              uint16_t *Destination, const uint16_t *Source);
/* Writes 255 - Level into 32780 entries of Buffer. */
PLR_API uint16_t QVX_CALL sdChannelInGND(uint32_t Level, uint16_t *Buffer);
PLR_API uint16_t QVX_CALL sdDisplayData(HDC Dc, const ScreenFrame *Frame, uint32_t Style,
                                        const uint16_t *Points, const TraceColor *Color);
PLR_API double QVX_CALL sdDisplaySampling(uint32_t RateFlag1, uint32_t RateFlag2,
                                          uint32_t FullRateSelector, uint32_t TimebaseIndex,
                                          uint32_t RecordLengthCode, double *SecondsPerDivision);
PLR_API uint32_t QVX_CALL sdForceTrigger(uint32_t DeviceIndex);
/* Clears Count words of Table, then fills words 0..37 from the instrument;
 * Table must hold max(38, Count) words. */
PLR_API uint16_t QVX_CALL sdGetChannelLevel(uint32_t DeviceIndex, ChannelLevelTable *Table,
                                            uint32_t Count);
PLR_API uint16_t QVX_CALL sdGetData(uint32_t DeviceIndex, uint32_t Ch1Volt, uint32_t Ch2Volt,
                                    uint16_t *Ch1, uint16_t *Ch2, TriggerSettings *Trigger,
                                    const SweepSettings *Sweep, const OffsetSettings *Offsets,
                                    const ChannelLevelTable *Levels, uint32_t Rearm);
PLR_API uint16_t QVX_CALL sdGetDataSleep(const TriggerSettings *Trigger);
PLR_API uint16_t QVX_CALL sdGetDisplayData(const TriggerSettings *Trigger, uint16_t *Points,
                                           const uint16_t *Source);
PLR_API uint16_t QVX_CALL sdGetScrollData(uint32_t DeviceIndex, const TriggerSettings *Trigger,
                                          const uint16_t *Positions, ScrollClock *Clock,
                                          uint32_t Unused5, uint32_t Unused6, uint16_t *Ch1,
                                          uint16_t *Ch2, uint16_t *Roll1, uint16_t *Roll2,
                                          uint32_t Unused11, uint32_t Ch1Ground, uint32_t Ch2Ground);
PLR_API uint16_t QVX_CALL sdMainPanelDrawGrid(HDC Dc, const ScreenFrame *Frame);
PLR_API uint16_t QVX_CALL sdSearchDevice(uint32_t DeviceIndex);
PLR_API uint16_t QVX_CALL sdSetFilt(uint32_t DeviceIndex, const SweepSettings *Sweep);
PLR_API uint32_t QVX_CALL sdSetOffset(uint32_t DeviceIndex, const OffsetSettings *Offsets,
                                      uint32_t Ch1Volt, uint32_t Ch2Volt, uint32_t TriggerSource,
                                      const ChannelLevelTable *Levels);
PLR_API uint16_t QVX_CALL sdSetTriggerAndSampleRate(uint32_t DeviceIndex, uint32_t TriggerFlag,
                                                    TriggerSettings *Trigger, uint32_t Ignored);
PLR_API uint16_t QVX_CALL sdSetVoltageAndCoupling(uint32_t DeviceIndex, uint32_t Ch1Volt,
                                                  uint32_t Ch2Volt, uint32_t Ch1Coupling,
                                                  uint32_t Ch2Coupling, uint32_t TriggerSource);
PLR_API uint16_t QVX_CALL sdSoftFindTriggerPoint(uint32_t TriggerPosition, uint32_t Ignored,
                                                 uint32_t TriggerLevel, uint32_t Slope,
                                                 uint16_t *Record);
PLR_API uint16_t QVX_CALL sdSoftFindTriggerPointCopy(uint32_t TriggerPosition, uint32_t TriggerIndex,
                                                     uint16_t *Record);
PLR_API uint32_t QVX_CALL sdTriggerEnabled(uint32_t DeviceIndex);

/* Export directory of this library: ordinals 1..21 and their names. */
PLR_API void *QVX_CALL PelorinProcByOrdinal(uint32_t Ordinal);
PLR_API void *QVX_CALL PelorinProcByName(const char *Name);

#if defined(__cplusplus)
}
#endif

#undef PLR_STATIC_ASSERT

#endif /* PELORIN_H */
