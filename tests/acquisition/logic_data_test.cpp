// Logic data: the one-byte exchange of commands 0x08 and 0x09.
#include <gtest/gtest.h>

#include "fake_device.h"
#include "quarvex.h"
#include "wire.h"

namespace qvx::test {
namespace {

using Lines = std::vector<std::string>;

TEST(LogicData, SetSendsTheLowByteInTheLogicSettingCommand)
{
    struct Case {
        // Only the low 8 bits travel: 0x1234 sends 0x34 as the third of eight bytes, and the five
        // bytes after it stay zero.
        std::uint32_t value;
        const char *command;
    };
    const Case cases[] = {
        {0x1234, "W 080f340000000000"}, {0xFFFF00AB, "W 080fab0000000000"}, {0, "W 080f000000000000"}};
    for (const Case &c : cases) {
        FakeDevice fake;
        EXPECT_EQ(dsoSetLogicData(0, c.value), 1);
        EXPECT_EQ(wire(fake), (Lines{kMode1, kStatus, c.command}));
    }
}

TEST(LogicData, SetReportsAFailedWrite)
{
    FakeDevice fake;
    fake.fail_bulk_writes = true;
    // Unlike dsoCaptureStart, this setter passes a failed write on to its caller.
    EXPECT_EQ(dsoSetLogicData(0, 1), 0);
}

TEST(LogicData, GetReturnsTheFirstReplyByte)
{
    for (std::uint8_t high_speed : {1, 0}) {
        FakeDevice fake;
        fake.high_speed = high_speed;
        // Filling the rest of the packet with 0xFF exposes a result taken from any later byte, and
        // 0x80 in front would expose sign extension into the 16-bit result.
        Bytes reply(512, 0xFF);
        reply[0] = 0x80;
        fake.bulk_replies.push_back(reply);
        EXPECT_EQ(dsoGetLogicData(0), 0x80);
        EXPECT_EQ(wire(fake), (Lines{kMode1, kStatus, "W 0900", kStatus, high_speed ? "R 512" : "R 64"}));
        EXPECT_EQ(fake.open_handles(), 0);
    }
}

TEST(LogicData, GetReadsZeroAfterAFailedRead)
{
    FakeDevice fake;
    fake.fail_bulk_reads = true;
    // Zero is also a valid logic byte, so the result alone can't tell a failed read from all
    // inputs low.
    EXPECT_EQ(dsoGetLogicData(0), 0);
}

TEST(LogicData, ReachableUnderTheDecoratedNames)
{
    using Get = std::uint16_t (*)(std::uint32_t);
    using Set = std::uint16_t (*)(std::uint32_t, std::uint32_t);
    // The number after @ is the size of the arguments in bytes, as in 32-bit stdcall names: one
    // 4-byte slot for the getter, two for the setter. The compiler can't check these casts, so the
    // pointer types must match the exports by hand.
    auto get = reinterpret_cast<Get>(QuarvexProcByName("_dsoGetLogicData@4"));
    auto set = reinterpret_cast<Set>(QuarvexProcByName("_dsoSetLogicData@8"));
    ASSERT_NE(get, nullptr);
    ASSERT_NE(set, nullptr);
    FakeDevice fake;
    fake.bulk_replies.push_back({0x42});
    EXPECT_EQ(get(0), 0x42);
    EXPECT_EQ(set(0, 7), 1);
    // The getter has already written its own command, so the setter's command is the last write.
    EXPECT_EQ(fake.bulk_writes().back(), (Bytes{0x08, 0x0F, 0x07, 0, 0, 0, 0, 0}));
}

}  // namespace
}  // namespace qvx::test
