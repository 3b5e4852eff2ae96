// The shared live session against the simulated instrument: frames reach
// observers, a change is applied once and broadcast (or refused with its
// reason), triggered frames show their trigger at t = 0 on its slope, Single
// captures once and stops, a vanished instrument is reported and picked up
// again when it returns, and settings a slow instrument takes long to accept
// do not cost the connection.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "../support/sim_process.h"
#include "../support/trigger_point.h"
#include "scope_session.h"

namespace {

using namespace qvx::serve;
using namespace std::chrono_literals;

// Collects what the session reports, from the loop's thread.
struct Recorder : Observer {
    // Callbacks arrive on the loop's thread while the tests poll from their own, so both vectors
    // are touched only under this mutex. The accessors return copies, which stay valid when a
    // later push reallocates a vector.
    std::mutex m;
    std::vector<std::shared_ptr<const Frame>> frames;
    std::vector<ScopeState> states;
    void on_frame(const std::shared_ptr<const Frame> &f) override
    {
        std::lock_guard lk(m);
        frames.push_back(f);
    }
    void on_state(const ScopeState &s) override
    {
        std::lock_guard lk(m);
        states.push_back(s);
    }
    std::size_t frame_count()
    {
        std::lock_guard lk(m);
        return frames.size();
    }
    ScopeState last_state()
    {
        std::lock_guard lk(m);
        return states.empty() ? ScopeState{} : states.back();
    }
    std::shared_ptr<const Frame> last_frame()
    {
        std::lock_guard lk(m);
        // Null until the first frame arrives. SetUp waits for two frames, so test bodies can
        // dereference the result without checking it.
        return frames.empty() ? nullptr : frames.back();
    }
};

// Polls every 5 ms on the calling thread. The predicate is tested before the deadline, so a
// condition that already holds returns at once. Predicates take their own locks, so the caller
// must not hold a mutex that the predicate or the loop's thread needs.
bool wait_for(const std::function<bool()> &pred, std::chrono::milliseconds limit = 5000ms)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

class LiveSession : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(sim.start(simtest::sim_options({"--index", "0", "--ch1", "sine:1k:2", "--ch2", "square:2.5k:1"})));
        ScopeSession::Options options;
        options.retry_ms = 50;
        options.capture_slack_ms = 100;
        options.before_publish = [this] {
            if (pause_before_publish)
                std::this_thread::sleep_for(2ms);
        };
        configure(options);
        session = std::make_unique<ScopeSession>(io, options);
        io_thread = std::thread([this] { io.run(); });
        boost::asio::post(io, [this] { session->add_observer(recorder); });
        session->start();
        if (frames_at_start) {
            ASSERT_TRUE(wait_for([&] { return recorder->frame_count() >= 2; })) << session->state().detail;
        }
    }
    virtual void configure(ScopeSession::Options &) {}
    bool frames_at_start = true;
    void TearDown() override
    {
        // The loop first: handlers the session posted refer to it.
        work.reset();
        io.stop();
        io_thread.join();
        session.reset();
    }
    // Runs a request and waits for its result. The answer's slot outlives a
    // wait that gives up: a late answer must not write into a returned frame.
    Result call(const std::function<void(Done)> &request)
    {
        struct Answer {
            std::mutex m;
            std::optional<Result> got;
        };
        const auto answer = std::make_shared<Answer>();
        request([answer](const Result &r) {
            std::lock_guard lk(answer->m);
            answer->got = r;
        });
        EXPECT_TRUE(wait_for([&] {
            std::lock_guard lk(answer->m);
            return answer->got.has_value();
        }));
        std::lock_guard lk(answer->m);
        return answer->got.value_or(Result{false, "no answer", {}});
    }

    simtest::SimProcess sim;
    boost::asio::io_context io;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work{
        boost::asio::make_work_guard(io)};
    std::thread io_thread;
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
    std::unique_ptr<ScopeSession> session;
    // Holds each capture a moment before its publication, so that a reader
    // would find any half-updated state the session leaves meanwhile.
    std::atomic<bool> pause_before_publish{false};
};

