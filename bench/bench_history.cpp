// The capture history: captures per second into it (memory only, and
// spilling to HDF5), what memory and disk hold per capture, the time to
// open a capture that is on disk, and the search over the summaries.
// Synthetic captures (libqvx rebuilds them from codes): the instrument's own
// rate is bench_api's; these figures are what the history adds per capture.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "capture_history.h"

namespace {

using namespace qvx::history;
namespace fs = std::filesystem;

std::shared_ptr<qvx_capture_data> make_capture(std::uint64_t seq)
{
    qvx_settings s{};
    qvx_default_settings(&s);
    s.channel[0].offset = s.channel[1].offset = 0.5;
    std::vector<std::uint8_t> c1(kHistoryRecordLength), c2(kHistoryRecordLength);
    for (std::uint32_t i = 0; i < kHistoryRecordLength; ++i) {
        c1[i] = std::uint8_t(128 + std::lround(50 * std::sin(0.01 * i + double(seq))));
        c2[i] = std::uint8_t(i % 640 < 320 ? 100 : 156);
    }
    const std::uint8_t *codes[2] = {c1.data(), c2.data()};
    qvx_capture_data *raw = nullptr;
    qvx_capture_from_codes(&s, codes, kHistoryRecordLength, 1, &raw);
    return std::shared_ptr<qvx_capture_data>(raw, qvx_capture_free);
}

std::uint64_t rss_bytes()
{
    long pages = 0, resident = 0;
    if (FILE *f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        std::fclose(f);
    }
    return std::uint64_t(resident) * std::uint64_t(::sysconf(_SC_PAGESIZE));
}

struct TempDir {
    fs::path dir;
    TempDir()
    {
        char tmpl[] = "/tmp/qvx-bench-history-XXXXXX";
        dir = ::mkdtemp(tmpl);
    }
    ~TempDir() { fs::remove_all(dir); }
};

// A few distinct captures, added over and over with growing seqs.
std::vector<std::shared_ptr<qvx_capture_data>> &pool()
{
    static std::vector<std::shared_ptr<qvx_capture_data>> p = [] {
        std::vector<std::shared_ptr<qvx_capture_data>> v;
        for (std::uint64_t s = 0; s < 8; ++s)
            v.push_back(make_capture(s));
        return v;
    }();
    return p;
}

void add_captures(benchmark::State &state, HistoryOptions o)
{
    CaptureHistory h(o);
    std::string warning, why;
    h.start(warning, why);
    const std::uint64_t rss0 = rss_bytes();
    std::uint64_t seq = 0;
    for (auto _ : state) {
        ++seq;
        h.add(*pool()[seq % pool().size()], seq, double(seq));
    }
    h.drain();
    const auto st = h.stats();
    state.counters["captures/s"] = benchmark::Counter(double(seq), benchmark::Counter::kIsRate);
    state.counters["held"] = double(st.captures);
    state.counters["on_disk"] = double(st.on_disk);
    state.counters["mem_B/capture"] = st.in_memory ? double(st.memory_bytes) / double(st.in_memory) : 0;
    state.counters["disk_B/capture"] = st.on_disk ? double(st.disk_bytes) / double(st.on_disk) : 0;
    state.counters["rss_growth_MiB"] = (double(rss_bytes()) - double(rss0)) / (1 << 20);
    if (!st.spill_error.empty())
        state.SkipWithError(st.spill_error.c_str());
}

// Memory only, everything held: the cost of taking a capture (copy and
// measurements of both channels).
void BM_HistoryAdd_Memory(benchmark::State &state)
{
    HistoryOptions o;
    o.ram_bytes = 1ull << 40;
    add_captures(state, o);
}
BENCHMARK(BM_HistoryAdd_Memory)->Iterations(2000)->Unit(benchmark::kMicrosecond)->UseRealTime();

// A 16 MiB budget: nearly every capture goes to the spill file.
void BM_HistoryAdd_Spill(benchmark::State &state)
{
    TempDir tmp;
    HistoryOptions o;
    o.ram_bytes = 16 << 20;
    o.file = (tmp.dir / "history.h5").string();
    add_captures(state, o);
}
BENCHMARK(BM_HistoryAdd_Spill)->Iterations(5000)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Any capture from disk, as a libqvx capture (the page's and SCPI's open).
void BM_HistoryOpenFromDisk(benchmark::State &state)
{
    TempDir tmp;
    HistoryOptions o;
    o.ram_bytes = 1 << 20;
    o.file = (tmp.dir / "history.h5").string();
    CaptureHistory h(o);
    std::string warning, why;
    h.start(warning, why);
    constexpr std::uint64_t kHeld = 3000;
    for (std::uint64_t s = 1; s <= kHeld; ++s)
        h.add(*pool()[s % pool().size()], s, double(s));
    h.drain();
    std::mt19937_64 rng(1);
    for (auto _ : state) {
        const std::uint64_t seq = 1 + rng() % (kHeld - 100);  // the newest 100 may be in memory
        auto cap = h.capture(seq, why);
        if (!cap)
            state.SkipWithError(why.c_str());
        benchmark::DoNotOptimize(cap);
    }
}
BENCHMARK(BM_HistoryOpenFromDisk)->Unit(benchmark::kMillisecond)->UseRealTime();

// The search over N held captures (their summaries; a linear scan).
void BM_HistorySearch(benchmark::State &state)
{
    TempDir tmp;
    HistoryOptions o;
    o.ram_bytes = 1 << 20;
    o.file = (tmp.dir / "history.h5").string();
    o.disk_bytes = 1ull << 40;
    CaptureHistory h(o);
    std::string warning, why;
    h.start(warning, why);
    const auto n = std::uint64_t(state.range(0));
    for (std::uint64_t s = 1; s <= n; ++s)
        h.add(*pool()[s % pool().size()], s, double(s));
    h.drain();
    // Nothing matches: the whole history is scanned.
    const SearchPredicate match = measurement_predicate(QVX_MEAS_MAXIMUM, 0, true, 100.0);
    for (auto _ : state)
        benchmark::DoNotOptimize(h.search(match, 1000));
    state.counters["held"] = double(h.count());
}
BENCHMARK(BM_HistorySearch)->Arg(20000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
