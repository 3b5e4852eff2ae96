// Protocol decoding's cost per capture: a capture of the simulator's bus
// signals turned into logic lines (qvx_logic_levels) and decoded by
// libsigrokdecode in the qvx-decode helper over its pipe, as one live
// decoder slot does it. Counters: captures and decoded bytes per second of
// one slot's wall time (the helper's CPU included: the slot waits for it),
// to set against the capture rate of the time base (the goal: decoding
// keeps up with every capture at 100 us/div and slower).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "bus_signal.h"
#include "decode_proto.h"
#include "decoder_process.h"
#include "input_signal.h"
#include "qvx.h"

namespace {

constexpr std::size_t kRecord = 10240;  // the live scope's record length

struct Bus {
    const char *name;
    const char *spec;  // qvx-sim signal (uart) or bus text
    const char *decoder;
    std::vector<std::pair<std::string, int>> channels;
    std::vector<std::pair<std::string, std::string>> options;
    const char *data_class;  // the annotation class of one decoded byte
};

const Bus kBuses[] = {
    {"uart115200",
     "uart:115200:The quick brown fox jumps over the lazy dog",
     "uart",
     {{"rx", 0}},
     {{"baudrate", "115200"}},
     "rx-data"},
    {"uart1M",
     "uart:1M:The quick brown fox jumps over the lazy dog",
     "uart",
     {{"rx", 0}},
     {{"baudrate", "1000000"}},
     "rx-data"},
    {"i2c400k", "i2c:400k:50:00ff5aa5013c7e80c3deadbeef102030", "i2c", {{"scl", 0}, {"sda", 1}}, {}, "data-write"},
    {"spi1M",
     "spi:1M:00ff5aa5013c7e80c3deadbeef1020304050607008f0e1d2b4963f6c18245a99c0",
     "spi",
     {{"clk", 0}, {"mosi", 1}},
     {},
     "mosi-data"},
};

// One capture's logic samples of `bus` at `rate` samples per second.
std::vector<std::uint8_t> capture_of(const Bus &bus, double rate)
{
    qvx::sim::SignalSpec s[2];
    std::string why;
    if (std::string(bus.spec).starts_with("uart")) {
        qvx::sim::parse_signal(bus.spec, s[0], why);
        qvx::sim::parse_signal("off", s[1], why);
    } else {
        qvx::sim::parse_bus(bus.spec, s[0], s[1], why);
    }
    std::vector<std::uint8_t> samples(kRecord, 0), bits(kRecord);
    std::vector<float> volts(kRecord);
    std::vector<double> v(kRecord);
    for (int ch = 0; ch < 2; ++ch) {
        // A third of a frame in: the capture starts mid-frame, as a live one does.
        qvx::sim::render_volts(s[ch], 0.37, s[ch].frequency / rate, 1, 0, volts.data(), kRecord);
        for (std::size_t i = 0; i < kRecord; ++i)
            v[i] = volts[i];
        const qvx_waveform w{v.data(), kRecord, 1 / rate, -1e9, 1e9};
        if (qvx_logic_levels(&w, NAN, NAN, bits.data(), nullptr, nullptr) != QVX_OK)
            continue;  // an "off" channel has no levels
        for (std::size_t i = 0; i < kRecord; ++i)
            samples[i] = std::uint8_t(samples[i] | bits[i] << ch);
    }
    return samples;
}

void BM_DecodeCapture(benchmark::State &state, const Bus &bus, double rate)
{
    qvx::serve::DecoderProcess helper(qvx::serve::find_decode_helper());
    std::string why;
    const std::string setup = qvx::decode::encode_setup({bus.decoder, bus.channels, bus.options, {}, {}});
    const auto ok =
        helper.ask(qvx::decode::FrameType::Setup, {reinterpret_cast<const std::uint8_t *>(setup.data()), setup.size()},
                   std::chrono::seconds(10), why);
    if (!ok || ok->type != qvx::decode::FrameType::Ok) {
        state.SkipWithError(("no helper: " + why).c_str());
        return;
    }
    const auto request = qvx::decode::encode_decode_request(rate, capture_of(bus, rate));
    double bytes = 0, annotations = 0;
    for (auto _ : state) {
        const auto answer = helper.ask(qvx::decode::FrameType::Decode, request, std::chrono::seconds(10), why);
        qvx::decode::DecodeResult r;
        if (!answer || !qvx::decode::parse_result(answer->payload, r) || !r.error.empty()) {
            state.SkipWithError(("decode failed: " + why + r.error).c_str());
            return;
        }
        for (const auto &a : r.annotations)
            bytes += a.annotation_class == bus.data_class;
        annotations += double(r.annotations.size());
    }
    state.counters["captures_per_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["bytes_per_s"] = benchmark::Counter(bytes, benchmark::Counter::kIsRate);
    state.counters["bytes_per_capture"] = bytes / double(state.iterations());
    state.counters["annotations_per_capture"] = annotations / double(state.iterations());
}

// The analog-to-logic step of one channel of one capture, on the server.
void BM_LogicLevels(benchmark::State &state)
{
    std::vector<double> v(kRecord);
    for (std::size_t i = 0; i < kRecord; ++i)
        v[i] = (i / 7) % 3 ? 3.3 : 0.02 * double(i % 5);
    std::vector<std::uint8_t> out(kRecord);
    const qvx_waveform w{v.data(), kRecord, 1e-7, -1e9, 1e9};
    for (auto _ : state) {
        qvx_logic_levels(&w, NAN, NAN, out.data(), nullptr, nullptr);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * std::int64_t(kRecord));
}
BENCHMARK(BM_LogicLevels);

// Sample rates of 100 us/div (10 MS/s) and 1 ms/div (1 MS/s); the UART at
// 1 Mbaud and SPI need the faster one.
const int kRegistered = [] {
    for (const Bus &bus : kBuses)
        for (double rate : {10e6, 1e6}) {
            if (rate < 5e6 && std::string(bus.name) != "uart115200")
                continue;
            const std::string name =
                std::string("BM_DecodeCapture/") + bus.name + "/" + (rate == 10e6 ? "100us_div" : "1ms_div");
            benchmark::RegisterBenchmark(name.c_str(),
                                         [&bus, rate](benchmark::State &s) { BM_DecodeCapture(s, bus, rate); })
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
        }
    return 0;
}();

}  // namespace

int main(int argc, char **argv)
{
#ifdef QVX_DECODE_PROGRAM
    ::setenv("QVX_DECODE", QVX_DECODE_PROGRAM, 0);
#endif
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
