// An open instrument: its settings in the API's units, the SDK records they
// become, the acquisition cycle with a time-out, and autoset.
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "capture.h"
#include "internal.h"
#include "live_set.h"
#include "pelorin.h"
#include "quarvex.h"
#include "units.h"

using namespace qvx::api;
using Clock = std::chrono::steady_clock;

struct qvx_scope {
    std::mutex busy;  // one call at a time per handle
    std::uint32_t index = 0;
    std::string name;
    qvx_settings settings{};
    bool dirty = true;  // settings not yet sent
    ChannelLevelTable levels{};

    // The SDK records of the applied settings.
    TriggerSettings trigger{};
    SweepSettings sweep{};
    OffsetSettings offsets{};
    std::uint16_t volt_index[2] = {};
    double applied_level = 0;

    // Untriggered polls in auto sweep since the last read, counted as the
    // SDK counts them: from the fourth on it forces the trigger.
    int idle_polls = 0;
    bool forced = false;

    std::vector<std::uint16_t> raw[2];
};

namespace qvx::api {

namespace {

constexpr int kForcePolls = 4;                  // the SDK forces on the fourth idle poll
constexpr std::uint32_t kNoAddress = 0xFFFFFFFF;  // never a 24-bit capture address
constexpr std::uint16_t kUnread = 0xFFFF;       // never a sample code

// ---- which instruments are open in this process ----

std::mutex g_open_lock;
std::array<bool, QVX_MAX_DEVICES> g_open{};

class OpenSlot {
public:
    explicit OpenSlot(std::uint32_t index) : index_(index)
    {
        std::lock_guard lk(g_open_lock);
        if (!g_open[index])
            g_open[index] = claimed_ = true;
    }
    ~OpenSlot() { release(); }
    OpenSlot(const OpenSlot &) = delete;
    OpenSlot &operator=(const OpenSlot &) = delete;
    bool claimed() const { return claimed_; }
    void keep() { claimed_ = false; }  // the handle owns the slot now
    void release()
    {
        if (!claimed_)
            return;
        std::lock_guard lk(g_open_lock);
        g_open[index_] = claimed_ = false;
    }

private:
    std::uint32_t index_;
    bool claimed_ = false;
};

void release_slot(std::uint32_t index)
{
    std::lock_guard lk(g_open_lock);
    g_open[index] = false;
}

// ---- text ----

std::string number(double v)
{
    char buf[40];
    std::snprintf(buf, sizeof buf, "%g", v);
    return buf;
}

std::string channel_name(std::size_t c) { return "channel " + std::to_string(c + 1); }

// ---- settings ----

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

// Checks every field of `in`; on QVX_OK `out` holds the values as the
// instrument applies them.
qvx_status check_settings(const qvx_settings &in, qvx_settings &out)
{
    qvx_settings s = in;
    for (std::size_t c = 0; c < 2; ++c) {
        qvx_channel_settings &ch = s.channel[c];
        if (ch.enabled != 0 && ch.enabled != 1)
            return fail(QVX_E_ARG, channel_name(c) + ": enabled must be 0 or 1, not " + std::to_string(ch.enabled));
        if (ch.coupling < QVX_COUPLING_AC || ch.coupling > QVX_COUPLING_GND)
            return fail(QVX_E_ARG, channel_name(c) + ": coupling " + std::to_string(ch.coupling) +
                                       " is none of AC (0), DC (1), ground (2)");
        const int v = volt_index_of(ch.volts_per_div);
        if (v < 0)
            return fail(QVX_E_ARG, channel_name(c) + ": " + number(ch.volts_per_div) +
                                       " V/div is not a scale of the instrument (0.01, 0.02, 0.05, "
                                       "0.1, 0.2, 0.5, 1, 2, 5)");
        ch.volts_per_div = kVoltsPerDiv[v];
        if (!std::isfinite(ch.offset) || ch.offset < 0 || ch.offset > 1)
            return fail(QVX_E_ARG, channel_name(c) + ": offset " + number(ch.offset) +
                                       " lies outside the screen (0 bottom .. 1 top)");
        ch.offset = offset_of_position(position_of_offset(ch.offset));
    }
    const int tb = timebase_index_of(s.time_per_div);
    if (tb < 0)
        return fail(QVX_E_ARG, number(s.time_per_div) +
                                   " s/div is not a time base of the instrument (see qvx_list_time_bases)");
    s.time_per_div = time_base(std::size_t(tb)).seconds_per_div;
    if (s.record_length != kRecordLength)
        return fail(QVX_E_ARG, "record length " + std::to_string(s.record_length) +
                                   " is not offered; captures hold 10240 samples");
    if (s.trigger_source != QVX_TRIGGER_CH1 && s.trigger_source != QVX_TRIGGER_CH2)
        return fail(QVX_E_ARG, "trigger source " + std::to_string(s.trigger_source) + " is neither CH1 (0) nor CH2 (1)");
    if (s.trigger_slope != QVX_SLOPE_RISING && s.trigger_slope != QVX_SLOPE_FALLING)
        return fail(QVX_E_ARG, "trigger slope " + std::to_string(s.trigger_slope) +
                                   " is neither rising (0) nor falling (1)");
    if (s.sweep_mode < QVX_SWEEP_AUTO || s.sweep_mode > QVX_SWEEP_SINGLE)
        return fail(QVX_E_ARG, "sweep mode " + std::to_string(s.sweep_mode) +
                                   " is none of auto (0), normal (1), single (2)");
    if (!std::isfinite(s.trigger_level))
        return fail(QVX_E_ARG, "trigger level is not a number");
    if (!std::isfinite(s.trigger_position) || s.trigger_position < 0 || s.trigger_position > 1)
        return fail(QVX_E_ARG, "trigger position " + number(s.trigger_position) +
                                   " lies outside the record (0 .. 1)");
    s.trigger_position = percent_of_position(s.trigger_position) / 100.0;
    out = s;
    return QVX_OK;
}

// The SDK records of the handle's settings.
void build_records(qvx_scope &s)
{
    const qvx_settings &st = s.settings;
    for (std::size_t c = 0; c < 2; ++c)
        s.volt_index[c] = std::uint16_t(volt_index_of(st.channel[c].volts_per_div));
    const bool on1 = st.channel[0].enabled, on2 = st.channel[1].enabled;
    s.trigger.TriggerSource = std::uint16_t(st.trigger_source);
    s.trigger.ChannelMode = on1 && on2 ? 2 : on1 ? 0 : 3;
    s.trigger.TimebaseIndex = std::uint16_t(timebase_index_of(st.time_per_div));
    s.trigger.TriggerPosition = percent_of_position(st.trigger_position);
    s.trigger.DeepMemory = kRecordCode;
    s.trigger.AlternateTrigger = 0;
    s.sweep = SweepSettings{0, 0, 0, std::uint16_t(st.sweep_mode), std::uint16_t(st.trigger_slope)};
    s.offsets.Ch1Position = position_of_offset(st.channel[0].offset);
    s.offsets.Ch2Position = position_of_offset(st.channel[1].offset);
    const std::size_t src = std::size_t(st.trigger_source);
    const std::uint16_t level =
        trigger_level_word(st.trigger_level, src == 0 ? s.offsets.Ch1Position : s.offsets.Ch2Position,
                           st.channel[src].volts_per_div, &s.applied_level);
    s.offsets.TriggerLevelCh1 = s.offsets.TriggerLevelCh2 = s.offsets.TriggerLevelOther = level;
}

// A failed SDK call on an open handle: the instrument is gone when the
// device no longer opens, otherwise a request failed.
qvx_status device_failure(const qvx_scope &s, const std::string &during)
{
    const std::string why = last_open_error();
    if (!why.empty())
        return fail(QVX_E_GONE, s.name + " stopped answering while " + during + ": " + why);
    return fail(QVX_E_IO, s.name + ": " + during + " failed");
}

qvx_status apply(qvx_scope &s)
{
    if (!s.settings.channel[0].enabled && !s.settings.channel[1].enabled)
        return fail(QVX_E_ARG, "no channel is enabled");
    build_records(s);
    const std::uint32_t i = s.index;
    // Ground reaches the instrument as AC coupling; the software shows the line.
    const std::uint32_t c1 = s.settings.channel[0].coupling == QVX_COUPLING_DC ? 1 : 0;
    const std::uint32_t c2 = s.settings.channel[1].coupling == QVX_COUPLING_DC ? 1 : 0;
    const std::uint32_t src = s.trigger.TriggerSource;
    if (!sdSetVoltageAndCoupling(i, s.volt_index[0], s.volt_index[1], c1, c2, src))
        return device_failure(s, "setting volts per division and coupling");
    if (!sdSetOffset(i, &s.offsets, s.volt_index[0], s.volt_index[1], src, &s.levels))
        return device_failure(s, "setting the offsets and the trigger level");
    if (!sdSetTriggerAndSampleRate(i, s.sweep.TriggerFlag, &s.trigger, s.sweep.Filter3))
        return device_failure(s, "setting the time base and the trigger");
    if (!sdSetFilt(i, &s.sweep))
        return device_failure(s, "setting the filters");
    if (!sdCaptureStart(i))
        return device_failure(s, "starting a capture");
    if (!sdTriggerEnabled(i))
        return device_failure(s, "arming the trigger");
    // Some of these calls report only a failed open; a later open that failed
    // shows here.
    if (!last_open_error().empty())
        return device_failure(s, "applying the settings");
    s.dirty = false;
    return ok();
}

// Time between polls: long enough for the instrument to see a trigger after
// each restart in normal sweep, short enough for auto sweep to force soon.
Clock::duration poll_interval(double record_seconds, int sweep)
{
    using std::chrono::duration;
    double seconds = sweep == QVX_SWEEP_NORMAL ? std::clamp(2 * record_seconds, 0.010, 0.100)
                                               : std::clamp(record_seconds, 0.001, 0.020);
    return std::chrono::duration_cast<Clock::duration>(duration<double>(seconds));
}

std::unique_ptr<Capture> make_capture(qvx_scope &s, bool forced)
{
    auto cap = std::make_unique<Capture>();
    const qvx_settings &st = s.settings;
    const TimeBase &tb = time_base(s.trigger.TimebaseIndex);
    const bool both = st.channel[0].enabled && st.channel[1].enabled;
    const double dx = 1.0 / (both ? tb.rate_dual : tb.rate_single);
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
    cap->dx = dx;
    // The trigger sample is followed by the post-trigger samples up to the
    // record's end.
    const std::uint32_t post = post_trigger_samples(s.trigger.TriggerPosition);
    cap->x0 = -double(kRecordLength - post) * dx;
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
    if (s.dirty) {
        if (qvx_status st = apply(s); st != QVX_OK)
            return st;
    }
    const int sweep = s.sweep.SweepMode;
    const TimeBase &tb = time_base(s.trigger.TimebaseIndex);
    const bool both = s.settings.channel[0].enabled && s.settings.channel[1].enabled;
    const double record_seconds = kRecordLength / (both ? tb.rate_dual : tb.rate_single);
    const Clock::duration interval = poll_interval(record_seconds, sweep);
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    // Single sweep: arm once per capture (the SDK arms on an untriggered poll).
    std::uint32_t rearm = sweep == QVX_SWEEP_SINGLE ? 1 : 0;

    for (;;) {
        // Look at the state first: the SDK does not tell an untriggered poll
        // from a running capture, nor whether it forced the trigger.
        std::uint32_t address = kNoAddress;
        const std::uint16_t state = dsoGetCaptureState(s.index, &address);
        if (state == 0 && address == kNoAddress)
            return device_failure(s, "polling the capture state");
        if (sweep == QVX_SWEEP_AUTO && state == 0 && ++s.idle_polls >= kForcePolls)
            s.forced = true;

        s.raw[0][0] = s.raw[1][0] = kUnread;
        std::uint16_t result;
        {
            std::lock_guard lk(sdk_state_lock());
            result = sdGetData(s.index, s.volt_index[0], s.volt_index[1], s.raw[0].data(), s.raw[1].data(),
                               &s.trigger, &s.sweep, &s.offsets, &s.levels, rearm);
        }
        if (s.raw[0][0] != kUnread || s.raw[1][0] != kUnread) {
            auto cap = make_capture(s, s.forced);
            s.idle_polls = 0;
            s.forced = false;
            live_captures().add(cap.get());
            *out = cap.release();
            return ok();
        }
        if (!last_open_error().empty())
            return device_failure(s, "capturing");
        if (result == 0)  // a read that left the records untouched
            return fail(QVX_E_IO, s.name + ": reading the captured record failed");
        rearm = 0;

        const Clock::time_point now = Clock::now();
        if (now >= deadline) {
            const std::string ms = std::to_string(timeout_ms);
            if (sweep == QVX_SWEEP_AUTO)
                return fail(QVX_E_TIMEOUT, s.name + ": no capture completed within " + ms +
                                               " ms; a record takes " + number(record_seconds) + " s");
            return fail(QVX_E_TIMEOUT, s.name + ": nothing triggered within " + ms +
                                           " ms; check the trigger source and level");
        }
        std::this_thread::sleep_for(std::min(interval, deadline - now));
    }
}

qvx_status autoset(qvx_scope &s)
{
    qvx_settings &st = s.settings;
    if (!st.channel[0].enabled && !st.channel[1].enabled)
        return fail(QVX_E_ARG, "no channel is enabled");
    build_records(s);
    AutosetSettings a{};
    a.Ch1Volt = s.volt_index[0];
    a.Ch2Volt = s.volt_index[1];
    a.Ch1Ground = st.channel[0].coupling == QVX_COUPLING_GND;
    a.Ch2Ground = st.channel[1].coupling == QVX_COUPLING_GND;
    a.Ch1Enable = std::uint16_t(st.channel[0].enabled);
    a.Ch2Enable = std::uint16_t(st.channel[1].enabled);
    {
        std::lock_guard lk(sdk_state_lock());
        sdAutoset(s.index, &s.trigger, &a, &s.sweep, &s.offsets, &s.levels);
    }
    s.dirty = true;  // the instrument holds autoset's last trial
    if (!last_open_error().empty())
        return device_failure(s, "running autoset");

    const std::uint16_t volts[2] = {a.Ch1Volt, a.Ch2Volt};
    const std::uint16_t timebase[2] = {a.Ch1Timebase, a.Ch2Timebase};
    const bool signal[2] = {st.channel[0].enabled && a.Ch1Enable, st.channel[1].enabled && a.Ch2Enable};
    const std::uint16_t positions[2] = {s.offsets.Ch1Position, s.offsets.Ch2Position};
    for (std::size_t c = 0; c < 2; ++c) {
        if (!st.channel[c].enabled)
            continue;
        // A search that stepped past the most sensitive scale wraps below 0.
        st.channel[c].volts_per_div = kVoltsPerDiv[volts[c] > 8 ? 0 : volts[c]];
        st.channel[c].offset = offset_of_position(positions[c]);
    }
    const std::size_t lead = signal[0] ? 0 : signal[1] ? 1 : (st.channel[0].enabled ? 0 : 1);
    // Autoset ran the channel at its time-base result + 1, at most 19; a
    // result stepped below 0 wraps in its 16-bit field.
    const int index = std::clamp(int(std::int16_t(timebase[lead])) + 1, 0, 19);
    st.time_per_div = time_base(std::size_t(index)).seconds_per_div;
    st.trigger_source = int32_t(lead);
    st.trigger_level = 0.0;
    build_records(s);
    return ok();
}

}  // namespace

}  // namespace qvx::api

