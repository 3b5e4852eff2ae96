// An instrument model on top of the in-process fake device: it follows the
// gain, switch and sample-rate settings that reach it and answers capture
// state and channel-data reads with samples of a scripted signal per
// channel, so that autoset can be run end to end through the driver library.
#pragma once

#include <cstdint>
#include <mutex>
#include <ostream>
#include <vector>

#include "fake_device.h"

namespace qvx::test {

struct Signal {
    enum Kind { Flat, Sine, Dc, Toggle } kind = Flat;  // Toggle: 0 and 255 on alternate samples
    double volts_pp = 0.0;                             // sine: peak to peak
    double hertz = 0.0;                                // sine
    double volts = 0.0;                                // dc level
    std::uint8_t flat_code = 128;
};

class ScriptedInstrument {
public:
    // What the instrument was set to when a capture state was asked for,
    // i.e. for one trial acquisition.
    struct Capture {
        int volt[2];       // VoltIndex per channel, from gain code and switch bits
        int timebase;      // 11..24 from clock and divider; 10 for the fast group 0..10
        int source_code;   // trigger source code of the sample-rate command
        int channel_code;  // channel code of the sample-rate command
        bool operator==(const Capture &) const = default;
        friend void PrintTo(const Capture &c, std::ostream *os)
        {
            *os << "{V " << c.volt[0] << "/" << c.volt[1] << ", tb " << c.timebase << ", source " << c.source_code
                << ", channels " << c.channel_code << "}";
        }
    };

    ScriptedInstrument();
    ~ScriptedInstrument();
    ScriptedInstrument(const ScriptedInstrument &) = delete;
    ScriptedInstrument &operator=(const ScriptedInstrument &) = delete;

    Signal signal[2];
    FakeDevice fake;

    std::vector<Capture> captures() const;
    // Sample code of channel c at sample s under the current settings.
    std::uint8_t code(int c, std::size_t s) const;

    // Port callbacks.
    int io_control(void *handle, std::uint32_t code, const void *in, std::uint32_t in_len, void *out,
                   std::uint32_t out_len, std::uint32_t *transferred);

private:
    void on_bulk_write(const std::uint8_t *bytes, std::uint32_t length);
    void on_switch_request(const std::uint8_t *bytes, std::uint32_t length);
    bool on_bulk_read(std::uint8_t *out, std::size_t length);
    int volt_index(int c) const { return range_group_[c] * 3 + gain_code_[c]; }

    mutable std::mutex mutex_;
    int gain_code_[2] = {0, 0};
    int range_group_[2] = {0, 0};
    int timebase_ = 10;
    double sample_seconds_ = 1e-8;
    int source_code_ = 0;
    int channel_code_ = 0;
    enum { Idle, StateRead, DataRead } reading_ = Idle;
    std::size_t next_pair_ = 0;
    std::vector<Capture> captures_;
};

// Seconds per division of each time-base index.
double seconds_per_division(int timebase);

}  // namespace qvx::test
