// The remote front ends' view of the live session (qvx::serve::ScopeSession).
// The session applies requests on its acquisition thread, between frames; a
// connection must still see its own changes at once (`:CHAN1:SCAL 2;SCAL?`
// answers 2). So each connection keeps, per setting, the newest value it
// sent and the change that sent it until that change is confirmed, and lays
// these over the session's state (at a cost that does not grow with the
// changes pending); the engines have already checked them against the
// instrument's grids, so the session takes them as they are. A change the
// session refuses after all is reported through `refused` and drops out of
// the overlay. At most kMaxRequestsPerClient requests wait at once; more
// are refused with the reason.
//
// A single acquisition it starts stays pending until a frame newer than the
// last one at the moment the session armed it arrives (completed), or until
// the session stops without one: this front end's stop() or reset(), or any
// other front end's Stop (aborted). To see frames and states it must be
// added to the session's observers.
#pragma once

#include <chrono>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "instrument.h"
#include "scope_session.h"

namespace qvx::remote {

// Only the fields in which `to` differs from `from`, as an edit: changes of
// other front ends to other fields in the meantime survive it.
std::function<void(qvx_settings &)> settings_edit(const qvx_settings &from, const qvx_settings &to);

// The settings an opened instrument starts with (those of qvx_open).
qvx_settings opening_settings();

class SessionInstrument : public Instrument,
                          public serve::Observer,
                          public std::enable_shared_from_this<SessionInstrument> {
public:
    using Refused = std::function<void(const std::string &why)>;
    // Hears the end of the pending single: true when it completed, else why
    // not. Called on the loop's thread, also from inside stop() and reset().
    using OperationEnded = std::function<void(bool completed, const std::string &why)>;

    // Call from the session's loop thread only, like every member.
    SessionInstrument(serve::ScopeSession &session, Refused refused) : session_(session), refused_(std::move(refused))
    {}

    InstrumentIdentity identity() const override;
    qvx_settings settings() const override;
    bool apply(const qvx_settings &settings, std::string &why) override;
    void reset() override;
    void run() override;
    void stop() override;
    void single() override;
    void force() override;
    bool autoscale(std::string &why) override;
    RunState run_state() const override;
    TriggerState trigger_state() const override;
    std::shared_ptr<const qvx_capture_data> last_capture() const override;
    unsigned long long capture_count() const override;
    // The session's, shared with every front end (the page shows them).
    double probe(int channel) const override { return session_.probe(channel); }
    void set_probe(int channel, double factor) override { session_.set_probe(channel, factor); }
    bool operation_pending() const override { return single_pending_; }
    AnalysisSettings analysis() const override;
    bool set_analysis(const AnalysisSettings &analysis, std::string &why) override;
    qvx_statistic statistic(int measurement, int source) const override
    {
        return session_.statistic(measurement, source);
    }
    void reset_statistics() override { session_.reset_statistics(); }
    bool save_reference(int ref, int source, std::string &why) override
    {
        return session_.save_reference(ref, source, why);
    }
    std::shared_ptr<const qvx_capture_data> reference(int ref) const override { return session_.reference(ref); }
    std::size_t history_count() const override;
    bool history_range(std::uint64_t &oldest, std::uint64_t &newest) const override;
    std::shared_ptr<const qvx_capture_data> history_capture(std::uint64_t seq, std::string &why) const override;
    bool history_pin(std::uint64_t seq, bool on, std::string &why) override;
    std::vector<std::uint64_t> history_search(int measurement, int channel, bool above, double value,
                                              std::size_t limit) const override;

    void on_operation_ended(OperationEnded ended) { ended_ = std::move(ended); }
    // How long one capture may take at the current settings.
    std::chrono::milliseconds capture_bound() const { return session_.capture_timeout(settings()); }

    void on_frame(const std::shared_ptr<const serve::Frame> &frame) override;
    void on_state(const serve::ScopeState &state) override;

    // The settings fields in one order (for the overlay).
    static constexpr int kFields = QVX_CHANNELS * 4 + 7;

private:
    serve::Done confirm(std::uint64_t id);
    // False with the reason when too many requests wait already.
    bool room(std::string &why);
    void set_run(RunState state, void (serve::ScopeSession::*call)(serve::Done));
    void end_single(bool completed, const std::string &why = {});

    serve::ScopeSession &session_;
    Refused refused_;
    // The overlay: values sent, and per field the change that sent the
    // newest one (0: none waits).
    qvx_settings sent_{};
    std::array<std::uint64_t, kFields> setter_{};
    std::size_t outstanding_ = 0;  // requests sent and not answered
    // The analysis this front end asked for and the session has not yet
    // confirmed (with the id of its request).
    std::optional<std::pair<std::uint64_t, AnalysisSettings>> pending_analysis_;
    std::optional<RunState> pending_run_;
    std::uint64_t next_id_ = 1, run_id_ = 0;
    // The pending single: its run request, and once the session has armed
    // it, the seq of the last frame before it.
    bool single_pending_ = false;
    std::uint64_t single_id_ = 0;
    std::optional<std::uint64_t> armed_after_;
    OperationEnded ended_;
};

}  // namespace qvx::remote
