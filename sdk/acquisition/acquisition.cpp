// The polled acquisition cycle (sdGetData) and the report of its last poll
// (sdLastPoll), its pre-trigger waits (sdGetDataSleep) and the roll display
// (sdGetScrollData).
#include <cstring>

#include "frame/sdk_internal.h"
#include "pelorin_poll.h"

namespace qvx::sdk {

int32_t AlternateToggle = 0;
int32_t IdlePollCount = 0;

namespace {

// Capture states as the SDK reads them.
constexpr uint16_t kStateWaiting = 0;  // untriggered
constexpr uint16_t kStateRunning = 1;  // capture under way: poll again

enum SweepMode : uint16_t { kAuto = 0, kNormal = 1, kSingle = 2 };

// Auto sweep forces the trigger from this many consecutive idle polls on.
constexpr int32_t kForceAfterPolls = 4;

constexpr uint16_t kNormalRecordCode = 10;
constexpr uint16_t kUnprogrammedCalibration = 0xFF;
constexpr uint16_t kLastFastTimebase = 10;

// sdGetData's result when it read nothing; also its failure value.
constexpr uint16_t kNoData = 1;

constexpr int kRollLength = 501;

// Never a 24-bit capture address: tells a poll whose device did not open.
constexpr uint32_t kUnwrittenAddress = 0xFFFFFFFF;

// The calling thread's last sdGetData poll (sdLastPoll). Plain data: a
// thread_local with a destructor would pin the DLL under mingw.
thread_local SdPollReport t_last_poll{};

uint16_t read_calibration(const DriverTable &d, uint32_t DeviceIndex)
{
    uint16_t calibration = 0;
    d.get_cal_data(DeviceIndex, &calibration);
    return calibration == kUnprogrammedCalibration ? 0 : calibration;
}

bool cycle_bound(const DriverTable &d)
{
    return d.get_capture_state && d.force_trigger && d.trigger_enabled && d.capture_start &&
           d.set_trigger_and_sample_rate && d.set_filt && d.set_offset && d.get_cal_data && d.get_channel_data &&
           d.get_logic_data;
}

// Flips the trigger source between CH1 and CH2 for the next capture and
// sends the settings that depend on it.
void alternate_trigger(uint32_t DeviceIndex, uint32_t Ch1Volt, uint32_t Ch2Volt, TriggerSettings &Trigger,
                       const SweepSettings &Sweep, const OffsetSettings *Offsets, const ChannelLevelTable *Levels)
{
    const bool slow = Trigger.TimebaseIndex > kLastFastTimebase;
    if (AlternateToggle == 0) {
        Trigger.ChannelMode = slow ? 2 : 0;
        Trigger.TriggerSource = 0;
        AlternateToggle = 1;
    } else {
        Trigger.ChannelMode = slow ? 2 : 3;
        Trigger.TriggerSource = 1;
        AlternateToggle = 0;
    }
    sdSetTriggerAndSampleRate(DeviceIndex, Sweep.TriggerFlag, &Trigger, Sweep.Filter3);
    sdSetFilt(DeviceIndex, &Sweep);
    driver().set_offset(DeviceIndex, Offsets, Ch1Volt, Ch2Volt, Trigger.TriggerSource, Levels);
}

// Milliseconds of the pre-trigger wait, or -1 for none.
int64_t pretrigger_wait_ms(const TriggerSettings &Trigger)
{
    // p is a percentage; a larger value would turn the wait into hours.
    const uint16_t p = Trigger.TriggerPosition > 100 ? 100 : Trigger.TriggerPosition;
    const bool normal = Trigger.DeepMemory == kNormalRecordCode;
    const double pd = p;
    switch (Trigger.TimebaseIndex) {
    case 11: return int64_t(pd * 0.000005);
    case 12: return int64_t(pd * 0.00001);
    case 13: return int64_t(pd * 0.03);
    case 14:
    case 15: return int64_t(pd * 0.1);
    case 16: return int64_t(pd * 0.4);
    case 17: return int64_t(pd * 0.5);
    case 18:
    case 19: return normal ? int64_t(p) : int64_t(pd * 3.5);
    case 20: return int64_t(p) * (normal ? 2 : 6);
    case 21: return int64_t(p) * (normal ? 4 : 12);
    case 22: return int64_t(p) * (normal ? 10 : 30);
    case 23: return int64_t(p) * (normal ? 20 : 60);
    case 24: return int64_t(p) * (normal ? 40 : 120);
    default: return -1;  // 0..10 and 25 upwards: no wait
    }
}

void scroll_append(uint16_t *Roll, const uint16_t *Positions, uint32_t Ch1Ground, uint32_t Ch2Ground, uint16_t Value,
                   int Channel)
{
    std::memmove(Roll, Roll + 1, (kRollLength - 1) * sizeof(uint16_t));
    // A grounded channel rolls as a flat line at its screen position.
    if (Channel == 1 && (Ch1Ground & 0xFF) != 0)
        Value = uint16_t(256 - Positions[0]);
    else if (Channel == 2 && (Ch2Ground & 0xFF) != 0)
        Value = uint16_t(256 - Positions[1]);
    Roll[kRollLength - 1] = Value;
}

uint16_t get_data(uint32_t DeviceIndex, uint32_t Ch1Volt, uint32_t Ch2Volt, uint16_t *Ch1, uint16_t *Ch2,
                  TriggerSettings &Trigger, const SweepSettings &Sweep, const OffsetSettings *Offsets,
                  const ChannelLevelTable *Levels, uint32_t Rearm)
{
    const DriverTable &d = driver();
    uint32_t address = kUnwrittenAddress;
    const uint16_t state = d.get_capture_state(DeviceIndex, &address);
    const bool answered = address != kUnwrittenAddress;
    if (!answered)
        address = 0;  // what the read is handed when the poll wrote nothing
    t_last_poll = SdPollReport{DeviceIndex, address, 1, uint16_t(answered ? 1 : 0), state, 0};
    if (state == kStateRunning)
        return kNoData;

    const uint16_t mode = Sweep.SweepMode;
    if (state == kStateWaiting) {
        if (mode == kAuto) {
            if (++IdlePollCount > kForceAfterPolls - 1) {
                IdlePollCount = kForceAfterPolls;
                d.force_trigger(DeviceIndex);
                t_last_poll.Forced = 1;
            }
            return kNoData;
        }
        if (mode == kSingle) {
            if (low16(Rearm) != 0)
                d.trigger_enabled(DeviceIndex);
            return kNoData;
        }
        if (mode == kNormal)
            d.capture_start(DeviceIndex);
    }

    if (Trigger.AlternateTrigger == 1)
        alternate_trigger(DeviceIndex, Ch1Volt, Ch2Volt, Trigger, Sweep, Offsets, Levels);

    if (state == kStateWaiting && mode == kNormal) {
        d.capture_start(DeviceIndex);
        d.trigger_enabled(DeviceIndex);
        return kNoData;
    }

    // A complete capture (or an untriggered one in an unknown sweep mode).
    const uint16_t calibration = read_calibration(d, DeviceIndex);
    read_channel_data(DeviceIndex, Ch1, Ch2, &Trigger, address, calibration);
    d.capture_start(DeviceIndex);
    if (low16(d.get_logic_data(DeviceIndex)) == 0)
        sdGetDataSleep(&Trigger);
    IdlePollCount = 0;
    if (mode != kSingle)
        d.trigger_enabled(DeviceIndex);
    return low16(uint32_t(AlternateToggle));
}

}  // namespace

}  // namespace qvx::sdk

