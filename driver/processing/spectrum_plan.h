// What a spectrum of one size needs before the samples come in: the window
// weights of N samples and the twiddle rows of the transform length L. Made
// once per size, window kind and instruction set, and kept for later calls
// in a small cache shared by all threads (the least recently used plan goes
// when it is full).
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "transform.h"

namespace qvx::processing {

enum class Isa : unsigned char { Baseline, Avx2 };

// AVX2 where the build has it and the processor runs it, else the baseline.
Isa preferred_isa();

struct SpectrumPlan {
    std::size_t N = 0;  // samples, even
    std::size_t L = 0;  // transform length, the largest power of two <= N
    WindowKind kind = WindowKind::Rectangular;
    Isa isa = Isa::Baseline;
    double G = 0;                      // half the sum of all N weights
    std::vector<double> weights;       // the first L weights; empty when rectangular
    std::vector<double> tw_re, tw_im;  // L entries each
};

inline constexpr std::size_t kMaxPlans = 8;

// The plan of N samples (even, 2..131070), made on first use. Throws
// std::bad_alloc when it cannot be made.
std::shared_ptr<const SpectrumPlan> spectrum_plan(std::size_t N, WindowKind kind, Isa isa);

// Forgets every kept plan (plans in use stay alive with their users).
void drop_spectrum_plans();

}  // namespace qvx::processing
