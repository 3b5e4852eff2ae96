// The time-base table: time per division and sampling rate (in millions of
// samples per second for the fast and middle time bases) of every index.
#include <array>
#include <cstdint>

#include "frame/sdk_internal.h"
#include "pelorin.h"

namespace qvx::sdk::display {
namespace {

enum class RateRule : std::uint8_t {
    Fast,    // 250, or 125 when both rate flags are set (not at full rate)
    Fixed,   // `fixed` whatever the other arguments
    ByCode,  // `fixed` for code 10, `code512` for code 512, `deep` otherwise
};

struct Timebase {
    double seconds_per_division;
    RateRule rule;
    double fixed;
    double code512 = 0.0;
    double deep = 0.0;
};

// Indexes 10 to 24 show 1000 samples per division on the short record
// (indexes 10 to 13 always), 50000 with code 512 and 100000 on any other
// deep record. From 25 on the rates are the instrument's slow-sweep values.
constexpr std::array<Timebase, 38> kTimebases{{
    {4e-09, RateRule::Fast, 0},
    {1e-08, RateRule::Fast, 0},
    {2e-08, RateRule::Fast, 0},
    {4e-08, RateRule::Fast, 0},
    {1e-07, RateRule::Fast, 0},
    {2e-07, RateRule::Fast, 0},
    {4e-07, RateRule::Fast, 0},
    {1e-06, RateRule::Fast, 0},
    {2e-06, RateRule::Fast, 0},
    {4e-06, RateRule::Fast, 0},
    {1e-05, RateRule::Fixed, 100},
    {2e-05, RateRule::Fixed, 50},
    {4e-05, RateRule::Fixed, 25},
    {0.0001, RateRule::Fixed, 10},
    {0.0002, RateRule::ByCode, 5, 250, 500},
    {0.0004, RateRule::ByCode, 2.5, 125, 250},
    {0.001, RateRule::ByCode, 1, 50, 100},
    {0.002, RateRule::ByCode, 0.5, 25, 50},
    {0.004, RateRule::ByCode, 0.25, 12.5, 25},
    {0.01, RateRule::ByCode, 0.1, 5, 10},
    {0.02, RateRule::ByCode, 0.05, 2.5, 5},
    {0.04, RateRule::ByCode, 0.025, 1.25, 2.5},
    {0.1, RateRule::ByCode, 0.01, 0.5, 1},
    {0.2, RateRule::ByCode, 0.005, 0.25, 0.5},
    {0.4, RateRule::ByCode, 0.0025, 0.125, 0.25},
    {1, RateRule::Fixed, 20},
    {2, RateRule::Fixed, 10},
    {4, RateRule::Fixed, 33.3},
    {10, RateRule::Fixed, 16.67},
    {20, RateRule::Fixed, 0.83},
    {40, RateRule::Fixed, 0.83},
    {60, RateRule::Fixed, 0.33},
    {120, RateRule::Fixed, 0.33},
    {240, RateRule::Fixed, 0.167},
    {600, RateRule::Fixed, 0.056},
    {1200, RateRule::Fixed, 0.056},
    {2400, RateRule::Fixed, 0.028},
    {3600, RateRule::Fixed, 0.028},
}};

double rate_of(const Timebase &tb, std::uint8_t flag1, std::uint8_t flag2, std::uint16_t selector,
               std::uint16_t record_code)
{
    switch (tb.rule) {
    case RateRule::Fast:
        // Selector 2 runs the converters at full rate; otherwise two active
        // rate flags halve it.
        if (selector == 2)
            return 250;
        return flag1 != 0 && flag2 != 0 ? 125 : 250;
    case RateRule::Fixed: return tb.fixed;
    case RateRule::ByCode:
        if (record_code == 10)
            return tb.fixed;
        return record_code == 512 ? tb.code512 : tb.deep;
    }
    return 0.0;
}

}  // namespace
}  // namespace qvx::sdk::display

extern "C" PLR_API double QVX_CALL sdDisplaySampling(uint32_t rate_flag1, uint32_t rate_flag2,
                                                     uint32_t full_rate_selector, uint32_t timebase_index,
                                                     uint32_t record_code, double *seconds_per_division)
{
    return qvx::sdk::guarded<double>(0.0, [&]() -> double {
        using namespace qvx::sdk::display;
        const std::uint16_t index = qvx::sdk::low16(timebase_index);
        if (index >= kTimebases.size())
            return 0.0;
        const Timebase &tb = kTimebases[index];
        if (seconds_per_division)
            *seconds_per_division = tb.seconds_per_division;
        return rate_of(tb, std::uint8_t(rate_flag1 & 0xFF), std::uint8_t(rate_flag2 & 0xFF),
                       qvx::sdk::low16(full_rate_selector), qvx::sdk::low16(record_code));
    });
}
