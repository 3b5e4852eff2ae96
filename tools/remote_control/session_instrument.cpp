/*
 * Sends a connection's changes to the live session as requests and answers its queries without
 * waiting for them. Settings, analysis and run requests take an id from next_id_, leave a note
 * under it and go out with the callback from confirm(). settings(), analysis() and run_state() put
 * these notes before the session's state. The answer clears only notes that still bear its id, so
 * a late answer to an older request leaves a newer one's note in place. A single goes on from its
 * answer to on_frame or on_state, and end_single reports its end.
 */
#include "session_instrument.h"

#include "server_limits.h"

namespace qvx::remote {

namespace {

// Calls f(index, field of a, field of b) for every field of two settings,
// in the order of SessionInstrument's overlay.
template <typename A, typename B, typename F>
void for_each_field(A &a, B &b, F f)
{
    // Numbers the fields: channel c takes 4c to 4c + 3, so its offset is 4c + 3, and the seven
    // shared fields follow. A new field needs a line here and a higher kFields, because the index
    // goes straight into arrays of that size.
    int i = 0;
    for (int c = 0; c < QVX_CHANNELS; ++c) {
        f(i++, a.channel[c].enabled, b.channel[c].enabled);
        f(i++, a.channel[c].coupling, b.channel[c].coupling);
        f(i++, a.channel[c].volts_per_div, b.channel[c].volts_per_div);
        f(i++, a.channel[c].offset, b.channel[c].offset);
    }
    f(i++, a.time_per_div, b.time_per_div);
    f(i++, a.record_length, b.record_length);
    f(i++, a.trigger_source, b.trigger_source);
    f(i++, a.trigger_slope, b.trigger_slope);
    f(i++, a.sweep_mode, b.sweep_mode);
    f(i++, a.trigger_level, b.trigger_level);
    f(i++, a.trigger_position, b.trigger_position);
}

}  // namespace

std::function<void(qvx_settings &)> settings_edit(const qvx_settings &from, const qvx_settings &to)
{
    // Which fields differ, found once; the edit sets those.
    std::array<bool, SessionInstrument::kFields> differs{};
    for_each_field(from, to, [&](int i, const auto &a, const auto &b) { differs[std::size_t(i)] = a != b; });
    // The edit can run after this function has returned, so it holds copies of the flags and of
    // `to`, not references.
    return [differs, to](qvx_settings &s) {
        for_each_field(s, to, [&](int i, auto &out, const auto &b) {
            if (differs[std::size_t(i)])
                out = b;
        });
    };
}

qvx_settings opening_settings()
{
    qvx_settings s{};
    qvx_default_settings(&s);
    return s;
}

InstrumentIdentity SessionInstrument::identity() const
{
    return {"DSO", std::to_string(session_.state().device), qvx_version()};
}

qvx_settings SessionInstrument::settings() const
{
    qvx_settings s = session_.state().settings;
    for_each_field(s, sent_, [&](int i, auto &out, const auto &mine) {
        if (setter_[std::size_t(i)])
            out = mine;
    });
    return s;
}

bool SessionInstrument::room(std::string &why)
{
    if (outstanding_ < limits::kMaxRequestsPerClient)
        return true;
    why = std::to_string(outstanding_) + " requests of this connection are still waiting for the instrument;"
                                         " this one is dropped";
    return false;
}

serve::Done SessionInstrument::confirm(std::uint64_t id)
{
    ++outstanding_;
    // A weak pointer lets the connection go while requests wait; a later answer is then dropped.
    // The object has to be held by a shared_ptr, otherwise no answer would take effect.
    return [weak = weak_from_this(), id](const serve::Result &r) {
        const auto self = weak.lock();
        if (!self)
            return;
        // If changes 5 and 6 both set the same field, its setter is 6: the answer to 5 leaves it,
        // the answer to 6 clears it. A refusal clears it as well.
        --self->outstanding_;
        // The fields this change set last show the session's values now.
        for (std::uint64_t &setter : self->setter_)
            if (setter == id)
                setter = 0;
        if (self->pending_analysis_ && self->pending_analysis_->first == id)
            self->pending_analysis_.reset();
        if (id == self->run_id_)
            self->pending_run_.reset();
        // The last frame at arming is the mark: with last_seq 41, frame 42 is the first that
        // counts. stop() may have ended the single before this answer.
        if (id == self->single_id_ && self->single_pending_) {
            if (r.ok)
                self->armed_after_ = r.state.last_seq;
            else
                self->end_single(false);  // refused: `refused` tells why
        }
        // Comes last, so the listener finds the refused values already gone from the overlay.
        if (!r.ok && self->refused_)
            self->refused_(r.reason);
    };
}

bool SessionInstrument::apply(const qvx_settings &wanted, std::string &why)
{
    if (!room(why))
        return false;
    const std::uint64_t id = next_id_++;
    // Compared with what this connection sees, not with the session: if the session has 1 V, 2 V
    // is pending and 1 V is wanted, the session alone would show no difference and the 2 V would
    // win.
    const qvx_settings now = settings();
    for_each_field(now, wanted, [&](int i, const auto &a, const auto &b) {
        if (a != b)
            setter_[std::size_t(i)] = id;
    });
    // Only fields marked just now are overwritten; the others may still hold values of earlier
    // changes that wait.
    for_each_field(sent_, wanted, [&](int i, auto &out, const auto &b) {
        if (setter_[std::size_t(i)] == id)
            out = b;
    });
    session_.change(settings_edit(now, wanted), confirm(id));
    return true;
}

AnalysisSettings SessionInstrument::analysis() const
{
    return pending_analysis_ ? pending_analysis_->second : session_.state().analysis;
}

bool SessionInstrument::set_analysis(const AnalysisSettings &analysis, std::string &)
{
    const std::uint64_t id = next_id_++;
    pending_analysis_ = {id, analysis};
    session_.set_analysis(analysis, confirm(id));
    return true;
}

void SessionInstrument::reset()
{
    // Ended before run(), so that a frame of that run is not taken for the single's capture. The
    // probe factors are no part of the settings overlay and are reset one by one.
    end_single(false);
    std::string unused;
    apply(opening_settings(), unused);
    set_analysis(AnalysisSettings{}, unused);
    for (int c = 0; c < QVX_CHANNELS; ++c)
        session_.set_probe(c, 1.0);
    run();
}

void SessionInstrument::set_run(RunState state, void (serve::ScopeSession::*call)(serve::Done))
{
    run_id_ = next_id_++;
    pending_run_ = state;
    (session_.*call)(confirm(run_id_));
}

void SessionInstrument::run() { set_run(RunState::Running, &serve::ScopeSession::run); }

void SessionInstrument::stop()
{
    // Sent first, so a listener called by end_single finds run_state() at Stopped.
    set_run(RunState::Stopped, &serve::ScopeSession::stop);
    end_single(false);
}

void SessionInstrument::single()
{
    // A single while one is pending replaces it: the wait is for the newer.
    set_run(RunState::SingleArmed, &serve::ScopeSession::single);
    // set_run has just given run_id_ the id of this request. The answer must come after this
    // function has returned, since it is recognised by single_id_, and clearing armed_after_ here
    // would wipe its mark.
    single_pending_ = true;
    single_id_ = run_id_;
    armed_after_.reset();
}

// Does nothing without a pending single, so callers need not ask. The state is cleared before the
// listener is called, which therefore finds operation_pending() false.
void SessionInstrument::end_single(bool completed, const std::string &why)
{
    if (!single_pending_)
        return;
    single_pending_ = false;
    armed_after_.reset();
    if (ended_)
        ended_(completed, why);
}

// Frames and states come in the order the session made them, after the
// result of the single's request: a newer frame is the single's capture (or
// one of a Run another front end asked for since), a stop without one ends it.
void SessionInstrument::on_frame(const std::shared_ptr<const serve::Frame> &frame)
{
    if (single_pending_ && armed_after_ && frame && frame->seq > *armed_after_)
        end_single(true);
}

// With 41 as the mark, a stop at last_seq 41 means that no capture came; at 42 one did, and
// completing the single is left to on_frame.
void SessionInstrument::on_state(const serve::ScopeState &state)
{
    // Without the instrument no capture can complete it.
    if (single_pending_ && !state.connected)
        end_single(false, "the instrument is not connected: " + state.detail);
    else if (single_pending_ && armed_after_ && state.run == serve::RunState::Stopped &&
             state.last_seq <= *armed_after_)
        end_single(false);
}

void SessionInstrument::force()
{
    const std::uint64_t id = next_id_++;
    session_.force(confirm(id));
}

bool SessionInstrument::autoscale(std::string &why)
{
    if (!room(why))
        return false;
    const std::uint64_t id = next_id_++;
    session_.autoset(confirm(id));
    return true;
}

RunState SessionInstrument::run_state() const
{
    if (pending_run_)
        return *pending_run_;
    switch (session_.state().run) {
    case serve::RunState::Stopped: return RunState::Stopped;
    case serve::RunState::Single: return RunState::SingleArmed;
    default: return RunState::Running;
    }
}

TriggerState SessionInstrument::trigger_state() const
{
    // Nothing waits for a trigger without the instrument.
    if (!session_.state().connected)
        return TriggerState::Stopped;
    // The session's trigger status may still belong to the run before the request, so the request
    // decides.
    if (pending_run_)
        return *pending_run_ == RunState::Stopped ? TriggerState::Stopped : TriggerState::Waiting;
    switch (session_.state().trigger) {
    case serve::TriggerStatus::Triggered: return TriggerState::Triggered;
    case serve::TriggerStatus::Auto: return TriggerState::Auto;
    case serve::TriggerStatus::Stopped: return TriggerState::Stopped;
    default: return TriggerState::Waiting;
    }
}

std::shared_ptr<const qvx_capture_data> SessionInstrument::last_capture() const
{
    std::shared_ptr<const serve::Frame> frame = session_.last_frame();
    if (!frame || !frame->capture)
        return nullptr;
    // Points at the capture but shares ownership of the frame, so whoever holds the result keeps
    // the whole frame alive.
    return {frame, frame->capture.get()};
}

std::size_t SessionInstrument::history_count() const { return session_.history() ? session_.history()->count() : 0; }

bool SessionInstrument::history_range(std::uint64_t &oldest, std::uint64_t &newest) const
{
    return session_.history() && session_.history()->range(oldest, newest);
}

std::shared_ptr<const qvx_capture_data> SessionInstrument::history_capture(std::uint64_t seq, std::string &why) const
{
    if (!session_.history())
        return Instrument::history_capture(seq, why);
    return session_.history()->capture(seq, why);
}

bool SessionInstrument::history_pin(std::uint64_t seq, bool on, std::string &why)
{
    if (!session_.history())
        return Instrument::history_pin(seq, on, why);
    return session_.history()->pin(seq, on, why);
}

std::vector<std::uint64_t> SessionInstrument::history_search(int measurement, int channel, bool above, double value,
                                                             std::size_t limit) const
{
    if (!session_.history())
        return {};
    return session_.history()->search(history::measurement_predicate(measurement, channel, above, value), limit);
}

unsigned long long SessionInstrument::capture_count() const
{
    // The newest frame's seq serves as the count; it is 0 before the first frame.
    const auto frame = session_.last_frame();
    return frame ? frame->seq : 0;
}

}  // namespace qvx::remote
