// The SDK library against the machine's limits: the sinc stretch of
// sdChannelDataBuffer against a plain vectorised 21-tap multiply-add loop,
// sdGetDisplayData against memcpy, and one sdGetData frame over an
// in-process instrument (host time against the frame's USB floor) and over
// qvx-sim's socket (frames per second), with the exports of a frame and the
// bare thread and socket costs alone, and the heap use of an acquisition.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <numbers>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "alloc_counter.h"
#include "frame/sdk_internal.h"
#include "memory_instrument.h"
#include "pelorin.h"
#include "quarvex.h"
#ifdef QVX_SIM_PROGRAM
#include "bench_simulator.h"
#endif

namespace {

using qvx::bench::MemoryInstrument;

// USB 2.0 high speed: a control transfer takes at least one 125 us
// microframe; bulk data moves at most 13 x 512 bytes per microframe.
constexpr double kMicroframeUs = 125;
constexpr double kBulkBytesPerSecond = 53.248e6;

constexpr int kRecord = 10240;
constexpr int kDeep = 32768;
constexpr int kDeepDisplaySource = 524288;

std::uint32_t gray(std::uint32_t a) { return a ^ (a >> 1); }

// A sine of about 3 periods per 1000 samples between codes 40 and 216 with
// a little noise: no clipped stretches, distinct extremes in every group.
std::vector<std::uint16_t> sine_codes(std::size_t n, double period = 333.3)
{
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> noise(-2, 2);
    std::vector<std::uint16_t> v(n);
    for (std::size_t i = 0; i < n; ++i)
        v[i] = std::uint16_t(128 + 88 * std::sin(2 * std::numbers::pi * double(i) / period) + noise(rng));
    return v;
}

std::vector<std::uint8_t> random_bytes(std::size_t n)
{
    std::mt19937 rng(7);
    std::vector<std::uint8_t> v(n);
    for (auto &b : v)
        b = std::uint8_t(rng());
    return v;
}

// The stretch never sleeps in the benchmarks.
void no_sleep(std::uint32_t) {}
struct NoSleep {
    NoSleep() { qvx::sdk::set_sleep_hook(no_sleep); }
} g_no_sleep;

// ---- sinc stretch ----

// Dual-channel factors of time bases 0..4, the sinc ones.
constexpr double kSincFactor[5] = {3320, 1336, 666, 335, 133};

struct SincShape {
    int segments;  // source samples used, M
    int steps;     // in-between positions per segment
    double taps() const { return double(segments) * steps * 21; }
};

SincShape sinc_shape(int tb)
{
    const double f = kSincFactor[tb];
    return {int(std::uint16_t(std::int64_t(kDeep / f) + 1)), int(std::ceil(f)) - 1};
}

void BM_SincStretch(benchmark::State &state)
{
    const int tb = int(state.range(0));
    const auto source = sine_codes(kRecord, 60);
    std::vector<std::uint16_t> dest(kDeep);
    const TriggerSettings s{0, 2, std::uint16_t(tb), 50, 10, 0};
    sdChannelDataBuffer(&s, 1, dest.data(), source.data());  // builds the table for this factor
    for (auto _ : state) {
        benchmark::DoNotOptimize(sdChannelDataBuffer(&s, 1, dest.data(), source.data()));
        benchmark::ClobberMemory();
    }
    const double taps = sinc_shape(tb).taps();
    state.counters["taps_per_s"] = benchmark::Counter(taps * double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["taps"] = taps;
}
BENCHMARK(BM_SincStretch)->Name("Buffer/SincStretch")->DenseRange(0, 4);

// The same 21 x steps weights and M segments as the stretch, as the plain
// loop: taps outer, the segment's outputs inner, vectorised over outputs.
__attribute__((noinline)) void taps21(const double *__restrict x, const double (*__restrict w)[5000], int steps,
                                      double *__restrict out)
{
    for (int r = 0; r < steps; ++r)
        out[r] = 0;
    for (int n = 0; n < 21; ++n) {
        const double s = x[n];
        const double *row = w[n];
        for (int r = 0; r < steps; ++r)
            out[r] += s * row[r];
    }
}

// Fixed, aligned storage: the loop's speed should not depend on where the
// heap put its arrays.
alignas(64) double g_weights[21][5000];
alignas(64) double g_taps_in[5000];
alignas(64) double g_taps_out[5000];

void BM_Taps21(benchmark::State &state)
{
    const int tb = int(state.range(0));
    const SincShape shape = sinc_shape(tb);
    const double f = kSincFactor[tb];
    for (int n = 0; n < 21; ++n)
        for (int r = 0; r < 5000; ++r) {
            const double x = std::numbers::pi * ((r + 1) / f - (n - 10));
            g_weights[n][r] = std::sin(x) / x;
        }
    const auto codes = sine_codes(std::size_t(shape.segments) + 21, 60);
    std::copy(codes.begin(), codes.end(), g_taps_in);
    for (auto _ : state) {
        for (int j = 0; j < shape.segments; ++j) {
            taps21(g_taps_in + j, g_weights, shape.steps, g_taps_out);
            benchmark::DoNotOptimize(g_taps_out);
        }
        benchmark::ClobberMemory();
    }
    state.counters["taps_per_s"] =
        benchmark::Counter(shape.taps() * double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["taps"] = shape.taps();
}
BENCHMARK(BM_Taps21)->Name("Baseline/Taps21")->DenseRange(0, 4);

// ---- display reduction ----

void BM_DisplayData(benchmark::State &state)
{
    const bool deep = state.range(0) == 500000;
    const auto source = sine_codes(deep ? kDeepDisplaySource : kRecord, deep ? 40000 : 1000);
    std::uint16_t points[500];
    const TriggerSettings s{0, 2, 16, 50, std::uint16_t(deep ? 0 : 10), 0};
    for (auto _ : state) {
        benchmark::DoNotOptimize(sdGetDisplayData(&s, points, source.data()));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * state.range(0) * 2);
}
BENCHMARK(BM_DisplayData)->Name("Display/GetDisplayData")->Arg(10000)->Arg(500000);

void BM_Memcpy(benchmark::State &state)
{
    const auto bytes = std::size_t(state.range(0));
    std::vector<std::uint8_t> src(bytes, 1), dst(bytes);
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), bytes);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * std::int64_t(bytes));
}
BENCHMARK(BM_Memcpy)->Name("Baseline/Memcpy")->Arg(20000)->Arg(1000000);

