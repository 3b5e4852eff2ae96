// The driver library against the machine's limits: the readback's host work
// (rotation, channel split, converter correction) against a plain memcpy of
// the same bytes, the whole dsoGetChannelData over an in-process instrument
// that answers from memory, and the device link's unit costs (a vendor
// request on its worker thread, an open and close) against a bare thread
// start and join.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "acquisition/readback.h"
#include "alloc_counter.h"
#include "link/device_link.h"
#include "memory_instrument.h"
#include "quarvex.h"

namespace {

namespace acq = qvx::acq;
using qvx::bench::MemoryInstrument;

// USB 2.0 high-speed bulk limit: 13 packets of 512 bytes per 125 us microframe.
constexpr double kBulkBytesPerSecond = 53.248e6;

std::vector<std::uint8_t> random_bytes(std::size_t n, std::uint32_t seed = 7)
{
    std::mt19937 rng(seed);
    std::vector<std::uint8_t> v(n);
    for (auto &b : v)
        b = std::uint8_t(rng());
    return v;
}

std::uint32_t gray(std::uint32_t a) { return a ^ (a >> 1); }

// Record lengths by stream bytes: 20480 -> 10240, 65536 -> 32768.
std::uint16_t deep_of(std::int64_t bytes) { return bytes == 20480 ? 0 : 1; }

// Both channels, rotated and split (time base 12).
TriggerSettings two_channel(std::int64_t bytes) { return {0, 2, 12, 50, deep_of(bytes), 0}; }
// One channel sampled by both converters: correction and the trigger window
// (time base 5, CH1; the deep record only at index 11).
TriggerSettings interleaved(std::int64_t bytes)
{
    return bytes == 20480 ? TriggerSettings{0, 0, 5, 50, 0, 0} : TriggerSettings{0, 0, 11, 50, 1, 0};
}

void set_transfer_counters(benchmark::State &state, std::int64_t bytes)
{
    state.SetBytesProcessed(state.iterations() * bytes);
    state.counters["usb_transfer_us"] = double(bytes) / kBulkBytesPerSecond * 1e6;
}

void BM_Memcpy(benchmark::State &state)
{
    const auto bytes = std::size_t(state.range(0));
    const auto src = random_bytes(bytes);
    std::vector<std::uint8_t> dst(bytes);
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), bytes);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * std::int64_t(bytes));
}
BENCHMARK(BM_Memcpy)->Name("Baseline/Memcpy")->Arg(20480)->Arg(65536);

// The host work alone, on a stream image already in memory.
void decode(benchmark::State &state, const TriggerSettings &s, std::uint16_t calibration)
{
    const auto bytes = std::size_t(state.range(0));
    const std::uint32_t n = std::uint32_t(bytes / 2);
    auto raw = random_bytes(bytes);
    std::vector<std::uint16_t> ch1(2 * n), ch2(2 * n);
    const acq::Layout layout = acq::choose_layout(s);
    const std::uint32_t a = 4321;
    for (auto _ : state) {
        acq::distribute(layout, raw.data(), n, a, s, calibration, {ch1.data(), ch2.data()});
        benchmark::DoNotOptimize(ch1.data());
        benchmark::DoNotOptimize(ch2.data());
        benchmark::ClobberMemory();
    }
    set_transfer_counters(state, std::int64_t(bytes));
}

void BM_DecodeTwoChannel(benchmark::State &state) { decode(state, two_channel(state.range(0)), 0); }
void BM_DecodeInterleaved(benchmark::State &state) { decode(state, interleaved(state.range(0)), 3); }
BENCHMARK(BM_DecodeTwoChannel)->Name("Readback/Decode/TwoChannel")->Arg(20480)->Arg(65536);
BENCHMARK(BM_DecodeInterleaved)->Name("Readback/Decode/Interleaved")->Arg(20480)->Arg(65536);

// dsoGetChannelData end to end: mode and status requests on their worker
// threads, the command, the packets copied out of the instrument's memory,
// and the decode.
void end_to_end(benchmark::State &state, const TriggerSettings &s, std::uint16_t calibration)
{
    const auto bytes = std::size_t(state.range(0));
    const std::uint32_t n = std::uint32_t(bytes / 2);
    MemoryInstrument instrument;
    instrument.image = random_bytes(bytes);
    std::vector<std::uint16_t> ch1(2 * n), ch2(2 * n);
    const std::uint32_t address = gray(4321);
    for (auto _ : state) {
        const auto ok = dsoGetChannelData(0, ch1.data(), ch2.data(), &s, address, calibration);
        if (ok != 1) {
            state.SkipWithError("dsoGetChannelData failed");
            break;
        }
        benchmark::DoNotOptimize(ch1.data());
    }
    set_transfer_counters(state, std::int64_t(bytes));
    const double calls = double(state.iterations());
    state.counters["vendor_requests"] = double(instrument.counts.vendor_requests) / calls;
    state.counters["opens"] = double(instrument.counts.opens) / calls;
    state.counters["bulk_reads"] = double(instrument.counts.bulk_reads) / calls;
    qvx::bench::HeapScope heap;
    dsoGetChannelData(0, ch1.data(), ch2.data(), &s, address, calibration);
    state.counters["heap_allocations"] = double(heap.stats().allocations);
    state.counters["heap_peak_bytes"] = double(heap.stats().peak);
}

