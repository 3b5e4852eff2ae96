// The kept plans of the spectrum: a later call of a size and window reads
// the plan the first one made and gives the same spectrum bit for bit, the
// cache stays within its bound, and threads that share it (and evict from
// it) still get exactly the spectra of a lone caller.
#include <gtest/gtest.h>

#include <random>
#include <thread>
#include <vector>

#include "processing/spectrum.h"
#include "processing/spectrum_plan.h"

namespace {

using namespace qvx::processing;

struct Case {
    std::uint16_t points;
    WindowKind window;
};

// Sizes around the transform's paths: tiny, one block, panels, shortened.
const std::vector<Case> kCases = {
    {1, WindowKind::Hann},          {4, WindowKind::Rectangular}, {700, WindowKind::Blackman},
    {1024, WindowKind::Hann},       {1024, WindowKind::FlatTop},  {1500, WindowKind::Hamming},
    {4096, WindowKind::Triangular}, {16384, WindowKind::Hann},    {5000, WindowKind::Rectangular},
    {32767, WindowKind::FlatTop},
};

std::vector<std::uint16_t> codes(std::size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::vector<std::uint16_t> c(n);
    for (auto &v : c)
        v = std::uint16_t(rng() % 256);
    return c;
}

std::vector<double> spectrum(const Case &c, const std::vector<std::uint16_t> &samples, Isa isa)
{
    std::vector<double> out(c.points);
    amplitude_spectrum({samples.data(), c.points, c.window, 0.5, 128}, out.data(), isa);
    return out;
}

std::vector<Isa> isas()
{
    std::vector<Isa> v{Isa::Baseline};
    if (preferred_isa() == Isa::Avx2)
        v.push_back(Isa::Avx2);
    return v;
}

TEST(SpectrumPlans, ALaterCallReadsTheKeptPlanAndGivesTheSameSpectrum)
{
    for (const Isa isa : isas())
        for (const Case &c : kCases) {
            drop_spectrum_plans();
            const auto samples = codes(2 * std::size_t(c.points), c.points);
            const auto first = spectrum(c, samples, isa);
            const auto plan = spectrum_plan(2 * std::size_t(c.points), c.window, isa);
            EXPECT_EQ(spectrum(c, samples, isa), first) << c.points << " points, window " << int(c.window);
            EXPECT_EQ(spectrum_plan(2 * std::size_t(c.points), c.window, isa), plan);
            // Another window of the same size has a plan of its own.
            const WindowKind other = c.window == WindowKind::Hann ? WindowKind::Blackman : WindowKind::Hann;
            EXPECT_NE(spectrum_plan(2 * std::size_t(c.points), other, isa), plan);
            EXPECT_EQ(spectrum(c, samples, isa), first);
        }
}

TEST(SpectrumPlans, TheLeastRecentlyUsedPlanGoesWhenTheCacheIsFull)
{
    drop_spectrum_plans();
    auto plan = [](std::size_t N) { return spectrum_plan(N, WindowKind::Hann, Isa::Baseline); };
    std::vector<std::shared_ptr<const SpectrumPlan>> kept;
    for (std::size_t i = 0; i < kMaxPlans; ++i)
        kept.push_back(plan(2048 + 2 * i));
    EXPECT_EQ(plan(2048), kept[0]);  // used again: kept[1] is now the oldest
    plan(4000);                      // one more size: kept[1] goes
    EXPECT_EQ(plan(2048), kept[0]);
    EXPECT_EQ(plan(2052), kept[2]);
    const auto remade = plan(2050);
    EXPECT_NE(remade, kept[1]);
    EXPECT_EQ(remade->weights, kept[1]->weights);
    EXPECT_EQ(remade->tw_re, kept[1]->tw_re);
    EXPECT_EQ(remade->tw_im, kept[1]->tw_im);
    EXPECT_EQ(remade->G, kept[1]->G);
    // A plan in use outlives the cache's forgetting it, unchanged.
    const std::vector<double> weights = kept[0]->weights;
    drop_spectrum_plans();
    EXPECT_EQ(kept[0]->weights, weights);
    EXPECT_NE(plan(2048), kept[0]);
}

TEST(SpectrumPlans, ThreadsSharingTheCacheGetTheSpectraOfALoneCaller)
{
    // More sizes and windows than the cache keeps, so the threads evict
    // plans from under each other all the time.
    std::vector<Case> cases;
    for (std::uint16_t points : {256, 700, 1024, 2000, 4096})
        for (WindowKind w : {WindowKind::Rectangular, WindowKind::Hann, WindowKind::FlatTop})
            cases.push_back({points, w});
    std::vector<std::vector<std::uint16_t>> samples;
    std::vector<std::vector<double>> expected;
    for (const Case &c : cases) {
        samples.push_back(codes(2 * std::size_t(c.points), c.points + unsigned(c.window)));
        drop_spectrum_plans();
        expected.push_back(spectrum(c, samples.back(), preferred_isa()));
    }
    constexpr int kThreads = 4, kRounds = 20;
    std::vector<int> mismatches(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int r = 0; r < kRounds; ++r)
                for (std::size_t k = 0; k < cases.size(); ++k) {
                    const std::size_t i = (k * 7 + std::size_t(t) * 3 + std::size_t(r)) % cases.size();
                    if (spectrum(cases[i], samples[i], preferred_isa()) != expected[i])
                        ++mismatches[std::size_t(t)];
                }
        });
    for (auto &t : threads)
        t.join();
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(mismatches[std::size_t(t)], 0) << "thread " << t;
}

}  // namespace