TEST_F(LiveSession, FramesHoldBothChannelsOfOneCaptureInOrder)
{
    ASSERT_TRUE(wait_for([&] { return recorder->frame_count() >= 4; }));
    // Held to the end of the test: on_frame blocks meanwhile, so the vector cannot grow or move
    // while it is walked.
    std::lock_guard lk(recorder->m);
    // Starts at 1 to compare each frame with the one before it. Sequence numbers must rise
    // strictly, but gaps are allowed.
    for (std::size_t i = 1; i < recorder->frames.size(); ++i)
        EXPECT_GT(recorder->frames[i]->seq, recorder->frames[i - 1]->seq);
    const qvx_capture_data &c = *recorder->frames.back()->capture;
    ASSERT_NE(c.volts[0], nullptr);
    ASSERT_NE(c.volts[1], nullptr);
    // Starting values lie far outside any expected voltage, so the first sample replaces both.
    double lo = 1e9, hi = -1e9;
    for (std::uint32_t i = 0; i < c.length; ++i)
        lo = std::min(lo, c.volts[0][i]), hi = std::max(hi, c.volts[0][i]);
    EXPECT_NEAR(hi - lo, 2.0, 0.2);  // the 2 Vpp sine
    // Reads the vector directly: last_state() would lock the same non-recursive mutex a second
    // time on this thread.
    EXPECT_TRUE(recorder->states.back().connected);
}

