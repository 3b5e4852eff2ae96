// Channel-data readback from the fake instrument's sample memory: rotation
// to the capture address, the channel split, the interleaved layouts with
// their converter correction and trigger window, short reads, and failures
// that must leave the caller's records as they were.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "fake_device.h"
#include "quarvex.h"
#include "wire.h"

namespace qvx::test {
namespace {

constexpr std::uint32_t kN = 10240;
constexpr std::uint32_t kDeepN = 32768;
constexpr std::uint16_t kSentinel = 0xBEEF;  // no sample code looks like this
constexpr std::size_t kGuard = 64;           // entries past the 2N the caller provides

std::uint32_t gray(std::uint32_t a) { return a ^ (a >> 1); }

TriggerSettings settings(std::uint16_t timebase, std::uint16_t channels = 2, std::uint16_t alternate = 0,
                         std::uint16_t source = 0, std::uint16_t position = 50, std::uint16_t deep = 0)
{
    return {source, channels, timebase, position, deep, alternate};
}

std::uint32_t length_of(const TriggerSettings &s) { return s.DeepMemory ? kDeepN : kN; }

// The instrument: its sample memory streamed in packets of the size the
// status reply chooses; one read may be made to fail.
class Readback : public testing::Test {
protected:
    void load(std::size_t stream_bytes, std::uint32_t n, std::uint32_t seed = 7)
    {
        std::mt19937 rng(seed);
        memory.resize(stream_bytes);
        for (auto &b : memory)
            b = std::uint8_t(rng());
        ch1.assign(2 * n + kGuard, kSentinel);
        ch2.assign(2 * n + kGuard, kSentinel);
        served = 0, reads = 0, fail_read = -1;
        fake.clear_events();
        fake.on_bulk_read = [this](std::span<std::uint8_t> out) {
            if (reads++ == fail_read)
                return false;
            for (std::size_t i = 0; i < out.size(); ++i)
                out[i] = served + i < memory.size() ? memory[served + i] : 0;
            served += out.size();
            return true;
        };
    }
    std::uint16_t read(const TriggerSettings &s, std::uint32_t a, std::uint32_t calibration = 0)
    {
        return dsoGetChannelData(0, ch1.data(), ch2.data(), &s, gray(a), calibration);
    }
    bool untouched() const
    {
        auto all = [](const std::vector<std::uint16_t> &r) {
            return std::all_of(r.begin(), r.end(), [](std::uint16_t v) { return v == kSentinel; });
        };
        return all(ch1) && all(ch2);
    }

