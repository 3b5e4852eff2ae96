#include "session_instrument.h"

namespace qvx::remote {

std::function<void(qvx_settings &)> settings_edit(const qvx_settings &from, const qvx_settings &to)
{
    return [from, to](qvx_settings &s) {
        for (int c = 0; c < QVX_CHANNELS; ++c) {
            const qvx_channel_settings &a = from.channel[c], &b = to.channel[c];
            qvx_channel_settings &o = s.channel[c];
            if (a.enabled != b.enabled)
                o.enabled = b.enabled;
            if (a.coupling != b.coupling)
                o.coupling = b.coupling;
            if (a.volts_per_div != b.volts_per_div)
                o.volts_per_div = b.volts_per_div;
            if (a.offset != b.offset)
                o.offset = b.offset;
        }
        if (from.time_per_div != to.time_per_div)
            s.time_per_div = to.time_per_div;
        if (from.record_length != to.record_length)
            s.record_length = to.record_length;
        if (from.trigger_source != to.trigger_source)
            s.trigger_source = to.trigger_source;
        if (from.trigger_slope != to.trigger_slope)
            s.trigger_slope = to.trigger_slope;
        if (from.sweep_mode != to.sweep_mode)
            s.sweep_mode = to.sweep_mode;
        if (from.trigger_level != to.trigger_level)
            s.trigger_level = to.trigger_level;
        if (from.trigger_position != to.trigger_position)
            s.trigger_position = to.trigger_position;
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
    // Each edit sets fields to fixed values, so one the session has applied
    // already may run again here without changing the result.
    for (const Pending &p : pending_)
        p.edit(s);
    return s;
}

serve::Done SessionInstrument::confirm(std::uint64_t id)
{
    return [weak = weak_from_this(), id](const serve::Result &r) {
        const auto self = weak.lock();
        if (!self)
            return;
        std::erase_if(self->pending_, [id](const Pending &p) { return p.id == id; });
        if (self->pending_analysis_ && self->pending_analysis_->first == id)
            self->pending_analysis_.reset();
        if (id == self->run_id_)
            self->pending_run_.reset();
        if (id == self->single_id_ && self->single_pending_) {
            if (r.ok)
                self->armed_after_ = r.state.last_seq;
            else
                self->end_single(false);
        }
        if (!r.ok && self->refused_)
            self->refused_(r.reason);
    };
}

bool SessionInstrument::apply(const qvx_settings &wanted, std::string &)
{
    const std::uint64_t id = next_id_++;
    auto edit = settings_edit(settings(), wanted);
    pending_.push_back({id, edit});
    session_.change(std::move(edit), confirm(id));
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
    set_run(RunState::Stopped, &serve::ScopeSession::stop);
    end_single(false);
}

void SessionInstrument::single()
{
    // A single while one is pending replaces it: the wait is for the newer.
    set_run(RunState::SingleArmed, &serve::ScopeSession::single);
    single_pending_ = true;
    single_id_ = run_id_;
    armed_after_.reset();
}

void SessionInstrument::end_single(bool completed)
{
    if (!single_pending_)
        return;
    single_pending_ = false;
    armed_after_.reset();
    if (ended_)
        ended_(completed);
}

// Frames and states come in the order the session made them, after the
// result of the single's request: a newer frame is the single's capture (or
// one of a Run another front end asked for since), a stop without one ends it.
void SessionInstrument::on_frame(const std::shared_ptr<const serve::Frame> &frame)
{
    if (single_pending_ && armed_after_ && frame && frame->seq > *armed_after_)
        end_single(true);
}

void SessionInstrument::on_state(const serve::ScopeState &state)
{
    if (single_pending_ && armed_after_ && state.run == serve::RunState::Stopped && state.last_seq <= *armed_after_)
        end_single(false);
}

void SessionInstrument::force()
{
    const std::uint64_t id = next_id_++;
    session_.force(confirm(id));
}

bool SessionInstrument::autoscale(std::string &)
{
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
    return {frame, frame->capture.get()};
}

std::size_t SessionInstrument::history_count() const
{
    return session_.history() ? session_.history()->count() : 0;
}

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

std::vector<std::uint64_t> SessionInstrument::history_search(int measurement, int channel, bool above, double value,
                                                             std::size_t limit) const
{
    if (!session_.history())
        return {};
    return session_.history()->search(history::measurement_predicate(measurement, channel, above, value), limit);
}

unsigned long long SessionInstrument::capture_count() const
{
    const auto frame = session_.last_frame();
    return frame ? frame->seq : 0;
}

}  // namespace qvx::remote