namespace {

// Runs body with the handle's call lock held; QVX_E_BUSY when another
// thread is inside a call on the same handle.
template <class F>
qvx_status with_scope(qvx_scope *s, F &&body)
{
    return guarded([&] {
        if (!s)
            return fail(QVX_E_ARG, "the handle is NULL");
        if (!live_scopes().contains(s))
            return fail(QVX_E_ARG, "the handle is not open (closed already, or not made by qvx_open)");
        std::unique_lock lk(s->busy, std::try_to_lock);
        if (!lk.owns_lock())
            return fail(QVX_E_BUSY, s->name + ": another thread is using this handle");
        return body(*s);
    });
}

// Changes one part of the settings through the full check.
template <class F>
qvx_status change(qvx_scope *s, F &&edit)
{
    return with_scope(s, [&](qvx_scope &sc) {
        qvx_settings next = sc.settings;
        if (qvx_status st = edit(next); st != QVX_OK)
            return st;
        if (qvx_status st = check_settings(next, sc.settings); st != QVX_OK)
            return st;
        sc.dirty = true;
        return ok();
    });
}

qvx_status check_channel(std::uint32_t channel)
{
    return channel < QVX_CHANNELS ? QVX_OK
                                  : fail(QVX_E_ARG, "channel " + std::to_string(channel) + " is neither 0 (CH1) nor 1 (CH2)");
}

// Changes one field of one channel's settings.
template <class T>
qvx_status change_channel(qvx_scope *scope, uint32_t channel, T qvx_channel_settings::*field, T value)
{
    return change(scope, [&](qvx_settings &next) {
        if (qvx_status st = check_channel(channel); st != QVX_OK)
            return st;
        next.channel[channel].*field = value;
        return QVX_OK;
    });
}

}  // namespace

