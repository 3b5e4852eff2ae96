// The live instrument session that every front end of `qvx-scope serve`
// shares: one libqvx handle, driven only by its own acquisition thread, and
// one io_context on which all listeners (web page, SCPI, bridge) run.
//
// Threads: the acquisition thread owns the handle; it captures one complete
// record of all enabled channels per frame (libqvx applies changed settings,
// arms, captures, reads both channels and re-arms), and between frames it
// applies the queued requests in the order they came. Results, frames and
// state changes are posted to the io_context, so every callback and every
// observer runs on the loop's thread; no instrument call runs there.
//
// Requests are bounded (server_limits.h): at most kMaxRequests wait, more
// are refused with the reason. Slow ones are refused while one of their
// kind waits or runs (an autoset, a device switch), and between two slow
// ones at least one frame is taken. A device switch opens the new
// instrument on a thread of its own while frames of the current one go on;
// the acquisition thread then swaps the handles between frames.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "analysis_settings.h"
#include "qvx.h"
#include "capture_history.h"
#include "qvx_owners.h"

namespace qvx::serve {

using qvx::CapturePtr;

// One complete capture of all enabled channels (the same trigger).
struct Frame {
    std::uint64_t seq = 0;             // counts frames from 1, never reused
    std::int64_t capture_time_us = 0;  // wall clock (microseconds since 1970) when the read completed
    CapturePtr capture;                // record, time axis, settings as applied
    // The samples its measurements cover (qvx_meas_window): the same the
    // statistics and SCPI's :MEASure take from this capture.
    std::int32_t window = QVX_MEAS_WINDOW_SCREEN;
};

enum class RunState { Running, Stopped, Single };
// What a bench scope shows: Trig'd, Auto (forced), Stop, Wait (armed, nothing yet).
enum class TriggerStatus { Triggered, Auto, Stopped, Waiting };

const char *run_state_name(RunState s);            // "run", "stop", "single"
const char *trigger_status_name(TriggerStatus s);  // "trigd", "auto", "stop", "wait"

struct ScopeState {
    qvx_settings settings{};  // the settings the next capture uses (as libqvx stores them)
    RunState run = RunState::Running;
    TriggerStatus trigger = TriggerStatus::Waiting;
    bool connected = false;
    std::uint32_t device = 0;  // instrument index in use
    std::string detail;        // why the instrument is not connected; "" when it is
    // Connected but capturing nothing: why (no channel is on, or the
    // instrument refused the settings); "" while it captures. Any accepted
    // change of settings ends it.
    std::string idle;
    std::vector<std::uint32_t> devices;  // indexes that answered at the last look
    std::uint64_t last_seq = 0;          // the seq of the latest frame (0 before the first)
    // Probe attenuation per channel (1, 10, ...): volts at the probe tip are
    // the channel's volts times this. The instrument does not know it; the
    // front ends scale their volts by it or show it.
    std::array<double, QVX_CHANNELS> probe{1.0, 1.0};
    // Averaging or envelope, measurement window, math.
    AnalysisSettings analysis;
};

// The outcome of one request, given to its callback (on the loop's thread).
struct Result {
    bool ok = true;
    std::string reason;  // why it was refused, for the client that asked
    ScopeState state;    // the state after the request
};
using Done = std::function<void(const Result &)>;

// Receives frames and state changes on the loop's thread. Held weakly: an
// observer that is destroyed simply stops being called.
class Observer {
public:
    virtual ~Observer() = default;
    virtual void on_frame(const std::shared_ptr<const Frame> &) {}
    virtual void on_state(const ScopeState &) {}
};

// Keeps each instrument's settings across runs of the server (called on
// the acquisition thread).
class SettingsKeeper {
public:
    virtual ~SettingsKeeper() = default;
    // The settings kept for instrument `device`, over its `current` ones;
    // nullopt when none are kept (or they could not be read: the keeper
    // says so itself).
    virtual std::optional<qvx_settings> restore(std::uint32_t device, const qvx_settings &current) = 0;
    // The instrument refused what restore() gave, for `why`.
    virtual void refused(std::uint32_t device, const std::string &why) = 0;
    // The settings the instrument took after a change.
    virtual void keep(std::uint32_t device, const qvx_settings &settings) = 0;
};

class ScopeSession {
public:
    struct Options {
        std::uint32_t device = 0;
        // Pause between attempts to reach a missing instrument.
        std::uint32_t retry_ms = 300;
        // Extra wait on top of a record's duration before a capture gives up
        // (normal sweep without a trigger): bounds how long requests wait.
        std::uint32_t capture_slack_ms = 100;
        // Tests only: runs on the acquisition thread once a capture is read,
        // before the session publishes it (a test pauses there, so that a
        // reader finds any moment the session stands half updated).
        std::function<void()> before_publish;
        // Where the settings are kept between runs (none: not kept). The
        // first connection to an instrument restores its kept settings;
        // every accepted change is kept.
        std::shared_ptr<SettingsKeeper> keeper;
        // Where every published capture also goes (none: no history); it
        // outlives the session.
        history::CaptureHistory *history = nullptr;
    };

