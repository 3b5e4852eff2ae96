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

// ---- a plain model of the readback, one sample at a time ----

enum class Kind { Both, Ch1Only, Ch2Only, InterleavedCh1, InterleavedCh2, Short };

int correction_of(std::uint16_t v) { return v <= 10 ? v : std::int16_t(std::uint16_t(10 - v)); }

void expect_model(const Bytes &m, std::uint32_t n, std::uint32_t a, const TriggerSettings &s,
                  std::uint16_t calibration, Kind kind, std::vector<std::uint16_t> e1,
                  std::vector<std::uint16_t> e2, const std::vector<std::uint16_t> &ch1,
                  const std::vector<std::uint16_t> &ch2)
{
    std::uint32_t checked = n;
    if (kind == Kind::Short) {
        for (std::uint32_t p = 0; p < 256; ++p) {
            e2[p] = m[2 * p];
            e1[p] = m[2 * p + 1];
        }
        checked = 2 * n + kGuard;  // nothing past entry 255 may change
    } else if (kind == Kind::Both || kind == Kind::Ch1Only || kind == Kind::Ch2Only) {
        for (std::uint32_t p = 0; p < n; ++p) {
            const std::uint32_t d = (p + n - a - 1) % n;
            if (kind != Kind::Ch1Only)
                e2[d] = m[2 * p];
            if (kind != Kind::Ch2Only)
                e1[d] = m[2 * p + 1];
        }
    } else {
        std::vector<int> w(2 * n);
        for (std::uint32_t k = 0; k < 2 * n; ++k)
            w[(k + 2 * n - 2 * a) % (2 * n)] = m[k];
        const bool to1 = kind == Kind::InterleavedCh1;
        const int c = correction_of(calibration);
        for (std::uint32_t j = to1 ? 0 : 1; j < 2 * n; j += 2)
            w[j] = w[j] >= 255 ? 255 : std::clamp(to1 ? w[j] - c : w[j] + c, 0, 255);
        const std::uint32_t p = std::min<std::uint32_t>(s.TriggerPosition, 100);
        std::uint32_t t1 = p * n / 100, t2 = p * 2 * n / 100;
        t1 -= t1 >= 1;
        t2 -= t2 >= 1;
        auto &target = to1 ? e1 : e2;
        for (std::uint32_t t = 0; t < n; ++t)
            target[t] = std::uint16_t(w[t2 - t1 + t]);
    }
    if (kind != Kind::Short) {
        e1[n - 1] = e1[n - 2];
        e2[n - 1] = e2[n - 2];
    }
    for (std::uint32_t i = 0; i < checked; ++i) {
        ASSERT_EQ(ch1[i], e1[i]) << "CH1 entry " << i;
        ASSERT_EQ(ch2[i], e2[i]) << "CH2 entry " << i;
    }
    // Entries N..2N-1 are the caller's working room; nothing past them is written.
    for (std::size_t i = 2 * n; i < 2 * n + kGuard; ++i) {
        ASSERT_EQ(ch1[i], kSentinel) << i;
        ASSERT_EQ(ch2[i], kSentinel) << i;
    }
}

struct Case {
    const char *name;
    TriggerSettings s;
    std::uint32_t a;
    std::uint16_t calibration;
    std::uint8_t high_speed;
    Kind kind;
};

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
    {"interleaved CH1 a=0 p=0", settings(0, 0, 0, 0, 0), 0, 0, 1, Kind::InterleavedCh1},
    {"interleaved CH2 (+c)", settings(5, 3, 0, 1, 50), 777, 5, 1, Kind::InterleavedCh2},
    {"interleaved alternate, both channels: CH1", settings(9, 2, 1, 0, 100), kN - 1, 12, 0, Kind::InterleavedCh1},
    {"interleaved alternate, CH1 alone: CH2", settings(3, 0, 1, 0, 99), 5000, 3, 1, Kind::InterleavedCh2},
    {"interleaved alternate word 2, CH1 alone: CH2", settings(2, 0, 2, 0, 30), 4000, 8, 1, Kind::InterleavedCh2},
    {"interleaved deep index 11: CH2", settings(11, 2, 0, 0, 0, 1), 30000, 20, 1, Kind::InterleavedCh2},
    {"interleaved deep index 11: CH1, 64-byte packets", settings(11, 0, 0, 0, 50, 1), 0, 7, 0,
     Kind::InterleavedCh1},
    {"interleaved deep a=N-1 p=100", settings(11, 0, 0, 0, 100, 1), kDeepN - 1, 11, 1, Kind::InterleavedCh1},
    {"trigger position past the record is taken as 100", settings(4, 3, 0, 1, 150), 321, 2, 1,
     Kind::InterleavedCh2},
    {"trigger position 0xFFFF", settings(4, 0, 0, 0, 0xFFFF, 1), 32000, 0, 1, Kind::InterleavedCh1},
    {"short read", settings(25), 100, 9, 1, Kind::Short},
    {"short read, 64-byte packets", settings(37, 0, 1, 1, 0, 1), 30000, 0, 0, Kind::Short},
};

TEST_F(Readback, MatchesThePlainModelInEveryLayout)
{
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        const std::uint32_t n = length_of(c.s);
        load(c.kind == Kind::Short ? 512 : 2 * n, n);
        fake.high_speed = c.high_speed;
        ASSERT_EQ(read(c.s, c.a, c.calibration), 1);
        const std::uint32_t packet = c.high_speed ? 512 : 64;
        EXPECT_EQ(served, memory.size());
        EXPECT_EQ(std::size_t(reads), memory.size() / packet);
        const std::vector<std::uint16_t> fresh(2 * n + kGuard, kSentinel);
        expect_model(memory, n, c.a, c.s, c.calibration, c.kind, fresh, fresh, ch1, ch2);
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
        {3, true, 2, 0},      {3, true, 100, 97},    {3, true, 255, 255},   {12, true, 100, 102},
        {12, true, 254, 255}, {12, true, 255, 255},  {5, false, 3, 8},      {5, false, 100, 105},
        {5, false, 252, 255}, {12, false, 1, 0},     {12, false, 100, 98},  {12, false, 255, 255},
        {10, true, 10, 0},    {20, true, 100, 110},  {11, false, 0, 0},     {0, true, 255, 255},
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
        {0, 0x3400, true},  {0, 0x3C00, false}, {1, 0x4000, true},        {1, 0xC000, false},
        {0, 0x0000, true},  {1, 0x3C00, true},  {0, 0xFFFFFF, false},     {1, 0x80000000, false},
        {1, 0xFFFFFFFF, false},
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
    int status_requests = 0;
    fake.on_vendor = [&](const Event &e, std::span<std::uint8_t> out) {
        if (e.request == 0xB2 && ++status_requests == 2)
            fake.present.clear();
        if (e.request == 0xB2)
            out[0] = 1;
        return true;
    };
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