TEST_F(LiveSession, ChangesAreAppliedOnceOrRefusedWithTheirReason)
{
    struct Case {
        const char *what;
        ScopeSession::Edit edit;
        bool ok;
        const char *reason_part;
    };
    const Case cases[] = {
        {"CH1 0.5 V/div", [](qvx_settings &s) { s.channel[0].volts_per_div = 0.5; }, true, ""},
        {"2 ms/div", [](qvx_settings &s) { s.time_per_div = 2e-3; }, true, ""},
        {"0.3 V/div is no step", [](qvx_settings &s) { s.channel[0].volts_per_div = 0.3; }, false, "V/div"},
        {"trigger source 5", [](qvx_settings &s) { s.trigger_source = 5; }, false, "trigger"},
        {"offset above the screen", [](qvx_settings &s) { s.channel[1].offset = 1.5; }, false, "offset"},
        {"both channels off at once", [](qvx_settings &s) { s.channel[0].enabled = s.channel[1].enabled = 0; }, false,
         "one channel must stay on"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const qvx_settings before = session->state().settings;
        const Result r = call([&](Done d) { session->change(c.edit, d); });
        EXPECT_EQ(r.ok, c.ok) << r.reason;
        if (!c.ok) {
            EXPECT_NE(r.reason.find(c.reason_part), std::string::npos) << r.reason;
            EXPECT_EQ(std::memcmp(&before, &r.state.settings, sizeof before), 0);
            continue;
        }
        qvx_settings expected = before;
        c.edit(expected);
        EXPECT_EQ(std::memcmp(&expected, &r.state.settings, sizeof expected), 0);
        // Observers hear the new state, and the next frames are taken with it.
        EXPECT_TRUE(wait_for([&] {
            const ScopeState s = recorder->last_state();
            return std::memcmp(&s.settings, &expected, sizeof expected) == 0;
        }));
        const std::uint64_t after = session->last_frame()->seq + 1;
        ASSERT_TRUE(wait_for([&] { return recorder->last_frame()->seq > after; }));
        const qvx_settings &taken = recorder->last_frame()->capture->settings;
        EXPECT_DOUBLE_EQ(taken.channel[0].volts_per_div, expected.channel[0].volts_per_div);
        EXPECT_DOUBLE_EQ(taken.time_per_div, expected.time_per_div);
    }
}

TEST_F(LiveSession, TheLastChannelStaysOnAndTheSessionKeepsCapturing)
{
    // CH2 off, then CH1 off as the page's boxes do: the second is refused,
    // the session stays connected and goes on capturing CH1 without a
    // stream of state messages (it used to disconnect and reconnect
    // thousands of times a second).
    const Result off2 = call([&](Done d) { session->change([](qvx_settings &s) { s.channel[1].enabled = 0; }, d); });
    ASSERT_TRUE(off2.ok) << off2.reason;
    std::size_t states_before;
    {
        std::lock_guard lk(recorder->m);
        states_before = recorder->states.size();
    }
    const Result off1 = call([&](Done d) { session->change([](qvx_settings &s) { s.channel[0].enabled = 0; }, d); });
    EXPECT_FALSE(off1.ok);
    EXPECT_EQ(off1.reason, "one channel must stay on");
    EXPECT_TRUE(off1.state.settings.channel[0].enabled);
    const std::uint64_t seq = session->last_frame()->seq;
    ASSERT_TRUE(wait_for([&] { return recorder->last_frame()->seq >= seq + 5; }));
    const ScopeState now = session->state();
    EXPECT_TRUE(now.connected) << now.detail;
    EXPECT_EQ(now.idle, "");
    EXPECT_EQ(recorder->last_frame()->capture->codes[1], nullptr);
    EXPECT_NE(recorder->last_frame()->capture->codes[0], nullptr);
    std::lock_guard lk(recorder->m);
    EXPECT_LE(recorder->states.size(), states_before + 4);
    for (std::size_t i = states_before; i < recorder->states.size(); ++i)
        EXPECT_TRUE(recorder->states[i].connected);
}

TEST_F(LiveSession, TriggeredFramesCrossTheLevelOnTheirSlopeAtTimeZero)
{
    // The 1 kHz 2 Vpp sine on CH1 at 1 V/div; 0.4 ms/div and its neighbours,
    // levels off zero, both slopes, both sweeps that run on their own.
    struct Case {
        double time_per_div, level;
        int slope, sweep;
    };
    const Case cases[] = {
        {4e-4, 0.5, QVX_SLOPE_RISING, QVX_SWEEP_AUTO},    {4e-4, -0.5, QVX_SLOPE_RISING, QVX_SWEEP_AUTO},
        {4e-4, 0.5, QVX_SLOPE_FALLING, QVX_SWEEP_NORMAL}, {4e-4, -0.5, QVX_SLOPE_FALLING, QVX_SWEEP_AUTO},
        {2e-4, 0.0, QVX_SLOPE_RISING, QVX_SWEEP_NORMAL},  {1e-3, 0.5, QVX_SLOPE_FALLING, QVX_SWEEP_AUTO},
    };
    constexpr std::uint64_t kFrames = 30;
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.time_per_div << " s/div, " << c.level << " V, slope " << c.slope
                                        << ", sweep " << c.sweep);
        const Result r = call([&](Done d) {
            session->change(
                [&](qvx_settings &s) {
                    s.time_per_div = c.time_per_div;
                    s.trigger_level = c.level;
                    s.trigger_slope = c.slope;
                    s.sweep_mode = c.sweep;
                },
                d);
        });
        ASSERT_TRUE(r.ok) << r.reason;
        // Every frame captured after the change was taken with it.
        const std::uint64_t first = session->last_frame()->seq + 1;
        ASSERT_TRUE(wait_for([&] { return recorder->last_frame()->seq >= first + kFrames; }));
        triggertest::Tally tally;
        std::lock_guard lk(recorder->m);
        for (const auto &f : recorder->frames) {
            if (f->seq < first || f->seq >= first + kFrames)
                continue;
            const qvx_settings &taken = f->capture->settings;
            EXPECT_EQ(std::memcmp(&taken, &r.state.settings, sizeof taken), 0) << "frame " << f->seq;
            triggertest::check_trigger_point(*f->capture, tally);
        }
        const int total = tally.triggered + tally.forced;
        EXPECT_EQ(total, int(kFrames));
        EXPECT_GE(tally.triggered, total * 9 / 10) << "the sine crosses the level every period";
        EXPECT_EQ(tally.wrong_edge, 0) << tally.wrong_edge << " of " << tally.triggered
                                       << " triggered frames on the opposite edge; " << tally.first_fault;
        EXPECT_EQ(tally.misplaced, 0) << tally.misplaced << " of " << tally.triggered << " triggered frames off t = 0; "
                                      << tally.first_fault;
    }
}

