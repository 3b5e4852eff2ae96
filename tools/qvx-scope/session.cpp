/*
 * Drives one instrument through the SDK. apply turns a Setup into the trigger, sweep, offset and
 * volt members, sends them and starts a capture; acquire then polls with those same members until
 * a frame arrives. read_levels fills the level table that the other calls hand to the SDK, so it
 * comes first. autoset writes its results into the Setup but leaves volts_ alone, so apply has to
 * follow it.
 */
#include "session.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "measure.h"
#include "pelorin_poll.h"

namespace qvx::scope {

bool Session::read_levels() { return sdGetChannelLevel(device_, &levels_, 38) != 0; }

void Session::autoset(Setup &setup)
{
    AutosetSettings a{};
    a.Ch1Enable = setup.ch[0].enabled ? 1 : 0;
    a.Ch2Enable = setup.ch[1].enabled ? 1 : 0;
    sdAutoset(device_, &trigger_, &a, &sweep_, &offsets_, &levels_);
    setup.ch[0].volt_index = std::min<std::uint16_t>(a.Ch1Volt, 8);
    setup.ch[1].volt_index = std::min<std::uint16_t>(a.Ch2Volt, 8);
    setup.ch[0].enabled = a.Ch1Enable != 0;
    setup.ch[1].enabled = a.Ch2Enable != 0;
    // Autoset ran each channel at its time-base result + 1 (at most 19).
    const std::uint16_t result = a.Ch1Enable ? a.Ch1Timebase : a.Ch2Enable ? a.Ch2Timebase : 15;
    // With both channels off the fallback 15 gives index 16, the default of Setup; a result of 18
    // gives 19, and so does 19.
    setup.timebase = std::min<std::uint16_t>(std::uint16_t(result + 1), 19);
    setup.trigger_source = a.Ch1Enable || !a.Ch2Enable ? 0 : 1;
}

void Session::apply(const Setup &setup)
{
    volts_[0] = setup.ch[0].volt_index;
    volts_[1] = setup.ch[1].volt_index;
    trigger_ = TriggerSettings{setup.trigger_source, 2, setup.timebase, setup.trigger_position, 10, 0};
    sweep_.SweepMode = setup.sweep;  // auto: the SDK forces a trigger after a few idle polls
    sweep_.TriggerFlag = setup.trigger_slope;
    // A negative position keeps the offset already held. This is settled before the trigger level,
    // which is counted from the channel's position.
    if (setup.ch[0].position >= 0)
        offsets_.Ch1Position = std::uint16_t(setup.ch[0].position);
    if (setup.ch[1].position >= 0)
        offsets_.Ch2Position = std::uint16_t(setup.ch[1].position);
    // The trigger level word: 255 minus the code of the level's volts on the
    // trigger channel, whose 0 V sits at code 255 - position.
    const int src = setup.trigger_source ? 1 : 0;
    const double zero = 255.0 - (src ? offsets_.Ch2Position : offsets_.Ch1Position);
    // A division is 32 codes. One division above 0 V at position 64: 255 - 64 = 191, plus 32 is
    // 223, and the word becomes 32. The clamp holds a level beyond the screen at its edge.
    const double code = std::clamp(
        std::round(zero + setup.trigger_volts * 32.0 / kVoltsPerDivision[volts_[src]]), 0.0, 255.0);
    offsets_.TriggerLevelCh1 = offsets_.TriggerLevelCh2 = offsets_.TriggerLevelOther =
        std::uint16_t(255 - int(code));
    sdSetVoltageAndCoupling(device_, volts_[0], volts_[1], setup.ch[0].dc ? 1 : 0, setup.ch[1].dc ? 1 : 0,
                            trigger_.TriggerSource);
    sdSetOffset(device_, &offsets_, volts_[0], volts_[1], trigger_.TriggerSource, &levels_);
    sdSetTriggerAndSampleRate(device_, sweep_.TriggerFlag, &trigger_, sweep_.Filter3);
    sdSetFilt(device_, &sweep_);
    sdCaptureStart(device_);
    sdTriggerEnabled(device_);
}

bool Session::acquire(Frame &frame, int timeout_ms)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // Cleared once per call and then only set, so a forced poll still counts when a later poll
    // delivers the frame.
    forced_ = false;
    // A timeout of 0 returns false without a poll, and on any timeout the frame is left as it was.
    while (std::chrono::steady_clock::now() < deadline) {
        // Without alternate triggering a read returns 0 (the toggle); 1 means
        // no data yet.
        const std::uint16_t r = sdGetData(device_, volts_[0], volts_[1], buffers_[0].data(),
                                          buffers_[1].data(), &trigger_, &sweep_, &offsets_,
                                          &levels_, 0);
        SdPollReport poll{};
        if (sdLastPoll(&poll) && poll.Forced)
            forced_ = true;
        if (r == 0) {
            for (int c = 0; c < 2; ++c)
                frame.raw[c].assign(buffers_[c].begin(), buffers_[c].begin() + 10240);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

}  // namespace qvx::scope
