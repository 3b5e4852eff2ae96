// Every driver-library export that talks to an instrument, with a fault at
// every step of its exchange with the socket device (see fault_harness.h
// for the rules each run is held to).
#include <gtest/gtest.h>

#include "fault_harness.h"
#include "quarvex.h"

namespace {

using namespace qvx::faults;

constexpr std::uint8_t kLogicInputs = 0xA5;

// Record settings of the readback layouts: both channels, the short read of
// a slow time base, both converters on one channel, the deep record.
constexpr TriggerSettings kTwoChannel{0, 2, 16, 50, 0, 0};
constexpr TriggerSettings kShort{0, 2, 30, 50, 0, 0};
constexpr TriggerSettings kInterleaved{0, 0, 5, 30, 0, 0};
constexpr TriggerSettings kDeep{1, 2, 14, 70, 1, 0};

// The capture address of the last completed capture that the prologue
// found; the same in every replay.
uint32_t g_address = 0;

FaultServer &server()
{
    static FaultServer s(1, [](int, qvx::sim::InstrumentConfig &c) { c.logic_inputs = kLogicInputs; });
    return s;
}

// Sends the record settings, forces a capture, lets it complete and reads
// its capture address.
std::function<void(FaultServer &)> captured(const TriggerSettings &t)
{
    return [t](FaultServer &s) {
        dsoSetTriggerAndSampleRate(0, 0, &t);
        dsoForceTrigger(0);
        s.advance(2.0);
        g_address = 0;
        const uint16_t state = dsoGetCaptureState(0, &g_address);
        ASSERT_EQ(state, 2) << "the prologue's capture did not complete";
    };
}

ChannelLevelTable levels()
{
    ChannelLevelTable t{};
    for (int c = 0; c < 2; ++c)
        for (int k = 0; k < 9; ++k) {
            const uint16_t a = uint16_t(0x0200 + 0x10 * c + 0x0C * k);
            t.Level[18 * c + 2 * k] = a;
            t.Level[18 * c + 2 * k + 1] = uint16_t(a + 0x0A00);
        }
    t.Level[37] = 254;
    return t;
}

Scenario channel_data(const char *name, const TriggerSettings &t)
{
    const std::size_t entries = 2 * (t.DeepMemory ? 32768 : 10240);
    return {.name = name,
            .prologue = captured(t),
            .call =
                [t, entries](Buffers &b) {
                    uint16_t *ch1 = b.out<uint16_t>(entries);
                    uint16_t *ch2 = b.out<uint16_t>(entries);
                    return uint32_t(dsoGetChannelData(0, ch1, ch2, b.in(t), g_address, 3));
                },
            .decisive = each([](const Io &io) { return io.write_of(0x05) || io.bulk_read(); }),
            .on_failure = OnFailure::Untouched,
            .clean_or_untouched = true};
}

Scenario spread(Scenario s, int steps)
{
    s.spread = steps;
    return s;
}

// 64-byte bulk packets.
Scenario full_speed(Scenario s)
{
    s.instrument = [](int, qvx::sim::InstrumentConfig &c) { c.full_speed = true; };
    return s;
}

// A stored-record get: one request decides, the output is written only on
// success.
Scenario record_get(const char *name, std::function<std::uint32_t(uint16_t *)> get)
{
    return {.name = name,
            .call = [get](Buffers &b) { return get(b.out<uint16_t>()); },
            .decisive = vendor(0xA2),
            .on_failure = OnFailure::Untouched,
            .clean_or_untouched = true};
}

Scenario decided_by(const char *name, std::function<std::uint32_t(Buffers &)> call,
                    std::function<bool(const std::vector<Io> &, std::size_t)> decisive)
{
    return {.name = name, .call = std::move(call), .decisive = std::move(decisive)};
}

// The exports that report success once the device opened, whatever the
// writes did: no fault on the wire may change their result.
Scenario issued(const char *name, std::function<std::uint32_t(Buffers &)> call)
{
    return {.name = name, .call = std::move(call), .fixed_result = true};
}

std::vector<Scenario> scenarios()
{
    const auto bulk_reads = each([](const Io &io) { return io.bulk_read(); });
    return {
        issued("dsoCaptureStart", [](Buffers &) { return uint32_t(dsoCaptureStart(0)); }),
        decided_by(
            "dsoTriggerEnabled", [](Buffers &) { return dsoTriggerEnabled(0); }, write_of(0x04)),
        decided_by(
            "dsoForceTrigger", [](Buffers &) { return dsoForceTrigger(0); }, write_of(0x02)),
        // A failed read yields state 0 and address 0.
        {.name = "dsoGetCaptureState",
         .prologue =
             [](FaultServer &s) {
                 dsoForceTrigger(0);
                 s.advance(2.0);
             },
         .call = [](Buffers &b) { return uint32_t(dsoGetCaptureState(0, b.out<uint32_t>())); },
         .decisive = bulk_reads,
         .on_failure = OnFailure::Zeroed},
        channel_data("dsoGetChannelData_TwoChannel", kTwoChannel),
        channel_data("dsoGetChannelData_Short", kShort),
        channel_data("dsoGetChannelData_Interleaved", kInterleaved),
        // 128 and 320 packets: faults at a spread of steps.
        spread(channel_data("dsoGetChannelData_Deep", kDeep), 24),
        spread(full_speed(channel_data("dsoGetChannelData_FullSpeed", kTwoChannel)), 24),
        decided_by(
            "dsoGetLogicData", [](Buffers &) { return uint32_t(dsoGetLogicData(0)); }, bulk_reads),
        decided_by(
            "dsoSetLogicData", [](Buffers &) { return uint32_t(dsoSetLogicData(0, 0x5A)); }, write_of(0x08)),
        issued("dsoSetTriggerAndSampleRate_Fast",
               [](Buffers &b) { return uint32_t(dsoSetTriggerAndSampleRate(0, 1, b.in(kTwoChannel))); }),
        // A slow time base: a mode-4 request follows the command.
        issued("dsoSetTriggerAndSampleRate_Slow",
               [](Buffers &b) { return uint32_t(dsoSetTriggerAndSampleRate(0, 0, b.in(kShort))); }),
        decided_by(
            "dsoSetVoltageAndCoupling", [](Buffers &) { return uint32_t(dsoSetVoltageAndCoupling(0, 6, 3, 1, 0, 0)); },
            vendor(0xB5)),
        decided_by(
            "dsoSetVoltageAndCouplingFirst",
            [](Buffers &) { return uint32_t(dsoSetVoltageAndCouplingFirst(0, 6, 3, 1, 0)); }, write_of(0x07)),
        decided_by(
            "dsoSetVoltageAndCouplingSecond",
            [](Buffers &) { return uint32_t(dsoSetVoltageAndCouplingSecond(0, 6, 3, 1, 0, 3)); }, vendor(0xB5)),
        decided_by(
            "dsoSetOffset",
            [](Buffers &b) {
                const OffsetSettings pos{100, 160, 128, 64, 90};
                return uint32_t(dsoSetOffset(0, b.in(pos), 6, 3, 0, b.in(levels())));
            },
            vendor(0xB4)),
        issued("dsoSetFilt", [](Buffers &) { return uint32_t(dsoSetFilt(0, 1, 0, 1)); }),
        {.name = "dsoGetChannelLevel",
         .call = [](Buffers &b) { return uint32_t(dsoGetChannelLevel(0, b.out<uint16_t>(72), 72)); },
         .decisive = vendor(0xA2),
         .on_failure = OnFailure::Untouched,
         .clean_or_untouched = true},
        decided_by(
            "dsoSetChannelLevel",
            [](Buffers &b) {
                std::vector<uint16_t> words(72);
                for (std::size_t i = 0; i < words.size(); ++i)
                    words[i] = uint16_t(i * 3);
                return uint32_t(dsoSetChannelLevel(0, b.in(std::span<const uint16_t>(words)), 72));
            },
            vendor(0xA2)),
        record_get("dsoGetCalData", [](uint16_t *v) { return uint32_t(dsoGetCalData(0, v)); }),
        decided_by(
            "dsoSetCalData", [](Buffers &) { return uint32_t(dsoSetCalData(0, 13)); }, vendor(0xA2)),
        record_get("dsoGetDeviceID", [](uint16_t *v) { return dsoGetDeviceID(0, v); }),
        decided_by(
            "dsoSetDeviceID", [](Buffers &) { return dsoSetDeviceID(0, 2); }, vendor(0xA2)),
        record_get("dsoGetDeviceAddress", [](uint16_t *v) { return uint32_t(dsoGetDeviceAddress(0, v)); }),
        decided_by(
            "dsoSetDeviceAddress",
            [](Buffers &b) {
                const uint8_t address[4] = {7, 0, 0, 0};
                return uint32_t(dsoSetDeviceAddress(0, b.in(std::span<const uint8_t>(address))));
            },
            vendor(0xA2)),
    };
}

class DriverFaults : public ::testing::TestWithParam<Scenario> {};

TEST_P(DriverFaults, EveryStepOfTheExchange) { run_every_step(server(), GetParam()); }

INSTANTIATE_TEST_SUITE_P(Exports, DriverFaults, ::testing::ValuesIn(scenarios()),
                         [](const auto &info) { return info.param.name; });

TEST(DriverFaultsOpen, SearchDeviceOpensAndClosesOnly)
{
    const Scenario s{.name = "dsoSearchDevice", .call = [](Buffers &) { return uint32_t(dsoSearchDevice(0)); }};
    const Observed r = run_clean(server(), s);
    EXPECT_EQ(r.result, 1u);
    EXPECT_TRUE(server().log().empty());
}

}  // namespace
