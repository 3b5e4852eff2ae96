// Autoset: the SDK's search for scales and a time base that show the
// signal, read back into the handle's settings.
#include <algorithm>
#include <cstdint>
#include <mutex>
#include <string>

#include "internal.h"
#include "pelorin.h"
#include "quarvex.h"
#include "scope.h"
#include "units.h"

using namespace qvx::api;

namespace qvx::api {

namespace {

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
    CallDeadline call(s.autoset_bound_ms);
    {
        std::lock_guard lk(sdk_state_lock());
        sdAutoset(s.index, &s.trigger, &a, &s.sweep, &s.offsets, &s.levels);
    }
    s.dirty = true;  // the instrument holds autoset's last trial
    // Autoset reports nothing itself: any fault on the wire spoils its trials.
    if (call.faults() != 0)
        return device_failure(s, call, "running autoset");

    const std::uint16_t volts[2] = {a.Ch1Volt, a.Ch2Volt};
    const std::uint16_t timebase[2] = {a.Ch1Timebase, a.Ch2Timebase};
    const bool signal[2] = {st.channel[0].enabled && a.Ch1Enable, st.channel[1].enabled && a.Ch2Enable};
    const std::uint16_t positions[2] = {s.offsets.Ch1Position, s.offsets.Ch2Position};
    for (std::size_t c = 0; c < 2; ++c) {
        s.autoset_signal[c] = st.channel[c].enabled ? int(signal[c]) : -1;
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

extern "C" {

QVX_PUBLIC qvx_status qvx_autoset(qvx_scope *scope)
{
    return with_scope(scope, [&](qvx_scope &s) { return autoset(s); });
}

QVX_PUBLIC qvx_status qvx_autoset_signal(qvx_scope *scope, uint32_t channel, int32_t *found)
{
    if (!found)
        return fail(QVX_E_ARG, "found is NULL");
    if (channel >= QVX_CHANNELS)
        return fail(QVX_E_ARG, "channel index " + std::to_string(channel) + " is neither 0 (CH1) nor 1 (CH2)");
    return with_scope(scope, [&](qvx_scope &s) {
        *found = s.autoset_signal[channel];
        return ok();
    });
}

}  // extern "C"
