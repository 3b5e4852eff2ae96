// Autoset: a volts-per-division index and a time base for each enabled
// channel, found by trial acquisitions with a forced trigger.
#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "frame/sdk_internal.h"
#include "measurements.h"
#include "pelorin.h"

namespace qvx::sdk::autoset {
namespace {

// Work buffers. The driver fills 2 x 10240 entries per channel (2 x 32768
// for a deep record), and the ground line writes 32780: the raw records
// take the larger deep size so that every write fits.
constexpr std::size_t kRawEntries = 65536;
constexpr std::size_t kGroundEntries = 32780;
constexpr std::size_t kDisplayEntries = 32768;  // what sdChannelDataBuffer writes at most

constexpr std::uint16_t kLeastSensitive = 8;  // VoltIndex of 5 V/div
constexpr std::uint16_t kLastTimebase = 37;
constexpr std::uint16_t kStartVolt = 6;
constexpr std::uint16_t kStartTimebase = 8;
constexpr std::uint16_t kEmptyVolt = 6;  // reported for a channel without signal
constexpr std::uint16_t kEmptyTimebase = 12;
constexpr std::uint16_t kSearchTimebase = 10;   // set before an amplitude search
constexpr std::uint16_t kSlowTrialOffset = 10;  // second amplitude trial at B + 10
constexpr std::uint16_t kFastestPeriodTrial = 19;
constexpr int kSpanWanted = 64;   // more than two divisions of 32 codes
constexpr int kEmptyBelow = 20;   // mean span of the two trials at the most sensitive range
constexpr int kPeriodLow = 2000;  // one period on two to five divisions
constexpr int kPeriodHigh = 5000;
constexpr std::uint32_t kSettleMs = 50;
constexpr std::uint16_t kGroundLevel = 127;  // flat line at code 128
constexpr std::uint32_t kStretchMode = 1;    // sinc where the caller may choose

// The AutosetSettings fields of one channel.
struct ChannelFields {
    std::uint16_t AutosetSettings::*volt;
    std::uint16_t AutosetSettings::*timebase;
    std::uint16_t AutosetSettings::*ground;
    std::uint16_t AutosetSettings::*enable;
    std::uint16_t trigger_source;
    std::array<std::uint16_t, 5> steps;  // time-base steps of the five trials
    bool stop_in_window;                 // CH2 ends its search on the first hit
};

constexpr ChannelFields kChannels[2] = {
    {&AutosetSettings::Ch1Volt,
     &AutosetSettings::Ch1Timebase,
     &AutosetSettings::Ch1Ground,
     &AutosetSettings::Ch1Enable,
     0,
     {8, 4, 2, 1, 1},
     false},
    {&AutosetSettings::Ch2Volt,
     &AutosetSettings::Ch2Timebase,
     &AutosetSettings::Ch2Ground,
     &AutosetSettings::Ch2Enable,
     1,
     {7, 4, 3, 1, 1},
     true},
};

class Session {
public:
    Session(std::uint32_t device, TriggerSettings &trigger, AutosetSettings &autoset, const SweepSettings &sweep,
            OffsetSettings &offsets, const ChannelLevelTable &levels)
        : device_(device), trigger_(trigger), autoset_(autoset), sweep_(sweep), offsets_(offsets), levels_(levels)
    {
        for (auto &r : raw_)
            r.assign(kRawEntries, 0);
        for (auto &d : display_)
            d.assign(kDisplayEntries, 0);
    }

    void run()
    {
        prepare();
        for (int c = 0; c < 2; ++c)
            if (autoset_.*kChannels[c].enable != 0)
                amplitude_search(c);
        for (int c = 0; c < 2; ++c)
            if (autoset_.*kChannels[c].enable == 1)
                timebase_search(c);
        // Screen positions for the application to send: CH1 in the upper,
        // CH2 in the lower half, trigger levels on them.
        offsets_ = OffsetSettings{64, 192, 64, 192, 128};
    }

private:
    void prepare()
    {
        offsets_ = OffsetSettings{128, 128, 128, 128, 128};
        autoset_.Ch1Volt = autoset_.Ch2Volt = kStartVolt;
        autoset_.Ch1Timebase = autoset_.Ch2Timebase = kStartTimebase;
        std::uint16_t cal = 0;
        if (const auto get_cal = driver().get_cal_data)
            get_cal(device_, &cal);
        cal &= 0xFF;
        calibration_ = cal == 0xFF ? 0 : cal;  // an unprogrammed byte reads 0xFF
        trigger_.AlternateTrigger = 0;
        trigger_.TriggerPosition = 0;
        trigger_.ChannelMode = 2;
    }

    void set_trigger_and_filter()
    {
        sdSetTriggerAndSampleRate(device_, sweep_.TriggerFlag, &trigger_, sweep_.Filter3);
        sdSetFilt(device_, &sweep_);
    }