// ---- the acquisition cycle over the in-process instrument ----

struct Frame {
    std::vector<std::uint16_t> ch1, ch2;
    TriggerSettings trigger;
    SweepSettings sweep{0, 0, 0, 0, 0};  // auto sweep
    OffsetSettings offsets{128, 128, 128, 128, 128};
    ChannelLevelTable levels{};
    std::uint16_t index;

    // Both channels at time base 10: the two-channel readback, no
    // pre-trigger wait. Code 10: the 10240-sample record, else the deep one.
    explicit Frame(bool deep, std::uint16_t instrument = 0)
        : ch1(2 * kDeep), ch2(2 * kDeep), trigger{0, 2, 10, 50, std::uint16_t(deep ? 0 : 10), 0}, index(instrument)
    {}
    std::uint16_t get()
    {
        return sdGetData(index, 6, 6, ch1.data(), ch2.data(), &trigger, &sweep, &offsets, &levels, 0);
    }
};

void prepare(MemoryInstrument &instrument, bool deep)
{
    instrument.image = random_bytes(deep ? 2 * kDeep : 2 * kRecord);
    instrument.gray_address = gray(4321);
}

void BM_CycleInProcess(benchmark::State &state)
{
    const bool deep = state.range(0) != 0;
    MemoryInstrument instrument;
    prepare(instrument, deep);
    Frame frame(deep);
    for (auto _ : state)
        if (frame.get() != 0) {
            state.SkipWithError("sdGetData read nothing");
            break;
        }
    const double frames = double(state.iterations());
    const auto &c = instrument.counts;
    state.counters["vendor_requests"] = double(c.vendor_requests) / frames;
    state.counters["opens"] = double(c.opens) / frames;
    state.counters["bulk_writes"] = double(c.bulk_writes) / frames;
    state.counters["bulk_reads"] = double(c.bulk_reads) / frames;
    // The frame's floor on the wire: each control transfer one microframe,
    // the sample data at the bulk limit.
    const double data_bytes = deep ? 2.0 * kDeep : 2.0 * kRecord;
    state.counters["usb_floor_us"] =
        double(c.vendor_requests) / frames * kMicroframeUs + data_bytes / kBulkBytesPerSecond * 1e6;
}
BENCHMARK(BM_CycleInProcess)->Name("Cycle/InProcess")->Arg(0)->Arg(1)->MeasureProcessCPUTime()->UseRealTime();

