// The bridge dialect of ngscopeclient's `digilent` driver over `twinlan`:
// commands are never answered, queries are (one line each, an empty line
// for an unknown query). Where a client asks for a rate, depth, range,
// offset, level or delay the instrument cannot take exactly, the nearest
// setting that covers it is applied and the adjustment is logged.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "instrument.h"

namespace qvx::remote {

class BridgeEngine {
public:
    using Log = std::function<void(const std::string &)>;

    BridgeEngine(Instrument &instrument, Log log) : instrument_(instrument), log_(std::move(log)) {}

    struct Result {
        std::string reply;   // "" for a command, the line (with `\n`) for a query
        bool close = false;  // EXIT
    };
    // One line: commands separated by `;`.
    Result execute(std::string_view line);

    // The waveform message for a new capture when the client asked for it
    // (after START every capture until STOP; after SINGLE the one that
    // completes the single acquisition: the instrument must have heard of
    // the capture first).
    std::optional<std::string> on_capture(const qvx_capture_data &capture);

private:
    enum class Stream { Off, Continuous, One };

    Result execute_one(std::string_view command);
    void log(const std::string &line)
    {
        if (log_)
            log_(line);
    }
    bool change(const std::function<void(qvx_settings &)> &edit);
    void set_rate(double hertz);
    void set_depth(double samples);
    void set_range(int channel, double full_scale);
    void set_offset(int channel, double centre);
    void set_level(double volts);
    void set_delay(double femtoseconds);
    void channel_command(std::string_view command, std::string_view arg);

    Instrument &instrument_;
    Log log_;
    Stream stream_ = Stream::Off;
};

// The waveform message: u16 channel count, i64 femtoseconds per sample,
// then per captured channel u64 index (0-based), u64 sample count, f32
// trigger phase (fs) and f64 volts[count], all little-endian.
std::string bridge_waveform_message(const qvx_capture_data &capture, const double probe[QVX_CHANNELS]);

}  // namespace qvx::remote
