// With no instrument under the index, every settings export fails and
// nothing reaches an instrument.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>

#include "fake_device.h"
#include "quarvex.h"

namespace {

using qvx::test::Event;
using qvx::test::FakeDevice;

struct Call {
    const char *name;
    std::function<std::uint32_t(std::uint32_t index)> run;
};

const Call kCalls[] = {
    {"dsoSetVoltageAndCoupling", [](std::uint32_t i) { return dsoSetVoltageAndCoupling(i, 1, 2, 1, 0, 0); }},
    {"dsoSetVoltageAndCouplingFirst", [](std::uint32_t i) { return dsoSetVoltageAndCouplingFirst(i, 1, 2, 1, 0); }},
    {"dsoSetVoltageAndCouplingSecond",
     [](std::uint32_t i) { return dsoSetVoltageAndCouplingSecond(i, 1, 2, 1, 0, 0); }},
    {"dsoSetOffset",
     [](std::uint32_t i) {
         const OffsetSettings p{128, 128, 128, 128, 128};
         const ChannelLevelTable t{};
         return std::uint32_t(dsoSetOffset(i, &p, 0, 0, 0, &t));
     }},
    {"dsoSetFilt", [](std::uint32_t i) { return dsoSetFilt(i, 1, 1, 1); }},
    {"dsoGetChannelLevel",
     [](std::uint32_t i) {
         std::uint16_t w[4] = {};
         return dsoGetChannelLevel(i, w, 4);
     }},
    {"dsoSetChannelLevel",
     [](std::uint32_t i) {
         const std::uint16_t w[4] = {};
         return dsoSetChannelLevel(i, w, 4);
     }},
    {"dsoGetCalData",
     [](std::uint32_t i) {
         std::uint16_t w = 0;
         return dsoGetCalData(i, &w);
     }},
    {"dsoSetCalData", [](std::uint32_t i) { return dsoSetCalData(i, 1); }},
    {"dsoGetDeviceID",
     [](std::uint32_t i) {
         std::uint16_t w = 0;
         return dsoGetDeviceID(i, &w);
     }},
    {"dsoSetDeviceID", [](std::uint32_t i) { return dsoSetDeviceID(i, 1); }},
    {"_dsoGetDeviceAddress@8",
     [](std::uint32_t i) {
         std::uint16_t w = 0;
         return dsoGetDeviceAddress(i, &w);
     }},
    {"_dsoSetDeviceAddress@8",
     [](std::uint32_t i) {
         const std::uint8_t b = 1;
         return dsoSetDeviceAddress(i, &b);
     }},
};

// Where no instrument stands under the index: none at all; index 4, which
// has no device name, so even a device called "qvx-4" is not used; and a
// device under another index, while the upper half of the index slot does
// not change which device is meant.
struct AbsentCase {
    const char *name;
    std::set<std::string> present;
    std::uint32_t index;
    bool no_attempt;  // not even a name is tried
};

const AbsentCase kAbsent[] = {
    {"no device", {}, 0, false},
    {"index four", {"qvx-4"}, 4, true},
    {"other index", {"qvx-1"}, 0x00010000, false},
};

TEST(SettingsAbsentDevice, EveryExportFailsAndSendsNothing)
{
    for (const AbsentCase &a : kAbsent) {
        for (const Call &c : kCalls) {
            SCOPED_TRACE(std::string(a.name) + ": " + c.name);
            FakeDevice dev;
            dev.present = a.present;
            EXPECT_EQ(c.run(a.index), 0u);
            EXPECT_EQ(dev.io_count(), 0);
            EXPECT_EQ(dev.open_handles(), 0);
            EXPECT_TRUE(dev.events(Event::Open).empty());
            if (a.no_attempt) {
                EXPECT_TRUE(dev.events().empty());
            }
        }
    }
}

}  // namespace
