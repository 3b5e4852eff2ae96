/*
 * Builds the window weights and twiddle rows for a spectrum and shares finished plans between
 * threads. A request scans the cache under its mutex; on a miss the plan is built unlocked, and a
 * second scan under the lock either adopts a matching plan or overwrites a slot. Callers share
 * ownership of const plans, so eviction only drops the cache's reference.
 */
#include "spectrum_plan.h"

#include <array>
#include <cstdint>
#include <mutex>

namespace qvx::processing {

namespace {

std::shared_ptr<const SpectrumPlan> make_plan(std::size_t N, WindowKind kind, Isa isa)
{
    auto plan = std::make_shared<SpectrumPlan>();
    plan->N = N;
    plan->kind = kind;
    plan->isa = isa;
    // Largest power of two not above N: 1000 gives 512, 1024 gives 1024.
    std::size_t L = 2;
    while (2 * L <= N)
        L *= 2;
    plan->L = L;
    plan->tw_re.resize(L);
    plan->tw_im.resize(L);
    const bool windowed = kind != WindowKind::Rectangular;
    if (windowed)
        plan->weights.resize(L);
    // A rectangular plan stores no weights, yet window() still returns its G for all N samples.
    const std::size_t stored = windowed ? L : 0;
    if (isa == Isa::Avx2) {
        plan->G = avx2::window(kind, N, plan->weights.data(), stored);
        avx2::twiddles(plan->tw_re.data(), plan->tw_im.data(), L);
    } else {
        plan->G = baseline::window(kind, N, plan->weights.data(), stored);
        baseline::twiddles(plan->tw_re.data(), plan->tw_im.data(), L);
    }
    return plan;
}

struct Cache {
    std::mutex mutex;
    struct Entry {
        std::shared_ptr<const SpectrumPlan> plan;
        std::uint64_t used = 0;
    };
    std::array<Entry, kMaxPlans> entries;
    std::uint64_t clock = 0;
};

Cache &cache()
{
    static Cache c;
    return c;
}

}  // namespace

Isa preferred_isa()
{
#if QVX_TRANSFORM_AVX2
    static const Isa isa = __builtin_cpu_supports("avx2") ? Isa::Avx2 : Isa::Baseline;
    return isa;
#else
    return Isa::Baseline;
#endif
}

std::shared_ptr<const SpectrumPlan> spectrum_plan(std::size_t N, WindowKind kind, Isa isa)
{
    Cache &c = cache();
    {
        std::lock_guard lock(c.mutex);
        for (auto &e : c.entries)
            if (e.plan && e.plan->N == N && e.plan->kind == kind && e.plan->isa == isa) {
                e.used = ++c.clock;
                return e.plan;
            }
    }
    // Made outside the lock: other sizes are not held up meanwhile. Two
    // threads that make the same plan at once keep one of them.
    auto plan = make_plan(N, kind, isa);
    std::lock_guard lock(c.mutex);
    Cache::Entry *slot = &c.entries[0];
    for (auto &e : c.entries) {
        if (e.plan && e.plan->N == N && e.plan->kind == kind && e.plan->isa == isa) {
            e.used = ++c.clock;
            return e.plan;
        }
        // An empty slot, once chosen, is never given up for a filled one. With all filled and used
        // at 5, 3, 9, the entry at 3 goes. The scan runs on regardless, since a later entry may
        // still match.
        if (!e.plan || (slot->plan && e.used < slot->used))
            slot = &e;
    }
    slot->plan = plan;
    slot->used = ++c.clock;
    return plan;
}

void drop_spectrum_plans()
{
    Cache &c = cache();
    std::lock_guard lock(c.mutex);
    for (auto &e : c.entries)
        e.plan.reset();
}

}  // namespace qvx::processing
