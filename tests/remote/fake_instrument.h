// An instrument session without an instrument: settings are taken as given
// (the engines check the grids), captures are set by the test.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "instrument.h"

namespace remotetest {

// A capture with storage of its own, `codes` on both channels.
struct OwnedCapture : qvx_capture_data {
    // The `codes` and `volts` pointers of the base point into these vectors. They are valid as
    // long as this object lives, and a copy would still point at the original's storage.
    std::vector<std::uint16_t> code_store[2];
    std::vector<double> volt_store[2];
};

inline qvx_settings default_settings()
{
    qvx_settings s{};
    // Fields not set here stay zero from the braces above. Offsets of 0.75 and 0.25 put the zero
    // lines at codes 192 and 64 of 256.
    s.channel[0] = {1, QVX_COUPLING_DC, 1.0, 0.75};
    s.channel[1] = {1, QVX_COUPLING_DC, 1.0, 0.25};
    s.time_per_div = 1e-3;
    s.record_length = 10240;
    s.trigger_position = 0.5;
    return s;
}

// A ramp of codes on CH1 and a constant on CH2 at the settings' scales.
inline std::shared_ptr<OwnedCapture> make_capture(const qvx_settings &s, std::uint32_t length = 10240)
{
    auto c = std::make_shared<OwnedCapture>();
    qvx_capture_data &d = *c;
    // Assigns the base part only. It clears the data pointers, so a channel that is switched off
    // keeps null `codes` and `volts` and empty stores.
    d = qvx_capture_data{};
    d.length = length;
    d.dx = 1e-6;
    // Time 0 falls on the middle sample: 10240 samples of 1 us start at -5120 us.
    d.x0 = -double(length / 2) * d.dx;
    d.triggered = 1;
    d.settings = s;
    for (int ch = 0; ch < 2; ++ch) {
        if (!s.channel[ch].enabled)
            continue;
        const double z = s.channel[ch].offset * 256;
        c->code_store[ch].resize(length);
        c->volt_store[ch].resize(length);
        for (std::uint32_t i = 0; i < length; ++i) {
            const std::uint16_t code = ch == 0 ? std::uint16_t(i % 256) : std::uint16_t(200);
            c->code_store[ch][i] = code;
            // A division is 32 codes. CH2's constant 200 with its zero at 64 is 136 / 32 = 4.25
            // divisions, or 4.25 V at 1 V/div.
            c->volt_store[ch][i] = (code - z) * s.channel[ch].volts_per_div / 32;
        }
        d.codes[ch] = c->code_store[ch].data();
        d.volts[ch] = c->volt_store[ch].data();
    }
    return c;
}

// Keeps settings, probes and analysis as plain values and moves between run states only when
// called. Tests work the public fields directly: they place a capture, make changes fail with
// `refuse`, finish a single with end_single and read the counters.
class FakeInstrument : public qvx::remote::Instrument {
public:
    qvx::remote::InstrumentIdentity identity() const override { return {"DSO", "0", "1.0.0"}; }
    qvx_settings settings() const override { return settings_; }
    bool apply(const qvx_settings &s, std::string &why) override
    {
        // A refusal returns before anything is stored, so neither the settings nor the count of
        // applied changes moves.
        if (refuse) {
            why = "refused by the test";
            return false;
        }
        settings_ = s;
        ++applied;
        return true;
    }
    void reset() override
    {
        settings_ = default_settings();
        analysis_ = {};
        probe_[0] = probe_[1] = 1;
        state = qvx::remote::RunState::Running;
        // Comes last so that a listener on `ended` already sees the default settings and the
        // running state.
        end_single(false);
    }
    void run() override { state = qvx::remote::RunState::Running; }
    void stop() override
    {
        state = qvx::remote::RunState::Stopped;
        end_single(false);
    }
    void single() override
    {
        state = qvx::remote::RunState::SingleArmed;
        // A single started while another is pending takes its place without a call to `ended`; one
        // end_single then finishes both.
        pending = true;
    }
    bool operation_pending() const override { return pending; }
    // Ends the pending single as the live session does: `ended` hears it.
    void end_single(bool completed)
    {
        // Lets stop and reset call this at any time: with no single pending, nobody is told of an
        // end.
        if (!pending)
            return;
        // Cleared before the callback, which may ask operation_pending or start another single.
        // Clearing it afterwards would wipe out that new one.
        pending = false;
        if (ended)
            ended(completed);
    }
    void force() override { ++forced; }
    bool autoscale(std::string &) override
    {
        ++autoscaled;
        return true;
    }
    qvx::remote::RunState run_state() const override { return state; }
    qvx::remote::TriggerState trigger_state() const override { return trigger; }
    std::shared_ptr<const qvx_capture_data> last_capture() const override
    {
        // The pointer is taken before `after_read` may replace `capture`, so the caller gets the
        // older capture and its shared ownership keeps it alive.
        auto c = capture;
        if (after_read)
            after_read();  // a newer capture arrives while the engine runs
        return c;
    }
    // Tells only whether a capture is set; replacing it does not raise the number.
    unsigned long long capture_count() const override { return capture ? 1 : 0; }
    double probe(int ch) const override { return probe_[ch]; }
    void set_probe(int ch, double f) override { probe_[ch] = f; }
    qvx::AnalysisSettings analysis() const override { return analysis_; }
    bool set_analysis(const qvx::AnalysisSettings &a, std::string &why) override
    {
        if (refuse) {
            why = "refused by the test";
            return false;
        }
        analysis_ = a;
        return true;
    }
    // Set by the test; counts the resets.
    qvx_statistic statistic(int, int) const override { return stat; }
    void reset_statistics() override { ++statistics_resets; }
    bool save_reference(int, int, std::string &why) override
    {
        why = "the fake keeps no references";
        return false;
    }
    std::shared_ptr<const qvx_capture_data> reference(int) const override { return nullptr; }

    qvx::remote::RunState state = qvx::remote::RunState::Running;
    qvx::remote::TriggerState trigger = qvx::remote::TriggerState::Waiting;
    std::shared_ptr<OwnedCapture> capture;
    bool refuse = false;
    bool pending = false;
    std::function<void(bool completed)> ended;
    std::function<void()> after_read;
    int applied = 0, forced = 0, autoscaled = 0;
    qvx_statistic stat{};
    int statistics_resets = 0;

private:
    qvx_settings settings_ = default_settings();
    double probe_[2] = {1, 1};
    qvx::AnalysisSettings analysis_;
};

}  // namespace remotetest
