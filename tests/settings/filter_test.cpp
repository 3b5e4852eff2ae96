// Filter command 0x00: one bit per switch, only bit 0 of each argument.
#include <gtest/gtest.h>

#include "fake_device.h"
#include "quarvex.h"
#include "wire_trace.h"

namespace {

using qvx::test::Bytes;
using qvx::test::FakeDevice;
using qvx::test::wire_trace;

TEST(Filter, OnlyBitZeroOfEachSwitchCounts)
{
    struct Case {
        std::uint32_t first, second, third;
        std::uint8_t byte2;
    };
    // Byte 2 is first | second << 1 | third << 2, each cut to its bit 0. In the row with
    // 0xFFFFFFFF, 0 and 0x00010001 that is 1 | 0 | 4 = 0x05.
    const Case cases[] = {
        {0, 0, 0, 0x00},
        {1, 0, 1, 0x05},
        {0, 1, 0, 0x02},
        {1, 1, 1, 0x07},
        {2, 2, 2, 0x00},  // bit 0 clear: off
        {3, 3, 3, 0x07},  // bit 0 set: on
        {0xFFFE, 0x8000, 0x00010000, 0x00},
        {0xFFFFFFFF, 0, 0x00010001, 0x05},
        {0, 0xF1, 0, 0x02},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.first << " " << c.second << " " << c.third);
        FakeDevice dev;
        ASSERT_EQ(dsoSetFilt(0, c.first, c.second, c.third), 1);
        const auto writes = dev.bulk_writes();
        ASSERT_EQ(writes.size(), 1u);
        EXPECT_EQ(writes[0], (Bytes{0x00, 0x0F, c.byte2, 0, 0, 0, 0, 0}));
    }
}

// The mode request and the command each use their own open and close, so no handle is held between
// them.
TEST(Filter, ModeRequestThenCommand)
{
    FakeDevice dev;
    ASSERT_EQ(dsoSetFilt(0, 1, 0, 0), 1);
    const std::vector<std::string> expected = {"open", "vendor B3 out", "vendor B2 in", "close",
                                               "open", "bulk-write",    "close"};
    EXPECT_EQ(wire_trace(dev), expected);
}

// The result stays 1 although the write fails, unlike dsoSetVoltageAndCouplingFirst, which returns
// 0 for the same fault. A caller cannot learn from the result whether the filter setting arrived.
TEST(Filter, FailedWriteIsNotReported)
{
    FakeDevice dev;
    dev.fail_bulk_writes = true;
    EXPECT_EQ(dsoSetFilt(0, 1, 1, 1), 1);
    EXPECT_EQ(dev.bulk_writes().size(), 1u);
    EXPECT_EQ(dev.open_handles(), 0);
}

}  // namespace
