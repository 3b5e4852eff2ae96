// Capture start, trigger enable, forced trigger and the capture-state poll,
// checked on the wire of the in-process fake instrument.
#include <gtest/gtest.h>

#include "fake_device.h"
#include "quarvex.h"
#include "wire.h"

namespace qvx::test {
namespace {

using Lines = std::vector<std::string>;

TEST(CaptureControl, SingleCommandsAreFramedByAModeRequest)
{
    struct Case {
        const char *name;
        // A captureless lambda converts to this pointer only if its return type matches exactly,
        // hence the return type spelled out for dsoCaptureStart in the table.
        std::uint32_t (*call)(std::uint32_t);
        const char *command;
    };
    const Case cases[] = {
        {"start", [](std::uint32_t i) -> std::uint32_t { return dsoCaptureStart(i); }, "W 0300"},
        {"enable", [](std::uint32_t i) { return dsoTriggerEnabled(i); }, "W 0400"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FakeDevice fake;
        EXPECT_EQ(c.call(0), 1u);
        // The mode request and its status query go out before the two command bytes, and the
        // handle count then shows that both steps closed what they opened.
        EXPECT_EQ(wire(fake), (Lines{kMode1, kStatus, c.command}));
        EXPECT_EQ(fake.open_handles(), 0);
    }
}

// A result of 1 from dsoCaptureStart doesn't prove that the command arrived. The other two exports
// return 0 when their write fails, so callers can rely on them for that.
TEST(CaptureControl, WriteFailureIsReportedExceptByCaptureStart)
{
    FakeDevice fake;
    fake.fail_bulk_writes = true;
    EXPECT_EQ(dsoCaptureStart(0), 1);
    EXPECT_EQ(dsoTriggerEnabled(0), 0u);
    EXPECT_EQ(dsoForceTrigger(0), 0u);
}

TEST(ForceTrigger, PutsStartEnableAndForceOnTheWireInOrder)
{
    FakeDevice fake;
    EXPECT_EQ(dsoForceTrigger(0), 1u);
    // The forced trigger repeats the full framing for each of its three commands. Start (03) and
    // enable (04) must precede force (02), and comparing the whole list catches a swapped, missing
    // or extra transfer.
    EXPECT_EQ(wire(fake), (Lines{kMode1, kStatus, "W 0300", kMode1, kStatus, "W 0400", kMode1, kStatus, "W 0200"}));
    EXPECT_EQ(fake.open_handles(), 0);
    // Mode request, command and close for each of the three.
    EXPECT_EQ(fake.opens(), 6);
}

TEST(ForceTrigger, OnlyTheForceWriteDecidesTheResult)
{
    // I/O controls in order: 0 mode, 1 status, 2 start, 3 mode, 4 status,
    // 5 enable, 6 mode, 7 status, 8 force.
    struct Case {
        // Positions, counted from 0, of the I/O controls that the fake makes fail.
        std::set<int> failing;
        std::uint32_t result;
    };
    // Failed start and enable writes still give 1, and so do failures of all six mode and status
    // requests. Only a failure at position 8, the force write itself, gives 0.
    const Case cases[] = {{{2, 5}, 1}, {{0, 1, 3, 4, 6, 7}, 1}, {{8}, 0}};
    for (const Case &c : cases) {
        FakeDevice fake;
        fake.fail_io = c.failing;
        EXPECT_EQ(dsoForceTrigger(0), c.result);
        // A failed step doesn't cut the sequence short: all three commands are still attempted,
        // and the fake records failed writes too.
        EXPECT_EQ(fake.bulk_writes().size(), 3u);
    }
}

TEST(CaptureState, AssemblesTheAddressFromReplyBytesOneToThree)
{
    // Reply byte 0 is the state. The address takes byte 1 as its top byte, byte 3 as its middle
    // and byte 2 as its lowest, so 02 01 34 12 gives state 2 and address 0x011234. The bytes are
    // not in plain big- or little-endian order.
    struct Case {
        Bytes reply;
        std::uint16_t state;
        std::uint32_t address;
    };
    Bytes noisy(512, 0xA5);  // only the first four bytes count
    noisy[0] = 3, noisy[1] = 0x00, noisy[2] = 0x00, noisy[3] = 0x40;
    const Case cases[] = {
        {{0x02, 0x01, 0x34, 0x12}, 2, 0x011234},
        {{0x01, 0xFF, 0xFF, 0xFF}, 1, 0xFFFFFF},
        {{0x00, 0x00, 0x00, 0x34}, 0, 0x003400},
        {{0xFE, 0x80, 0x01, 0x00}, 0xFE, 0x800001},
        {noisy, 3, 0x004000},
    };
    for (const Case &c : cases) {
        FakeDevice fake;
        fake.bulk_replies.push_back(c.reply);
        std::uint32_t address = 0xDEADBEEF;
        EXPECT_EQ(dsoGetCaptureState(0, &address), c.state);
        EXPECT_EQ(address, c.address);
        // The second status query comes after the command and picks the packet size for the read,
        // here 512 bytes.
        EXPECT_EQ(wire(fake), (Lines{kMode1, kStatus, "W 0600", kStatus, "R 512"}));
        EXPECT_EQ(fake.open_handles(), 0);
    }
}

TEST(CaptureState, ReadsOnePacketOfTheSizeTheStatusReplyChooses)
{
    FakeDevice fake;
    // With this flag at 0 the status reply selects 64-byte packets, and the state and address
    // still come from the first four bytes.
    fake.high_speed = 0;
    fake.bulk_replies.push_back({0x05, 0x00, 0x12, 0x00});
    std::uint32_t address = 0;
    EXPECT_EQ(dsoGetCaptureState(0, &address), 5);
    EXPECT_EQ(address, 0x12u);
    EXPECT_EQ(wire(fake).back(), "R 64");
}

TEST(CaptureState, FailedReadReadsAsWaitingAtAddressZero)
{
    FakeDevice fake;
    // Here the device opens for the reply but the read fails, so the address is overwritten with
    // 0. State 0 and address 0 therefore look the same as a genuine reply of zeros.
    fake.fail_bulk_reads = true;
    std::uint32_t address = 0xDEADBEEF;
    EXPECT_EQ(dsoGetCaptureState(0, &address), 0);
    EXPECT_EQ(address, 0u);
}

TEST(CaptureState, DeviceFailingToOpenForTheReplyLeavesTheAddress)
{
    FakeDevice fake;
    // The device goes away after the command, at the packet-size query.
    qvx::test::vanish_at_status_request(fake, 2);
    std::uint32_t address = 0xDEADBEEF;
    EXPECT_EQ(dsoGetCaptureState(0, &address), 0);
    // The untouched marker is the one difference from a failed read, since the returned state is 0
    // in both cases. A caller that wants to tell them apart must preset the address.
    EXPECT_EQ(address, 0xDEADBEEFu);
    EXPECT_EQ(fake.bulk_writes(), (std::vector<Bytes>{{0x06, 0x00}}));
}

TEST(CaptureState, NullAddressIsRefusedWithNothingSent)
{
    FakeDevice fake;
    // The pointer is checked before the mode request, so a refused call puts nothing on the wire.
    // Its result of 0 equals a valid state.
    EXPECT_EQ(dsoGetCaptureState(0, nullptr), 0);
    EXPECT_TRUE(fake.events().empty());
}

}  // namespace
}  // namespace qvx::test
