// Input signals of a simulated channel: what is connected to the probe, in
// volts over time, and the command-line text that describes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qvx::sim {

enum class Waveform { Off, Dc, Sine, Square, Triangle, Pulse, Noise, Pattern };

struct SignalSpec {
    Waveform kind = Waveform::Off;
    double frequency = 0;  // Hz (periodic kinds)
    double amplitude = 0;  // peak-to-peak volts; noise: width of its uniform band
    double offset = 0;     // volts added to the wave; dc: the level itself
    double duty = 0.5;     // pulse, square and pattern: share of each period spent high
    // Pattern (the bus signals of bus_signal.h): the logic level of each
    // equal unit of one frame; frequency is then frames per second.
    std::shared_ptr<const std::vector<std::uint8_t>> pattern{};
    std::string text{};  // pattern: its description as given
    // A glitch on top: the input stands at glitch_height volts for
    // glitch_width seconds once every glitch_every seconds of the
    // instrument's clock (glitch_every 0: none).
    double glitch_every = 0, glitch_width = 0, glitch_height = 0;

    // The DC part of the signal, the part that AC coupling removes.
    double mean() const;
};

// Parses "kind[:args]":
//   off | dc:V | noise:PP[:OFFSET]
//   sine:F:PP[:OFFSET] | square:F:PP[:OFFSET] | triangle:F:PP[:OFFSET]
//   pulse:F:PP[:OFFSET[:DUTY]]  (DUTY a fraction 0..1, default 0.25)
//   uart:BAUD:TEXT[:PP]  (see bus_signal.h)
// any of them followed by +glitch:EVERY:WIDTH:HEIGHT (seconds, seconds, volts).
// Numbers take an SI suffix (p n u m k M G) and an optional unit ("Hz", "V").
// False, with the reason in why, for anything else.
bool parse_signal(std::string_view text, SignalSpec &out, std::string &why);

// The signal description as parse_signal reads it back.
std::string to_string(const SignalSpec &s);

// "2.5k" -> 2500, "500m" -> 0.5, "-1" -> -1; an optional trailing unit is
// accepted. False for anything that is not one finite number.
bool parse_si(std::string_view text, double &value, std::string_view unit = {});

// Counter-based random numbers: the same key and index always give the same
// value, so the trigger search and a later readback of the same samples
// agree without storing them.
std::uint64_t mix64(std::uint64_t x);
inline std::uint64_t noise_key(std::uint64_t a, std::uint64_t b) { return mix64(a ^ mix64(b + 0x9E3779B97F4A7C15ull)); }

// Fills volts[i] with the signal at sample u0 + i. `cycles0` is the phase of
// sample u0 in periods (any real number), `cycles_per_sample` the frequency
// over the sample rate; `key` seeds the noise kind.
void render_volts(const SignalSpec &s, long double cycles0, double cycles_per_sample, std::uint64_t key,
                  std::int64_t u0, float *volts, std::size_t n);

// Puts the signal's glitches into volts[i], the samples taken at t0 + i * dt
// seconds of the instrument's clock.
void render_glitches(const SignalSpec &s, long double t0, double dt, float *volts, std::size_t n);

}  // namespace qvx::sim
