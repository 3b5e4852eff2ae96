// The live page's control messages: parsing a typical message into a command
// (the flat JSON object, then its fields), and refusing a malformed one.
#include <benchmark/benchmark.h>

#include "control.h"

using namespace qvx::serve;

namespace {

void BM_parse(benchmark::State &state, const char *text)
{
    for (auto _ : state) {
        auto c = parse_command(text);
        benchmark::DoNotOptimize(c);
    }
}
BENCHMARK_CAPTURE(BM_parse, set, R"({"type":"set","id":7,"key":"ch1.volts_per_div","value":0.5})");
BENCHMARK_CAPTURE(
    BM_parse, analysis,
    R"({"type":"analysis","id":12,"acquire_type":"average","acquire_count":64,"window":"screen","math":"subtract"})");
BENCHMARK_CAPTURE(BM_parse, refused_malformed, R"({"type":"set","id":7,"key":"ch1.offset","value":0.5,})");

}  // namespace

BENCHMARK_MAIN();