TEST_F(LiveSession, SingleCapturesOnceThenStopsAndRunResumes)
{
    ASSERT_TRUE(call([&](Done d) { session->stop(d); }).ok);
    const std::size_t stopped_at = recorder->frame_count();
    std::this_thread::sleep_for(100ms);
    EXPECT_LE(recorder->frame_count(), stopped_at + 1);  // one capture may have been under way

    // Counted again after the pause, so a capture that was still finishing when stop was answered
    // belongs to the baseline and not to the single shot.
    const std::size_t before = recorder->frame_count();
    ASSERT_TRUE(call([&](Done d) { session->single(d); }).ok);
    ASSERT_TRUE(wait_for([&] { return session->state().run == RunState::Stopped; }));
    // Leaves time for an unwanted second capture to show. The exact comparison below fails on no
    // frame as well as on two.
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(recorder->frame_count(), before + 1);
    EXPECT_EQ(session->state().trigger, TriggerStatus::Stopped);
    // Force needs a running scope; Run resumes.
    EXPECT_FALSE(call([&](Done d) { session->force(d); }).ok);
    ASSERT_TRUE(call([&](Done d) { session->run(d); }).ok);
    // One of these four frames is the single shot, so Run must deliver at least three more.
    EXPECT_TRUE(wait_for([&] { return recorder->frame_count() >= before + 4; }));
}

TEST_F(LiveSession, NormalSweepWaitsAndForceTakesOneFrame)
{
    // A level above the 2 Vpp sine never triggers.
    ASSERT_TRUE(call([&](Done d) {
                    session->change(
                        [](qvx_settings &s) {
                            // Mode and level change in one edit, so no capture is taken in Normal
                            // mode with the old level. A 2 Vpp sine reaches only 1 V from its
                            // middle, well short of 1.8.
                            s.sweep_mode = QVX_SWEEP_NORMAL;
                            s.trigger_level = 1.8;
                        },
                        d);
                }).ok);
    ASSERT_TRUE(wait_for([&] { return session->state().trigger == TriggerStatus::Waiting; }));
    const std::size_t waiting = recorder->frame_count();
    std::this_thread::sleep_for(300ms);
    // Second baseline, taken after the pause, so the wait after force cannot be satisfied by a
    // capture left over from before.
    const std::size_t settled = recorder->frame_count();
    EXPECT_LE(settled, waiting + 1);  // one capture may have been under way
    ASSERT_TRUE(call([&](Done d) { session->force(d); }).ok);
    ASSERT_TRUE(wait_for([&] { return recorder->frame_count() > settled; }));
    // The forced frame is marked as untriggered, which tells it apart from one that met the
    // trigger level.
    EXPECT_EQ(recorder->last_frame()->capture->triggered, 0);
    EXPECT_TRUE(wait_for([&] { return session->state().trigger == TriggerStatus::Waiting; }));
    // The forced capture leaves the user's sweep mode as it was.
    EXPECT_EQ(session->state().settings.sweep_mode, QVX_SWEEP_NORMAL);
}