    FakeDevice fake;
    Bytes memory;
    std::vector<std::uint16_t> ch1, ch2;
    std::size_t served = 0;
    int reads = 0;
    int fail_read = -1;
};

// ---- what each layout delivers, from facts about the stream ----

enum class Kind { Both, Ch1Only, Ch2Only, InterleavedCh1, InterleavedCh2, Short };

struct Case {
    const char *name;
    TriggerSettings s;
    std::uint32_t a;
    std::uint16_t calibration;
    std::uint8_t high_speed;
    Kind kind;
    // Interleaved only, worked out by hand from the trigger position p: the
    // window of N samples out of the 2N starts at sample 2N p/100 - N p/100
    // of the doubled record (each quotient less one when at least 1), so
    // the trigger keeps its place; and the code shift of the other
    // converter's samples (calibration 0..10 as is, above 10 as 10 - v;
    // subtracted when CH1 is captured, added for CH2).
    std::uint32_t window = 0;
    int shift = 0;
};

// The record the caller must find in ch1/ch2 for stream image m:
//  - two channels: entry e holds the pair e + 1 after the capture address,
//    its first byte CH2, its second CH1 (the record ends just before the
//    address); the last entry repeats the one before it;
//  - an alternate capture fills one record; the other keeps what the
//    caller left;
//  - interleaved: the capture address names the oldest pair; entry t is
//    stream byte 2a + window + t (wrapping), the bytes in the other
//    channel's slot (even bytes for CH1, odd for CH2) shifted; the last
//    entry repeats the one before it;
//  - short read: the first 256 pairs in order, unrotated, nothing else.
// Entries N..2N-1 are the caller's working room; nothing past them changes.
void expect_record(const Bytes &m, std::uint32_t n, const Case &c, const std::vector<std::uint16_t> &ch1,
                   const std::vector<std::uint16_t> &ch2)
{
    const bool interleaved = c.kind == Kind::InterleavedCh1 || c.kind == Kind::InterleavedCh2;
    const std::uint32_t last = c.kind == Kind::Short ? 256 : n - 1;  // entries with their own sample
    for (std::uint32_t e = 0; e < last; ++e) {
        if (c.kind == Kind::Short) {
            ASSERT_EQ(ch2[e], m[2 * e]) << "entry " << e;
            ASSERT_EQ(ch1[e], m[2 * e + 1]) << "entry " << e;
        } else if (!interleaved) {
            const std::uint32_t pair = (c.a + 1 + e) % n;
            ASSERT_EQ(ch2[e], c.kind == Kind::Ch1Only ? kSentinel : m[2 * pair]) << "CH2 entry " << e;
            ASSERT_EQ(ch1[e], c.kind == Kind::Ch2Only ? kSentinel : m[2 * pair + 1]) << "CH1 entry " << e;
        } else {
            const bool to1 = c.kind == Kind::InterleavedCh1;
            const std::uint32_t k = (2 * c.a + c.window + e) % (2 * n);
            const bool other_slot = (k % 2 == 0) == to1;
            const int expected = m[k] + (other_slot ? c.shift : 0);
            ASSERT_EQ((to1 ? ch1 : ch2)[e], expected) << "entry " << e << " (stream byte " << k << ")";
            ASSERT_EQ((to1 ? ch2 : ch1)[e], kSentinel) << "the other record, entry " << e;
        }
    }
    for (std::size_t e = last; e < 2 * n + kGuard; ++e) {
        const bool repeated = c.kind != Kind::Short && e == n - 1;
        if (e < 2 * n && !repeated && c.kind != Kind::Short)
            continue;  // working room
        ASSERT_EQ(ch1[e], repeated ? ch1[n - 2] : kSentinel) << "CH1 entry " << e;
        ASSERT_EQ(ch2[e], repeated ? ch2[n - 2] : kSentinel) << "CH2 entry " << e;
    }
    for (std::size_t e = 2 * n; e < 2 * n + kGuard; ++e) {
        ASSERT_EQ(ch1[e], kSentinel) << e;
        ASSERT_EQ(ch2[e], kSentinel) << e;
    }
}

const Case kCases[] = {
    {"two-channel a=N-1", settings(12), kN - 1, 0, 1, Kind::Both},
    {"two-channel a=0, 64-byte packets", settings(12), 0, 0, 0, Kind::Both},
    {"two-channel middle", settings(20), 4321, 0, 1, Kind::Both},
    {"two-channel deep a=N-1", settings(12, 2, 0, 0, 50, 1), kDeepN - 1, 0, 1, Kind::Both},
    {"two-channel deep middle, 64-byte packets", settings(16, 2, 0, 0, 50, 1), 12345, 0, 0, Kind::Both},
    {"two-channel deep a=0", settings(24, 3, 0, 0, 50, 1), 0, 0, 1, Kind::Both},
    {"alternate, source CH2: CH1 only", settings(15, 2, 1, 1), 999, 0, 1, Kind::Ch1Only},
    {"alternate, source CH1: CH2 only", settings(15, 2, 1, 0), 999, 0, 1, Kind::Ch2Only},
    {"alternate, external source: both", settings(15, 2, 1, 3), 999, 0, 1, Kind::Both},
    {"index 10 is never interleaved", settings(10, 0), 5, 0, 1, Kind::Both},
    {"index 11 without deep memory", settings(11, 3), 10000, 0, 1, Kind::Both},
    {"alternate word 2 with both channels", settings(2, 2, 2), 77, 0, 1, Kind::Both},
    {"alternate word 2, source CH2: both", settings(15, 2, 2, 1), 77, 0, 1, Kind::Both},
    {"interleaved CH1 a=0 p=0", settings(0, 0, 0, 0, 0), 0, 0, 1, Kind::InterleavedCh1, 0, 0},
    {"interleaved CH2 (+c)", settings(5, 3, 0, 1, 50), 777, 5, 1, Kind::InterleavedCh2, 5120, +5},
    {"interleaved alternate, both channels: CH1", settings(9, 2, 1, 0, 100), kN - 1, 12, 0, Kind::InterleavedCh1, 10240,
     +2},
    {"interleaved alternate, CH1 alone: CH2", settings(3, 0, 1, 0, 99), 5000, 3, 1, Kind::InterleavedCh2, 10138, +3},
    {"interleaved alternate word 2, CH1 alone: CH2", settings(2, 0, 2, 0, 30), 4000, 8, 1, Kind::InterleavedCh2, 3072,
     +8},
    {"interleaved deep index 11: CH2", settings(11, 2, 0, 0, 0, 1), 30000, 20, 1, Kind::InterleavedCh2, 0, -10},
    {"interleaved deep index 11: CH1, 64-byte packets", settings(11, 0, 0, 0, 50, 1), 0, 7, 0, Kind::InterleavedCh1,
     16384, -7},
    {"interleaved deep a=N-1 p=100", settings(11, 0, 0, 0, 100, 1), kDeepN - 1, 11, 1, Kind::InterleavedCh1, 32768, +1},
    {"trigger position past the record is taken as 100", settings(4, 3, 0, 1, 150), 321, 2, 1, Kind::InterleavedCh2,
     10240, +2},
    {"trigger position 0xFFFF", settings(4, 0, 0, 0, 0xFFFF, 1), 32000, 0, 1, Kind::InterleavedCh1, 32768, 0},
    {"short read", settings(25), 100, 9, 1, Kind::Short},
    {"short read, 64-byte packets", settings(37, 0, 1, 1, 0, 1), 30000, 0, 0, Kind::Short},
};

TEST_F(Readback, DeliversEachLayoutAsTheStreamDefinesIt)
{
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        const std::uint32_t n = length_of(c.s);
        load(c.kind == Kind::Short ? 512 : 2 * n, n);
        for (auto &b : memory)
            b = std::uint8_t(20 + b % 216);  // 20..235: a shift of up to 10 codes never reaches a rail
        fake.high_speed = c.high_speed;
        ASSERT_EQ(read(c.s, c.a, c.calibration), 1);
        const std::uint32_t packet = c.high_speed ? 512 : 64;
        EXPECT_EQ(served, memory.size());
        EXPECT_EQ(std::size_t(reads), memory.size() / packet);
        expect_record(memory, n, c, ch1, ch2);
        EXPECT_EQ(fake.open_handles(), 0);
    }
}

TEST_F(Readback, WireSequenceOfAFullRead)
{
    load(2 * kN, kN);
    ASSERT_EQ(read(settings(12), 0), 1);
    std::vector<std::string> expected{kMode1, kStatus, "W 0500", kStatus};
    expected.insert(expected.end(), 40, "R 512");
    EXPECT_EQ(wire(fake), expected);
}

TEST_F(Readback, RotationPinsTheCaptureAddressToTheLastEntry)
{
    load(2 * kN, kN);
    ASSERT_EQ(read(settings(12), kN - 1), 1);  // no rotation: pair s is entry s
    for (std::uint32_t s : {0u, 1u, 5000u, kN - 2}) {
        EXPECT_EQ(ch2[s], memory[2 * s]) << s;
        EXPECT_EQ(ch1[s], memory[2 * s + 1]) << s;
    }
    EXPECT_EQ(ch1[kN - 1], ch1[kN - 2]);

    load(2 * kN, kN);
    ASSERT_EQ(read(settings(12), 0), 1);  // pair 1 opens the record, pair N-1 is entry N-2
    EXPECT_EQ(ch2[0], memory[2]);
    EXPECT_EQ(ch1[0], memory[3]);
    EXPECT_EQ(ch1[kN - 2], memory[2 * (kN - 1) + 1]);
    EXPECT_EQ(ch1[kN - 1], ch1[kN - 2]);
    EXPECT_EQ(ch2[kN - 1], ch2[kN - 2]);
}

TEST_F(Readback, AlternateTriggerLeavesTheOtherRecordButItsLastEntry)
{
    load(2 * kN, kN);
    for (std::size_t i = 0; i < ch2.size(); ++i)
        ch2[i] = std::uint16_t(i);
    ASSERT_EQ(read(settings(15, 2, 1, 1), 3000), 1);
    for (std::uint32_t i = 0; i < kN - 1; ++i)
        ASSERT_EQ(ch2[i], i);
    EXPECT_EQ(ch2[kN - 1], kN - 2);
}

TEST_F(Readback, InterleavedWindowAroundTheTrigger)
{
    // a = 0, calibration 0: the doubled record is the stream itself.
    load(2 * kN, kN);
    ASSERT_EQ(read(settings(0, 0, 0, 0, 0), 0), 1);
    for (std::uint32_t t = 0; t < kN - 1; ++t)
        ASSERT_EQ(ch1[t], memory[t]) << t;
    EXPECT_EQ(ch1[kN - 1], ch1[kN - 2]);

    // p = 50: T1 = 5119, T2 = 10239, so the trigger sample lands at 5119.
    load(2 * kN, kN);
    ASSERT_EQ(read(settings(0, 0, 0, 0, 50), 0), 1);
    EXPECT_EQ(ch1[5119], memory[10239]);
    EXPECT_EQ(ch1[0], memory[5120]);
    EXPECT_EQ(ch1[kN - 2], memory[5120 + kN - 2]);
}

TEST_F(Readback, ConverterCorrectionAtTheCodeRails)
{
    struct Rail {
        std::uint32_t calibration;
        bool subtracted;  // even entries into CH1, else odd entries into CH2
        std::uint8_t code, expected;
    };
    const Rail rails[] = {
        {3, true, 2, 0},
        {3, true, 100, 97},
        {3, true, 255, 255},
        {12, true, 100, 102},
        {12, true, 254, 255},
        {12, true, 255, 255},
        {5, false, 3, 8},
        {5, false, 100, 105},
        {5, false, 252, 255},
        {12, false, 1, 0},
        {12, false, 100, 98},
        {12, false, 255, 255},
        {10, true, 10, 0},
        {20, true, 100, 110},
        {11, false, 0, 0},
        {0, true, 255, 255},
        // the calibration slot's upper half is ignored
        {0xFFFF0003, true, 100, 97},
        // 10 - v is taken as a 16-bit number: 65535 gives +11
        {0xFFFF, true, 100, 89},
    };
    for (const Rail &r : rails) {
        SCOPED_TRACE(testing::Message() << "calibration " << r.calibration << " code " << int(r.code));
        load(2 * kN, kN);
        std::fill(memory.begin(), memory.end(), r.code);
        const TriggerSettings s = r.subtracted ? settings(1, 0, 0, 0, 0) : settings(1, 3, 0, 1, 0);
        ASSERT_EQ(read(s, 0, r.calibration), 1);
        const auto &target = r.subtracted ? ch1 : ch2;
        const auto &other = r.subtracted ? ch2 : ch1;
        const std::size_t corrected = r.subtracted ? 0 : 1;
        EXPECT_EQ(target[corrected], r.expected);
        EXPECT_EQ(target[corrected + 2], r.expected);
        EXPECT_EQ(target[1 - corrected], r.code);
        EXPECT_EQ(other[0], kSentinel);
    }
}

TEST_F(Readback, ShortReadFillsTheFirst256Pairs)
{
    load(512, kN);
    fake.high_speed = 0;
    ASSERT_EQ(read(settings(30), 0), 1);
    EXPECT_EQ(reads, 8);
    EXPECT_EQ(ch1[32], memory[64 + 1]);  // second byte of the second packet's first pair
    EXPECT_EQ(ch2[32], memory[64]);
    EXPECT_EQ(ch1[255], memory[511]);
    for (std::size_t i = 256; i < ch1.size(); ++i) {
        ASSERT_EQ(ch1[i], kSentinel) << i;
        ASSERT_EQ(ch2[i], kSentinel) << i;
    }
}

TEST_F(Readback, CaptureAddressRangeForBothRecordLengths)
{
    struct Range {
        std::uint16_t deep;
        std::uint32_t gray_code;
        bool accepted;
    };
    const Range ranges[] = {
        {0, 0x3400, true}, {0, 0x3C00, false},   {1, 0x4000, true},      {1, 0xC000, false},     {0, 0x0000, true},
        {1, 0x3C00, true}, {0, 0xFFFFFF, false}, {1, 0x80000000, false}, {1, 0xFFFFFFFF, false},
    };
    for (const Range &r : ranges) {
        SCOPED_TRACE(testing::Message() << std::hex << r.gray_code << " deep " << r.deep);
        const TriggerSettings s = settings(12, 2, 0, 0, 50, r.deep);
        load(2 * length_of(s), length_of(s));
        const auto result = dsoGetChannelData(0, ch1.data(), ch2.data(), &s, r.gray_code, 0);
        EXPECT_EQ(result, r.accepted ? 1 : 0);
        if (!r.accepted) {
            EXPECT_TRUE(fake.events().empty());
            EXPECT_TRUE(untouched());
        }
    }
}

TEST_F(Readback, FailedPacketReadLeavesTheRecordsUntouched)
{
    struct Failure {
        const char *name;
        TriggerSettings s;
        std::uint8_t high_speed;
        int failing_read;
        bool short_packet;  // the read succeeds but brings 3 bytes
    };
    const Failure failures[] = {
        {"first packet", settings(12), 1, 0, false},
        {"part-way, 512-byte packets", settings(12), 1, 17, false},
        {"last packet, 64-byte packets", settings(12), 0, 319, false},
        {"interleaved deep, part-way", settings(11, 0, 0, 0, 50, 1), 1, 100, false},
        {"short read, 64-byte packets", settings(26), 0, 3, false},
        {"short first packet", settings(12), 1, 0, true},
        {"short last packet, 64-byte packets", settings(12), 0, 319, true},
        {"short packet of a short read", settings(26), 1, 0, true},
    };
    for (const Failure &f : failures) {
        SCOPED_TRACE(f.name);
        const std::uint32_t n = length_of(f.s);
        load(2 * n, n);
        fail_read = f.short_packet ? -1 : f.failing_read;
        fake.short_bulk_read = f.short_packet ? f.failing_read : -1;
        fake.high_speed = f.high_speed;
        EXPECT_EQ(read(f.s, 1234), 0);
        EXPECT_TRUE(untouched());
        EXPECT_EQ(reads, f.failing_read + 1);  // no reads after the failed one
        EXPECT_EQ(fake.open_handles(), 0);
    }
}

TEST_F(Readback, FailedCommandWriteReadsNothing)
{
    load(2 * kN, kN);
    fake.fail_bulk_writes = true;
    EXPECT_EQ(read(settings(12), 10), 0);
    EXPECT_TRUE(untouched());
    EXPECT_TRUE(fake.events(Event::BulkRead).empty());
}

TEST_F(Readback, DeviceGoneForTheReadingAfterTheCommand)
{
    load(2 * kN, kN);
    // The device goes away after the command, at the packet-size query.
    qvx::test::vanish_at_status_request(fake, 2);
    EXPECT_EQ(read(settings(12), 10), 0);
    EXPECT_TRUE(untouched());
    EXPECT_EQ(fake.bulk_writes(), (std::vector<Bytes>{{0x05, 0x00}}));
}

TEST_F(Readback, MissingRecordsOrSettingsAreRefusedWithNothingSent)
{
    load(2 * kN, kN);
    const TriggerSettings s = settings(12);
    EXPECT_EQ(dsoGetChannelData(0, nullptr, ch2.data(), &s, 0, 0), 0);
    EXPECT_EQ(dsoGetChannelData(0, ch1.data(), nullptr, &s, 0, 0), 0);
    EXPECT_EQ(dsoGetChannelData(0, ch1.data(), ch2.data(), nullptr, 0, 0), 0);
    EXPECT_TRUE(fake.events().empty());
    EXPECT_TRUE(untouched());
}

}  // namespace
}  // namespace qvx::test
