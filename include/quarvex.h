/* Quarvex: driver library of the two-channel USB storage oscilloscope.
 *
 * Every export takes its arguments in 32-bit slots; 16-bit values (device
 * indexes, settings words) are read from the low half of their slot, so a
 * caller's undefined upper half is ignored. A result of 0 means failure
 * (no instrument under that index, or the device failed to open) unless the
 * export's comment says otherwise. All records and buffers belong to the
 * caller and are used only during the call.
 *
 * Exports that talk to an instrument block the calling thread for the
 * duration of their USB exchange (bounded by the transport's time-outs).
 * Calls for one instrument must not overlap; different instruments are
 * independent.
 */
#ifndef QUARVEX_H
#define QUARVEX_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#define QVX_CALL __stdcall
#define QVX_API
#else
#define QVX_CALL
#define QVX_API __attribute__((visibility("default")))
#endif

#if defined(__cplusplus)
#define QVX_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
extern "C" {
#else
#define QVX_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

/* Device context handle of the drawing layer (GDI on win32, libQvxGdi on
 * linux); the same opaque type both declare. */
typedef struct HDC__ *HDC;

/* Time base, record length and trigger of one acquisition. */
typedef struct TriggerSettings {
    uint16_t TriggerSource;    /* 0 CH1, 1 CH2, 3/4 external input, 2 no source (interleave) */
    uint16_t ChannelMode;      /* 0 CH1 alone, 3 CH2 alone, 2 both */
    uint16_t TimebaseIndex;    /* 0 (fastest) .. 37 */
    uint16_t TriggerPosition;  /* percent of the record before the trigger */
    uint16_t DeepMemory;       /* 0: 10240 samples, else 32768 (SDK: code 10 = 10240) */
    uint16_t AlternateTrigger; /* 1: trigger source alternates CH1/CH2 */
} TriggerSettings;

/* Screen positions (0..255) of both channels and of the trigger level. */
typedef struct OffsetSettings {
    uint16_t Ch1Position;
    uint16_t Ch2Position;
    uint16_t TriggerLevelCh1;   /* used when TriggerSource is 0 */
    uint16_t TriggerLevelCh2;   /* used when TriggerSource is 1 */
    uint16_t TriggerLevelOther; /* used for every other TriggerSource */
} OffsetSettings;

/* Calibrated level pairs (low code A, high code B): words 2k,2k+1 channel 1
 * at VoltIndex k, 18+2k,19+2k channel 2, 36,37 the trigger level. */
typedef struct ChannelLevelTable {
    uint16_t Level[38];
} ChannelLevelTable;

/* Settings of dsoFFT. */
typedef struct FftSettings {
    uint16_t Reserved0;  /* not read */
    uint16_t WindowKind; /* 0 rect, 1 Hann, 2 Hamming, 3 Blackman, 4 triangular, 5 flat-top; else rect */
    uint16_t Points;     /* n: spectrum values wanted; 2n samples consumed */
    uint16_t Reserved1;  /* not read */
    double VoltsPerDivision;
} FftSettings;

QVX_STATIC_ASSERT(sizeof(TriggerSettings) == 12, "TriggerSettings is 12 bytes");
QVX_STATIC_ASSERT(offsetof(TriggerSettings, AlternateTrigger) == 10, "TriggerSettings layout");
QVX_STATIC_ASSERT(sizeof(OffsetSettings) == 10, "OffsetSettings is 10 bytes");
QVX_STATIC_ASSERT(sizeof(ChannelLevelTable) == 76, "ChannelLevelTable is 38 words");
QVX_STATIC_ASSERT(offsetof(FftSettings, VoltsPerDivision) == 8, "FftSettings layout");
QVX_STATIC_ASSERT(sizeof(FftSettings) == 16, "FftSettings is 16 bytes");

/* ---- Device discovery ------------------------------------------------ */

/* 1 when the kernel device "qvx-<index>" opens (any 16-bit index), else 0.
 * Opens and closes the device once; sends nothing. */
QVX_API uint16_t QVX_CALL dsoSearchDevice(uint32_t DeviceIndex);

/* ---- Capture control and state ---------------------------------------- */

/* Starts a capture (command 0x03). 1 once written, even when the write
 * failed; 0 when the device cannot be opened. */
QVX_API uint16_t QVX_CALL dsoCaptureStart(uint32_t DeviceIndex);
/* Arms the trigger (0x04). 1 when the write succeeded, else 0. */
QVX_API uint32_t QVX_CALL dsoTriggerEnabled(uint32_t DeviceIndex);
/* Capture start, trigger enable, then force trigger (0x02). 1 when the
 * force-trigger write succeeded, else 0. */
QVX_API uint32_t QVX_CALL dsoForceTrigger(uint32_t DeviceIndex);
/* Capture state (reply byte 0) and the Gray-coded capture address (bytes
 * 1..3) written through CaptureAddress. 0 and the address untouched when
 * the device cannot be opened; a failed read yields state 0, address 0.
 * A NULL CaptureAddress yields 0 with nothing sent. State 0 is also a valid
 * answer (waiting for the trigger). */
QVX_API uint16_t QVX_CALL dsoGetCaptureState(uint32_t DeviceIndex, uint32_t *CaptureAddress);

/* ---- Channel data, logic data ------------------------------------------ */

/* Reads a completed capture into Ch1 and Ch2, each with room for 2N entries
 * (N = 10240, or 32768 with DeepMemory); entries 0..N-1 (0..255 for the
 * slow time bases above index 24) hold the record afterwards, entries N and
 * up have no defined content. Blocks for the transfer of 2N bytes (512 for
 * a short read). 1 on success; 0 when the capture address is out of range
 * or a pointer is NULL (nothing sent), the device fails to open, or the
 * command write or any packet read fails (reading stops there); on 0 both
 * records are untouched. A TriggerPosition above 100 is taken as 100. */
QVX_API uint16_t QVX_CALL dsoGetChannelData(uint32_t DeviceIndex, uint16_t *Ch1, uint16_t *Ch2,
                                            const TriggerSettings *Settings, uint32_t CaptureAddress,
                                            uint32_t Calibration);
/* Byte 0 of the logic-data reply (0..255); 0 when the device fails to open. */
QVX_API uint16_t QVX_CALL dsoGetLogicData(uint32_t DeviceIndex);
/* Sends the low 8 bits of Value in the logic-setting command. 1 when the
 * write succeeded; 0 when it failed or the device cannot be opened. */
QVX_API uint16_t QVX_CALL dsoSetLogicData(uint32_t DeviceIndex, uint32_t Value);

/* ---- Instrument settings ------------------------------------------------ */

/* Time base, record length, trigger source/slope and position (command
 * 0x01), followed by a mode-4 request for TimebaseIndex above 24. Only bit 0
 * of TriggerFlag is used (the slope: set = falling). 1 when the device opened
 * and the command was issued, even when the write failed; 0 when it could
 * not be opened (after the mode request), or with nothing sent when Settings
 * is NULL or the record has no encoding (TimebaseIndex above 37,
 * TriggerSource above 4, ChannelMode 1 or above 3). TriggerSource 2 is sent
 * with source code 0 (it only selects the interleaved capture on indexes
 * 0..9). A TriggerPosition above 100 is taken as 100. */
QVX_API uint16_t QVX_CALL dsoSetTriggerAndSampleRate(uint32_t DeviceIndex, uint32_t TriggerFlag,
                                                     const TriggerSettings *Settings);
/* Volts per division (VoltIndex 0..8) and coupling of both channels: gain
 * command then switch request; the switch request's result. Coupling 1 (DC)
 * sets a channel's coupling switch, any other value clears it; only
 * TriggerSource 3 clears the trigger-input switch. A VoltIndex above 8 is
 * refused by all three exports: 0, nothing sent (not even the mode request). */
QVX_API uint16_t QVX_CALL dsoSetVoltageAndCoupling(uint32_t DeviceIndex, uint32_t Ch1Volt, uint32_t Ch2Volt,
                                                   uint32_t Ch1Coupling, uint32_t Ch2Coupling, uint32_t TriggerSource);
/* Gain command (0x07); the couplings are ignored. 1 when the write succeeded. */
QVX_API uint16_t QVX_CALL dsoSetVoltageAndCouplingFirst(uint32_t DeviceIndex, uint32_t Ch1Volt, uint32_t Ch2Volt,
                                                        uint32_t Ch1Coupling, uint32_t Ch2Coupling);
/* Switch request (0xB5), no mode request. 1 when the request succeeded. */
QVX_API uint16_t QVX_CALL dsoSetVoltageAndCouplingSecond(uint32_t DeviceIndex, uint32_t Ch1Volt, uint32_t Ch2Volt,
                                                         uint32_t Ch1Coupling, uint32_t Ch2Coupling,
                                                         uint32_t TriggerSource);
/* Channel offsets and trigger level (request 0xB4), interpolated from the
 * calibrated Levels. 1 when the request succeeded. 0 and nothing sent for a
 * NULL record or a VoltIndex above 8. */
QVX_API uint8_t QVX_CALL dsoSetOffset(uint32_t DeviceIndex, const OffsetSettings *Positions, uint32_t Ch1Volt,
                                      uint32_t Ch2Volt, uint32_t TriggerSource, const ChannelLevelTable *Levels);
/* Filter switches (command 0x00); bit 0 of each counts. 1 when issued, even
 * when the write failed; 0 when the device cannot be opened. */
QVX_API uint16_t QVX_CALL dsoSetFilt(uint32_t DeviceIndex, uint32_t First, uint32_t Second, uint32_t Third);

/* ---- Stored records (request 0xA2; at most 8192 bytes per request) ------ */
/* 1 when the request succeeded. A get writes its output only then; NULL
 * pointers yield 0 with nothing sent. The ID and address pairs read and
 * write the same byte. */

/* Word i receives byte i of the channel-level record. Count above 8192 is
 * refused (0, nothing sent). On failure the words are untouched. */
QVX_API uint16_t QVX_CALL dsoGetChannelLevel(uint32_t DeviceIndex, uint16_t *Words, uint32_t Count);
/* Byte i sent is the low byte of word i. Count above 8192 is refused. */
QVX_API uint16_t QVX_CALL dsoSetChannelLevel(uint32_t DeviceIndex, const uint16_t *Words, uint32_t Count);
QVX_API uint16_t QVX_CALL dsoGetCalData(uint32_t DeviceIndex, uint16_t *Value);
QVX_API uint16_t QVX_CALL dsoSetCalData(uint32_t DeviceIndex, uint32_t Value);
QVX_API uint32_t QVX_CALL dsoGetDeviceID(uint32_t DeviceIndex, uint16_t *Value);
QVX_API uint32_t QVX_CALL dsoSetDeviceID(uint32_t DeviceIndex, uint32_t Value);
/* Exported as "_dsoGetDeviceAddress@8". */
QVX_API uint16_t QVX_CALL dsoGetDeviceAddress(uint32_t DeviceIndex, uint16_t *Value);
/* Exported as "_dsoSetDeviceAddress@8"; sends the first byte at Value. */
QVX_API uint16_t QVX_CALL dsoSetDeviceAddress(uint32_t DeviceIndex, const uint8_t *Value);

/* ---- Processing (no device) ---------------------------------------------- */

/* Amplitude spectrum in volts of 2n codes (n = Settings->Points; code
 * 255 - ZeroLevel is 0 V) into Spectrum[0..n-1]: windowed over all 2n
 * (WindowKind 0..5 rect, Hann, Hamming, Blackman, triangular, flat-top;
 * others rect), the first L transformed (L the largest power of two <= 2n),
 * normalised by half the window sum. Returns 1; all bins 0 when that sum is
 * not positive (n = 1 with Hann, Blackman, triangular). Returns 0, Spectrum
 * untouched: Points 0, a NULL argument, a VoltsPerDivision that is not a
 * finite number, no memory for the ~80n-byte work. */
QVX_API uint16_t QVX_CALL dsoFFT(const FftSettings *Settings, const uint16_t *Samples, uint32_t ZeroLevel,
                                 double *Spectrum);
/* Reduces a 10240-sample record to the block dsoFFT takes for n Points:
 * 2n below 4096: means of q = 10240/2n samples, 10240/q values (2n..5120);
 * 2n = 4096: every 2.5th sample (4096); above: every 1.25th (8192).
 * Returns 1; 0 and nothing written for Points 0 or >= 32768 or NULL. */
QVX_API uint16_t QVX_CALL dsoFFTGetSamples(const uint16_t *Record, uint32_t Points, uint16_t *Block);
/* Linear stretch of the 10240-sample Source around its trigger point for
 * Timebase 5: writes all of Destination, 40000 entries when
 * Settings->TimebaseIndex is below 5, else 10240; reads only Source[0..10239].
 * Result 5. Other time bases, TriggerPosition above 100, NULL: 0, nothing
 * written. */
QVX_API uint16_t QVX_CALL dsoFFTBuffer(const TriggerSettings *Settings, uint32_t Timebase, uint16_t *Destination,
                                       const uint16_t *Source);

/* ---- Report page ----------------------------------------------------------- */

/* Draws the fixed frame of a test report page into Dc, scaled to
 * Width x Height logical units; the caller's font is restored afterwards. */
QVX_API void QVX_CALL PageGDICalls(HDC Dc, int32_t Width, int32_t Height);

/* ---- Export directory ------------------------------------------------------ */

/* The export with this ordinal (1..25, 100), or NULL. */
QVX_API void *QVX_CALL QuarvexProcByOrdinal(uint32_t Ordinal);
/* The export with this exact table name (decorated names as written, e.g.
 * "_dsoGetLogicData@4"), or NULL. */
QVX_API void *QVX_CALL QuarvexProcByName(const char *Name);

#if defined(__cplusplus)
}
#endif

#undef QVX_STATIC_ASSERT

#endif /* QUARVEX_H */