// A reader never sees one capture's trigger status with another capture's
// frame. Auto sweep with the level moved on and off the 2 Vpp sine after
// every frame: captures alternate between triggered and forced, so a status
// taken with the previous frame shows as Trig'd on a forced one or Auto on
// a triggered one.
TEST_F(LiveSession, ReadersSeeEachFrameWithItsOwnTriggerStatus)
{
    ASSERT_TRUE(call([&](Done d) {
                    session->change(
                        [](qvx_settings &s) {
                            s.time_per_div = 2e-4;
                            s.sweep_mode = QVX_SWEEP_AUTO;
                        },
                        d);
                }).ok);
    pause_before_publish = true;
    std::atomic<bool> done{false};
    struct Seen {
        int pairs = 0, triggered = 0, forced = 0, torn = 0;
        std::string first_torn;
    } seen;
    std::thread reader([&] {
        std::uint64_t last = 0;
        while (!done) {
            const ScopeSession::Snapshot snap = session->snapshot();
            if (snap.frame && snap.state.run == RunState::Running) {
                const bool triggered = snap.frame->capture->triggered != 0;
                const bool status_ok =
                    snap.state.trigger == TriggerStatus::Waiting ||
                    snap.state.trigger == (triggered ? TriggerStatus::Triggered : TriggerStatus::Auto);
                ++seen.pairs;
                if (!status_ok || snap.state.last_seq != snap.frame->seq) {
                    if (seen.torn++ == 0)
                        seen.first_torn = "frame " + std::to_string(snap.frame->seq) + " (triggered " +
                                          std::to_string(triggered) + ") with status " +
                                          trigger_status_name(snap.state.trigger) + " of seq " +
                                          std::to_string(snap.state.last_seq);
                }
                if (snap.frame->seq != last) {
                    last = snap.frame->seq;
                    ++(triggered ? seen.triggered : seen.forced);
                }
            }
            std::this_thread::sleep_for(100us);
        }
    });
    // The level moves after every frame: 0 V triggers, 1.8 V never does.
    constexpr std::uint64_t kFrames = 60;
    const std::uint64_t first = session->last_frame()->seq;
    bool high = false;
    for (std::uint64_t seq = first; seq < first + kFrames;) {
        if (!wait_for([&] { return session->last_frame()->seq > seq; }, 3000ms))
            break;
        seq = session->last_frame()->seq;
        high = !high;
        session->change([high](qvx_settings &s) { s.trigger_level = high ? 1.8 : 0.0; });
    }
    done = true;
    reader.join();
    EXPECT_EQ(seen.torn, 0) << seen.torn << " of " << seen.pairs << " readings torn; the first: " << seen.first_torn;
    EXPECT_GE(seen.triggered, 10) << "triggered frames seen";
    EXPECT_GE(seen.forced, 10) << "forced frames seen";
}

TEST_F(LiveSession, AutosetFindsTheSignals)
{
    // Starts from an unsuitable time base: ten divisions of 4 us are 40 us, only 0.04 of a 1 ms
    // period, so autoset has to change it to pass.
    ASSERT_TRUE(call([&](Done d) { session->change([](qvx_settings &s) { s.time_per_div = 4e-6; }, d); }).ok);
    const Result r = call([&](Done d) { session->autoset(d); });
    ASSERT_TRUE(r.ok) << r.reason;
    // A 1 kHz sine: a few periods on ten divisions.
    const double screen = 10 * r.state.settings.time_per_div;
    // Screen time in seconds times 1000 Hz is the number of periods shown. The limits of 1 and 50
    // allow 0.1 ms/div to 5 ms/div.
    EXPECT_GE(screen * 1000, 1.0);
    EXPECT_LE(screen * 1000, 50.0);
    EXPECT_EQ(r.state.run, RunState::Running);
}