    // A frame and the state the session had when it published that frame
    // (or any later state): read at once, under one lock.
    struct Snapshot {
        ScopeState state;
        std::shared_ptr<const Frame> frame;  // the state's last_seq; null before the first
    };

    ScopeSession(boost::asio::io_context &io, Options options);
    // Stops the thread, closes the instrument. Handlers the session posted
    // refer to it: destroy it only once the io_context no longer runs them.
    ~ScopeSession();
    ScopeSession(const ScopeSession &) = delete;
    ScopeSession &operator=(const ScopeSession &) = delete;

    // The capture history every capture goes to; null without one.
    history::CaptureHistory *history() const { return options_.history; }

    // The one event loop; other listeners add their sockets to it.
    boost::asio::io_context &io() { return io_; }

    // Starts the acquisition thread (call once).
    void start();

    // Asks the acquisition thread to end and waits up to `limit` for it
    // (a capture under way ends first: up to twice a record's duration).
    // True when it ended (the handle is then closed by the destructor).
    bool stop_within(std::chrono::milliseconds limit);

    // Observers: call from the loop's thread.
    void add_observer(const std::weak_ptr<Observer> &observer);

    // A change of settings: `edit` runs on the acquisition thread on a copy
    // of the current settings; the result goes to the instrument through
    // qvx_set_settings, all fields checked at once. A refused change leaves
    // everything as it was and names the reason. Applied once, then every
    // observer hears the new state. `done` may be empty.
    // One channel stays on: a change that switches the last one off is
    // refused (as SCPI's -221 and the bridge do), since nothing could be
    // captured.
    using Edit = std::function<void(qvx_settings &)>;
    void change(Edit edit, Done done = {});

    void run(Done done = {});      // capture continuously
    void stop(Done done = {});     // no more captures; the last frame stays
    void single(Done done = {});   // one triggered capture, then stop
    void force(Done done = {});    // the next capture does not wait for a trigger
    void autoset(Done done = {});  // libqvx autoset; running afterwards
    void select_device(std::uint32_t index, Done done = {});
    // Taken at once (no instrument call), from any thread; every observer
    // hears the new state. The caller checks the factor and the channel.
    void set_probe(int channel, double factor);
    double probe(int channel) const;

