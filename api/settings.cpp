// An instrument's settings: the check of every field, the SDK records they
// become, sending them, and the exports that read and change them.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

#include "internal.h"
#include "pelorin.h"
#include "quarvex.h"
#include "scope.h"
#include "units.h"

using namespace qvx::api;

namespace qvx::api {

namespace {

// Keeps a handle's settings valid and carries them to the instrument in two stages. The setters
// edit a copy through change, which runs check_settings over all of it and stores the result in
// the handle with dirty set. qvx_apply then has build_records turn the stored settings into SDK
// records, and apply sends them in a fixed order that ends with an armed trigger. check_settings
// swaps scales, offsets and positions for values the instrument can hold, and build_records relies
// on that having happened first.
std::string channel_name(std::size_t c) { return "CH" + std::to_string(c + 1); }

// "0.01, 0.02, ..., 5": the volts per division the instrument offers.
std::string scale_list()
{
    // The list is still empty at the first entry, which is how that entry goes without a leading
    // comma.
    std::string list;
    for (double v : kVoltsPerDiv)
        list += (list.empty() ? "" : ", ") + number(v);
    return list;
}

// "4 ns, 10 ns, ..., 400 ms": the time bases the instrument offers.
std::string time_base_list()
{
    std::string list;
    for (std::size_t i = 0; i < kTimebases; ++i) {
        // The size picks the unit, and a limit belongs to the larger one: 2e-4 s is at least 1e-6
        // and below 1e-3, so it prints as 200 us, while 0.4 s prints as 400 ms.
        const double s = time_base(i).seconds_per_div;
        const char *unit = s < 1e-6 ? " ns" : s < 1e-3 ? " us" : " ms";
        const double scale = s < 1e-6 ? 1e9 : s < 1e-3 ? 1e6 : 1e3;
        // Rounding to three decimals drops the binary residue of the multiplication, which could
        // otherwise print as a tail of digits.
        list += (list.empty() ? "" : ", ") + number(std::round(s * scale * 1e3) / 1e3) + unit;
    }
    return list;
}

}  // namespace

// Gives the volts at the lowest and highest screen code. The offset goes through
// position_of_offset first, so the span belongs to the position the instrument is sent rather than
// to the raw fraction. With 0 V at code 64 and 0.04 V per code, for example, the bottom is -64 *
// 0.04 = -2.56 V.
ScreenSpan screen_span(const qvx_channel_settings &channel)
{
    const double step = channel.volts_per_div / kCodesPerDiv;
    const double zero = zero_code(position_of_offset(channel.offset));
    return {-zero * step, (kScreenCodes - 1 - zero) * step};
}

// Checks every field of `in`; on QVX_OK `out` holds the values as the
// instrument applies them.
qvx_status check_settings(const qvx_settings &in, qvx_settings &out, OffScreenLevel off_screen)
{
    // All work is done on this copy, so a refused field leaves out exactly as it was. change
    // depends on that, since it passes the handle's live settings as out.
    qvx_settings s = in;
    for (std::size_t c = 0; c < 2; ++c) {
        qvx_channel_settings &ch = s.channel[c];
        if (ch.enabled != 0 && ch.enabled != 1)
            return fail(QVX_E_ARG, channel_name(c) + ": enabled must be 0 or 1, not " + std::to_string(ch.enabled));
        if (ch.coupling < QVX_COUPLING_AC || ch.coupling > QVX_COUPLING_GND)
            return fail(QVX_E_ARG, channel_name(c) + ": coupling " + std::to_string(ch.coupling) +
                                       " is none of AC (0), DC (1), ground (2)");
        // A negative index means no match. On a match the table's own value replaces the caller's,
        // so the lookup in build_records starts from an exact entry.
        const int v = volt_index_of(ch.volts_per_div);
        if (v < 0)
            return fail(QVX_E_ARG, channel_name(c) + ": " + number(ch.volts_per_div) +
                                       " V/div is not a scale of the instrument (" + scale_list() + ")");
        ch.volts_per_div = kVoltsPerDiv[v];
        // The finite test is needed because NaN compares false with both bounds and would
        // otherwise pass.
        if (!std::isfinite(ch.offset) || ch.offset < 0 || ch.offset > 1)
            return fail(QVX_E_ARG, channel_name(c) + ": offset " + number(ch.offset) +
                                       " lies outside the screen (0 bottom .. 1 top)");
        // The trip to a position and back leaves the offset that position stands for, so the
        // stored value and the one sent agree.
        ch.offset = offset_of_position(position_of_offset(ch.offset));
    }
    const int tb = timebase_index_of(s.time_per_div);
    if (tb < 0)
        return fail(QVX_E_ARG,
                    number(s.time_per_div) + " s/div is not a time base of the instrument (" + time_base_list() + ")");
    // The cast to an unsigned index relies on the negative case having returned above.
    s.time_per_div = time_base(std::size_t(tb)).seconds_per_div;
    if (s.record_length != kRecordLength)
        return fail(QVX_E_ARG, "record length " + std::to_string(s.record_length) +
                                   " is not offered; captures hold 10240 samples");
    // This must come before the level check, which uses the source as an index into the two
    // channels.
    if (s.trigger_source != QVX_TRIGGER_CH1 && s.trigger_source != QVX_TRIGGER_CH2)
        return fail(QVX_E_ARG,
                    "trigger source " + std::to_string(s.trigger_source) + " is neither CH1 (0) nor CH2 (1)");
    if (s.trigger_slope != QVX_SLOPE_RISING && s.trigger_slope != QVX_SLOPE_FALLING)
        return fail(QVX_E_ARG,
                    "trigger slope " + std::to_string(s.trigger_slope) + " is neither rising (0) nor falling (1)");
    if (s.sweep_mode < QVX_SWEEP_AUTO || s.sweep_mode > QVX_SWEEP_SINGLE)
        return fail(QVX_E_ARG,
                    "sweep mode " + std::to_string(s.sweep_mode) + " is none of auto (0), normal (1), single (2)");
    // A NaN level would slip through the comparisons with the span below, and clamping would not
    // repair it.
    if (!std::isfinite(s.trigger_level))
        return fail(QVX_E_ARG, "trigger level is not a number");
    // The comparator only reaches the source's screen: a level beyond it
    // would read "triggered at 100 V" while the scope free-runs.
    const qvx_channel_settings &source = s.channel[std::size_t(s.trigger_source)];
    // The span needs the source's scale and offset as already adjusted in the channel loop, so
    // this cannot move above it.
    const ScreenSpan span = screen_span(source);
    // At 1 V/div the slack is 1 nV. A level inside the slack but past the edge is accepted and
    // kept as given.
    const double slack = 1e-9 * source.volts_per_div;  // a level typed as the edge's rounded volts
    if (s.trigger_level < span.bottom - slack || s.trigger_level > span.top + slack) {
        if (off_screen == OffScreenLevel::refuse)
            return fail(QVX_E_ARG, "trigger level " + number(s.trigger_level) + " V lies off the screen of CH" +
                                       std::to_string(s.trigger_source + 1) + ", which spans " + number(span.bottom) +
                                       " V to " + number(span.top) + " V at " + number(source.volts_per_div) +
                                       " V/div and offset " + number(source.offset));
        // Reached under OffScreenLevel::clamp: the level moves to the nearer edge, so with a span
        // of -2 V to 6 V a level of 9 V becomes 6 V.
        s.trigger_level = std::clamp(s.trigger_level, span.bottom, span.top);
    }
    if (!std::isfinite(s.trigger_position) || s.trigger_position < 0 || s.trigger_position > 1)
        return fail(QVX_E_ARG, "trigger position " + number(s.trigger_position) + " lies outside the record (0 .. 1)");
    // Stored as the percent figure build_records will send, divided by 100, so reading the
    // settings back shows the position in use.
    s.trigger_position = percent_of_position(s.trigger_position) / 100.0;
    out = s;
    return QVX_OK;
}

// The offsets run from 0 at the bottom to 1 at the top, so CH1's zero line starts in the upper
// half and CH2's in the lower, which keeps the two traces apart. The trigger level of 0 V lies on
// CH1's own line.
qvx_settings default_settings()
{
    qvx_settings s{};
    s.channel[0] = {1, QVX_COUPLING_DC, 1.0, 0.75};
    s.channel[1] = {1, QVX_COUPLING_DC, 1.0, 0.25};
    s.time_per_div = 1e-3;
    s.record_length = kRecordLength;
    s.trigger_source = QVX_TRIGGER_CH1;
    s.trigger_slope = QVX_SLOPE_RISING;
    s.sweep_mode = QVX_SWEEP_AUTO;
    s.trigger_level = 0.0;
    s.trigger_position = 0.5;
    return s;
}

// The SDK records of the handle's settings.
void build_records(qvx_scope &s)
{
    // The settings must have passed check_settings: the table lookups here are cast without a
    // test, and a miss of -1 would turn into 65535.
    const qvx_settings &st = s.settings;
    for (std::size_t c = 0; c < 2; ++c)
        s.volt_index[c] = std::uint16_t(volt_index_of(st.channel[c].volts_per_div));
    const bool on1 = st.channel[0].enabled, on2 = st.channel[1].enabled;
    s.trigger.TriggerSource = std::uint16_t(st.trigger_source);
    s.trigger.ChannelMode = channel_mode(on1, on2);
    s.trigger.TimebaseIndex = std::uint16_t(timebase_index_of(st.time_per_div));
    s.trigger.TriggerPosition = percent_of_position(st.trigger_position);
    s.trigger.DeepMemory = kRecordCode;
    s.trigger.AlternateTrigger = 0;
    // Filled by position: the sweep mode is the fourth member and the slope the fifth. Both have
    // the same type, so swapping them would still compile.
    s.sweep = SweepSettings{0, 0, 0, std::uint16_t(st.sweep_mode), std::uint16_t(st.trigger_slope)};
    // Both positions have to be set before the trigger level is worked out, because the level word
    // is computed from the source channel's position.
    s.offsets.Ch1Position = position_of_offset(st.channel[0].offset);
    s.offsets.Ch2Position = position_of_offset(st.channel[1].offset);
    const std::size_t src = std::size_t(st.trigger_source);
    // The word is made from the level in volts, the source's position and scale, and the pair of
    // entries in levels that starts at kTriggerPair. The last argument lets the call report the
    // level into the handle.
    const std::uint16_t level = trigger_level_word(
        st.trigger_level, src == 0 ? s.offsets.Ch1Position : s.offsets.Ch2Position, st.channel[src].volts_per_div,
        s.levels.Level[kTriggerPair], s.levels.Level[kTriggerPair + 1], &s.applied_level);
    // The same word goes into all three level fields, whichever channel is the source.
    s.offsets.TriggerLevelCh1 = s.offsets.TriggerLevelCh2 = s.offsets.TriggerLevelOther = level;
}

// Sends the handle's settings and starts a capture. The steps run one after another and the first
// failure ends the run, so the instrument may by then hold part of the new settings; a later apply
// sends the full set again.
qvx_status apply(qvx_scope &s, CallDeadline &call)
{
    // check_settings lets both channels be off, so the refusal is made here, before the records
    // are built or a request is sent.
    if (!s.settings.channel[0].enabled && !s.settings.channel[1].enabled)
        return fail(QVX_E_ARG, "no channel is enabled");
    build_records(s);
    const std::uint32_t i = s.index;
    // Ground reaches the instrument as AC coupling; the software shows the line.
    const std::uint32_t c1 = s.settings.channel[0].coupling == QVX_COUPLING_DC ? 1 : 0;
    const std::uint32_t c2 = s.settings.channel[1].coupling == QVX_COUPLING_DC ? 1 : 0;
    const std::uint32_t src = s.trigger.TriggerSource;
    // Each step must succeed and leave the wire clean: some of these calls
    // report only a failed open, and a refused request inside one shows
    // only in the port's record.
    auto clean = [&](unsigned done) { return done != 0 && call.faults() == 0; };
    // The SDK call is an argument of clean, so it has finished by the time faults() is read, and
    // its own faults are counted.
    if (!clean(sdSetVoltageAndCoupling(i, s.volt_index[0], s.volt_index[1], c1, c2, src)))
        return device_failure(s, call, "setting volts per division and coupling");
    if (!clean(sdSetOffset(i, &s.offsets, s.volt_index[0], s.volt_index[1], src, &s.levels)))
        return device_failure(s, call, "setting the offsets and the trigger level");
    if (!clean(sdSetTriggerAndSampleRate(i, s.sweep.TriggerFlag, &s.trigger, s.sweep.Filter3)))
        return device_failure(s, call, "setting the time base and the trigger");
    if (!clean(sdSetFilt(i, &s.sweep)))
        return device_failure(s, call, "setting the filters");
    // The capture is started after all the settings are in place and before the trigger is armed.
    if (!clean(sdCaptureStart(i)))
        return device_failure(s, call, "starting a capture");
    // A force the SDK sent for the capture this start replaces (a call that
    // timed out before its forced record was read) says nothing of the next.
    s.forced = false;
    if (!clean(sdTriggerEnabled(i)))
        return device_failure(s, call, "arming the trigger");
    // Reached when all six calls have succeeded; a failed step returns earlier and does not clear
    // the flag here.
    s.dirty = false;
    return ok();
}

}  // namespace qvx::api