TEST_F(LiveSession, SettingsASlowInstrumentTakesLongToAcceptKeepTheConnection)
{
    // Stopped, nothing is under way; the change waits for the next capture.
    ASSERT_TRUE(call([&](Done d) { session->stop(d); }).ok);
    ASSERT_TRUE(
        call([&](Done d) { session->change([](qvx_settings &s) { s.channel[0].volts_per_div = 0.5; }, d); }).ok);
    const std::size_t frames = recorder->frame_count();
    std::size_t states = 0;
    {
        std::lock_guard lk(recorder->m);
        states = recorder->states.size();
    }
    // The instrument answers nothing for longer than a capture's time-out
    // (twice a 10 ms record plus 100 ms, and the margin), well within the
    // call bound: sending the settings inside the capture would give up and
    // drop the instrument, on a slow link at every capture after that.
    ASSERT_EQ(::kill(sim.pid(), SIGSTOP), 0);
    const Result run = call([&](Done d) { session->run(d); });
    std::this_thread::sleep_for(800ms);
    ::kill(sim.pid(), SIGCONT);
    ASSERT_TRUE(run.ok);
    ASSERT_TRUE(wait_for([&] { return recorder->frame_count() > frames; }));
    EXPECT_DOUBLE_EQ(recorder->last_frame()->capture->settings.channel[0].volts_per_div, 0.5);
    std::lock_guard lk(recorder->m);
    for (std::size_t i = states; i < recorder->states.size(); ++i)
        EXPECT_TRUE(recorder->states[i].connected) << recorder->states[i].detail;
}

TEST_F(LiveSession, SlowRecordsComeWholeAndRequestsWaitForThem)
{
    // 0.1 s/div: one record takes about a second to fill.
    ASSERT_TRUE(call([&](Done d) { session->change([](qvx_settings &s) { s.time_per_div = 0.1; }, d); }).ok);
    const std::size_t before = recorder->frame_count();
    // Asks for two new frames, since the first may have been started with the old time base. At
    // about a second per record the usual 5 s limit is raised to 8 s.
    ASSERT_TRUE(wait_for([&] { return recorder->frame_count() > before + 1; }, 8000ms));
    EXPECT_DOUBLE_EQ(recorder->last_frame()->capture->settings.time_per_div, 0.1);
    // A request made while a record fills is applied once it is read.
    ASSERT_TRUE(call([&](Done d) { session->stop(d); }).ok);
    EXPECT_EQ(session->state().run, RunState::Stopped);
}

TEST_F(LiveSession, VanishedInstrumentIsReportedAndPickedUpAgain)
{
    // SIGKILL cannot be caught, so the simulator gets no chance to close anything in an orderly
    // way.
    sim.stop(SIGKILL);
    ASSERT_TRUE(wait_for([&] { return !recorder->last_state().connected; }));
    EXPECT_FALSE(recorder->last_state().detail.empty());
    // Counted after the loss was reported, so the three further frames required at the end have to
    // come from the restarted simulator.
    const std::size_t frames = recorder->frame_count();
    // Same index and signals as in SetUp, so the running session finds the instrument where it
    // lost it, without another start().
    ASSERT_TRUE(sim.start(simtest::sim_options({"--index", "0", "--ch1", "sine:1k:2", "--ch2", "square:2.5k:1"})));
    ASSERT_TRUE(wait_for([&] { return recorder->last_state().connected; }));
    EXPECT_TRUE(wait_for([&] { return recorder->frame_count() > frames + 2; }));
}

}  // namespace

