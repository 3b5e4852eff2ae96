// The frequency and amplitude of a sinusoid between the bins of a spectrum.
#pragma once

#include <span>

namespace qvx::api {

struct Tone {
    double frequency = 0;  // hertz
    double amplitude = 0;  // peak volts
};

// The sinusoid of `samples` (dt seconds apart) that lies within one bin
// (1 / (n dt)) of `near_hz`: the frequency whose sinusoid plus an offset
// fits the samples best (Hann-weighted least squares), searched between
// near_hz - bin and near_hz + bin (kept half a bin inside 0 .. 1 / (2 dt)).
// The amplitude is the sinusoid's own, wherever it falls between bins and
// however few periods the record holds. Needs n >= 4 and dt > 0; other
// tones should lie two bins or more away. Zero amplitude when nothing fits.
Tone refine_tone(std::span<const double> samples, double dt, double near_hz);

// The strongest sinusoid of `samples` from half a bin to `bins` bins above
// 0 Hz: the fit of refine_tone tried every half bin there, then refined
// around the best. A window's transform merges a tone this close to 0 Hz
// with the DC lobe (two periods in the record lie within a flat top's); the
// fit, with its own offset, still tells them apart.
Tone strongest_low_tone(std::span<const double> samples, double dt, double bins);

}  // namespace qvx::api
