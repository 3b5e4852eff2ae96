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
    uint16_t Ch1Volt; /* VoltIndex 0..8 */
    uint16_t Ch2Volt;
    uint16_t Ch1Timebase; /* time-base result; autoset ran at this + 1 */
    uint16_t Ch2Timebase;
    uint16_t Ch1Ground; /* nonzero: channel grounded */
    uint16_t Ch2Ground;
    uint16_t Ch1Enable; /* nonzero: examined; cleared when no signal */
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

/* Chooses VoltIndex and a time base for each enabled channel from the signal:
 * up to 18 amplitude trials and 5 time-base trials per channel, each a full
 * forced acquisition with a 50 ms settle wait (blocks for seconds). Results
 * in Autoset (VoltIndex, time base B: run the instrument at B + 1, enable
 * cleared for a channel without signal), Trigger (the last trial's
 * settings) and Offsets (64, 192, 64, 192, 128, not sent). Searches stop at
 * the ends of the volts and time-base tables. 1; 0 and nothing done when a
 * pointer is NULL. Uses the sinc table (one thread at a time). */
PLR_API uint16_t QVX_CALL sdAutoset(uint32_t DeviceIndex, TriggerSettings *Trigger, AutosetSettings *Autoset,
                                    const SweepSettings *Sweep, OffsetSettings *Offsets,
                                    const ChannelLevelTable *Levels);
/* dsoCaptureStart's result (1 once written, 0 when the device does not open). */
PLR_API uint16_t QVX_CALL sdCaptureStart(uint32_t DeviceIndex);
/* Display buffer of one record. TimebaseIndex 0..10: the first 10240 source
 * entries are stretched around the trigger point into Destination (32768
 * entries for 0..4, 10240 for 5..10) by sinc (4; 0..3 unless Mode is 0 or 2)
 * or linear interpolation (5..10; Mode 2 for 0..3), Mode 0 holding each
 * source sample (step) for 0..3; result TimebaseIndex. Time bases 0..7 first
 * block for 50 ms. Above 10: 10240 entries copied (DeepMemory 10) or 32768;
 * result 1. Shares the sinc table with every caller (one thread at a time).
 * 0 when a pointer is NULL (also the result for time base 0). */
PLR_API uint16_t QVX_CALL sdChannelDataBuffer(const TriggerSettings *Trigger, uint32_t Mode, uint16_t *Destination,
                                              const uint16_t *Source);
/* The flat line of a grounded channel: writes 255 - Level (16-bit) into
 * entries 0..32779 of Buffer, which must hold at least 32780 entries.
 * 1; 0 when Buffer is NULL. */
PLR_API uint16_t QVX_CALL sdChannelInGND(uint32_t Level, uint16_t *Buffer);
/* Draws 500 display points into Dc inside Frame's plot area with a solid
 * one-pixel pen of Color (low byte of each word): Style 1 as lines between
 * neighbours, any other style as dots. Codes 0..255 are screen levels
 * (255 = top), 256..299 sit on the top edge, 300 and above are not drawn.
 * The pen is deselected (the previous object restored) and deleted before
 * return. 1; 0 and nothing drawn when a pointer or Dc is NULL. */
PLR_API uint16_t QVX_CALL sdDisplayData(HDC Dc, const ScreenFrame *Frame, uint32_t Style, const uint16_t *Points,
                                        const TraceColor *Color);
/* The time-base table: writes the seconds per division of TimebaseIndex
 * (0..37) through SecondsPerDivision (if not NULL) and returns the sampling
 * rate (MS/s for indexes 0..24) that the screen shows for the rate flags
 * (low bytes), the full-rate selector and the record-length code (10, 512
 * or other). 0.0 and the output untouched for an index above 37. */
PLR_API double QVX_CALL sdDisplaySampling(uint32_t RateFlag1, uint32_t RateFlag2, uint32_t FullRateSelector,
                                          uint32_t TimebaseIndex, uint32_t RecordLengthCode,
                                          double *SecondsPerDivision);
/* Starts, arms and forces a capture; 1 when the force-trigger write
 * succeeded, else 0. */
PLR_API uint32_t QVX_CALL sdForceTrigger(uint32_t DeviceIndex);
/* Clears Count (16-bit) words of Table, then fills words 0..35 from the
 * instrument's stored levels (high bytes above 50 limited to 50) and words
 * 36, 37 with the trigger pair 0, 254; Table must hold max(38, Count) words. 1 on success;
 * 0 when the read fails (the cleared words stay 0) or Table is NULL. */
PLR_API uint16_t QVX_CALL sdGetChannelLevel(uint32_t DeviceIndex, ChannelLevelTable *Table, uint32_t Count);
/* One step of the acquisition loop: polls the capture state once, then
 * forces (auto sweep, fourth idle poll on), re-arms, or reads both records
 * (room for 2 x 10240 entries each, deep: 2 x 32768), restarts and re-arms.
 * With AlternateTrigger 1 it flips the trigger source for the next capture.
 * Blocks for the pre-trigger wait of slow time bases (sdGetDataSleep).
 * Result: 1 when nothing was read; after a read the alternate toggle, 0 or 1
 * (so 1 is ambiguous with alternate triggering). 1 as well when a pointer is
 * NULL (Offsets and Levels are needed only with AlternateTrigger 1). */
