// An open instrument as libqvx keeps it: its settings in the API's units, the
// SDK records they become, and the helpers the settings, acquisition and
// autoset exports share.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "accumulate.h"
#include "call_deadline.h"
#include "instrument_lock.h"
#include "internal.h"
#include "live_set.h"
#include "pelorin.h"
#include "qvx.h"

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

    // The SDK forced the trigger since the last read or capture start (its
    // poll report says so); the next capture read is then not a triggered one.
    bool forced = false;
    // When the last capture read restarted the capture (the epoch before any).
    std::chrono::steady_clock::time_point restarted{};

    std::vector<std::uint16_t> raw[2];

    // The bound of qvx_apply and qvx_autoset (qvx_set_call_bound).
    std::uint32_t call_bound_ms = QVX_DEFAULT_CALL_BOUND_MS;
    std::uint32_t autoset_bound_ms = QVX_DEFAULT_AUTOSET_BOUND_MS;
    qvx::api::InstrumentLock lock;  // across processes, while the handle lives

    // What the last autoset found on each channel: 1 a signal, 0 none, -1
    // not searched (no autoset yet, or the channel was off).
    int autoset_signal[2] = {-1, -1};

    // Averaging or envelope over successive captures (qvx_set_acquisition).
    qvx::api::Accumulator accumulator;
};

namespace qvx::api {

// A value as "%g" writes it, for messages.
std::string number(double v);

// The settings of a freshly opened instrument.
qvx_settings default_settings();

// What a trigger level off its source's screen gets: refused (a level the
// caller asked for), or moved to the screen's nearest edge (a level kept
// while the source's scale, offset or the source itself changed: the
// instrument's comparator can only be set on the screen).
enum class OffScreenLevel { refuse, clamp };

// The source's screen in volts (converter codes 0 and 255) at its scale
// and offset.
struct ScreenSpan {
    double bottom = 0, top = 0;
};
ScreenSpan screen_span(const qvx_channel_settings &channel);

// Checks every field of `in`; on QVX_OK `out` holds the values as the
// instrument applies them (the detail names a refused field).
qvx_status check_settings(const qvx_settings &in, qvx_settings &out, OffScreenLevel level = OffScreenLevel::refuse);

// The SDK records of the handle's settings.
void build_records(qvx_scope &s);

// Sends the settings and arms the instrument, within the call's deadline.
qvx_status apply(qvx_scope &s, CallDeadline &call);

// A step of a call on an open handle that failed (or that the wire spoiled):
// QVX_E_GONE when the instrument fell silent or went away, QVX_E_IO when a
// transfer failed, from what the port saw during the call.
qvx_status device_failure(const qvx_scope &s, CallDeadline &call, const std::string &during);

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

}  // namespace qvx::api
