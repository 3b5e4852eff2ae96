// The instrument session as the remote front ends see it: one shared set of
// settings, run control and the last capture. The live scope's session
// implements it; the SCPI and bridge engines only call these members.
// Every member returns without waiting for the instrument.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "analysis_settings.h"
#include "qvx.h"

namespace qvx::remote {

enum class RunState { Running, Stopped, SingleArmed };
// What :TRIGger:STATus? reports of the acquisition: triggered, waiting for a
// trigger, forced by auto sweep, stopped.
enum class TriggerState { Triggered, Waiting, Auto, Stopped };

struct InstrumentIdentity {
    std::string model = "DSO";
    std::string serial = "0";  // serial number, or the instrument index
    std::string version = "1.0.0";
};

class Instrument {
public:
    virtual ~Instrument() = default;

    virtual InstrumentIdentity identity() const = 0;
    // The settings as they are applied (or will be, with the next capture).
    virtual qvx_settings settings() const = 0;
    // Takes all settings or none: false with a reason leaves them unchanged.
    virtual bool apply(const qvx_settings &settings, std::string &why) = 0;
    // The defaults an opened instrument starts with; running.
    virtual void reset() = 0;
    virtual void run() = 0;
    virtual void stop() = 0;
    // Arms one capture and stops after it. The capture is this front end's
    // pending operation until it is taken, or stop() or reset() ends it.
    virtual void single() = 0;
    virtual bool operation_pending() const = 0;
    // Forces a trigger on the capture under way.
    virtual void force() = 0;
    // Starts an autoset; false with a reason when it cannot run.
    virtual bool autoscale(std::string &why) = 0;
    virtual RunState run_state() const = 0;
    virtual TriggerState trigger_state() const = 0;
    // The latest complete capture; null before the first.
    virtual std::shared_ptr<const qvx_capture_data> last_capture() const = 0;
    // A counter that grows with every capture (0 before the first).
    virtual unsigned long long capture_count() const = 0;
    // Probe attenuation of a channel (1, 10, ...): volts at the probe tip are
    // the channel's volts times this factor.
    virtual double probe(int channel) const = 0;
    virtual void set_probe(int channel, double factor) = 0;

    // Analysis of the captures (acquisition type, measurement window, math)
    // as it will be; a change is taken all or nothing (false with a reason).
    virtual AnalysisSettings analysis() const = 0;
    virtual bool set_analysis(const AnalysisSettings &analysis, std::string &why) = 0;
    // A measurement's statistics on a source (qvx_source) over every capture
    // acquired since a reset or a settings change.
    virtual qvx_statistic statistic(int measurement, int source) const = 0;
    virtual void reset_statistics() = 0;
    // References 0 and 1 (REF1, REF2): a copy of a source (qvx_source) of
    // the latest capture, kept in the user's state directory; the stored
    // waveform as a capture of its own (channel 0), null while empty.
    virtual bool save_reference(int ref, int source, std::string &why) = 0;
    virtual std::shared_ptr<const qvx_capture_data> reference(int ref) const = 0;

    // The capture history (an instrument without one holds none).
    virtual std::size_t history_count() const { return 0; }
    // Oldest and newest seq held; false when none is.
    virtual bool history_range(std::uint64_t &, std::uint64_t &) const { return false; }
    // Capture `seq` of the history; null with a reason when it is not held.
    virtual std::shared_ptr<const qvx_capture_data> history_capture(std::uint64_t seq, std::string &why) const
    {
        why = "capture " + std::to_string(seq) + " is not held (no history)";
        return nullptr;
    }
    // Pins capture `seq` (kept in memory, never dropped) or unpins it; false
    // with a reason when it is not held.
    virtual bool history_pin(std::uint64_t seq, bool, std::string &why)
    {
        why = "capture " + std::to_string(seq) + " is not held (no history)";
        return false;
    }
    // The seq of the captures whose measurement on a channel (over the whole
    // record) lies above (or below) `value`, newest first, at most `limit`.
    virtual std::vector<std::uint64_t> history_search(int /*measurement*/, int /*channel*/, bool /*above*/,
                                                      double /*value*/, std::size_t /*limit*/) const
    {
        return {};
    }
};

}  // namespace qvx::remote