// One driver export of the frame alone, over the in-process instrument.
template <class Call>
void export_alone(benchmark::State &state, Call call)
{
    MemoryInstrument instrument;
    prepare(instrument, false);
    for (auto _ : state)
        benchmark::DoNotOptimize(call());
    state.counters["vendor_requests"] = double(instrument.counts.vendor_requests) / double(state.iterations());
    state.counters["opens"] = double(instrument.counts.opens) / double(state.iterations());
}

std::vector<std::uint16_t> g_ch1(2 * kDeep), g_ch2(2 * kDeep);
const TriggerSettings kTwoChannel{0, 2, 10, 50, 0, 0};

std::uint32_t capture_state()
{
    std::uint32_t address = 0;
    return dsoGetCaptureState(0, &address);
}
std::uint32_t cal_data()
{
    std::uint16_t v = 0;
    return dsoGetCalData(0, &v);
}
std::uint32_t channel_data() { return dsoGetChannelData(0, g_ch1.data(), g_ch2.data(), &kTwoChannel, gray(4321), 0); }
std::uint32_t capture_start() { return dsoCaptureStart(0); }
std::uint32_t logic_data() { return dsoGetLogicData(0); }
std::uint32_t trigger_enabled() { return dsoTriggerEnabled(0); }
std::uint32_t search_device() { return dsoSearchDevice(0); }