    // Acquisition type and count (on the handle, restarting its average),
    // measurement window and math; refused with the reason when libqvx
    // refuses the type or count, or the instrument is not connected.
    void set_analysis(const AnalysisSettings &analysis, Done done = {});
    // Statistics over every capture the session acquired (not only the
    // frames a page painted) since a reset or a settings change; from any
    // thread. A capture under way at a reset is not counted.
    qvx_statistic statistic(std::int32_t measurement, std::int32_t source) const;
    void reset_statistics();
    // References 0 and 1: `source` (qvx_source) of the latest frame stored
    // in the user's state directory (no instrument call, from any thread),
    // and the stored waveform (loaded at start, so kept across restarts);
    // null while empty.
    bool save_reference(int ref, int source, std::string &why);
    std::shared_ptr<const qvx_capture_data> reference(int ref) const;

    // How long one capture may take at these settings before it gives up:
    // twice the record's duration and the slack.
    std::chrono::milliseconds capture_timeout(const qvx_settings &settings) const;

    // Thread-safe snapshots. A frame and its trigger status and run state are
    // published together: snapshot() reads them as one.
    ScopeState state() const;
    std::shared_ptr<const Frame> last_frame() const;
    Snapshot snapshot() const;

private:
    // Run, stop and single: the run state and the trigger status they start with.
    void set_run(RunState run, TriggerStatus trigger, Done done);
    // The settings as the handle applied them become the pushed and the
    // shown ones (on the acquisition thread).
    void keep_applied();
    // The settings kept for `device` onto the open handle (the first
    // connection to it).
    void restore_kept(std::uint32_t device);
    struct Request {
        std::function<bool(std::string &why)> apply;  // on the acquisition thread
        Done done;
        bool slow = false;  // an autoset or a device switch's swap
    };
    // False (and `done` told why) when the queue is full.
    bool enqueue(std::function<bool(std::string &)> apply, Done done, bool slow = false);
    void refuse(Done done, std::string why);
    void loop();
    void process_requests();
    bool connect();
    void disconnect(const std::string &why);
    // The instrument is there but will not capture at these settings: the
    // session stays connected and waits for a request, saying why once.
    void go_idle(const std::string &why);
    void capture_once();
    bool push_settings(const qvx_settings &wanted, std::string &why);
    void publish_state();
    // The capture `raw` as the session's last frame, with the run state and
    // trigger status it leaves, in one update; then observers hear of it.
    void publish_capture(qvx_capture_data *raw, RunState run_at_start, bool one_shot, std::int32_t window);
    void notify(std::function<void(Observer &)> call);

    boost::asio::io_context &io_;
    Options options_;
    std::thread thread_;
    std::atomic<bool> quit_{false};
    bool finished_ = false;  // the thread has left its loop (guarded by mutex_)

    mutable std::mutex mutex_;  // guards the fields below
    std::condition_variable wake_;
    std::deque<Request> requests_;
    bool autoset_waiting_ = false;  // one is queued or running
    bool switching_ = false;        // a device switch is being probed or swapped in
    bool probing_ = false;          // its thread has not ended yet
    ScopeState state_;
    std::shared_ptr<const Frame> last_;

    // Acquisition thread only.
    qvx_scope *scope_ = nullptr;
    bool force_next_ = false;
    std::uint64_t seq_ = 0;
    qvx_settings pushed_{};
    bool sent_ = false;      // pushed_ has reached the instrument (qvx_apply)
    bool slow_ran_ = false;  // a slow request ran since the last frame
    bool keep_due_ = false;  // applied settings to hand to the keeper after the batch
    std::uint32_t kept_device_ = 0;
    qvx_settings kept_{};

    // Opens the instrument a switch goes to (one at a time).
    std::thread prober_;

    // The statistics the acquisition thread adds every capture to.
    mutable std::mutex stats_mutex_;
    std::unique_ptr<qvx_statistics, StatisticsFree> stats_;
    // Counts resets: a capture under way when one comes is not added.
    std::uint64_t stats_resets_ = 0;
    // REF1 and REF2 as loaded from their files (guarded by stats_mutex_).
    std::shared_ptr<const qvx_capture_data> references_[2];

    // Loop thread only.
    std::vector<std::weak_ptr<Observer>> observers_;
};

}  // namespace qvx::serve
