// Internals shared by the SDK's folders (frame, acquisition, trigger, buffer,
// display, autoset) and reachable from tests through pelorin_static.
//
// - driver(): the import table of the driver library, bound once on first
//   use (thread-safe). Every call into libQuarvex goes through it, never
//   through the driver's symbols directly. A binding that could not be made
//   is a null pointer; the export that needs it returns its failure value.
// - read_channel_data(): the channel-data read with the record-length code
//   translated for the driver library.
// - sleep_ms(): the one wait of the SDK (sdGetDataSleep, the stretch, autoset);
//   tests replace it with set_sleep_hook().
// - The process-wide SDK state: AlternateToggle, IdlePollCount and the sinc
//   state (SincTable, SincHalfWidth, SincTableFactor). Unprotected by design:
//   the application runs sdGetData, sdChannelDataBuffer and sdAutoset from one
//   thread at a time.
#pragma once

#include <cstdint>
#include <cstdio>

#include "export_guard.h"
#include "pelorin.h"

namespace qvx::sdk {

// ---- the C boundary ---------------------------------------------------------

using ::qvx::guarded;
using ::qvx::low16;

// ---- driver-library import table -------------------------------------------

// One pointer per driver export the SDK uses: ordinals 1-9, 13, 14, 16 and
// "_dsoGetLogicData@4" by name. Signatures are those of quarvex.h.
struct DriverTable {
    uint32_t(QVX_CALL *force_trigger)(uint32_t DeviceIndex) = nullptr;                         // 1
    uint16_t(QVX_CALL *get_capture_state)(uint32_t DeviceIndex, uint32_t *Address) = nullptr;  // 2
    uint16_t(QVX_CALL *set_trigger_and_sample_rate)(uint32_t DeviceIndex, uint32_t TriggerFlag,
                                                    const TriggerSettings *Settings) = nullptr;  // 3
    uint16_t(QVX_CALL *set_voltage_and_coupling)(uint32_t DeviceIndex, uint32_t Ch1Volt, uint32_t Ch2Volt,
                                                 uint32_t Ch1Coupling, uint32_t Ch2Coupling,
                                                 uint32_t TriggerSource) = nullptr;  // 4
    uint8_t(QVX_CALL *set_offset)(uint32_t DeviceIndex, const OffsetSettings *Positions, uint32_t Ch1Volt,
                                  uint32_t Ch2Volt, uint32_t TriggerSource,
                                  const ChannelLevelTable *Levels) = nullptr;  // 5
    uint16_t(QVX_CALL *capture_start)(uint32_t DeviceIndex) = nullptr;         // 6
    uint32_t(QVX_CALL *trigger_enabled)(uint32_t DeviceIndex) = nullptr;       // 7
    uint16_t(QVX_CALL *search_device)(uint32_t DeviceIndex) = nullptr;         // 8
    uint16_t(QVX_CALL *get_channel_level)(uint32_t DeviceIndex, uint16_t *Words,
                                          uint32_t Count) = nullptr;  // 9
    uint16_t(QVX_CALL *set_filt)(uint32_t DeviceIndex, uint32_t First, uint32_t Second,
                                 uint32_t Third) = nullptr;                             // 13
    uint16_t(QVX_CALL *get_cal_data)(uint32_t DeviceIndex, uint16_t *Value) = nullptr;  // 14
    uint16_t(QVX_CALL *get_channel_data)(uint32_t DeviceIndex, uint16_t *Ch1, uint16_t *Ch2,
                                         const TriggerSettings *Settings, uint32_t Address,
                                         uint32_t Calibration) = nullptr;  // 16
    uint16_t(QVX_CALL *get_logic_data)(uint32_t DeviceIndex) = nullptr;    // "_dsoGetLogicData@4"

    // True when every binding was made.
    bool complete() const;
};

// Where bindings come from: the driver library's export directory on linux.
struct DriverResolver {
    void *(*by_ordinal)(uint32_t Ordinal);
    void *(*by_name)(const char *Name);
};

// Fills a table from Resolver. When bindings are missing, writes one line
// naming them to Diagnostics (if not null).
DriverTable bind_driver(const DriverResolver &Resolver, std::FILE *Diagnostics);

// The process's import table, bound through the platform's resolver on the
// first call (one diagnostic line on stderr if something is missing).
const DriverTable &driver();

// Replaces the process's import table (tests: a missing binding, a scripted
// driver). Not for use while exports run on other threads.
void replace_driver(const DriverTable &Table);

// ---- shared operations ------------------------------------------------------

// dsoGetChannelData with word 4 (the SDK's record-length code) translated:
// 10 -> 0 (the 10240-sample record), anything else -> 1 (deep). The driver
// gets a translated copy, so the caller's record keeps its word 4. Returns
// the driver's result; 0 when the binding is missing or Settings is null.
uint16_t read_channel_data(uint32_t DeviceIndex, uint16_t *Ch1, uint16_t *Ch2, TriggerSettings *Settings,
                           uint32_t CaptureAddress, uint32_t Calibration);

// The SDK's only wait. Blocks the calling thread for Milliseconds (0 gives up
// the time slice) unless a test hook is installed.
void sleep_ms(uint32_t Milliseconds);

using SleepHook = void (*)(uint32_t Milliseconds);
// Installs Hook in place of the real sleep (nullptr restores it); returns the
// previous hook.
SleepHook set_sleep_hook(SleepHook Hook);

// ---- process-wide SDK state -------------------------------------------------

// Half of the alternate-trigger cycle set last: 1 after CH1 became the
// trigger source, 0 after CH2 did.
extern int32_t AlternateToggle;
// Consecutive untriggered polls in auto sweep (saturates at 4).
extern int32_t IdlePollCount;

inline constexpr int kSincRows = 21;       // 2 * SincHalfWidth + 1
inline constexpr int kSincColumns = 5000;  // phase steps 1..4999
// SincTable[W + n][r] = sin(x) / x with x = pi * (r / f - n).
extern double SincTable[kSincRows][kSincColumns];
// Neighbours on each side in sinc interpolation (10 at load; read as 16-bit).
extern int32_t SincHalfWidth;
// The stretch factor SincTable was last built for (0.0 at load).
extern double SincTableFactor;

}  // namespace qvx::sdk
