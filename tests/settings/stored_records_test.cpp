// Stored records: request 0xA2 through an 8192-byte staging area.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "fake_device.h"
#include "quarvex.h"
#include "wire_trace.h"

namespace {

using qvx::test::Bytes;
using qvx::test::Event;
using qvx::test::FakeDevice;
using qvx::test::vendor_events;
using qvx::test::wire_trace;

// A widened record byte is at most 0x00FF, so this value can never be mistaken for one that was
// read.
constexpr std::uint16_t kUntouched = 0xBEEF;

std::vector<Event> store_requests(const FakeDevice &dev) { return vendor_events(dev, 0xA2); }

// How each of the eight exports addresses the instrument.
struct Member {
    const char *name;
    // Selects the stored record: 0x0008 for the channel levels, 0x0060 for the calibration word,
    // 0x000A for both the identity and the address.
    std::uint16_t value;
    std::uint8_t direction;
    std::uint32_t length;
    Bytes sent;  // data stage of a set member
    // Receives a buffer of four words. The get members write into it; the set members ignore it
    // and send their own constants.
    std::function<std::uint32_t(std::uint16_t *word)> call;
};

const std::vector<Member> &members()
{
    // Static storage lets the lambdas below use these arrays without capturing them. The words
    // have differing high bytes, which must not be sent: 0x0123 goes out as 0x23 and 0xFF80 as
    // 0x80. The second address byte, 0x99, must stay behind, as that record is one byte long.
    static const std::uint16_t levels[3] = {0x0123, 0x00FE, 0xFF80};
    static const std::uint8_t address[2] = {0xC3, 0x99};
    static const std::vector<Member> m = {
        {"dsoGetChannelLevel", 0x0008, 1, 3, {}, [](std::uint16_t *w) { return dsoGetChannelLevel(0, w, 3); }},
        {"dsoSetChannelLevel",
         0x0008,
         0,
         3,
         {0x23, 0xFE, 0x80},
         [](std::uint16_t *) { return dsoSetChannelLevel(0, levels, 3); }},
        {"dsoGetCalData", 0x0060, 1, 1, {}, [](std::uint16_t *w) { return dsoGetCalData(0, w); }},
        {"dsoSetCalData", 0x0060, 0, 1, {0x7E}, [](std::uint16_t *) { return dsoSetCalData(0, 0xABCD127E); }},
        {"dsoGetDeviceID", 0x000A, 1, 1, {}, [](std::uint16_t *w) { return dsoGetDeviceID(0, w); }},
        {"dsoSetDeviceID", 0x000A, 0, 1, {0x5A}, [](std::uint16_t *) { return dsoSetDeviceID(0, 0x0000015A); }},
        {"_dsoGetDeviceAddress@8", 0x000A, 1, 1, {}, [](std::uint16_t *w) { return dsoGetDeviceAddress(0, w); }},
        {"_dsoSetDeviceAddress@8",
         0x000A,
         0,
         1,
         {0xC3},
         [](std::uint16_t *) { return dsoSetDeviceAddress(0, address); }},
    };
    return m;
}

TEST(StoredRecords, EachMemberSendsItsValueDirectionAndLength)
{
    for (const Member &m : members()) {
        SCOPED_TRACE(m.name);
        FakeDevice dev;
        // 0xFE and 0x80 have their top bit set, so a signed widening would show as 0xFFFE and
        // 0xFF80.
        dev.records[m.value] = {0xFE, 0x01, 0x80};
        std::uint16_t words[4] = {kUntouched, kUntouched, kUntouched, kUntouched};
        EXPECT_EQ(m.call(words), 1u);
        const auto r = store_requests(dev);
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].value, m.value);
        EXPECT_EQ(r[0].direction, m.direction);
        EXPECT_EQ(r[0].length, m.length);
        if (m.direction == 0) {
            EXPECT_EQ(r[0].data, m.sent);
        } else {
            // Each byte widened without sign; nothing past the record.
            EXPECT_EQ(words[0], 0x00FE);
            if (m.length == 3) {
                EXPECT_EQ(words[1], 0x0001);
                EXPECT_EQ(words[2], 0x0080);
            }
            // The word right after the record: words[1] for the one-byte members and words[3] for
            // the levels, which is why the buffer has four entries.
            EXPECT_EQ(words[m.length], kUntouched);
        }
        // No mode request, one open and close.
        const std::vector<std::string> trace = {"open", m.direction ? "vendor A2 in" : "vendor A2 out", "close"};
        EXPECT_EQ(wire_trace(dev), trace);
    }
}