namespace {

// Changes one part of the settings through the full check. `level_given`:
// the edit names the trigger level, which then must be on the screen.
template <class F>
qvx_status change(qvx_scope *s, F &&edit, bool level_given = false)
{
    // The edit works on a copy, and check_settings writes to the handle just on success, so a
    // refused edit changes neither the settings nor dirty.
    return with_scope(s, [&](qvx_scope &sc) {
        qvx_settings next = sc.settings;
        if (qvx_status st = edit(next); st != QVX_OK)
            return st;
        // A level asked for must be on its screen; the level kept follows
        // the screen when the source's scale or offset moves it off.
        const OffScreenLevel off_screen = level_given || next.trigger_level != sc.settings.trigger_level
                                              ? OffScreenLevel::refuse
                                              : OffScreenLevel::clamp;
        // If CH1 is the source with a level of 3 V and a new scale puts the top of its screen at
        // 0.75 V, the unchanged level is clamped to 0.75 V. Had the same edit also changed the
        // level to 2 V, it would be refused.
        if (qvx_status st = check_settings(next, sc.settings, off_screen); st != QVX_OK)
            return st;
        sc.dirty = true;
        return ok();
    });
}

// Guards the array index in change_channel. The index is unsigned, so a negative number from a C
// caller arrives as a huge one and is refused too.
qvx_status check_channel(std::uint32_t channel)
{
    return channel < QVX_CHANNELS
               ? QVX_OK
               : fail(QVX_E_ARG, "channel index " + std::to_string(channel) + " is neither 0 (CH1) nor 1 (CH2)");
}

// Changes one field of the settings.
template <class T>
qvx_status change_field(qvx_scope *scope, T qvx_settings::*field, T value)
{
    // T is deduced from both the member and the value, so an export's parameter must have exactly
    // the field's type.
    return change(scope, [&](qvx_settings &next) {
        next.*field = value;
        return QVX_OK;
    });
}

// Changes one field of one channel's settings.
template <class T>
qvx_status change_channel(qvx_scope *scope, uint32_t channel, T qvx_channel_settings::*field, T value)
{
    return change(scope, [&](qvx_settings &next) {
        // The index is tested inside the edit, before it is used as a subscript.
        if (qvx_status st = check_channel(channel); st != QVX_OK)
            return st;
        next.channel[channel].*field = value;
        return QVX_OK;
    });
}

}  // namespace