namespace {

// Kept settings in memory, as the file keeper would hold them.
struct MemoryKeeper : SettingsKeeper {
    std::mutex m;
    std::optional<qvx_settings> stored;
    std::vector<std::string> refusals;
    int kept = 0;
    std::optional<qvx_settings> restore(std::uint32_t, const qvx_settings &) override
    {
        std::lock_guard lk(m);
        return stored;
    }
    void refused(std::uint32_t, const std::string &why) override
    {
        std::lock_guard lk(m);
        refusals.push_back(why);
    }
    void keep(std::uint32_t, const qvx_settings &s) override
    {
        std::lock_guard lk(m);
        stored = s;
        ++kept;
    }
};

class KeptSettings : public LiveSession {
protected:
    void SetUp() override
    {
        qvx_settings s;
        qvx_default_settings(&s);
        s.channel[0].volts_per_div = 0.5;
        s.time_per_div = 2e-4;
        edit(s);
        keeper->stored = s;
        frames_at_start = false;
        LiveSession::SetUp();
    }
    void configure(ScopeSession::Options &o) override { o.keeper = keeper; }
    virtual void edit(qvx_settings &) {}
    std::shared_ptr<MemoryKeeper> keeper = std::make_shared<MemoryKeeper>();
};

TEST_F(KeptSettings, TheFirstConnectionRestoresThemAndEveryChangeIsKept)
{
    ASSERT_TRUE(wait_for([&] { return recorder->frame_count() >= 2; })) << session->state().detail;
    const qvx_settings &taken = recorder->last_frame()->capture->settings;
    EXPECT_DOUBLE_EQ(taken.channel[0].volts_per_div, 0.5);
    EXPECT_DOUBLE_EQ(taken.time_per_div, 2e-4);
    const Result r = call([&](Done d) { session->change([](qvx_settings &s) { s.channel[1].volts_per_div = 2; }, d); });
    ASSERT_TRUE(r.ok) << r.reason;
    std::lock_guard lk(keeper->m);
    EXPECT_EQ(keeper->kept, 1);
    EXPECT_DOUBLE_EQ(keeper->stored->channel[1].volts_per_div, 2);
    EXPECT_DOUBLE_EQ(keeper->stored->channel[0].volts_per_div, 0.5);
    EXPECT_TRUE(keeper->refusals.empty());
}

class KeptSettingsBothOff : public KeptSettings {
    void edit(qvx_settings &s) override { s.channel[0].enabled = s.channel[1].enabled = 0; }
};

TEST_F(KeptSettingsBothOff, NoChannelOnLeavesTheSessionConnectedAndIdleUntilOneIsTurnedOn)
{
    // Settings that libqvx will not capture with are not a lost instrument:
    // connected, idle, said once, no frames, no stream of states.
    ASSERT_TRUE(wait_for([&] { return !session->state().idle.empty(); })) << session->state().detail;
    std::this_thread::sleep_for(300ms);
    const ScopeState s = session->state();
    EXPECT_TRUE(s.connected) << s.detail;
    EXPECT_NE(s.idle.find("no channel is on"), std::string::npos) << s.idle;
    EXPECT_EQ(recorder->frame_count(), 0u);
    {
        std::lock_guard lk(recorder->m);
        EXPECT_LE(recorder->states.size(), 4u);
        for (const ScopeState &st : recorder->states)
            EXPECT_TRUE(st.connected) << st.detail;
    }
    // Other changes are taken and it stays idle; a channel on resumes.
    Result r = call([&](Done d) { session->change([](qvx_settings &st) { st.channel[0].volts_per_div = 1; }, d); });
    EXPECT_TRUE(r.ok) << r.reason;
    ASSERT_TRUE(wait_for([&] { return !session->state().idle.empty(); }));
    r = call([&](Done d) { session->change([](qvx_settings &st) { st.channel[1].enabled = 1; }, d); });
    ASSERT_TRUE(r.ok) << r.reason;
    ASSERT_TRUE(wait_for([&] { return recorder->frame_count() >= 2; })) << session->state().idle;
    EXPECT_EQ(session->state().idle, "");
    EXPECT_NE(recorder->last_frame()->capture->codes[1], nullptr);
}

class KeptSettingsRefused : public KeptSettings {
    void edit(qvx_settings &s) override { s.channel[0].volts_per_div = 0.3; }  // no such step
};

TEST_F(KeptSettingsRefused, RefusedOnesAreReportedAndTheInstrumentKeepsItsOwn)
{
    ASSERT_TRUE(wait_for([&] { return recorder->frame_count() >= 2; })) << session->state().detail;
    std::lock_guard lk(keeper->m);
    ASSERT_EQ(keeper->refusals.size(), 1u);
    EXPECT_NE(keeper->refusals[0].find("V/div"), std::string::npos) << keeper->refusals[0];
    qvx_settings defaults;
    qvx_default_settings(&defaults);
    EXPECT_DOUBLE_EQ(recorder->last_frame()->capture->settings.channel[0].volts_per_div,
                     defaults.channel[0].volts_per_div);
}

}  // namespace