PLR_API uint16_t QVX_CALL sdGetData(uint32_t DeviceIndex, uint32_t Ch1Volt, uint32_t Ch2Volt, uint16_t *Ch1,
                                    uint16_t *Ch2, TriggerSettings *Trigger, const SweepSettings *Sweep,
                                    const OffsetSettings *Offsets, const ChannelLevelTable *Levels, uint32_t Rearm);
/* Waits out the pre-trigger time of time bases 11..24: TriggerPosition
 * (limited to 100) times a per-time-base factor, at most 12 s. 1; 0 and no
 * wait when Trigger is NULL. */
PLR_API uint16_t QVX_CALL sdGetDataSleep(const TriggerSettings *Trigger);
/* Reduces Source to 500 display points: the smallest and largest sample of
 * each of 250 groups, in the order they occurred, over the window that keeps
 * the trigger at TriggerPosition percent of the screen. Source must hold
 * 10240 entries when DeepMemory is 10 (groups of 40 over 10000 samples),
 * else 524288 (groups of 2000 over 500000); nothing outside is read, and a
 * position above 100 is taken as 100. 1; 0 and nothing written when a
 * pointer is NULL. */
PLR_API uint16_t QVX_CALL sdGetDisplayData(const TriggerSettings *Trigger, uint16_t *Points, const uint16_t *Source);
/* Roll display: when a roll point is due by Clock (50 per division), reads
 * one short capture and appends its first CH1 and CH2 samples to the two
 * 501-entry roll buffers (a grounded channel appends 256 - its position).
 * The first call only starts the clock. 1; 0 when a pointer is NULL. */
PLR_API uint16_t QVX_CALL sdGetScrollData(uint32_t DeviceIndex, const TriggerSettings *Trigger,
                                          const uint16_t *Positions, ScrollClock *Clock, uint32_t Unused5,
                                          uint32_t Unused6, uint16_t *Ch1, uint16_t *Ch2, uint16_t *Roll1,
                                          uint16_t *Roll2, uint32_t Unused11, uint32_t Ch1Ground, uint32_t Ch2Ground);
/* Draws the graticule into Dc: 10 x 8 dotted divisions over Frame's plot
 * area and solid fifth-division ticks on the two centre lines, in
 * RGB(100, 100, 100). Both pens are deselected and deleted before return.
 * 1; 0 and nothing drawn when Dc or Frame is NULL. */
PLR_API uint16_t QVX_CALL sdMainPanelDrawGrid(HDC Dc, const ScreenFrame *Frame);
/* 1 when the instrument "qvx-<index>" opens, else 0. */
PLR_API uint16_t QVX_CALL sdSearchDevice(uint32_t DeviceIndex);
/* Sends the three filter flags of Sweep; dsoSetFilt's result, 0 for NULL. */
PLR_API uint16_t QVX_CALL sdSetFilt(uint32_t DeviceIndex, const SweepSettings *Sweep);
/* Channel offsets and trigger level; 1 when the driver's request succeeded,
 * else 0 (also for NULL). */
PLR_API uint32_t QVX_CALL sdSetOffset(uint32_t DeviceIndex, const OffsetSettings *Offsets, uint32_t Ch1Volt,
                                      uint32_t Ch2Volt, uint32_t TriggerSource, const ChannelLevelTable *Levels);
/* Sends Trigger with the 10240-sample record and stores the record-length
 * code 10 in Trigger->DeepMemory, whatever the outcome. The driver's result
 * (0 for NULL). */
PLR_API uint16_t QVX_CALL sdSetTriggerAndSampleRate(uint32_t DeviceIndex, uint32_t TriggerFlag,
                                                    TriggerSettings *Trigger, uint32_t Ignored);
/* dsoSetVoltageAndCoupling with the same arguments; its result. */
PLR_API uint16_t QVX_CALL sdSetVoltageAndCoupling(uint32_t DeviceIndex, uint32_t Ch1Volt, uint32_t Ch2Volt,
                                                  uint32_t Ch1Coupling, uint32_t Ch2Coupling, uint32_t TriggerSource);
/* Searches a 32768-entry Record for the first crossing of the screen level
 * TriggerLevel with Slope (0 rising, else falling), then moves the 10240
 * samples around it to entries 0..10239, the crossing at TriggerPosition
 * percent. Returns the crossing's index; the window index (record left as it
 * was) when none is found; 0 when Record is NULL. */
PLR_API uint16_t QVX_CALL sdSoftFindTriggerPoint(uint32_t TriggerPosition, uint32_t Ignored, uint32_t TriggerLevel,
                                                 uint32_t Slope, uint16_t *Record);
/* The same window move for a crossing index found elsewhere (TriggerPosition
 * is signed here). Window entries whose source would lie outside the record
 * keep their content. 1; 0 when Record is NULL. */
PLR_API uint16_t QVX_CALL sdSoftFindTriggerPointCopy(uint32_t TriggerPosition, uint32_t TriggerIndex, uint16_t *Record);
/* Arms the trigger; 1 when the write succeeded, else 0. */
PLR_API uint32_t QVX_CALL sdTriggerEnabled(uint32_t DeviceIndex);

/* Export directory of this library: ordinals 1..21 and their names. */
PLR_API void *QVX_CALL PelorinProcByOrdinal(uint32_t Ordinal);
PLR_API void *QVX_CALL PelorinProcByName(const char *Name);

#if defined(__cplusplus)
}
#endif

#undef PLR_STATIC_ASSERT

#endif /* PELORIN_H */
