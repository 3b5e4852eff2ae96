// dsoFFT against FFTW's complex double transform of the same length: n
// points take 2n samples and transform L = 2n of them when n is a power of
// two, so the baseline is FFTW's out-of-place forward transform of L
// complex doubles (planned with FFTW_MEASURE, the plan made outside the
// timing). dsoFFT's time includes everything the call does: work storage,
// the plan (window and twiddles: made by the first call of a size and
// window, read from the kept plans by later ones), transform, magnitudes
// and output order. Steady state and first calls are measured on the
// preferred instruction set and on the baseline one, as a processor
// without AVX2 runs them. After the runs a table gives dsoFFT / FFTW for each size
// and window; BM_dsoFFT (Hann) is the row scripts/bench compares.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#if QVX_BENCH_FFTW
#include <fftw3.h>
#endif

#include "processing/spectrum.h"
#include "processing/spectrum_plan.h"
#include "processing/transform.h"
#include "quarvex.h"
#include "spectrum_reference.h"
#include "spectrum_windows.h"

namespace {

using namespace qvx::processing;

// The window's name as every front end shows it (libqvx's table).
const char *window_name(unsigned kind) { return qvx::api::window_row(std::int32_t(kind))->name; }

std::vector<std::uint16_t> codes(std::size_t count)
{
    std::mt19937 rng(42);
    std::vector<std::uint16_t> c(count);
    for (auto &v : c)
        v = static_cast<std::uint16_t>(96 + rng() % 64);
    return c;
}

FftSettings settings(unsigned kind, unsigned points)
{
    FftSettings s{};
    s.WindowKind = static_cast<std::uint16_t>(kind);
    s.Points = static_cast<std::uint16_t>(points);
    s.VoltsPerDivision = 0.5;
    return s;
}

// dsoFFT with the given window; also reports (untimed) the largest
// difference from the plain step-by-step algorithm, relative to the
// largest amplitude.
void run_dsoFFT(benchmark::State &state, unsigned kind)
{
    const auto points = static_cast<unsigned>(state.range(0));
    const auto samples = codes(2 * points);
    std::vector<double> spectrum(points);
    const FftSettings s = settings(kind, points);
    for (auto _ : state) {
        benchmark::DoNotOptimize(dsoFFT(&s, samples.data(), 128, spectrum.data()));
        benchmark::ClobberMemory();
    }
    const auto plain = qvx_test::plain_spectrum(kind, points, s.VoltsPerDivision, samples.data(), 128);
    double largest = 0, worst = 0;
    for (unsigned k = 0; k < points; ++k) {
        largest = std::max(largest, std::fabs(plain[k]));
        worst = std::max(worst, std::fabs(spectrum[k] - plain[k]));
    }
    state.counters["rel_err"] = worst / largest;
    state.SetLabel(window_name(kind));
}

// The row that scripts/bench compares with FFTW: the Hann window.
void BM_dsoFFT(benchmark::State &state) { run_dsoFFT(state, 1); }
void BM_window_rect(benchmark::State &state) { run_dsoFFT(state, 0); }
void BM_window_flattop(benchmark::State &state) { run_dsoFFT(state, 5); }

// dsoFFT's spectrum (Hann) on a chosen instruction set, as a processor
// without AVX2 runs it; `first` makes every call the first of its size
// (the kept plans are dropped before it), otherwise the plan is made by
// the first iteration and read by the rest.
void run_spectrum(benchmark::State &state, Isa isa, bool first)
{
    const auto points = static_cast<std::uint16_t>(state.range(0));
    const auto samples = codes(2 * std::size_t(points));
    std::vector<double> out(points);
    const SpectrumRequest request{samples.data(), points, WindowKind::Hann, 0.5, 128};
    for (auto _ : state) {
        if (first)
            drop_spectrum_plans();
        amplitude_spectrum(request, out.data(), isa);
        benchmark::ClobberMemory();
    }
}

void BM_baseline_isa_hann(benchmark::State &state) { run_spectrum(state, Isa::Baseline, false); }
void BM_first_call_baseline_isa_hann(benchmark::State &state) { run_spectrum(state, Isa::Baseline, true); }
void BM_first_call_hann(benchmark::State &state) { run_spectrum(state, preferred_isa(), true); }

#if QVX_BENCH_FFTW
void BM_fftw_complex(benchmark::State &state)
{
    const auto L = static_cast<int>(2 * state.range(0));
    struct Free {
        void operator()(void *p) const { fftw_free(p); }
    };
    std::unique_ptr<fftw_complex, Free> in(fftw_alloc_complex(L)), out(fftw_alloc_complex(L));
    fftw_plan plan = fftw_plan_dft_1d(L, in.get(), out.get(), FFTW_FORWARD, FFTW_MEASURE);
    const auto samples = codes(L);
    for (int i = 0; i < L; ++i) {
        in.get()[i][0] = samples[i];
        in.get()[i][1] = 0.0;
    }
    for (auto _ : state) {
        fftw_execute(plan);
        benchmark::ClobberMemory();
    }
    fftw_destroy_plan(plan);
}
#endif

constexpr long kSizes[] = {1024, 2048, 4096, 8192, 16384, 32768};

void sizes(benchmark::internal::Benchmark *b)
{
    for (const long points : kSizes)
        b->Arg(points);
}

#if QVX_BENCH_FFTW
BENCHMARK(BM_fftw_complex)->Apply(sizes);
#endif
BENCHMARK(BM_window_rect)->Apply(sizes);
BENCHMARK(BM_window_flattop)->Apply(sizes);
BENCHMARK(BM_baseline_isa_hann)->Apply(sizes);
BENCHMARK(BM_first_call_baseline_isa_hann)->Apply(sizes);
BENCHMARK(BM_first_call_hann)->Apply(sizes);
BENCHMARK(BM_dsoFFT)->Apply(sizes);

// Prints as usual and keeps each benchmark's time per call (the median
// when repeated) for the table of ratios.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const auto &run : runs) {
            if (run.error_occurred)
                continue;
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            const std::string name = run.run_name.str();
            if (median || (run.run_type == Run::RT_Iteration && !times_.count(name)))
                times_[name] = run.GetAdjustedRealTime();
        }
    }
    void print_ratios() const
    {
        std::printf("\ntime per call / FFTW's complex double transform of length 2n\n");
        const auto time = [&](const char *bench, long points) {
            std::string name = bench;
            name += '/';
            name += std::to_string(points);
            const auto it = times_.find(name);
            return it == times_.end() ? -1.0 : it->second;
        };
        for (const long points : kSizes) {
            const double fftw = time("BM_fftw_complex", points);
            if (fftw <= 0)
                continue;
            std::printf("n = %-6ld FFTW %8.2f us |", points, fftw / 1e3);
            const std::pair<const char *, const char *> rows[] = {
                {"BM_window_rect", window_name(0)},
                {"BM_dsoFFT", window_name(1)},
                {"BM_window_flattop", window_name(5)},
                {"BM_first_call_hann", "hann, first call"},
                {"BM_baseline_isa_hann", "hann, baseline ISA"},
                {"BM_first_call_baseline_isa_hann", "hann, baseline ISA, first call"}};
            for (const auto &[bench, label] : rows) {
                const double t = time(bench, points);
                if (t > 0)
                    std::printf("  %s %.2fx", label, t / fftw);
            }
            std::printf("\n");
        }
    }

private:
    std::map<std::string, double> times_;  // nanoseconds (the default unit)
};

}  // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_ratios();
    benchmark::Shutdown();
    return 0;
}