extern "C" {

QVX_PUBLIC qvx_status qvx_default_settings(qvx_settings *out)
{
    if (!out)
        return fail(QVX_E_ARG, "out is NULL");
    *out = default_settings();
    return ok();
}

QVX_PUBLIC qvx_status qvx_time_axis(const qvx_settings *settings, double *x0, double *dx)
{
    if (!settings || !x0 || !dx)
        return fail(QVX_E_ARG, "NULL argument");
    return guarded([&] {
        // The check fills a local, so the caller's settings are not altered. The trigger level has
        // no part in the axis, hence an off-screen one is clamped here and not refused.
        qvx_settings s;
        if (qvx_status st = check_settings(*settings, s, OffScreenLevel::clamp); st != QVX_OK)
            return st;
        const bool on1 = s.channel[0].enabled, on2 = s.channel[1].enabled;
        // The axis depends on the channel mode, which needs at least one enabled channel.
        if (!on1 && !on2)
            return fail(QVX_E_ARG, "no channel is enabled");
        const TimeAxis axis = time_axis(std::uint16_t(timebase_index_of(s.time_per_div)), channel_mode(on1, on2),
                                        percent_of_position(s.trigger_position));
        *x0 = axis.x0;
        *dx = axis.dx;
        return ok();
    });
}

QVX_PUBLIC qvx_status qvx_get_settings(qvx_scope *scope, qvx_settings *out)
{
    if (!out)
        return fail(QVX_E_ARG, "out is NULL");
    // These are the stored settings after adjustment; following a setter they can differ from what
    // the instrument runs with until the next apply.
    return with_scope(scope, [&](qvx_scope &s) {
        *out = s.settings;
        return ok();
    });
}

QVX_PUBLIC qvx_status qvx_set_settings(qvx_scope *scope, const qvx_settings *settings)
{
    if (!settings)
        return fail(QVX_E_ARG, "settings is NULL");
    // Every field is replaced at once. A level that differs from the stored one must be on its
    // screen, while an equal one is clamped if the new scale or offset moves it off.
    return change(scope, [&](qvx_settings &next) {
        next = *settings;
        return QVX_OK;
    });
}

QVX_PUBLIC qvx_status qvx_set_channel_enabled(qvx_scope *scope, uint32_t channel, int32_t enabled)
{
    // Both channels may be off for a while, so a caller can switch from one to the other in either
    // order and apply afterwards.
    return change_channel(scope, channel, &qvx_channel_settings::enabled, enabled);
}

QVX_PUBLIC qvx_status qvx_set_volts_per_div(qvx_scope *scope, uint32_t channel, double volts)
{
    return change_channel(scope, channel, &qvx_channel_settings::volts_per_div, volts);
}

QVX_PUBLIC qvx_status qvx_set_coupling(qvx_scope *scope, uint32_t channel, int32_t coupling)
{
    return change_channel(scope, channel, &qvx_channel_settings::coupling, coupling);
}

QVX_PUBLIC qvx_status qvx_set_offset(qvx_scope *scope, uint32_t channel, double offset)
{
    return change_channel(scope, channel, &qvx_channel_settings::offset, offset);
}

QVX_PUBLIC qvx_status qvx_set_time_per_div(qvx_scope *scope, double seconds)
{
    return change_field(scope, &qvx_settings::time_per_div, seconds);
}

QVX_PUBLIC qvx_status qvx_set_record_length(qvx_scope *scope, uint32_t samples)
{
    // The check accepts just kRecordLength, so any other count is refused and the setting stays as
    // it was.
    return change_field(scope, &qvx_settings::record_length, samples);
}

QVX_PUBLIC qvx_status qvx_set_trigger(qvx_scope *scope, int32_t source, int32_t slope, double level, double position)
{
    // The closing true matters when the level repeats the stored value: moving the source to a
    // channel whose screen does not reach that level is then refused, where a plain comparison
    // would have clamped it.
    return change(
        scope,
        [&](qvx_settings &next) {
            next.trigger_source = source;
            next.trigger_slope = slope;
            next.trigger_level = level;
            next.trigger_position = position;
            return QVX_OK;
        },
        true);
}

QVX_PUBLIC qvx_status qvx_set_sweep_mode(qvx_scope *scope, int32_t mode)
{
    return change_field(scope, &qvx_settings::sweep_mode, mode);
}

QVX_PUBLIC qvx_status qvx_apply(qvx_scope *scope)
{
    return with_scope(scope, [&](qvx_scope &s) {
        // One deadline is made per call and shared by all the steps of apply.
        CallDeadline call(s.call_bound_ms);
        return apply(s, call);
    });
}

}  // extern "C"