TEST(StoredRecords, FailedRequestLeavesOutputsUntouched)
{
    for (const Member &m : members()) {
        SCOPED_TRACE(m.name);
        FakeDevice dev;
        // The record holds data unlike the marker, so an output filled before the result of the
        // request is checked would show up below.
        dev.records[m.value] = {0x11, 0x22, 0x33};
        dev.fail_vendor = true;
        std::uint16_t words[4] = {kUntouched, kUntouched, kUntouched, kUntouched};
        EXPECT_EQ(m.call(words), 0u);
        for (std::uint16_t w : words)
            EXPECT_EQ(w, kUntouched);
        // The request was tried once, so the zero comes from the transfer and not from an early
        // refusal.
        EXPECT_EQ(store_requests(dev).size(), 1u);
        EXPECT_EQ(dev.open_handles(), 0);
    }
}

TEST(StoredRecords, CountZeroSendsAnEmptyDataStage)
{
    FakeDevice dev;
    // A count of zero still needs a valid pointer; with a null one dsoGetChannelLevel refuses the
    // call.
    std::uint16_t word = kUntouched;
    EXPECT_EQ(dsoGetChannelLevel(0, &word, 0), 1);
    EXPECT_EQ(dsoSetChannelLevel(0, &word, 0), 1);
    EXPECT_EQ(word, kUntouched);
    const auto r = store_requests(dev);
    ASSERT_EQ(r.size(), 2u);
    for (const Event &e : r) {
        EXPECT_EQ(e.value, 0x0008);
        EXPECT_EQ(e.length, 0u);
    }
    EXPECT_EQ(r[0].direction, 1);
    EXPECT_EQ(r[1].direction, 0);

    // The result is that of the request.
    FakeDevice failing;
    failing.fail_vendor = true;
    EXPECT_EQ(dsoGetChannelLevel(0, &word, 0), 0);
    EXPECT_EQ(dsoSetChannelLevel(0, &word, 0), 0);
}

TEST(StoredRecords, CountOfTheWholeStagingAreaMovesEveryByte)
{
    constexpr std::size_t kFull = 8192;
    FakeDevice dev;
    Bytes record(kFull);
    // Since 7 is odd, the 256 byte values each occur once in every run of 256, and neighbours
    // always differ, so a shift by one byte shows.
    for (std::size_t i = 0; i < kFull; ++i)
        record[i] = std::uint8_t(i * 7 + 3);
    dev.records[0x0008] = record;

    // One word more than the record, to catch a write past the end.
    std::vector<std::uint16_t> words(kFull + 1, kUntouched);
    ASSERT_EQ(dsoGetChannelLevel(0, words.data(), kFull), 1);
    for (std::size_t i = 0; i < kFull; ++i)
        ASSERT_EQ(words[i], record[i]) << i;
    EXPECT_EQ(words[kFull], kUntouched);

    for (std::size_t i = 0; i < kFull; ++i)
        words[i] = std::uint16_t(0x5500 + (i % 251));
    ASSERT_EQ(dsoSetChannelLevel(0, words.data(), kFull), 1);
    const auto r = store_requests(dev);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].length, kFull);
    ASSERT_EQ(r[1].length, kFull);
    for (std::size_t i = 0; i < kFull; ++i)
        ASSERT_EQ(r[1].data[i], std::uint8_t(i % 251)) << i;
}

TEST(StoredRecords, CountBeyondTheStagingAreaIsRefusedBeforeAnythingIsSent)
{
    // 8193 is the first count past the limit. 0x0001FFFF is refused as well, because its low half
    // is 65535.
    for (std::uint32_t count : {8193u, 8200u, 0xFFFFu, 0x0001FFFFu}) {
        SCOPED_TRACE(count);
        FakeDevice dev;
        dev.records[0x0008] = Bytes(0x10000, 0x42);
        // The buffer and the record both exceed the largest count here, 65535, so a count that
        // slipped through would be seen as changed words and not run past the buffer.
        std::vector<std::uint16_t> words(0x10000, kUntouched);
        EXPECT_EQ(dsoGetChannelLevel(0, words.data(), count), 0);
        EXPECT_EQ(dsoSetChannelLevel(0, words.data(), count), 0);
        EXPECT_EQ(dev.io_count(), 0);
        EXPECT_EQ(dev.opens(), 0);
        for (std::uint16_t w : words)
            ASSERT_EQ(w, kUntouched);
    }
}

