// The acquisition cycle: poll the instrument until a capture completes or
// the time-out passes, then turn the raw records into a capture.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "call_deadline.h"
#include "capture.h"
#include "internal.h"
#include "live_set.h"
#include "pelorin.h"
#include "pelorin_poll.h"
#include "quarvex.h"
#include "scope.h"
#include "units.h"

using namespace qvx::api;
using Clock = std::chrono::steady_clock;

namespace qvx::api {

namespace {

constexpr std::uint16_t kUnread = 0xFFFF;  // never a sample code

// A wait shorter than this is not slept: the timer's slack and the wake-up
// cost as much, and a poll takes about as long.
constexpr Clock::duration kShortestSleep = std::chrono::microseconds(250);

Clock::duration seconds(double s)
{
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

// Time between polls that found the instrument waiting for its trigger: long
// enough for it to see a trigger after each restart in normal sweep (a
// waiting poll restarts it), short enough for auto sweep to force soon (it
// counts waiting polls).
Clock::duration waiting_interval(double record_seconds, int sweep)
{
    return seconds(sweep == QVX_SWEEP_NORMAL ? std::clamp(2 * record_seconds, 0.010, 0.100)
                                             : std::clamp(record_seconds, 0.001, 0.020));
}

// Time between polls of a triggered capture still writing its post-trigger
// part: short, so that the read follows soon after the record is complete.
Clock::duration triggered_interval(double record_seconds)
{
    return std::max(kShortestSleep, seconds(std::min(record_seconds / 32, 0.005)));
}

// How long after a restart a capture can complete at the earliest: its
// post-trigger part, written from a trigger that comes at once. (The
// pre-trigger part is written before the restart's poll returns.)
double post_trigger_seconds(double record_seconds, std::uint16_t percent)
{
    const double p = std::min<std::uint16_t>(percent, 100);
    return record_seconds * (100 - p) / 100;
}

std::unique_ptr<Capture> make_capture(qvx_scope &s, bool forced)
{
    auto cap = std::make_unique<Capture>();
    const qvx_settings &st = s.settings;
    const std::uint16_t positions[2] = {s.offsets.Ch1Position, s.offsets.Ch2Position};
    for (std::size_t c = 0; c < 2; ++c) {
        if (!st.channel[c].enabled)
            continue;
        if (st.channel[c].coupling == QVX_COUPLING_GND)
            sdChannelInGND(positions[c], s.raw[c].data());  // the flat 0 V line
        cap->code_store[c].assign(s.raw[c].begin(), s.raw[c].begin() + kRecordLength);
        cap->volt_store[c].resize(kRecordLength);
        const double z = zero_code(positions[c]);
        const double scale = st.channel[c].volts_per_div / kCodesPerDiv;
        const std::uint16_t *in = cap->code_store[c].data();
        double *v = cap->volt_store[c].data();
        for (std::size_t i = 0; i < kRecordLength; ++i)
            v[i] = (double(in[i]) - z) * scale;
        cap->codes[c] = cap->code_store[c].data();
        cap->volts[c] = cap->volt_store[c].data();
    }
    cap->length = kRecordLength;
    const TimeAxis axis = time_axis(s.trigger.TimebaseIndex, s.trigger.ChannelMode, s.trigger.TriggerPosition);
    cap->dx = axis.dx;
    cap->x0 = axis.x0;
    cap->triggered = forced ? 0 : 1;
    cap->settings = st;
    cap->settings.trigger_level = s.applied_level;
    cap->trigger = s.trigger;
    cap->trigger.DeepMemory = kRecordCode;
    cap->position[0] = positions[0];
    cap->position[1] = positions[1];
    cap->volt_index[0] = s.volt_index[0];
    cap->volt_index[1] = s.volt_index[1];
    return cap;
}

qvx_status capture(qvx_scope &s, std::uint32_t timeout_ms, qvx_capture_data **out)
{
    // The caller's time-out bounds the polling; the margin lets the request
    // in flight at that moment finish. A silent instrument ends the call at
    // the deadline through the port.
    CallDeadline call(std::uint64_t(timeout_ms) + kDeadlineMarginMs);
    if (s.dirty) {
        if (qvx_status st = apply(s, call); st != QVX_OK)
            return st;
    }
    const int sweep = s.sweep.SweepMode;
    const TimeBase &tb = time_base(s.trigger.TimebaseIndex);
    const bool both = s.settings.channel[0].enabled && s.settings.channel[1].enabled;
    const double record_seconds = kRecordLength / (both ? tb.rate_dual : tb.rate_single);
    const Clock::duration waiting = waiting_interval(record_seconds, sweep);
    const Clock::duration triggered = triggered_interval(record_seconds);
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    // The capture the last read restarted is not complete before its
    // post-trigger time: polling it earlier only costs a request. (In single
    // sweep the first poll arms the capture, so it comes at once.)
    const Clock::time_point earliest =
        s.restarted + seconds(post_trigger_seconds(record_seconds, s.trigger.TriggerPosition));
    if (const Clock::time_point now = Clock::now(); sweep != QVX_SWEEP_SINGLE && earliest - now >= kShortestSleep)
        std::this_thread::sleep_for(std::min(earliest, deadline) - now);
    // Single sweep: arm once per capture (the SDK arms on an untriggered poll).
    std::uint32_t rearm = sweep == QVX_SWEEP_SINGLE ? 1 : 0;

    for (;;) {
        s.raw[0][0] = s.raw[1][0] = kUnread;
        std::uint16_t result;
        SdPollReport poll{};
        {
            std::lock_guard lk(sdk_state_lock());
            result = sdGetData(s.index, s.volt_index[0], s.volt_index[1], s.raw[0].data(), s.raw[1].data(), &s.trigger,
                               &s.sweep, &s.offsets, &s.levels, rearm);
            sdLastPoll(&poll);
        }
        // A poll the wire spoiled delivers nothing, whatever reached the records.
        if (call.faults() != 0)
            return device_failure(s, call, "capturing");
        // The SDK's idle-poll count is process-wide: only its own report
        // says whether this instrument's trigger was forced.
        s.forced = s.forced || poll.Forced;
        if (s.raw[0][0] != kUnread || s.raw[1][0] != kUnread) {
            s.restarted = Clock::now();  // the read restarted the capture
            auto cap = make_capture(s, s.forced);
            s.forced = false;
            s.accumulator.fold(*cap);
            live_captures().add(cap.get());
            *out = cap.release();
            return ok();
        }
        if (!poll.Polled || !poll.Answered)
            return device_failure(s, call, "polling the capture state");
        if (result == 0)  // a read that left the records untouched
            return fail(QVX_E_IO, s.name + ": reading the captured record failed");
        rearm = 0;

        const Clock::time_point now = Clock::now();
        if (now >= deadline) {
            const std::string ms = std::to_string(timeout_ms);
            if (sweep == QVX_SWEEP_AUTO)
                return fail(QVX_E_TIMEOUT, s.name + ": no capture completed within " + ms + " ms; a record takes " +
                                               number(record_seconds) + " s");
            return fail(QVX_E_TIMEOUT,
                        s.name + ": nothing triggered within " + ms + " ms; check the trigger source and level");
        }
        const Clock::duration interval = poll.CaptureState == 1 ? triggered : waiting;
        std::this_thread::sleep_for(std::min(interval, deadline - now));
    }
}

}  // namespace

}  // namespace qvx::api

extern "C" {

QVX_PUBLIC qvx_status qvx_capture(qvx_scope *scope, uint32_t timeout_ms, qvx_capture_data **out)
{
    if (!out)
        return fail(QVX_E_ARG, "out is NULL");
    return with_scope(scope, [&](qvx_scope &s) { return capture(s, timeout_ms, out); });
}

}  // extern "C"