extern "C" {

QVX_PUBLIC qvx_status qvx_open(uint32_t index, qvx_scope **out)
{
    return guarded([&] {
        if (!out)
            return fail(QVX_E_ARG, "out is NULL");
        if (index >= QVX_MAX_DEVICES)
            return fail(QVX_E_ARG, "index " + std::to_string(index) + " is not an instrument index (0 to 3)");
        const std::string name = "qvx-" + std::to_string(index);
        OpenSlot slot(index);
        if (!slot.claimed())
            return fail(QVX_E_BUSY, name + " is already open in this process");
        if (!sdSearchDevice(index)) {
            const std::string why = last_open_error();
            return fail(classify_open_failure(why), explain_open_failure(name, why));
        }
        auto s = std::make_unique<qvx_scope>();
        s->index = index;
        s->name = name;
        s->settings = default_settings();
        for (auto &r : s->raw)
            r.assign(kRawRoom, 0);
        if (!sdGetChannelLevel(index, &s->levels, 38)) {
            const std::string why = last_open_error();
            if (!why.empty())
                return fail(classify_open_failure(why), explain_open_failure(name, why));
            return fail(QVX_E_IO, name + " does not answer the level request");
        }
        build_records(*s);
        slot.keep();
        live_scopes().add(s.get());
        *out = s.release();
        return ok();
    });
}

QVX_PUBLIC void qvx_close(qvx_scope *scope)
{
    if (!scope || !live_scopes().remove(scope))
        return;  // NULL, closed already, or not a handle
    const std::uint32_t index = scope->index;
    delete scope;
    release_slot(index);
}

QVX_PUBLIC qvx_status qvx_index(const qvx_scope *scope, uint32_t *index)
{
    return guarded([&] {
        if (!scope || !index)
            return fail(QVX_E_ARG, "NULL argument");
        if (!live_scopes().contains(scope))
            return fail(QVX_E_ARG, "the handle is not open");
        *index = scope->index;
        return ok();
    });
}

QVX_PUBLIC qvx_status qvx_get_settings(qvx_scope *scope, qvx_settings *out)
{
    if (!out)
        return fail(QVX_E_ARG, "out is NULL");
    return with_scope(scope, [&](qvx_scope &s) {
        *out = s.settings;
        return ok();
    });
}

QVX_PUBLIC qvx_status qvx_set_settings(qvx_scope *scope, const qvx_settings *settings)
{
    if (!settings)
        return fail(QVX_E_ARG, "settings is NULL");
    return change(scope, [&](qvx_settings &next) {
        next = *settings;
        return QVX_OK;
    });
}

QVX_PUBLIC qvx_status qvx_set_channel_enabled(qvx_scope *scope, uint32_t channel, int32_t enabled)
{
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
    return change(scope, [&](qvx_settings &next) {
        next.time_per_div = seconds;
        return QVX_OK;
    });
}

QVX_PUBLIC qvx_status qvx_set_record_length(qvx_scope *scope, uint32_t samples)
{
    return change(scope, [&](qvx_settings &next) {
        next.record_length = samples;
        return QVX_OK;
    });
}

QVX_PUBLIC qvx_status qvx_set_trigger(qvx_scope *scope, int32_t source, int32_t slope, double level,
                                      double position)
{
    return change(scope, [&](qvx_settings &next) {
        next.trigger_source = source;
        next.trigger_slope = slope;
        next.trigger_level = level;
        next.trigger_position = position;
        return QVX_OK;
    });
}

QVX_PUBLIC qvx_status qvx_set_sweep_mode(qvx_scope *scope, int32_t mode)
{
    return change(scope, [&](qvx_settings &next) {
        next.sweep_mode = mode;
        return QVX_OK;
    });
}

QVX_PUBLIC qvx_status qvx_apply(qvx_scope *scope)
{
    return with_scope(scope, [&](qvx_scope &s) { return apply(s); });
}

QVX_PUBLIC qvx_status qvx_autoset(qvx_scope *scope)
{
    return with_scope(scope, [&](qvx_scope &s) { return autoset(s); });
}

QVX_PUBLIC qvx_status qvx_capture(qvx_scope *scope, uint32_t timeout_ms, qvx_capture_data **out)
{
    if (!out)
        return fail(QVX_E_ARG, "out is NULL");
    return with_scope(scope, [&](qvx_scope &s) { return capture(s, timeout_ms, out); });
}

}  // extern "C"
