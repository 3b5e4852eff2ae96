// The live page's control messages: parsing a typical message into a command
// (the flat JSON object, then its fields), and refusing a malformed one.
#include <benchmark/benchmark.h>

#include <string>

#include "control.h"

using namespace qvx::serve;

namespace {

void BM_parse_set(benchmark::State &state)
{
    const std::string text = R"({"type":"set","id":7,"key":"ch1.volts_per_div","value":0.5})";
    for (auto _ : state) {
        auto c = parse_command(text);
        benchmark::DoNotOptimize(c);
    }
}
BENCHMARK(BM_parse_set);

void BM_parse_analysis(benchmark::State &state)
{
    const std::string text =
        R"({"type":"analysis","id":12,"acquire_type":"average","acquire_count":64,"window":"screen","math":"subtract"})";
    for (auto _ : state) {
        auto c = parse_command(text);
        benchmark::DoNotOptimize(c);
    }
}
BENCHMARK(BM_parse_analysis);

void BM_refuse_malformed(benchmark::State &state)
{
    const std::string text = R"({"type":"set","id":7,"key":"ch1.offset","value":0.5,})";
    for (auto _ : state) {
        auto c = parse_command(text);
        benchmark::DoNotOptimize(c);
    }
}
BENCHMARK(BM_refuse_malformed);

}  // namespace

BENCHMARK_MAIN();
