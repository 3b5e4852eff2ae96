// Every capture, readback, logic and sample-rate export against an absent
// device, an index without a device name, and a DeviceIndex slot whose
// upper half is set.
#include <gtest/gtest.h>

#include <functional>

#include "fake_device.h"
#include "quarvex.h"

namespace qvx::test {
namespace {

// Wraps one export so that all of them can be called alike through the device slot alone, with the
// other arguments fixed in the lambda and the result widened to 32 bits.
struct Export {
    const char *name;
    std::function<std::uint32_t(std::uint32_t slot)> call;
};

std::vector<Export> exports()
{
    // Static storage lets the captureless lambdas below name these buffers and keeps them valid
    // after the function returns. Each holds 2N entries for the deep record of 32768.
    static std::vector<std::uint16_t> ch1(2 * 32768, 0x1111), ch2(2 * 32768, 0x2222);
    // A record the exports accept, so a zero result in the tests comes from the device lookup and
    // not from refused settings.
    static const TriggerSettings fast{0, 2, 12, 50, 0, 0};
    return {
        {"dsoCaptureStart", [](std::uint32_t i) -> std::uint32_t { return dsoCaptureStart(i); }},
        {"dsoTriggerEnabled", [](std::uint32_t i) { return dsoTriggerEnabled(i); }},
        {"dsoForceTrigger", [](std::uint32_t i) { return dsoForceTrigger(i); }},
        {"dsoGetCaptureState",
         [](std::uint32_t i) -> std::uint32_t {
             // The marker reveals a write through the pointer. If the address changed, 0x100 is
             // added to the state, so even a state of 0 would come back nonzero and fail the check
             // for zero.
             std::uint32_t address = 0xDEADBEEF;
             const std::uint32_t state = dsoGetCaptureState(i, &address);
             // The address is written only when the device answered.
             return address == 0xDEADBEEF ? state : state | 0x100;
         }},
        {"dsoGetChannelData",
         [](std::uint32_t i) -> std::uint32_t { return dsoGetChannelData(i, ch1.data(), ch2.data(), &fast, 0, 0); }},
        {"dsoGetLogicData", [](std::uint32_t i) -> std::uint32_t { return dsoGetLogicData(i); }},
        {"dsoSetLogicData", [](std::uint32_t i) -> std::uint32_t { return dsoSetLogicData(i, 0x55); }},
        {"dsoSetTriggerAndSampleRate",
         [](std::uint32_t i) -> std::uint32_t { return dsoSetTriggerAndSampleRate(i, 0, &fast); }},
    };
}

TEST(AbsentDevice, EveryExportReturnsZeroAndSendsNothing)
{
    struct Setup {
        const char *name;
        std::set<std::string> present;
        std::uint32_t slot;
    };
    const Setup setups[] = {
        {"no instrument", {}, 0},
        {"index 4 has no device name", {"qvx-0", "qvx-4"}, 4},
        {"slot 0x10000 is index 0, not 1", {"qvx-1"}, 0x10000},
    };
    for (const Setup &setup : setups)
        for (const Export &e : exports()) {
            SCOPED_TRACE(testing::Message() << setup.name << ": " << e.name);
            // A fresh fake per call starts both counters at zero, so one export's traffic can't be
            // blamed on the next.
            FakeDevice fake;
            fake.present = setup.present;
            EXPECT_EQ(e.call(setup.slot), 0u);
            EXPECT_EQ(fake.io_count(), 0);
            EXPECT_EQ(fake.opens(), 0);
        }
}

TEST(DeviceIndexSlot, UpperHalfIsIgnored)
{
    for (const Export &e : exports()) {
        SCOPED_TRACE(e.name);
        FakeDevice fake;
        fake.present = {"qvx-1"};
        fake.bulk_replies.push_back({0x02, 0x00, 0x00, 0x00});  // capture state 2, logic byte 2
        // The low half of 0xABCD0001 selects index 1, the one device present.
        EXPECT_NE(e.call(0xABCD0001u), 0u);
        // Without an open there might be no events, and the loop over device names would pass
        // without checking anything.
        EXPECT_GT(fake.opens(), 0);
        for (const Event &ev : fake.events())
            EXPECT_EQ(ev.name, "qvx-1");
    }
}

}  // namespace
}  // namespace qvx::test
