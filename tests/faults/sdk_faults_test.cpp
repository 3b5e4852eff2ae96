// Every SDK export that talks to an instrument, with a fault at every step
// of its exchange (autoset: at a spread of steps, its exchange being
// thousands of requests long). The SDK's waits move the instrument's clock
// instead of sleeping.
#include <gtest/gtest.h>

#include "fault_harness.h"
#include "frame/sdk_internal.h"
#include "pelorin.h"

namespace {

using namespace qvx::faults;

constexpr std::uint8_t kLogicInputs = 0xA5;
constexpr uint16_t kNormalRecord = 10;

constexpr TriggerSettings kTrigger{0, 2, 16, 50, kNormalRecord, 0};
constexpr TriggerSettings kAlternate{0, 2, 16, 50, kNormalRecord, 1};
constexpr TriggerSettings kRoll{0, 2, 30, 50, 0, 0};
constexpr SweepSettings kAutoSweep{1, 0, 1, 0, 0};
constexpr OffsetSettings kOffsets{64, 192, 64, 192, 128};
constexpr std::size_t kRecord = 2 * 10240;

FaultServer &server()
{
    static FaultServer s(1, [](int, qvx::sim::InstrumentConfig &c) {
        c.logic_inputs = kLogicInputs;
        std::string why;
        qvx::sim::parse_signal("sine:2k:3", c.input[0], why);
        qvx::sim::parse_signal("square:500:1.5", c.input[1], why);
    });
    return s;
}

void advance_clock(uint32_t ms) { server().advance(ms / 1000.0); }

ChannelLevelTable levels()
{
    ChannelLevelTable t{};
    EXPECT_EQ(sdGetChannelLevel(0, &t, 38), 1);
    return t;
}

// The SDK's process-wide acquisition state, as a fresh process has it.
void fresh_sdk_state(int32_t toggle = 0, int32_t idle_polls = 0)
{
    qvx::sdk::AlternateToggle = toggle;
    qvx::sdk::IdlePollCount = idle_polls;
}

// Settings sent, a capture forced and completed.
void completed_capture(const TriggerSettings &t)
{
    TriggerSettings copy = t;
    sdSetTriggerAndSampleRate(0, 0, &copy, 0);
    sdForceTrigger(0);
    server().advance(2.0);
}

Scenario decided_by(const char *name, std::function<std::uint32_t(Buffers &)> call,
                    std::function<bool(const std::vector<Io> &, std::size_t)> decisive)
{
    return {.name = name, .call = std::move(call), .decisive = std::move(decisive)};
}

Scenario issued(const char *name, std::function<std::uint32_t(Buffers &)> call)
{
    return {.name = name, .call = std::move(call), .fixed_result = true};
}

// One step of the acquisition cycle with the given trigger record.
std::function<std::uint32_t(Buffers &)> get_data(const TriggerSettings &t)
{
    return [t](Buffers &b) {
        static const ChannelLevelTable table = levels();
        uint16_t *ch1 = b.out<uint16_t>(kRecord);
        uint16_t *ch2 = b.out<uint16_t>(kRecord);
        return uint32_t(sdGetData(0, 6, 6, ch1, ch2, b.inout(t), b.in(kAutoSweep), b.in(kOffsets), b.in(table), 1));
    };
}

std::vector<Scenario> scenarios()
{
    const auto capture_state_read = first([](const Io &io) { return io.bulk_read(); });
    return {
        issued("sdCaptureStart", [](Buffers &) { return uint32_t(sdCaptureStart(0)); }),
        decided_by(
            "sdTriggerEnabled", [](Buffers &) { return sdTriggerEnabled(0); }, write_of(0x04)),
        decided_by(
            "sdForceTrigger", [](Buffers &) { return sdForceTrigger(0); }, write_of(0x02)),
        issued("sdSetFilt", [](Buffers &b) { return uint32_t(sdSetFilt(0, b.in(kAutoSweep))); }),
        decided_by(
            "sdSetOffset",
            [](Buffers &b) {
                static const ChannelLevelTable table = levels();
                return sdSetOffset(0, b.in(kOffsets), 6, 6, 0, b.in(table));
            },
            vendor(0xB4)),
        issued("sdSetTriggerAndSampleRate",
               [](Buffers &b) { return uint32_t(sdSetTriggerAndSampleRate(0, 1, b.inout(kTrigger), 0)); }),
        decided_by(
            "sdSetVoltageAndCoupling", [](Buffers &) { return uint32_t(sdSetVoltageAndCoupling(0, 6, 5, 1, 1, 0)); },
            vendor(0xB5)),
        // On failure the cleared words stay 0.
        {.name = "sdGetChannelLevel",
         .call = [](Buffers &b) { return uint32_t(sdGetChannelLevel(0, b.out<ChannelLevelTable>(), 38)); },
         .decisive = vendor(0xA2),
         .on_failure = OnFailure::Zeroed},
        // The read path of the cycle: capture state, calibration byte, the
        // readback, capture start, logic byte, trigger enable. Only a lost
        // capture state turns it into "nothing read".
        {.name = "sdGetData_Read",
         .prologue =
             [](FaultServer &) {
                 fresh_sdk_state();
                 completed_capture(kTrigger);
             },
         .call = get_data(kTrigger),
         .failure = 1,
         .decisive = capture_state_read,
         .on_failure = OnFailure::Untouched,
         .clean_or_untouched = true},
        // Alternate triggering: the settings of the next source go out
        // before the read.
        {.name = "sdGetData_Alternate",
         .prologue =
             [](FaultServer &) {
                 fresh_sdk_state(1);
                 completed_capture(kAlternate);
             },
         .call = get_data(kAlternate),
         .failure = 1,
         .decisive = capture_state_read},
        // Auto sweep, fourth idle poll: the trigger is forced.
        {.name = "sdGetData_Force",
         .prologue =
             [](FaultServer &) {
                 fresh_sdk_state(0, 3);
                 sdCaptureStart(0);
             },
         .call = get_data(kTrigger),
         .failure = 0xFFFF,
         .clean_or_untouched = true,
         .fixed_result = true},
        issued("sdGetScrollData",
               [](Buffers &b) {
                   const uint16_t positions[2] = {100, 150};
                   const ScrollClock clock{1.0, 0.1, 0.0, 1.0};
                   uint16_t *ch1 = b.out<uint16_t>(kRecord);
                   uint16_t *ch2 = b.out<uint16_t>(kRecord);
                   uint16_t *roll1 = b.out<uint16_t>(501);
                   uint16_t *roll2 = b.out<uint16_t>(501);
                   return uint32_t(sdGetScrollData(0, b.in(kRoll), b.in(std::span<const uint16_t>(positions)),
                                                   b.inout(clock), 0, 0, ch1, ch2, roll1, roll2, 0, 0, 0));
               }),
        {.name = "sdAutoset",
         .prologue = [](FaultServer &) { fresh_sdk_state(); },
         .call =
             [](Buffers &b) {
                 static const ChannelLevelTable table = levels();
                 // One channel: the other's trials add length, not cases.
                 const AutosetSettings a{0, 6, 6, 0, 0, 0, 0, 1, 0};
                 return uint32_t(sdAutoset(0, b.inout(kTrigger), b.inout(a), b.in(kAutoSweep), b.out<OffsetSettings>(),
                                           b.in(table)));
             },
         .fixed_result = true,
         .spread = 6},
    };
}

class SdkFaults : public ::testing::TestWithParam<Scenario> {
protected:
    static void SetUpTestSuite() { previous_ = qvx::sdk::set_sleep_hook(advance_clock); }
    static void TearDownTestSuite() { qvx::sdk::set_sleep_hook(previous_); }
    static inline qvx::sdk::SleepHook previous_ = nullptr;
};

TEST_P(SdkFaults, EveryStepOfTheExchange) { run_every_step(server(), GetParam()); }

INSTANTIATE_TEST_SUITE_P(Exports, SdkFaults, ::testing::ValuesIn(scenarios()),
                         [](const auto &info) { return info.param.name; });

TEST(SdkFaultsOpen, SearchDeviceOpensAndClosesOnly)
{
    const Scenario s{.name = "sdSearchDevice", .call = [](Buffers &) { return uint32_t(sdSearchDevice(0)); }};
    const Observed r = run_clean(server(), s);
    EXPECT_EQ(r.result, 1u);
    EXPECT_TRUE(server().log().empty());
}

}  // namespace
