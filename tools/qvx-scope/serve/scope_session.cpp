/*
 * Drives one instrument from a loop that runs queued requests, opens the handle when there is
 * none, takes one capture and hands it out as a frame. Calls that need the instrument queue a
 * closure; the loop runs it between captures and posts the reply to the io_context. What readers
 * see lives in state_ and last_ under mutex_, while the statistics and references have a lock of
 * their own. state(), refuse() and enqueue() take mutex_ themselves, so none of them may be called
 * with it held. Observers get a copy of the state.
 */
#include "scope_session.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>

#include "instrument_text.h"
#include "server_limits.h"

namespace qvx::serve {

namespace {

std::int64_t wall_clock_us()
{
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

bool no_channel_on(const qvx_settings &s) { return !s.channel[0].enabled && !s.channel[1].enabled; }

std::string detail_or(const char *fallback)
{
    const char *d = qvx_last_error_detail();
    return d && *d ? std::string(d) : std::string(fallback);
}

// Seconds one record takes at the settings' time base.
double record_seconds(const qvx_settings &s)
{
    // The table has room for 32 entries, and the loop stops there even if count comes back larger.
    // Time bases match within a millionth, so 1 ms/div accepts a difference of up to 1 ns and
    // rounding does not hide a match. The rate depends on whether both channels are on. With no
    // match, a record is taken as ten divisions, 10 ms at 1 ms/div.
    qvx_time_base bases[32];
    std::size_t count = 0;
    qvx_list_time_bases(bases, 32, &count);
    const bool both = s.channel[0].enabled && s.channel[1].enabled;
    for (std::size_t i = 0; i < count && i < 32; ++i)
        if (std::abs(bases[i].time_per_div - s.time_per_div) <= bases[i].time_per_div * 1e-6)
            return s.record_length / (both ? bases[i].sample_rate : bases[i].sample_rate_single);
    return 10 * s.time_per_div;
}

}  // namespace

const char *run_state_name(RunState s)
{
    switch (s) {
    case RunState::Running: return "run";
    case RunState::Stopped: return "stop";
    case RunState::Single: return "single";
    }
    return "stop";
}

const char *trigger_status_name(TriggerStatus s)
{
    switch (s) {
    case TriggerStatus::Triggered: return "trigd";
    case TriggerStatus::Auto: return "auto";
    case TriggerStatus::Stopped: return "stop";
    case TriggerStatus::Waiting: return "wait";
    }
    return "wait";
}

ScopeSession::ScopeSession(boost::asio::io_context &io, Options options) : io_(io), options_(options)
{
    state_.device = options.device;
    state_.detail = "not connected yet";
    qvx_statistics *stats = nullptr;
    if (qvx_statistics_new(&stats) != QVX_OK)
        throw std::bad_alloc();
    stats_.reset(stats);
    // A slot that does not load stays null, and the session starts without it. The deleter frees
    // the loaded capture when its last reader lets go.
    for (int ref = 0; ref < 2; ++ref) {
        qvx_capture_data *raw = nullptr;
        std::int32_t source = 0;
        if (qvx_reference_load(std::uint32_t(ref), &raw, &source) == QVX_OK)
            references_[ref] = std::shared_ptr<const qvx_capture_data>(raw, qvx_capture_free);
    }
}

ScopeSession::~ScopeSession()
{
    // The order matters. The acquisition thread uses scope_, so it is joined before the handle
    // closes. The prober can still queue a request holding an open handle, so the queue is cleared
    // only after both threads have ended.
    quit_ = true;
    wake_.notify_all();
    if (thread_.joinable())
        thread_.join();
    if (prober_.joinable())
        prober_.join();
    requests_.clear();  // a switch's handle not swapped in closes here
    if (scope_)
        qvx_close(scope_);
}

bool ScopeSession::stop_within(std::chrono::milliseconds limit)
{
    quit_ = true;
    wake_.notify_all();
    if (!thread_.joinable())
        return true;
    {
        // A switch still opening its instrument counts as under way.
        std::unique_lock lk(mutex_);
        // join() has no time limit, so the wait is on flags that the two threads set. On false the
        // thread stays joinable, and the destructor still waits for it to end.
        if (!wake_.wait_for(lk, limit, [this] { return finished_ && !probing_; }))
            return false;
    }
    thread_.join();
    return true;
}

void ScopeSession::start()
{
    if (!thread_.joinable())
        thread_ = std::thread([this] { loop(); });
}

void ScopeSession::add_observer(const std::weak_ptr<Observer> &observer) { observers_.push_back(observer); }

std::chrono::milliseconds ScopeSession::capture_timeout(const qvx_settings &settings) const
{
    // Fractions of a millisecond are cut off before the slack is added. A 10 ms record gives 20 +
    // 100 = 120 ms with the default slack; a 0.1 ms record gives 0 + 100 = 100 ms.
    return std::chrono::milliseconds(std::uint32_t(record_seconds(settings) * 1000 * 2) + options_.capture_slack_ms);
}

ScopeState ScopeSession::state() const
{
    std::lock_guard lk(mutex_);
    return state_;
}

std::shared_ptr<const Frame> ScopeSession::last_frame() const
{
    std::lock_guard lk(mutex_);
    return last_;
}

ScopeSession::Snapshot ScopeSession::snapshot() const
{
    std::lock_guard lk(mutex_);
    return {state_, last_};
}

// Locks mutex_ through state(), so a caller that holds the lock must release it first. The reply
// is posted, not called here, so it does not run inside the call that was refused.
void ScopeSession::refuse(Done done, std::string why)
{
    if (!done)
        return;
    Result r{false, std::move(why), state()};
    boost::asio::post(io_, [done = std::move(done), r = std::move(r)] { done(r); });
}

bool ScopeSession::enqueue(std::function<bool(std::string &)> apply, Done done, bool slow)
{
    std::unique_lock lk(mutex_);
    if (requests_.size() >= limits::kMaxRequests) {
        lk.unlock();
        refuse(std::move(done),
               std::to_string(limits::kMaxRequests) + " requests are waiting for the instrument; this one is dropped");
        return false;
    }
    requests_.push_back({std::move(apply), std::move(done), slow});
    lk.unlock();
    wake_.notify_all();
    return true;
}

void ScopeSession::keep_applied()
{
    // Reads the settings back from the handle, since it may store something other than what was
    // asked for. Clearing sent_ makes the next capture run qvx_apply before it starts.
    qvx_settings applied;
    qvx_get_settings(scope_, &applied);
    pushed_ = applied;
    sent_ = false;
    std::uint32_t device;
    {
        std::lock_guard lk(mutex_);
        state_.settings = applied;
        state_.idle.clear();  // new settings: capturing is tried again
        device = state_.device;
    }
    // Written once after the batch of requests (a storm of changes would
    // write the file for each).
    keep_due_ = true;
    kept_device_ = device;
    kept_ = applied;
}

void ScopeSession::restore_kept(std::uint32_t device)
{
    if (!options_.keeper)
        return;
    qvx_settings current;
    qvx_get_settings(scope_, &current);
    if (const auto kept = options_.keeper->restore(device, current))
        if (qvx_set_settings(scope_, &*kept) != QVX_OK)
            options_.keeper->refused(device, detail_or("refused"));
}

void ScopeSession::change(Edit edit, Done done)
{
    enqueue(
        [this, edit = std::move(edit)](std::string &why) {
            if (!scope_) {
                why = "the instrument is not connected";
                return false;
            }
            qvx_settings wanted;
            {
                std::lock_guard lk(mutex_);
                // The edit starts from the shown settings, not from pushed_, whose sweep mode a
                // one-shot or forced capture may have replaced.
                wanted = state_.settings;
            }
            // Only the step from some channel on to none is refused. With CH1 alone on, switching
            // it off fails; with both already off, a change of time base can still go through.
            const bool was_on = !no_channel_on(wanted);
            edit(wanted);
            if (was_on && no_channel_on(wanted)) {
                why = "one channel must stay on";
                return false;
            }
            if (qvx_set_settings(scope_, &wanted) != QVX_OK) {
                why = detail_or("the instrument refused the setting");
                qvx_set_settings(scope_, &pushed_);  // the handle keeps what it had
                return false;
            }
            keep_applied();
            return true;
        },
        std::move(done));
}

void ScopeSession::set_run(RunState run, TriggerStatus trigger, Done done)
{
    // No handle is needed: a run state chosen while the instrument is away stays in state_ and is
    // still there when it connects.
    enqueue(
        [this, run, trigger](std::string &) {
            std::lock_guard lk(mutex_);
            state_.run = run;
            state_.trigger = trigger;
            return true;
        },
        std::move(done));
}

void ScopeSession::run(Done done) { set_run(RunState::Running, TriggerStatus::Waiting, std::move(done)); }
void ScopeSession::stop(Done done) { set_run(RunState::Stopped, TriggerStatus::Stopped, std::move(done)); }
void ScopeSession::single(Done done) { set_run(RunState::Single, TriggerStatus::Waiting, std::move(done)); }

void ScopeSession::force(Done done)
{
    enqueue(
        [this](std::string &why) {
            std::lock_guard lk(mutex_);
            if (state_.run == RunState::Stopped) {
                why = "the scope is stopped: press Run or Single first";
                return false;
            }
            // Stays set through time-outs and refused settings until a capture succeeds, so the
            // request is not used up by an attempt that brought no data.
            force_next_ = true;
            return true;
        },
        std::move(done));
}

void ScopeSession::autoset(Done done)
{
    {
        std::unique_lock lk(mutex_);
        if (autoset_waiting_) {
            lk.unlock();
            return refuse(std::move(done), "an autoset is already under way; this one is dropped");
        }
        // Set before queueing and under the lock, so two callers cannot both get past the check.
        // If the queue is full, enqueue() has already dealt with the reply and only the flag is
        // taken back below.
        autoset_waiting_ = true;
    }
    const bool queued = enqueue(
        [this](std::string &why) {
            {
                std::lock_guard lk(mutex_);
                autoset_waiting_ = false;
            }
            if (!scope_) {
                why = "the instrument is not connected";
                return false;
            }
            if (qvx_status st = qvx_autoset(scope_); st != QVX_OK) {
                why = detail_or(qvx_strerror(st));
                // Only these two statuses drop the connection; after another failure the handle
                // stays open.
                if (st == QVX_E_GONE || st == QVX_E_IO)
                    disconnect(why);
                return false;
            }
            keep_applied();
            std::lock_guard lk(mutex_);
            state_.run = RunState::Running;
            state_.trigger = TriggerStatus::Waiting;
            return true;
        },
        std::move(done), true);
    if (!queued) {
        std::lock_guard lk(mutex_);
        autoset_waiting_ = false;
    }
}

namespace {

// An instrument a switch opened: closed unless the acquisition thread took it.
struct Opened {
    qvx_scope *scope = nullptr;
    Opened() = default;
    Opened(const Opened &) = delete;
    Opened &operator=(const Opened &) = delete;
    ~Opened()
    {
        if (scope)
            qvx_close(scope);
    }
};

}  // namespace

void ScopeSession::select_device(std::uint32_t index, Done done)
{
    if (index >= QVX_MAX_DEVICES)
        return refuse(std::move(done), "instrument " + std::to_string(index) + " is not one of qvx-0 to qvx-3");
    {
        std::unique_lock lk(mutex_);
        if (switching_) {
            lk.unlock();
            return refuse(std::move(done), "a switch to another instrument is under way; this one is dropped");
        }
        // An instrument already in use and connected is answered at once. If it is not connected,
        // the same index goes on to a fresh attempt to open it.
        if (index == state_.device && state_.connected) {
            Result r{true, {}, state_};
            lk.unlock();
            if (done)
                boost::asio::post(io_, [done = std::move(done), r = std::move(r)] { done(r); });
            return;
        }
        switching_ = true;
        probing_ = true;
    }
    // Assigning to a thread that is still joinable would end the program, so the previous one is
    // joined first. switching_ was false, so it has passed its hand-over and has little left to
    // do.
    if (prober_.joinable())
        prober_.join();  // the one before has handed its instrument on
    // Opening may take seconds (an instrument that does not answer): frames
    // of the current one go on meanwhile.
    prober_ = std::thread([this, index, done = std::move(done)]() mutable {
        // A std::function must be copyable, so the handle sits in a shared holder. If the request
        // is dropped unrun, the last copy to go closes the handle.
        auto opened = std::make_shared<Opened>();
        std::string failed;
        if (qvx_status st = qvx_open(index, &opened->scope); st != QVX_OK)
            failed = instrument_failure(index, st);
        const bool queued =
            !quit_ && enqueue(
                          [this, index, opened, failed](std::string &why) {
                              {
                                  std::lock_guard lk(mutex_);
                                  switching_ = false;
                              }
                              if (!opened->scope) {
                                  why = failed;
                                  return false;
                              }
                              if (scope_)
                                  qvx_close(scope_);
                              scope_ = std::exchange(opened->scope, nullptr);
                              sent_ = false;
                              restore_kept(index);
                              qvx_get_settings(scope_, &pushed_);
                              std::lock_guard lk(mutex_);
                              qvx_set_acquisition(scope_, state_.analysis.acquire_type, state_.analysis.acquire_count);
                              state_.device = index;
                              state_.settings = pushed_;
                              state_.connected = true;
                              state_.detail.clear();
                              state_.idle.clear();
                              return true;
                          },
                          std::move(done), true);
        {
            // A swap that was not queued never clears switching_, so it is cleared here; otherwise
            // every later switch would be refused. probing_ changes under the lock, so
            // stop_within() cannot miss the notification.
            std::lock_guard lk(mutex_);
            if (!queued)
                switching_ = false;
            probing_ = false;
        }
        wake_.notify_all();
    });
}

void ScopeSession::set_probe(int channel, double factor)
{
    {
        std::lock_guard lk(mutex_);
        double &f = state_.probe[std::size_t(channel)];
        if (f == factor)
            return;
        f = factor;
    }
    publish_state();
}

double ScopeSession::probe(int channel) const
{
    std::lock_guard lk(mutex_);
    return state_.probe[std::size_t(channel)];
}

void ScopeSession::set_analysis(const AnalysisSettings &analysis, Done done)
{
    enqueue(
        [this, analysis](std::string &why) {
            if (!scope_) {
                why = "the instrument is not connected";
                return false;
            }
            // Window and operator are checked before the handle is touched, so a refusal here
            // changes neither the instrument nor state_. The operator test is a range and relies
            // on the operators being numbered without a gap.
            if (analysis.window != QVX_MEAS_WINDOW_SCREEN && analysis.window != QVX_MEAS_WINDOW_RECORD) {
                why = "the measurement window is neither the screen nor the record";
                return false;
            }
            if (analysis.math_op < QVX_MATH_ADD || analysis.math_op > QVX_MATH_MULTIPLY) {
                why = "the math operator is none of add, subtract, multiply";
                return false;
            }
            if (qvx_set_acquisition(scope_, analysis.acquire_type, analysis.acquire_count) != QVX_OK) {
                why = detail_or("the acquisition type was refused");
                return false;
            }
            std::lock_guard lk(mutex_);
            state_.analysis = analysis;
            return true;
        },
        std::move(done));
}

qvx_statistic ScopeSession::statistic(std::int32_t measurement, std::int32_t source) const
{
    qvx_statistic out{};
    // Preset to NaN, so a field the lookup does not fill cannot be mistaken for a measured 0.
    out.current = out.mean = out.minimum = out.maximum = out.stddev = NAN;
    std::lock_guard lk(stats_mutex_);
    qvx_statistics_get(stats_.get(), measurement, source, &out);
    return out;
}

bool ScopeSession::save_reference(int ref, int source, std::string &why)
{
    if (ref < 0 || ref > 1) {
        why = "the references are REF1 and REF2";
        return false;
    }
    const std::shared_ptr<const Frame> frame = last_frame();
    if (!frame || !frame->capture) {
        why = "no capture yet";
        return false;
    }
    const AnalysisSettings analysis = state().analysis;
    if (qvx_reference_save(std::uint32_t(ref), frame->capture.get(), source, analysis.math_op) != QVX_OK) {
        why = detail_or("the reference was not saved");
        return false;
    }
    // Read back from the store, so the reference in memory is the one the constructor would load
    // at the next start. The lock is taken only for the swap, so file work does not hold up the
    // acquisition thread; readers of the old reference keep their own share.
    qvx_capture_data *raw = nullptr;
    std::int32_t saved_from = 0;
    if (qvx_reference_load(std::uint32_t(ref), &raw, &saved_from) != QVX_OK) {
        why = detail_or("the saved reference cannot be read back");
        return false;
    }
    std::lock_guard lk(stats_mutex_);
    references_[ref] = std::shared_ptr<const qvx_capture_data>(raw, qvx_capture_free);
    return true;
}

std::shared_ptr<const qvx_capture_data> ScopeSession::reference(int ref) const
{
    std::lock_guard lk(stats_mutex_);
    return ref == 0 || ref == 1 ? references_[ref] : nullptr;
}

void ScopeSession::reset_statistics()
{
    const auto reset = [this] {
        std::lock_guard lk(stats_mutex_);
        qvx_statistics_reset(stats_.get());
        // A capture that noted 4 before it started finds at least 5 afterwards and is left out.
        ++stats_resets_;
    };
    // At once, for whoever reads next; and again between captures, in order
    // with the requests before it: a capture that started before a Stop
    // queued ahead of this reset was taken (it is not counted either).
    reset();
    enqueue(
        [reset](std::string &) {
            reset();
            return true;
        },
        {});
}

void ScopeSession::notify(std::function<void(Observer &)> call)
{
    boost::asio::post(io_, [this, call = std::move(call)] {
        // Going by index stays valid if a callback adds an observer, which can move the vector's
        // storage. An expired entry is erased without advancing i, since the next one slides into
        // its place; o keeps an observer alive through its own call.
        for (std::size_t i = 0; i < observers_.size();) {
            if (auto o = observers_[i].lock()) {
                call(*o);
                ++i;
            } else {
                observers_.erase(observers_.begin() + std::ptrdiff_t(i));
            }
        }
    });
}

void ScopeSession::publish_state()
{
    ScopeState s = state();
    notify([s = std::move(s)](Observer &o) { o.on_state(s); });
}

void ScopeSession::publish_capture(qvx_capture_data *raw, RunState run_at_start, bool one_shot, std::int32_t window)
{
    auto frame = std::make_shared<Frame>();
    frame->capture.reset(raw);
    frame->window = window;
    frame->capture_time_us = wall_clock_us();
    frame->seq = ++seq_;
    if (options_.history)
        options_.history->add(*raw, frame->seq, double(frame->capture_time_us) / 1e6);
    if (options_.before_publish)
        options_.before_publish();
    bool state_changed;
    {
        // Frame, run state and trigger status change together: no reader
        // sees this capture's status with the previous capture's frame.
        std::lock_guard lk(mutex_);
        const TriggerStatus was = state_.trigger;
        const RunState run_was = state_.run;
        // A request that arrived during the capture (stop, another single)
        // decides what comes next; a one-shot that is still current ends here.
        if (one_shot && state_.run == run_at_start)
            state_.run = RunState::Stopped;
        // Decided after the run state, so a one-shot capture that triggered shows as stopped, not
        // as triggered.
        state_.trigger = state_.run == RunState::Stopped ? TriggerStatus::Stopped
                         : raw->triggered                ? TriggerStatus::Triggered
                                                         : TriggerStatus::Auto;
        state_changed = was != state_.trigger || run_was != state_.run;
        last_ = frame;
        state_.last_seq = frame->seq;
    }
    notify([frame = std::shared_ptr<const Frame>(std::move(frame))](Observer &o) { o.on_frame(frame); });
    if (state_changed)
        publish_state();
}

// Every waiting request, in order; the observers hear the state once
// after them (a storm of changes costs one state per frame, not one per
// change). A slow request waits for a frame after the slow one before it.
// The replies go out once the batch's settings are kept: a client that
// has its answer finds the change in the kept file too.
void ScopeSession::process_requests()
{
    bool changed = false;
    std::vector<std::pair<Done, Result>> answers;
    for (;;) {
        Request r;
        {
            std::lock_guard lk(mutex_);
            if (requests_.empty())
                break;
            // A second slow request stays at the front until a capture has been tried, and holds
            // back those behind it so the order is kept. Without a handle, or when stopped, no
            // frame is due and it runs at once.
            if (requests_.front().slow && slow_ran_ && scope_ && state_.run != RunState::Stopped)
                break;
            r = std::move(requests_.front());
            requests_.pop_front();
        }
        std::string why;
        // Runs without mutex_, because the closures lock it themselves and may make slow
        // instrument calls.
        const bool ok = r.apply(why);
        slow_ran_ = slow_ran_ || r.slow;
        if (r.done)
            answers.emplace_back(std::move(r.done), Result{ok, why, state()});
        changed = changed || ok;
    }
    if (keep_due_ && options_.keeper)
        options_.keeper->keep(kept_device_, kept_);
    keep_due_ = false;
    for (auto &[done, result] : answers)
        boost::asio::post(io_, [done = std::move(done), result = std::move(result)] { done(result); });
    if (changed)
        publish_state();
}

bool ScopeSession::connect()
{
    std::uint32_t index;
    qvx_settings keep;
    bool had_settings;
    {
        std::lock_guard lk(mutex_);
        index = state_.device;
        keep = state_.settings;
        // A record length of 0 is the initial value and means no settings have been read yet. An
        // instrument that was connected once leaves them in state_, where disconnect() does not
        // touch them.
        had_settings = state_.settings.record_length != 0;
    }
    qvx_scope *s = nullptr;
    if (qvx_status st = qvx_open(index, &s); st != QVX_OK) {
        const std::string why = instrument_failure(index, st);
        bool changed;
        {
            std::lock_guard lk(mutex_);
            // The loop calls this again and again while the instrument is away, every 300 ms by
            // default, so observers are told only when the reason or the connection changes.
            changed = why != state_.detail || state_.connected;
            state_.detail = why;
            state_.connected = false;
        }
        if (changed)
            publish_state();
        return false;
    }
    scope_ = s;
    sent_ = false;
    // After a reconnection the instrument gets the settings it had before;
    // the first time, those kept from the last run.
    if (had_settings)
        qvx_set_settings(scope_, &keep);
    else
        restore_kept(index);
    // What the handle now holds is read back whichever branch ran, so pushed_ and the shown
    // settings match it even if it refused the ones offered.
    qvx_get_settings(scope_, &pushed_);
    const AnalysisSettings analysis = state().analysis;
    qvx_set_acquisition(scope_, analysis.acquire_type, analysis.acquire_count);
    {
        std::lock_guard lk(mutex_);
        state_.settings = pushed_;
        state_.connected = true;
        state_.detail.clear();
        state_.idle.clear();
        if (std::find(state_.devices.begin(), state_.devices.end(), index) == state_.devices.end())
            state_.devices.push_back(index);
    }
    publish_state();
    return true;
}

void ScopeSession::disconnect(const std::string &why)
{
    if (scope_)
        qvx_close(scope_);
    // Null makes the loop try connect() again and keeps the destructor from closing the handle
    // twice. The run state is left alone, so a running session resumes by itself once connected.
    scope_ = nullptr;
    {
        std::lock_guard lk(mutex_);
        state_.connected = false;
        state_.detail = why;
        state_.idle.clear();
        state_.trigger = TriggerStatus::Waiting;
    }
    publish_state();
}

void ScopeSession::go_idle(const std::string &why)
{
    {
        std::lock_guard lk(mutex_);
        if (state_.idle == why)
            return;
        state_.idle = why;
        state_.trigger = TriggerStatus::Waiting;
    }
    publish_state();
}

bool ScopeSession::push_settings(const qvx_settings &wanted, std::string &why)
{
    // Any differing byte counts as a change, which at worst costs another push. After a one-shot
    // or forced capture the pushed sweep mode can differ from the shown one; the next ordinary
    // pass then puts it back.
    if (std::memcmp(&wanted, &pushed_, sizeof wanted) == 0)
        return true;
    if (qvx_set_settings(scope_, &wanted) != QVX_OK) {
        why = detail_or("settings refused");
        return false;
    }
    pushed_ = wanted;
    sent_ = false;
    return true;
}

void ScopeSession::capture_once()
{
    qvx_settings wanted;
    RunState run;
    AnalysisSettings analysis;
    {
        std::lock_guard lk(mutex_);
        // Works on copies: the sweep mode is overridden below only in wanted, so readers go on
        // seeing the one that was set.
        wanted = state_.settings;
        run = state_.run;
        analysis = state_.analysis;
    }
    std::uint64_t resets;
    {
        std::lock_guard lk(stats_mutex_);
        resets = stats_resets_;
    }
    const bool one_shot = run == RunState::Single || wanted.sweep_mode == QVX_SWEEP_SINGLE;
    if (one_shot)
        wanted.sweep_mode = QVX_SWEEP_SINGLE;
    // Force wins over the single sweep set above, yet one_shot stays true, so a forced Single
    // still ends after one capture.
    const bool forcing = force_next_;
    if (forcing)
        wanted.sweep_mode = QVX_SWEEP_AUTO;  // auto sweep forces a trigger soon
    if (no_channel_on(wanted)) {
        go_idle("no channel is on: turn CH1 or CH2 on to capture");
        return;
    }
    // A refusal of the settings is not a lost instrument: the session
    // stays connected and idle until a change (reconnecting would restore
    // the same settings and be refused again, over and over).
    std::string why;
    if (!push_settings(wanted, why)) {
        go_idle(why);
        return;
    }
    // New settings go to the instrument within the call bound, not inside
    // the capture's short time-out: on a slow link, a capture that had to
    // send them first could run out of time every time after a reconnection,
    // and no frame would ever come.
    if (!sent_) {
        if (qvx_status st = qvx_apply(scope_); st != QVX_OK) {
            // An argument error is put down to the settings, so the session goes idle; other
            // failures close the handle and lead to a reconnection.
            if (st == QVX_E_ARG)
                go_idle(detail_or(qvx_strerror(st)));
            else
                disconnect(detail_or(qvx_strerror(st)));
            return;
        }
        sent_ = true;
    }
    qvx_capture_data *raw = nullptr;
    const qvx_status st = qvx_capture(scope_, std::uint32_t(capture_timeout(wanted).count()), &raw);
    if (st == QVX_E_TIMEOUT) {
        bool changed;
        {
            std::lock_guard lk(mutex_);
            // A time-out is normal while no trigger comes. The loop gets a turn to run requests,
            // and observers hear of the waiting only when the status changes to it.
            changed = state_.trigger != TriggerStatus::Waiting;
            state_.trigger = TriggerStatus::Waiting;
        }
        if (changed)
            publish_state();
        return;
    }
    if (st == QVX_E_ARG) {
        go_idle(detail_or(qvx_strerror(st)));
        return;
    }
    if (st != QVX_OK) {
        disconnect(detail_or(qvx_strerror(st)));
        return;
    }
    force_next_ = false;
    {
        // Every capture the session acquires counts, painted or not.
        std::lock_guard lk(stats_mutex_);
        // Added before the frame is published, so an observer that reads the statistics on a frame
        // finds it counted unless a reset came between.
        if (resets == stats_resets_)
            qvx_statistics_add(stats_.get(), raw, analysis.window, analysis.statistics_math());
    }
    publish_capture(raw, run, one_shot, analysis.window);
}

void ScopeSession::loop()
{
    {
        // Which instruments answer, for the page's list (before ours is open).
        qvx_device_info infos[QVX_MAX_DEVICES];
        std::size_t count = 0;
        if (qvx_list_devices(infos, QVX_MAX_DEVICES, &count) == QVX_OK) {
            std::lock_guard lk(mutex_);
            for (const auto &info : infos)
                if (info.present)
                    state_.devices.push_back(info.index);
        }
    }
    while (!quit_) {
        process_requests();
        if (!scope_) {
            if (!connect()) {
                std::unique_lock lk(mutex_);
                // A request ends the pause early, so it is handled without waiting out the retry
                // time, for example refused because nothing is connected.
                wake_.wait_for(lk, std::chrono::milliseconds(options_.retry_ms),
                               [this] { return quit_ || !requests_.empty(); });
                continue;
            }
        }
        RunState run;
        bool idle;
        {
            std::lock_guard lk(mutex_);
            run = state_.run;
            idle = !state_.idle.empty();
        }
        if (run == RunState::Stopped || idle) {
            // With nothing to capture, the thread sleeps without a time limit until a request
            // comes or the session ends. A request that leaves the session stopped or idle brings
            // it back here.
            std::unique_lock lk(mutex_);
            wake_.wait(lk, [this] { return quit_ || !requests_.empty(); });
            continue;
        }
        capture_once();
        // Cleared after the attempt whether or not it gave a frame, so a time-out also lets the
        // next slow request run.
        slow_ran_ = false;
    }
    {
        std::lock_guard lk(mutex_);
        finished_ = true;
    }
    wake_.notify_all();
}

}  // namespace qvx::serve
