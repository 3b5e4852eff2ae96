// Wire bytes of the device link through the in-process fake instrument.
#include <gtest/gtest.h>

#include <dirent.h>

#include <cstring>
#include <string>
#include <vector>

#include "fake_device.h"
#include "link/device_link.h"

namespace {

using qvx::test::Bytes;
using qvx::test::Event;
using qvx::test::FakeDevice;
namespace link = qvx::link;

// Index 4 is the first one past the range and 0xFFFF the largest 16-bit value; both give an empty
// name.
TEST(DeviceName, OnlyIndexesZeroToThreeHaveNames)
{
    EXPECT_EQ(link::device_name(0), "qvx-0");
    EXPECT_EQ(link::device_name(3), "qvx-3");
    EXPECT_EQ(link::device_name(4), "");
    EXPECT_EQ(link::device_name(0xFFFF), "");
}

// The record carries the direction in byte 0, the request in byte 4 and the value in bytes 6 and
// 7, low byte first: 0x1234 becomes 0x34, 0x12.
TEST(VendorRequest, SendsTheTenByteControlRecordAndItsDataStage)
{
    // Declared before the handle, so it is destroyed after it and still there when the handle
    // closes.
    FakeDevice fake;
    auto h = link::open_device("qvx-0");
    ASSERT_TRUE(h);
    std::uint8_t data[3] = {0xAA, 0xBB, 0xCC};
    // The result 1 means success and is no byte count: three bytes out and ten bytes in both
    // return 1.
    EXPECT_EQ(link::vendor_request(h.get(), 0xB4, 0x1234, link::kToDevice, data, 3), 1u);
    auto v = fake.events(Event::Vendor);
    ASSERT_EQ(v.size(), 1u);
    // Written as a number, so a changed constant in the link fails here.
    EXPECT_EQ(v[0].code, 0x222059u);
    EXPECT_EQ(v[0].in, (Bytes{0, 2, 0, 0, 0xB4, 0, 0x34, 0x12, 0, 0}));
    EXPECT_EQ(v[0].data, (Bytes{0xAA, 0xBB, 0xCC}));
    EXPECT_EQ(v[0].length, 3u);

    std::uint8_t reply[10] = {};
    EXPECT_EQ(link::vendor_request(h.get(), 0xB2, 0, link::kToHost, reply, 10), 1u);
    // Index 1 is the second vendor request of this test. Byte 0 is now 1, the direction towards
    // the host.
    EXPECT_EQ(fake.events(Event::Vendor)[1].in, (Bytes{1, 2, 0, 0, 0xB2, 0, 0, 0, 0, 0}));
    EXPECT_EQ(reply[0], 1);
}

// No fake instrument is set up, so the null handle alone has to lead to the zero.
TEST(VendorRequest, NullHandleYieldsZeroWithoutAWorker)
{
    std::uint8_t b[1] = {};
    EXPECT_EQ(link::vendor_request(nullptr, 0xB2, 0, link::kToHost, b, 1), 0u);
}

// A wait that missed the failure would show as a test that hangs, not as a wrong value.
TEST(VendorRequest, FailedDriverCallEndsTheWaitAndYieldsZero)
{
    FakeDevice fake;
    fake.fail_vendor = true;
    auto h = link::open_device("qvx-0");
    std::uint8_t b[10] = {};
    EXPECT_EQ(link::vendor_request(h.get(), 0xB2, 0, link::kToHost, b, 10), 0u);
}

// A mode and the code that has to stand three times in its payload.
struct ModeCase {
    std::uint16_t mode;
    std::uint8_t code;
};

class ModeRequest : public ::testing::TestWithParam<ModeCase> {};

TEST_P(ModeRequest, PayloadThenStatusRequestOnOneHandle)
{
    FakeDevice fake;
    // A value other than 0 or 1 shows that the status byte is returned as it is, not reduced to a
    // flag.
    fake.high_speed = 0x5A;
    const auto [mode, code] = GetParam();
    EXPECT_EQ(link::send_mode_request(0, mode), 0x5A);
    // A single open and a single close around both requests show that they share one handle.
    auto ev = fake.events();
    ASSERT_EQ(ev.size(), 4u);
    EXPECT_EQ(ev[0].kind, Event::Open);
    EXPECT_EQ(ev[1].kind, Event::Vendor);
    EXPECT_EQ(ev[1].request, 0xB3);
    EXPECT_EQ(ev[1].direction, 0);
    // Mode 2, for example, has code 10 and sends 0F 0A 0A 0A followed by six zeros.
    EXPECT_EQ(ev[1].data, (Bytes{0x0F, code, code, code, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(ev[2].kind, Event::Vendor);
    EXPECT_EQ(ev[2].request, 0xB2);
    EXPECT_EQ(ev[2].direction, 1);
    EXPECT_EQ(ev[2].length, 10u);
    EXPECT_EQ(ev[3].kind, Event::Close);
}

// The codes follow no order that could be computed from the mode, so each pair is listed.
INSTANTIATE_TEST_SUITE_P(AllModes, ModeRequest,
                         ::testing::Values(ModeCase{1, 3}, ModeCase{2, 10}, ModeCase{3, 9}, ModeCase{4, 1},
                                           ModeCase{5, 2}, ModeCase{6, 8}));

// 0 and 7 lie just outside the modes 1 to 6. The event list has to stay empty, so the device is
// not even opened.
TEST(ModeRequest, ModesOutsideTheTableSendNothing)
{
    FakeDevice fake;
    for (std::uint16_t mode : {0, 7, 0xFFFF})
        EXPECT_EQ(link::send_mode_request(0, mode), 0);
    EXPECT_TRUE(fake.events().empty());
}

// The first status byte, whether the request fails, and the packet size that has to result.
struct PacketCase {
    std::uint8_t status;
    bool fail;
    std::uint32_t packet;
};

class PacketSize : public ::testing::TestWithParam<PacketCase> {};

TEST_P(PacketSize, FollowsTheFirstStatusByte)
{
    FakeDevice fake;
    fake.high_speed = GetParam().status;
    fake.fail_vendor = GetParam().fail;
    EXPECT_EQ(link::packet_size(0), GetParam().packet);
}

// Any status byte other than zero means 512, as 0x80 and 0xFF show. In the last case the byte is 1
// but the request fails, and the size falls back to 64.
INSTANTIATE_TEST_SUITE_P(StatusReplies, PacketSize,
                         ::testing::Values(PacketCase{0, false, 64}, PacketCase{1, false, 512},
                                           PacketCase{0x80, false, 512}, PacketCase{0xFF, false, 512},
                                           PacketCase{1, true, 64}));

// With no device present each call returns its failure value; for packet_size that is 64, the same
// as for a zero status.
TEST(AbsentDevice, EveryLinkOperationFailsAndStartsNothing)
{
    FakeDevice fake;
    fake.present.clear();
    EXPECT_EQ(link::query_high_speed(0), 0);
    EXPECT_EQ(link::send_mode_request(0, 1), 0);
    EXPECT_EQ(link::packet_size(0), 64u);
    EXPECT_FALSE(link::send_command(0, 0x03).opened);
    link::Packet p;
    EXPECT_FALSE(link::read_reply_packet(0, p));
    EXPECT_EQ(fake.events(Event::Vendor).size(), 0u);
    EXPECT_EQ(fake.events(Event::BulkWrite).size(), 0u);
}

TEST(AbsentDevice, IndexFourBehavesAsAbsentEvenWhenSuchADeviceExists)
{
    FakeDevice fake;
    // The fake would accept this name, so the refusal has to come from the index, which has no
    // name in device_name().
    fake.present = {"qvx-4"};
    EXPECT_EQ(link::query_high_speed(4), 0);
    EXPECT_FALSE(link::send_command(4, 0x03).opened);
    EXPECT_TRUE(fake.events().empty());
}

// The mode request opens and closes its own handle first, then the command goes out on a second
// one. Events 0 to 3 belong to the first and 4 to 6 to the second.
TEST(BulkCommand, ModeRequestThenTheCommandOnPipeZero)
{
    FakeDevice fake;
    auto r = link::send_command(0, 0x04);
    EXPECT_TRUE(r.opened);
    EXPECT_TRUE(r.written);
    auto ev = fake.events();
    // open, mode, status, close, open, bulk write, close
    ASSERT_EQ(ev.size(), 7u);
    EXPECT_EQ(ev[1].request, 0xB3);
    EXPECT_EQ(ev[5].kind, Event::BulkWrite);
    EXPECT_EQ(ev[5].code, 0x222051u);
    // The pipe number travels as four bytes, the command below as two with the low byte first.
    EXPECT_EQ(ev[5].in, (Bytes{0, 0, 0, 0}));
    EXPECT_EQ(ev[5].data, (Bytes{0x04, 0x00}));
    EXPECT_EQ(ev[6].kind, Event::Close);
    EXPECT_EQ(fake.open_handles(), 0);
}

// The two flags are separate: the device did open, and the write alone failed.
TEST(BulkCommand, FailedWriteIsReportedToTheCaller)
{
    FakeDevice fake;
    fake.fail_bulk_writes = true;
    auto r = link::send_command(0, 0x04);
    EXPECT_TRUE(r.opened);
    EXPECT_FALSE(r.written);
}

TEST(ReplyPacket, OnePacketOfTheStatusSizeFromPipeOne)
{
    for (std::uint8_t status : {0, 1}) {
        // A new fake for each status starts with an empty event list, so one read is expected each
        // time.
        FakeDevice fake;
        fake.high_speed = status;
        // 600 bytes are more than either packet size, so the length has to come from the status
        // and not from what is on offer.
        fake.bulk_replies.push_back(Bytes(600, 0x11));
        link::Packet p;
        ASSERT_TRUE(link::read_reply_packet(0, p));
        const std::uint32_t size = status ? 512 : 64;
        EXPECT_EQ(p.size, size);
        auto reads = fake.events(Event::BulkRead);
        ASSERT_EQ(reads.size(), 1u);
        EXPECT_EQ(reads[0].code, 0x22204Eu);
        EXPECT_EQ(reads[0].in, (Bytes{1, 0, 0, 0}));
        EXPECT_EQ(reads[0].length, size);
        EXPECT_EQ(p.bytes[size - 1], 0x11);
        EXPECT_EQ(fake.open_handles(), 0);
    }
}

// The call still returns true because the device was opened; the failed read shows in read_ok.
TEST(ReplyPacket, FailedReadLeavesZeros)
{
    FakeDevice fake;
    fake.fail_bulk_reads = true;
    link::Packet p;
    // Filled with another value first, so the zeros found below must have been written by the
    // call.
    std::memset(p.bytes, 0xEE, sizeof p.bytes);
    ASSERT_TRUE(link::read_reply_packet(0, p));
    EXPECT_FALSE(p.read_ok);
    for (std::uint32_t i = 0; i < p.size; ++i)
        ASSERT_EQ(p.bytes[i], 0) << i;
}

// The count includes the dot entries and, for the descriptor directory, the one opendir holds.
// These are the same in each count and cancel out when two are compared. A directory that cannot
// be opened counts as 0.
int count_entries(const char *dir)
{
    int n = 0;
    if (DIR *d = opendir(dir)) {
        while (readdir(d))
            ++n;
        closedir(d);
    }
    return n;
}

// A single thread or descriptor left behind per request would raise the count by a thousand, and
// even one in total breaks the equality.
TEST(Resources, ThousandVendorRequestsLeaveThreadsAndDescriptorsAsTheyWere)
{
    FakeDevice fake;
    // Warm up once so lazily created runtime state is not counted.
    link::query_high_speed(0);
    const int threads = count_entries("/proc/self/task");
    const int fds = count_entries("/proc/self/fd");
    for (int i = 0; i < 1000; ++i)
        ASSERT_EQ(link::query_high_speed(0), 1);
    EXPECT_EQ(count_entries("/proc/self/task"), threads);
    EXPECT_EQ(count_entries("/proc/self/fd"), fds);
    EXPECT_EQ(fake.open_handles(), 0);
}

}  // namespace
