// The channel-data readback through the in-process fake instrument: fuzzed
// settings record, capture address, calibration value, packet size, a failing
// packet, and packet contents. Every buffer is exactly as large as the
// export documents; a successful read must match an independent decoding of
// the same stream (tests/sim/host_wire.h), a failed one must leave both
// records untouched.
//
// Input: 12 bytes TriggerSettings, 4 capture address, 4 calibration,
// 1 flag byte (bit 0: high speed, bit 1: a packet read fails, bit 2: the
// command write fails), 1 byte failing packet, then the stream bytes
// (repeated to fill the whole stream; zeros when absent).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fake_device.h"
#include "host_wire.h"
#include "quarvex.h"

namespace {

constexpr std::uint16_t kFill = 0xBEEF;

bool all_fill(const std::vector<std::uint16_t> &v)
{
    for (std::size_t i = 0; i < v.size(); ++i)
        if (v[i] != kFill)
            return false;
    return true;
}

[[noreturn]] void fail(const char *what)
{
    std::fprintf(stderr, "readback: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 22)
        return 0;
    TriggerSettings s;
    std::memcpy(&s, data, sizeof s);
    std::uint32_t address, calibration;
    std::memcpy(&address, data + 12, 4);
    std::memcpy(&calibration, data + 16, 4);
    const std::uint8_t flags = data[20];
    const std::uint8_t failing_packet = data[21];
    const std::uint8_t *pattern = data + 22;
    const std::size_t pattern_len = size - 22;

    const std::size_t n = s.DeepMemory ? 32768 : 10240;
    const bool slow = s.TimebaseIndex > 24;
    const std::size_t stream_len = slow ? 512 : 2 * n;
    std::vector<std::uint8_t> stream(stream_len, 0);
    for (std::size_t i = 0; pattern_len && i < stream_len; ++i)
        stream[i] = pattern[i % pattern_len];

    qvx::test::FakeDevice dev;
    dev.high_speed = flags & 1;
    const std::size_t packet = dev.high_speed ? 512 : 64;
    std::size_t offset = 0;
    int reads = 0;
    dev.on_bulk_read = [&](std::span<std::uint8_t> out) {
        if ((flags & 2) && reads++ == failing_packet)
            return false;
        const std::size_t m = std::min(out.size(), stream_len - std::min(offset, stream_len));
        std::memcpy(out.data(), stream.data() + offset, m);
        offset += m;
        return true;
    };
    if (flags & 4)
        dev.fail_bulk_writes = true;

    // Exactly the documented room: twice the record length per channel.
    std::vector<std::uint16_t> ch1(2 * n, kFill), ch2(2 * n, kFill);
    const uint16_t r = dsoGetChannelData(0, ch1.data(), ch2.data(), &s, address, calibration);

    const std::uint32_t a = host::gray_decode(address);
    const bool read_fails = (flags & 2) && failing_packet < stream_len / packet;
    const bool should_succeed = a <= n - 1 && !(flags & 4) && !read_fails;
    if (r != (should_succeed ? 1 : 0))
        fail("result differs from the expected outcome");
    if (!r) {
        if (!all_fill(ch1) || !all_fill(ch2))
            fail("a failed read wrote a record");
        return 0;
    }

    host::Trigger t;
    t.source = s.TriggerSource;
    t.channel_mode = s.ChannelMode;
    t.timebase = s.TimebaseIndex;
    t.position = s.TriggerPosition > 100 ? 100 : s.TriggerPosition;
    t.deep = s.DeepMemory != 0;
    t.alternate = s.AlternateTrigger;
    const host::Records ref = host::decode_stream(stream, t, address, calibration & 0xFFFF);
    const host::Layout layout = host::layout_of(t);

    // Which records the library writes: both, unless one converter pair or
    // alternate triggering names one channel.
    bool write1 = true, write2 = true;
    if (layout == host::Layout::TwoChannel && s.AlternateTrigger == 1 && s.TriggerSource == 1)
        write2 = false;
    else if (layout == host::Layout::TwoChannel && s.AlternateTrigger == 1 && s.TriggerSource == 0)
        write1 = false;
    else if (layout == host::Layout::Interleaved) {
        const bool to_ch1 = (s.AlternateTrigger != 0) == (s.ChannelMode != 0);
        (to_ch1 ? write2 : write1) = false;
    }
    const std::size_t written = layout == host::Layout::Short ? 256 : n;
    // A record the call does not write stays as it was (its last entry
    // repeats the one before, which is still the fill).
    auto check = [&](const std::vector<std::uint16_t> &got, const std::vector<int> &want, bool wrote) {
        for (std::size_t i = 0; i < written; ++i)
            if (got[i] != (wrote ? want[i] : kFill))
                fail("a record differs from the reference decoding");
    };
    check(ch1, ref.ch1, write1);
    check(ch2, ref.ch2, write2);
    return 0;
}
