// What the spectrum plot shows of a capture, from libqvx: each chosen
// channel's levels in dBV, its peak read between the bins, the window, the
// resolution bandwidth and the frequency axis the options ask for.
#pragma once

#include "cli.h"
#include "qvx.h"
#include "render.h"

namespace qvx::scope {

// The axis spans the options' --fft-span around --fft-centre (from 0 Hz
// without a centre), by default from 0 Hz to the 20th harmonic of CH1's
// signal (CH2's when CH1 has none) within what the largest block shows.
// Channels left out, or without signal in `info`, have no trace. Throws
// std::runtime_error with libqvx's detail when a spectrum call fails.
SpectrumView spectrum_view(const qvx_capture_data &capture, const SpectrumOptions &options, const ScreenInfo &info);

}  // namespace qvx::scope