TEST(StoredRecords, CountIsReadFromTheLowHalfOfItsSlot)
{
    FakeDevice dev;
    dev.records[0x0008] = {1, 2, 3, 4, 5, 6};
    std::uint16_t words[6] = {kUntouched, kUntouched, kUntouched, kUntouched, kUntouched, kUntouched};
    // The index 0xFFFF0000 means instrument 0 and the count 0x00010004 means 4. Taken whole, that
    // count would be 65540, beyond the staging area, and the call would return 0.
    ASSERT_EQ(dsoGetChannelLevel(0xFFFF0000, words, 0x00010004), 1);
    const auto r = store_requests(dev);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].length, 4u);
    EXPECT_EQ(words[3], 4);
    EXPECT_EQ(words[4], kUntouched);
}

TEST(StoredRecords, MissingPointersAreRefused)
{
    FakeDevice dev;
    EXPECT_EQ(dsoGetChannelLevel(0, nullptr, 4), 0);
    // A null pointer is refused even when the count is zero and no word would be written.
    EXPECT_EQ(dsoGetChannelLevel(0, nullptr, 0), 0);
    EXPECT_EQ(dsoSetChannelLevel(0, nullptr, 4), 0);
    EXPECT_EQ(dsoGetCalData(0, nullptr), 0);
    EXPECT_EQ(dsoGetDeviceID(0, nullptr), 0u);
    EXPECT_EQ(dsoGetDeviceAddress(0, nullptr), 0);
    EXPECT_EQ(dsoSetDeviceAddress(0, nullptr), 0);
    EXPECT_EQ(dev.io_count(), 0);
    EXPECT_EQ(dev.opens(), 0);
}

TEST(StoredRecords, RoundTripThroughTheInstrument)
{
    FakeDevice dev;
    // All values fit in one byte, so they return unchanged. 0x80 and 0xFF also show that the read
    // does not extend a sign.
    const std::uint16_t levels[36] = {0x12, 0x34, 0x00, 0xFF, 0x80, 0x7F, 1,  2,  3,  4,  5,  6,
                                      7,    8,    9,    10,   11,   12,   13, 14, 15, 16, 17, 18,
                                      19,   20,   21,   22,   23,   24,   25, 26, 27, 28, 29, 30};
    ASSERT_EQ(dsoSetChannelLevel(0, levels, 36), 1);
    std::uint16_t back[36] = {};
    ASSERT_EQ(dsoGetChannelLevel(0, back, 36), 1);
    for (int i = 0; i < 36; ++i)
        EXPECT_EQ(back[i], levels[i]) << i;

    // Only the low byte of a word is stored.
    const std::uint16_t wide = 0x0123;
    ASSERT_EQ(dsoSetChannelLevel(0, &wide, 1), 1);
    std::uint16_t narrow = 0;
    ASSERT_EQ(dsoGetChannelLevel(0, &narrow, 1), 1);
    EXPECT_EQ(narrow, 0x0023);

    std::uint16_t cal = 0;
    ASSERT_EQ(dsoSetCalData(0, 0xFF), 1);
    ASSERT_EQ(dsoGetCalData(0, &cal), 1);
    EXPECT_EQ(cal, 0x00FF);
}

// Both pairs of exports use the record at 0x000A, so setting one overwrites the other. 0x15A loses
// its high byte and reads back through the address as 0x5A.
TEST(StoredRecords, IdentityAndAddressShareOneByte)
{
    FakeDevice dev;
    std::uint16_t got = 0;
    ASSERT_EQ(dsoSetDeviceID(0, 0x15A), 1u);
    ASSERT_EQ(dsoGetDeviceAddress(0, &got), 1);
    EXPECT_EQ(got, 0x005A);

    const std::uint8_t address = 0xC3;
    ASSERT_EQ(dsoSetDeviceAddress(0, &address), 1);
    ASSERT_EQ(dsoGetDeviceID(0, &got), 1u);
    EXPECT_EQ(got, 0x00C3);
}

}  // namespace
