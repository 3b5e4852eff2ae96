// libqvx against the frame's floor: captures per second through qvx_capture
// over an in-process instrument that answers from memory (with the USB
// floor of the frames it makes) and over qvx-sim's socket at both bulk
// packet sizes, with the host CPU of all threads per capture.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "memory_instrument.h"
#include "qvx.h"
#ifdef QVX_SIM_PROGRAM
#include "bench_simulator.h"
#endif

namespace {

// USB 2.0 high speed: a control transfer takes at least one 125 us
// microframe; bulk data moves at most 13 x 512 bytes per microframe.
constexpr double kMicroframeUs = 125;
constexpr double kBulkBytesPerSecond = 53.248e6;
constexpr std::size_t kRecordBytes = 2 * 10240;

// Both channels at the SDK's time base 10 (the two-channel readback, a
// record of a few tens of microseconds), auto sweep.
bool open_fast(std::uint32_t index, qvx_scope **scope, std::string &why)
{
    if (qvx_open(index, scope) != QVX_OK) {
        why = std::string("qvx_open: ") + qvx_last_error_detail();
        return false;
    }
    qvx_time_base bases[25];
    std::size_t count = 0;
    if (qvx_list_time_bases(bases, 25, &count) != QVX_OK || count < 11 ||
        qvx_set_time_per_div(*scope, bases[10].time_per_div) != QVX_OK) {
        why = "time base 10 not set";
        return false;
    }
    return true;
}

void run_captures(benchmark::State &state, qvx_scope *scope)
{
    for (auto _ : state) {
        qvx_capture_data *capture = nullptr;
        if (qvx_capture(scope, 2000, &capture) != QVX_OK) {
            state.SkipWithError((std::string("qvx_capture: ") + qvx_last_error_detail()).c_str());
            break;
        }
        qvx_capture_free(capture);
    }
    state.counters["captures_per_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_CaptureInProcess(benchmark::State &state)
{
    qvx::bench::MemoryInstrument instrument;
    std::mt19937 rng(7);
    instrument.image.resize(kRecordBytes);
    for (auto &b : instrument.image)
        b = std::uint8_t(96 + rng() % 64);
    instrument.gray_address = 4321 ^ (4321 >> 1);
    qvx_scope *scope = nullptr;
    std::string why;
    if (!open_fast(0, &scope, why)) {
        state.SkipWithError(why.c_str());
        qvx_close(scope);
        return;
    }
    qvx_capture_data *first = nullptr;  // the settings go out with the first one
    qvx_capture(scope, 2000, &first);
    qvx_capture_free(first);
    const auto before = instrument.counts;
    run_captures(state, scope);
    const double captures = double(state.iterations());
    const double vendor = double(instrument.counts.vendor_requests - before.vendor_requests) / captures;
    const double data = double(instrument.counts.bulk_read_bytes - before.bulk_read_bytes) / captures;
    state.counters["vendor_requests"] = vendor;
    state.counters["usb_floor_us"] = vendor * kMicroframeUs + data / kBulkBytesPerSecond * 1e6;
    qvx_close(scope);
}
BENCHMARK(BM_CaptureInProcess)->Name("Api/CaptureInProcess")->MeasureProcessCPUTime()->UseRealTime();

#ifdef QVX_SIM_PROGRAM
// Instrument 0 with 512-byte bulk packets (argument 512), instrument 1
// with 64-byte ones (argument 64).
void BM_CaptureSim(benchmark::State &state)
{
    std::string why;
    if (!qvx::bench::simulator_running(why)) {
        state.SkipWithError(why.c_str());
        return;
    }
    const std::uint32_t index = state.range(0) == 64 ? qvx::bench::kFullSpeedIndex : qvx::bench::kHighSpeedIndex;
    qvx_scope *scope = nullptr;
    if (!open_fast(index, &scope, why)) {
        state.SkipWithError(why.c_str());
        qvx_close(scope);
        return;
    }
    run_captures(state, scope);
    qvx_close(scope);
}
BENCHMARK(BM_CaptureSim)->Name("Api/CaptureSim")->Arg(512)->Arg(64)->MeasureProcessCPUTime()->UseRealTime();
#endif

}  // namespace

BENCHMARK_MAIN();