#define QVX_EXPORT_BENCH(prefix, fn, name)                                                                             \
    void BM_##prefix##_##fn(benchmark::State &state) { prefix##_alone(state, fn); }                                    \
    BENCHMARK(BM_##prefix##_##fn)->Name(name)->MeasureProcessCPUTime()->UseRealTime();

QVX_EXPORT_BENCH(export, capture_state, "Cycle/InProcess/dsoGetCaptureState")
QVX_EXPORT_BENCH(export, cal_data, "Cycle/InProcess/dsoGetCalData")
QVX_EXPORT_BENCH(export, channel_data, "Cycle/InProcess/dsoGetChannelData")
QVX_EXPORT_BENCH(export, capture_start, "Cycle/InProcess/dsoCaptureStart")
QVX_EXPORT_BENCH(export, logic_data, "Cycle/InProcess/dsoGetLogicData")
QVX_EXPORT_BENCH(export, trigger_enabled, "Cycle/InProcess/dsoTriggerEnabled")
QVX_EXPORT_BENCH(export, search_device, "Cycle/InProcess/dsoSearchDevice")

// ---- autoset ----

// The waits autoset asks for, counted (and over the simulator slept).
std::uint64_t g_requested_sleep_ms = 0;
void count_sleep(std::uint32_t ms) { g_requested_sleep_ms += ms; }
void count_and_sleep(std::uint32_t ms)
{
    g_requested_sleep_ms += ms;
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// sdAutoset on both channels of instrument 0: the whole time beside the
// settling waits it requires (each trial waits 50 ms).
void run_autoset(benchmark::State &state, qvx::sdk::SleepHook hook)
{
    const SweepSettings sweep{0, 0, 0, 0, 0};
    ChannelLevelTable levels{};
    const auto previous = qvx::sdk::set_sleep_hook(hook);
    g_requested_sleep_ms = 0;
    for (auto _ : state) {
        TriggerSettings trigger{0, 2, 10, 50, 10, 0};
        AutosetSettings autoset{};
        autoset.Ch1Volt = autoset.Ch2Volt = 6;
        autoset.Ch1Enable = autoset.Ch2Enable = 1;
        OffsetSettings offsets{128, 128, 128, 128, 128};
        benchmark::DoNotOptimize(sdAutoset(0, &trigger, &autoset, &sweep, &offsets, &levels));
    }
    qvx::sdk::set_sleep_hook(previous);
    state.counters["required_sleep_ms"] = double(g_requested_sleep_ms) / double(state.iterations());
}

// Over the in-process instrument, the waits counted but not slept: the
// host's own share.
void BM_Autoset(benchmark::State &state)
{
    MemoryInstrument instrument;
    prepare(instrument, false);
    run_autoset(state, count_sleep);
    const double runs = double(state.iterations());
    state.counters["vendor_requests"] = double(instrument.counts.vendor_requests) / runs;
    state.counters["opens"] = double(instrument.counts.opens) / runs;
}
BENCHMARK(BM_Autoset)->Name("Autoset/InProcess")->MeasureProcessCPUTime()->UseRealTime();

void BM_ThreadCreateJoin(benchmark::State &state)
{
    for (auto _ : state) {
        std::thread t([] { benchmark::ClobberMemory(); });
        t.join();
    }
}
BENCHMARK(BM_ThreadCreateJoin)->Name("Baseline/ThreadCreateJoin")->MeasureProcessCPUTime()->UseRealTime();

// ---- heap use of one acquisition ----

void BM_AcquisitionHeap(benchmark::State &state)
{
    const bool deep = state.range(0) != 0;
    MemoryInstrument instrument;
    prepare(instrument, deep);
    Frame frame(deep);
    std::vector<std::uint16_t> display(kDeepDisplaySource), points(500);
    TriggerSettings stretch{0, 2, 4, 50, 10, 0};
    qvx::bench::HeapStats cycle{}, buffer{}, reduce{};
    for (auto _ : state) {
        {
            qvx::bench::HeapScope heap;
            frame.get();
            cycle = heap.stats();
        }
        {
            qvx::bench::HeapScope heap;
            sdChannelDataBuffer(&stretch, 1, display.data(), frame.ch1.data());
            buffer = heap.stats();
        }
        {
            qvx::bench::HeapScope heap;
            sdGetDisplayData(&frame.trigger, points.data(), display.data());
            reduce = heap.stats();
        }
    }
    state.counters["cycle_allocations"] = double(cycle.allocations);
    state.counters["cycle_peak_bytes"] = double(cycle.peak);
    state.counters["stretch_allocations"] = double(buffer.allocations);
    state.counters["stretch_peak_bytes"] = double(buffer.peak);
    state.counters["display_allocations"] = double(reduce.allocations);
    state.counters["display_peak_bytes"] = double(reduce.peak);
}
BENCHMARK(BM_AcquisitionHeap)->Name("Memory/Acquisition")->Arg(0)->Arg(1)->Iterations(3);

// ---- over qvx-sim's socket ----

#ifdef QVX_SIM_PROGRAM
// Frames through the simulator: instrument 0 with 512-byte bulk packets
// (argument 512), instrument 1 with 64-byte ones (argument 64).
void BM_CycleSim(benchmark::State &state)
{
    std::string why;
    if (!qvx::bench::simulator_running(why)) {
        state.SkipWithError(why.c_str());
        return;
    }
    const std::uint16_t index = state.range(0) == 64 ? qvx::bench::kFullSpeedIndex : qvx::bench::kHighSpeedIndex;
    Frame frame(false, index);
    sdSetTriggerAndSampleRate(index, 0, &frame.trigger, 0);
    sdCaptureStart(index);
    sdTriggerEnabled(index);
    std::uint64_t polls = 0;
    for (auto _ : state) {
        int n = 0;
        while (frame.get() != 0 && ++n < 100000)
            ++polls;
        ++polls;
        if (n >= 100000) {
            state.SkipWithError("no frame from the simulator");
            break;
        }
    }
    state.counters["polls_per_frame"] = double(polls) / double(state.iterations());
    state.counters["frames_per_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CycleSim)->Name("Cycle/SimPackets")->Arg(512)->Arg(64)->MeasureProcessCPUTime()->UseRealTime();

template <class Call>
void sim_alone(benchmark::State &state, Call call)
{
    std::string why;
    if (!qvx::bench::simulator_running(why)) {
        state.SkipWithError(why.c_str());
        return;
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(call());
}

QVX_EXPORT_BENCH(sim, capture_state, "Cycle/Sim/dsoGetCaptureState")
QVX_EXPORT_BENCH(sim, cal_data, "Cycle/Sim/dsoGetCalData")
QVX_EXPORT_BENCH(sim, channel_data, "Cycle/Sim/dsoGetChannelData")
QVX_EXPORT_BENCH(sim, capture_start, "Cycle/Sim/dsoCaptureStart")
QVX_EXPORT_BENCH(sim, logic_data, "Cycle/Sim/dsoGetLogicData")
QVX_EXPORT_BENCH(sim, trigger_enabled, "Cycle/Sim/dsoTriggerEnabled")
QVX_EXPORT_BENCH(sim, search_device, "Cycle/Sim/dsoSearchDevice")

// Over the simulator with the waits slept, as an application sees it.
void BM_AutosetSim(benchmark::State &state)
{
    std::string why;
    if (!qvx::bench::simulator_running(why)) {
        state.SkipWithError(why.c_str());
        return;
    }
    run_autoset(state, count_and_sleep);
}
BENCHMARK(BM_AutosetSim)->Name("Autoset/Sim")->Iterations(1)->MeasureProcessCPUTime()->UseRealTime();
#endif

}  // namespace

BENCHMARK_MAIN();