using namespace qvx::sdk;

extern "C" {

PLR_API uint16_t QVX_CALL sdGetData(uint32_t DeviceIndex, uint32_t Ch1Volt, uint32_t Ch2Volt, uint16_t *Ch1,
                                    uint16_t *Ch2, TriggerSettings *Trigger, const SweepSettings *Sweep,
                                    const OffsetSettings *Offsets, const ChannelLevelTable *Levels, uint32_t Rearm)
{
    return guarded<uint16_t>(kNoData, [&]() -> uint16_t {
        t_last_poll = SdPollReport{};
        if (!Ch1 || !Ch2 || !Trigger || !Sweep)
            return kNoData;
        if (Trigger->AlternateTrigger == 1 && (!Offsets || !Levels))
            return kNoData;
        if (!cycle_bound(driver()))
            return kNoData;
        return get_data(DeviceIndex, Ch1Volt, Ch2Volt, Ch1, Ch2, *Trigger, *Sweep, Offsets, Levels, Rearm);
    });
}

PLR_API uint16_t QVX_CALL sdLastPoll(SdPollReport *Report)
{
    return guarded<uint16_t>(0, [&]() -> uint16_t {
        if (!Report)
            return 0;
        *Report = t_last_poll;
        return Report->Polled;
    });
}

PLR_API uint16_t QVX_CALL sdGetDataSleep(const TriggerSettings *Trigger)
{
    return guarded<uint16_t>(0, [&]() -> uint16_t {
        if (!Trigger)
            return 0;
        const int64_t ms = pretrigger_wait_ms(*Trigger);
        if (ms >= 0)
            sleep_ms(uint32_t(ms));
        return 1;
    });
}

PLR_API uint16_t QVX_CALL sdGetScrollData(uint32_t DeviceIndex, const TriggerSettings *Trigger,
                                          const uint16_t *Positions, ScrollClock *Clock, uint32_t /*Unused5*/,
                                          uint32_t /*Unused6*/, uint16_t *Ch1, uint16_t *Ch2, uint16_t *Roll1,
                                          uint16_t *Roll2, uint32_t /*Unused11*/, uint32_t Ch1Ground,
                                          uint32_t Ch2Ground)
{
    return guarded<uint16_t>(0, [&]() -> uint16_t {
        if (!Trigger || !Positions || !Clock || !Ch1 || !Ch2 || !Roll1 || !Roll2)
            return 0;
        ScrollClock &c = *Clock;
        // 50 roll points per division: 10 divisions in 500 points.
        const double step = c.TimePerDivision * 0.02;
        const double one = 1.0;
        if (std::memcmp(&c.Started, &one, sizeof one) != 0) {
            c.LastPoint = c.Now;
            c.Started = 1.0;
            return 1;
        }
        if (!(c.LastPoint + step < c.Now))
            return 1;

        const DriverTable &d = driver();
        if (!d.get_cal_data || !d.get_capture_state || !d.get_channel_data || !d.force_trigger)
            return 0;
        const uint16_t calibration = read_calibration(d, DeviceIndex);
        uint32_t address = 0;
        d.get_capture_state(DeviceIndex, &address);
        // The record goes to the driver as the application filled it: the
        // roll reads the short block of the slow time bases.
        d.get_channel_data(DeviceIndex, Ch1, Ch2, Trigger, address, calibration);
        d.force_trigger(DeviceIndex);
        scroll_append(Roll1, Positions, Ch1Ground, Ch2Ground, Ch1[0], 1);
        scroll_append(Roll2, Positions, Ch1Ground, Ch2Ground, Ch2[0], 2);
        c.LastPoint = c.LastPoint + step;
        return 1;
    });
}

}  // extern "C"
