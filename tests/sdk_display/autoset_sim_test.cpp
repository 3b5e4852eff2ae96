// Autoset against the simulated instrument, in process: the simulator's
// model sits behind the device port, and its clock moves only with the
// SDK's waits, so every settle wait completes a capture without sleeping.
#include <gtest/gtest.h>

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <ostream>
#include <string>

#include "frame/sdk_internal.h"
#include "input_signal.h"
#include "instrument.h"
#include "pelorin.h"
#include "quarvex_port.h"

namespace {

namespace qs = qvx::sim;

// Puts a simulated instrument behind the SDK's device port for as long as the object lives. The
// port calls get the object back through their ctx pointer, while the sleep hook takes only
// milliseconds and finds it through the static current_. Both registrations are process-wide, so
// one instance at a time may exist, and it has to be built before the first SDK call of a test.
class SimulatedInstrument {
public:
    explicit SimulatedInstrument(const qs::InstrumentConfig &config) : inst_(config, qs::Records::factory(config.index))
    {
        current_ = this;
        const QvxPortOps ops{open, io, close, this};
        QuarvexSetDevicePort(&ops);
        previous_hook_ = qvx::sdk::set_sleep_hook(advance);
    }
    ~SimulatedInstrument()
    {
        // Puts back the hook that was active before, so later tests in the same process don't call
        // into a destroyed simulator.
        qvx::sdk::set_sleep_hook(previous_hook_);
        QuarvexSetDevicePort(nullptr);
        current_ = nullptr;
    }
    // The port's ctx and current_ hold this object's address, which a copy would not take over.
    SimulatedInstrument(const SimulatedInstrument &) = delete;
    SimulatedInstrument &operator=(const SimulatedInstrument &) = delete;

    qs::Instrument &instrument() { return inst_; }
    int waits = 0;

private:
    // The handle is the ctx pointer itself, so nothing is allocated here and close has nothing to
    // release. Any name but "qvx-0" yields null.
    static void *open(void *ctx, const char *name) { return std::string(name) == "qvx-0" ? ctx : nullptr; }
    static int io(void *ctx, void *, std::uint32_t code, const void *in, std::uint32_t in_len, void *out,
                  std::uint32_t out_len, std::uint32_t *transferred)
    {
        auto *self = static_cast<SimulatedInstrument *>(ctx);
        auto *o = static_cast<std::uint8_t *>(out);
        const qs::IoReply r =
            self->inst_.io_control(code, {static_cast<const std::uint8_t *>(in), in_len}, {o, out_len}, self->now_);
        // Copies no more than the caller's buffer holds: a 64-byte reply to a 16-byte buffer
        // writes 16 bytes. An empty reply leaves the buffer untouched.
        if (!r.data.empty())
            std::memcpy(o, r.data.data(), std::min<std::size_t>(r.data.size(), out_len));
        if (transferred)
            *transferred = r.transferred;
        return r.ok ? 1 : 0;
    }
    static void close(void *, void *) {}
    static void advance(std::uint32_t ms)
    {
        if (current_) {
            // The simulated clock counts seconds, so a wait of 50 ms adds 0.05.
            current_->now_ += ms / 1000.0;
            ++current_->waits;
        }
    }

    static inline SimulatedInstrument *current_ = nullptr;
    qs::Instrument inst_;
    double now_ = 0.001;
    qvx::sdk::SleepHook previous_hook_ = nullptr;
};

// A signal text that doesn't parse fails the test with the parser's reason, but EXPECT lets the
// run go on.
qs::InstrumentConfig config(const char *ch1, const char *ch2)
{
    qs::InstrumentConfig c;
    std::string why;
    EXPECT_TRUE(qs::parse_signal(ch1, c.input[0], why)) << why;
    EXPECT_TRUE(qs::parse_signal(ch2, c.input[1], why)) << why;
    return c;
}

struct SimCase {
    const char *name;
    const char *ch1, *ch2;
    uint16_t volt1, timebase1, enable1;  // expected
    uint16_t volt2, timebase2, enable2;
    // GoogleTest finds this by argument lookup and prints the case name instead of the raw bytes.
    friend void PrintTo(const SimCase &k, std::ostream *os) { *os << k.name; }
};

class AutosetOnSimulator : public ::testing::TestWithParam<SimCase> {};

TEST_P(AutosetOnSimulator, FindsRangeAndTimebase)
{
    const SimCase &k = GetParam();
    SimulatedInstrument sim(config(k.ch1, k.ch2));
    ChannelLevelTable levels{};
    ASSERT_EQ(sdGetChannelLevel(0, &levels, 38), 1);

    TriggerSettings trigger{0, 2, 16, 50, 10, 0};
    // The last two fields enable both channels. A channel without a usable signal comes back with
    // its enable cleared, as "off" does on CH2.
    AutosetSettings settings{0, 0, 0, 0, 0, 0, 0, 1, 1};
    const SweepSettings sweep{0, 0, 0, 0, 0};
    OffsetSettings offsets{};
    ASSERT_EQ(sdAutoset(0, &trigger, &settings, &sweep, &offsets, &levels), 1);

    // In "dc_and_sine" the steady 0.5 V has no swing, so CH1 ends at 6, 12, 0, while the 3 V sine
    // on CH2 ends at 6, 14, 1.
    EXPECT_EQ(settings.Ch1Volt, k.volt1);
    EXPECT_EQ(settings.Ch1Timebase, k.timebase1);
    EXPECT_EQ(settings.Ch1Enable, k.enable1);
    EXPECT_EQ(settings.Ch2Volt, k.volt2);
    EXPECT_EQ(settings.Ch2Timebase, k.timebase2);
    EXPECT_EQ(settings.Ch2Enable, k.enable2);
    // The later trials ran with CH1 at its result (or back at 6 when empty).
    EXPECT_EQ(sim.instrument().volt_index(0), settings.Ch1Volt);
    EXPECT_TRUE(sim.instrument().dc_coupled(0));
    EXPECT_TRUE(sim.instrument().dc_coupled(1));
    // A count of zero would mean that the hook never ran and the simulated clock stood still.
    EXPECT_GE(sim.waits, 2);
}

// 1.6 V at 700 Hz: 102 codes at 0.5 V/div, 3571 samples per period at
// 0.4 ms/div (index 15, so the result is 14). 3 V at 1 kHz: 96 codes at
// 1 V/div, 2500 samples at index 15.
INSTANTIATE_TEST_SUITE_P(Cases, AutosetOnSimulator,
                         ::testing::Values(SimCase{"sine_and_square", "sine:700:1.6", "square:1k:3", 5, 14, 1, 6, 14,
                                                   1},
                                           SimCase{"triangle_and_off", "triangle:700:1.6", "off", 5, 14, 1, 6, 12, 0},
                                           SimCase{"dc_and_sine", "dc:0.5", "sine:1k:3", 6, 12, 0, 6, 14, 1}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
