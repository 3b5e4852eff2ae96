// The exports that forward to the driver library, the channel-level table,
// the trigger/sample-rate call with its record-length marker, and the
// channel-data read shared by the acquisition cycle and autoset.
#include <array>

#include "frame/sdk_internal.h"

namespace qvx::sdk {

namespace {

// The SDK keeps a record-length code in DeepMemory: 10 is the 10240-sample
// record, anything else the deep one. The driver reads 0 / nonzero.
constexpr uint16_t kNormalRecordCode = 10;

constexpr uint32_t kLevelWords = 72;      // one byte of the stored record per word
constexpr uint16_t kLevelHighLimit = 50;  // largest high byte of a stored level

}  // namespace

uint16_t read_channel_data(uint32_t DeviceIndex, uint16_t *Ch1, uint16_t *Ch2, TriggerSettings *Settings,
                           uint32_t CaptureAddress, uint32_t Calibration)
{
    const auto fn = driver().get_channel_data;
    if (!fn || !Settings)
        return 0;
    // The driver gets a translated copy; the caller's record is never
    // changed, so its word 4 is "restored" on every path.
    TriggerSettings translated = *Settings;
    translated.DeepMemory = Settings->DeepMemory == kNormalRecordCode ? 0 : 1;
    return fn(DeviceIndex, Ch1, Ch2, &translated, CaptureAddress, Calibration);
}

}  // namespace qvx::sdk

using namespace qvx::sdk;

namespace {

// Calls the driver's export in `slot` with `args` under the export guard;
// 0 when the driver lacks it.
template <class R, class Fn, class... Args>
R forward_call(Fn DriverTable::*slot, Args... args)
{
    return guarded<R>(0, [&]() -> R {
        const auto fn = driver().*slot;
        return fn ? static_cast<R>(fn(args...)) : R{0};
    });
}

}  // namespace

extern "C" {

PLR_API uint16_t QVX_CALL sdSearchDevice(uint32_t DeviceIndex)
{
    return forward_call<uint16_t>(&DriverTable::search_device, DeviceIndex);
}

PLR_API uint16_t QVX_CALL sdCaptureStart(uint32_t DeviceIndex)
{
    return forward_call<uint16_t>(&DriverTable::capture_start, DeviceIndex);
}

PLR_API uint32_t QVX_CALL sdTriggerEnabled(uint32_t DeviceIndex)
{
    return forward_call<uint32_t>(&DriverTable::trigger_enabled, DeviceIndex);
}

PLR_API uint32_t QVX_CALL sdForceTrigger(uint32_t DeviceIndex)
{
    return guarded<uint32_t>(0, [&]() -> uint32_t {
        const auto fn = driver().force_trigger;
        return fn && fn(DeviceIndex) != 0 ? 1 : 0;
    });
}

PLR_API uint16_t QVX_CALL sdSetVoltageAndCoupling(uint32_t DeviceIndex, uint32_t Ch1Volt, uint32_t Ch2Volt,
                                                  uint32_t Ch1Coupling, uint32_t Ch2Coupling, uint32_t TriggerSource)
{
    return forward_call<uint16_t>(&DriverTable::set_voltage_and_coupling, DeviceIndex, Ch1Volt, Ch2Volt, Ch1Coupling,
                                  Ch2Coupling, TriggerSource);
}

PLR_API uint32_t QVX_CALL sdSetOffset(uint32_t DeviceIndex, const OffsetSettings *Offsets, uint32_t Ch1Volt,
                                      uint32_t Ch2Volt, uint32_t TriggerSource, const ChannelLevelTable *Levels)
{
    return guarded<uint32_t>(0, [&]() -> uint32_t {
        const auto fn = driver().set_offset;
        if (!fn || !Offsets || !Levels)
            return 0;
        return fn(DeviceIndex, Offsets, Ch1Volt, Ch2Volt, TriggerSource, Levels) != 0 ? 1 : 0;
    });
}

PLR_API uint16_t QVX_CALL sdSetFilt(uint32_t DeviceIndex, const SweepSettings *Sweep)
{
    return guarded<uint16_t>(0, [&]() -> uint16_t {
        const auto fn = driver().set_filt;
        if (!fn || !Sweep)
            return 0;
        return fn(DeviceIndex, Sweep->Filter1, Sweep->Filter2, Sweep->Filter3);
    });
}

PLR_API uint16_t QVX_CALL sdSetTriggerAndSampleRate(uint32_t DeviceIndex, uint32_t TriggerFlag,
                                                    TriggerSettings *Trigger, uint32_t /*Ignored*/)
{
    return guarded<uint16_t>(0, [&]() -> uint16_t {
        if (!Trigger)
            return 0;
        // The instrument is always set to the 10240-sample record; the
        // caller's record carries the SDK's marker afterwards, whatever the
        // outcome.
        TriggerSettings sent = *Trigger;
        sent.DeepMemory = 0;
        Trigger->DeepMemory = kNormalRecordCode;
        const auto fn = driver().set_trigger_and_sample_rate;
        return fn ? fn(DeviceIndex, TriggerFlag, &sent) : 0;
    });
}

PLR_API uint16_t QVX_CALL sdGetChannelLevel(uint32_t DeviceIndex, ChannelLevelTable *Table, uint32_t Count)
{
    return guarded<uint16_t>(0, [&]() -> uint16_t {
        if (!Table)
            return 0;
        // Count may exceed the 38 words of the record type: the caller's
        // table is then that much longer (documented in pelorin.h).
        uint16_t *words = Table->Level;
        const uint16_t count = low16(Count);
        for (uint32_t i = 0; i < count; ++i)
            words[i] = 0;

        const auto fn = driver().get_channel_level;
        if (!fn)
            return 0;
        std::array<uint16_t, kLevelWords> work{};
        if (low16(fn(DeviceIndex, work.data(), kLevelWords)) == 0)
            return 0;
        // Each level is stored high byte first; a high byte above 50 is no
        // level the instrument can hold and is limited to 50.
        for (int i = 0; i < 36; ++i) {
            const uint16_t high = work[2 * i] > kLevelHighLimit ? kLevelHighLimit : work[2 * i];
            const uint16_t low = work[2 * i + 1];
            words[i] = uint16_t(high * 256 + low);
        }
        words[36] = 0;  // the trigger-level pair
        words[37] = 254;
        return 1;
    });
}

}  // extern "C"