void BM_EndToEndTwoChannel(benchmark::State &state) { end_to_end(state, two_channel(state.range(0)), 0); }
void BM_EndToEndInterleaved(benchmark::State &state) { end_to_end(state, interleaved(state.range(0)), 3); }
BENCHMARK(BM_EndToEndTwoChannel)
    ->Name("Readback/EndToEnd/TwoChannel")
    ->Arg(20480)
    ->Arg(65536)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK(BM_EndToEndInterleaved)
    ->Name("Readback/EndToEnd/Interleaved")
    ->Arg(20480)
    ->Arg(65536)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

// ---- the device link's unit costs ----

void BM_ThreadCreateJoin(benchmark::State &state)
{
    for (auto _ : state) {
        std::thread t([] { benchmark::ClobberMemory(); });
        t.join();
    }
}
BENCHMARK(BM_ThreadCreateJoin)->Name("Baseline/ThreadCreateJoin")->MeasureProcessCPUTime()->UseRealTime();

// A vendor request the way the driver makes it: the in-process port bounds
// its calls, so on the caller's thread.
void BM_VendorRequest(benchmark::State &state)
{
    MemoryInstrument instrument;
    qvx::link::Handle h = qvx::link::open_device("qvx-0");
    std::uint8_t reply[10] = {};
    qvx::link::vendor_request(0, h.get(), qvx::link::kStatusRequest, 0, qvx::link::kToHost, reply, 10);
    for (auto _ : state)
        benchmark::DoNotOptimize(
            qvx::link::vendor_request(0, h.get(), qvx::link::kStatusRequest, 0, qvx::link::kToHost, reply, 10));
}
BENCHMARK(BM_VendorRequest)->Name("Link/VendorRequest")->MeasureProcessCPUTime()->UseRealTime();

// The same device behind a port that does not bound its calls (as the win32
// kernel driver): on the long-lived thread of instrument 0, started by the
// first answer before the timing. The cost of the hand-off.
class UnboundedDevice final : public qvx::port::Device {
public:
    explicit UnboundedDevice(qvx::port::Device &inner) : inner_(inner) {}
    qvx::port::IoResult io_control(std::uint32_t code, std::span<const std::uint8_t> in,
                                   std::span<std::uint8_t> out) override
    {
        return inner_.io_control(code, in, out);
    }

private:
    qvx::port::Device &inner_;
};

void BM_VendorRequestThread(benchmark::State &state)
{
    MemoryInstrument instrument;
    qvx::link::Handle h = qvx::link::open_device("qvx-0");
    UnboundedDevice device(*h);
    std::uint8_t reply[10] = {};
    qvx::link::vendor_request(0, &device, qvx::link::kStatusRequest, 0, qvx::link::kToHost, reply, 10);
    for (auto _ : state)
        benchmark::DoNotOptimize(
            qvx::link::vendor_request(0, &device, qvx::link::kStatusRequest, 0, qvx::link::kToHost, reply, 10));
}
BENCHMARK(BM_VendorRequestThread)->Name("Link/VendorRequestThread")->MeasureProcessCPUTime()->UseRealTime();

// The same for a device of no index: on a thread started and joined for it.
void BM_VendorRequestOwnThread(benchmark::State &state)
{
    MemoryInstrument instrument;
    qvx::link::Handle h = qvx::link::open_device("qvx-0");
    UnboundedDevice device(*h);
    std::uint8_t reply[10] = {};
    for (auto _ : state)
        benchmark::DoNotOptimize(
            qvx::link::vendor_request(&device, qvx::link::kStatusRequest, 0, qvx::link::kToHost, reply, 10));
}
BENCHMARK(BM_VendorRequestOwnThread)->Name("Link/VendorRequestOwnThread")->MeasureProcessCPUTime()->UseRealTime();

// The request's I/O control called directly on the caller's thread: what
// the worker hand-off adds to.
void BM_IoControlDirect(benchmark::State &state)
{
    MemoryInstrument instrument;
    qvx::link::Handle h = qvx::link::open_device("qvx-0");
    const std::uint8_t control[10] = {qvx::link::kToHost, 2, 0, 0, qvx::link::kStatusRequest, 0, 0, 0, 0, 0};
    std::uint8_t reply[10] = {};
    for (auto _ : state)
        benchmark::DoNotOptimize(h->io_control(qvx::port::kVendorRequest, control, reply).ok);
}
BENCHMARK(BM_IoControlDirect)->Name("Baseline/IoControlDirect")->MeasureProcessCPUTime()->UseRealTime();

void BM_OpenClose(benchmark::State &state)
{
    MemoryInstrument instrument;
    const std::string name = qvx::link::device_name(0);
    for (auto _ : state)
        benchmark::DoNotOptimize(qvx::link::open_device(name));
}
BENCHMARK(BM_OpenClose)->Name("Link/OpenClose");

}  // namespace

BENCHMARK_MAIN();