    // One full acquisition with a forced trigger into the raw records.
    void trial()
    {
        const std::uint32_t v1 = autoset_.Ch1Volt;
        const std::uint32_t v2 = autoset_.Ch2Volt;
        sdSetVoltageAndCoupling(device_, v1, v2, 1, 1, trigger_.TriggerSource);
        sdSetOffset(device_, &offsets_, v1, v2, trigger_.TriggerSource, &levels_);
        set_trigger_and_filter();
        sdCaptureStart(device_);
        sdTriggerEnabled(device_);
        sdForceTrigger(device_);
        sleep_ms(kSettleMs);
        std::uint32_t address = 0;
        if (const auto get_state = driver().get_capture_state)
            get_state(device_, &address);
        read_channel_data(device_, raw_[0].data(), raw_[1].data(), &trigger_, address, calibration_);
        sdCaptureStart(device_);
        sdTriggerEnabled(device_);
    }

    // Walks the volts index down from 5 V/div until the signal spans more
    // than two divisions at the fast or the slow trial time base.
    void amplitude_search(int c)
    {
        const ChannelFields &ch = kChannels[c];
        std::uint16_t &volt = autoset_.*ch.volt;
        std::uint16_t &timebase = autoset_.*ch.timebase;
        trigger_.TriggerSource = ch.trigger_source;
        trigger_.TimebaseIndex = kSearchTimebase;
        set_trigger_and_filter();
        sdSetOffset(device_, &offsets_, kStartVolt, kStartVolt, ch.trigger_source, &levels_);
        volt = kLeastSensitive;
        timebase = kStartTimebase;
        while (volt <= kLeastSensitive) {
            int span[2];
            for (int k = 0; k < 2; ++k) {
                trigger_.TimebaseIndex = std::uint16_t(timebase + (k == 0 ? 1 : kSlowTrialOffset));
                trial();
                if (autoset_.*ch.ground != 0)
                    sdChannelInGND(kGroundLevel, raw_[c].data());
                span[k] = peak_to_peak(raw_[c]);
            }
            if (volt == 0 && (span[0] + span[1]) / 2 < kEmptyBelow) {
                volt = kEmptyVolt;
                timebase = kEmptyTimebase;
                autoset_.*ch.enable = 0;
                return;
            }
            if (span[0] > kSpanWanted || span[1] > kSpanWanted)
                return;
            // A signal of 20 to 64 codes at the most sensitive range keeps
            // that range rather than stepping below the table.
            if (volt == 0)
                return;
            --volt;
        }
    }

    // Steers the time base in five shrinking steps towards one period on
    // 2000 to 5000 display samples.
    void timebase_search(int c)
    {
        const ChannelFields &ch = kChannels[c];
        std::uint16_t &timebase = autoset_.*ch.timebase;
        trigger_.TriggerSource = ch.trigger_source;
        timebase = kStartTimebase;
        for (std::uint16_t step : ch.steps) {
            trigger_.TimebaseIndex = std::min<std::uint16_t>(std::uint16_t(timebase + 1), kFastestPeriodTrial);
            trial();
            sdChannelDataBuffer(&trigger_, kStretchMode, display_[c].data(), raw_[c].data());
            const int period = measure_period(display_[c]);
            // The result stays a time base whose successor (the one the
            // application runs) is in the table.
            if (period > kPeriodHigh)
                timebase = std::min<std::uint16_t>(std::uint16_t(timebase + step), kLastTimebase - 1);
            else if (period < kPeriodLow)
                timebase = timebase > step ? std::uint16_t(timebase - step) : 0;
            else if (ch.stop_in_window)
                return;
        }
    }

    std::uint32_t device_;
    TriggerSettings &trigger_;
    AutosetSettings &autoset_;
    const SweepSettings &sweep_;
    OffsetSettings &offsets_;
    const ChannelLevelTable &levels_;
    std::uint32_t calibration_ = 0;
    std::vector<std::uint16_t> raw_[2];
    std::vector<std::uint16_t> display_[2];
};

static_assert(kRawEntries >= kGroundEntries && kRawEntries >= 2 * 10240);

}  // namespace
}  // namespace qvx::sdk::autoset

extern "C" PLR_API uint16_t QVX_CALL sdChannelInGND(uint32_t level, uint16_t *buffer)
{
    return qvx::sdk::guarded<uint16_t>(0, [&]() -> uint16_t {
        if (!buffer)
            return 0;
        const auto code = static_cast<std::uint16_t>(255 - qvx::sdk::low16(level));
        std::fill_n(buffer, qvx::sdk::autoset::kGroundEntries, code);
        return 1;
    });
}

extern "C" PLR_API uint16_t QVX_CALL sdAutoset(uint32_t device_index, TriggerSettings *trigger,
                                               AutosetSettings *autoset, const SweepSettings *sweep,
                                               OffsetSettings *offsets, const ChannelLevelTable *levels)
{
    return qvx::sdk::guarded<uint16_t>(0, [&]() -> uint16_t {
        if (!trigger || !autoset || !sweep || !offsets || !levels)
            return 0;
        qvx::sdk::autoset::Session(device_index, *trigger, *autoset, *sweep, *offsets, *levels).run();
        return 1;
    });
}
