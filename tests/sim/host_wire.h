// The host's side of the wire, for driving the simulated instrument in
// tests: the command bytes the driver library forms from its settings, and
// its decoding of the channel-data stream. Written from the host's rules
// on its own, so that the instrument is checked against them and not
// against itself.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace host {

using Bytes = std::vector<std::uint8_t>;

// Both the commands and the stream decoding are formed from one Trigger, so a test has to decode
// with the same values it sent, or the layout and record length won't match.
struct Trigger {
    int source = 0;        // 0 CH1, 1 CH2, 3/4 external
    int channel_mode = 2;  // 0 CH1, 3 CH2, 2 both
    int timebase = 16;
    int position = 50;  // percent before the trigger
    bool deep = false;
    int alternate = 0;
};

// Rows are indexed by time base 0 to 24; the columns go into the top bits of byte 2, byte 4 and
// byte 5 of the sample-rate command.
inline constexpr std::uint8_t kClockNormal[25][3] = {
    {0, 0, 0},       {0, 0, 0},       {0, 0, 0},       {0, 0, 0},       {0, 0, 0},
    {0, 0, 0},       {0, 0, 0},       {0, 0, 0},       {0, 0, 0},       {0, 0, 0},
    {0, 0, 0},       {1, 0, 0},       {2, 0, 0},       {3, 0xFF, 0xFF}, {4, 0xFC, 0xFF},
    {4, 0xF7, 0xFF}, {4, 0xE8, 0xFF}, {4, 0xCE, 0xFF}, {4, 0x9C, 0xFF}, {4, 0x07, 0xFF},
    {4, 0x0D, 0xFE}, {4, 0x19, 0xFC}, {4, 0x3D, 0xF6}, {4, 0x79, 0xEC}, {4, 0xF1, 0xD8}};
inline constexpr std::uint8_t kClockDeep[25][3] = {
    {0, 0, 0},       {0, 0, 0},       {0, 0, 0},       {0, 0, 0},       {0, 0, 0},
    {0, 0, 0},       {0, 0, 0},       {0, 0, 0},       {0, 0, 0},       {0, 0, 0},
    {0, 0, 0},       {0, 0, 0},       {0, 0, 0},       {2, 0xFF, 0xFF}, {3, 0, 0},
    {4, 0xFC, 0xFF}, {4, 0xF7, 0xFF}, {4, 0xE8, 0xFF}, {4, 0xCE, 0xFF}, {4, 0x9D, 0xFF},
    {4, 0x07, 0xFF}, {4, 0x0D, 0xFE}, {4, 0x19, 0xFC}, {4, 0x3D, 0xF6}, {4, 0x79, 0xEC}};

// The 12-byte sample-rate command.
inline Bytes sample_rate_command(const Trigger &t, int trigger_flag = 0)
{
    Bytes c(12, 0);
    c[0] = 0x01;
    // These values serve time bases above 24, which the clock tables do not cover; memory 0 also
    // leaves the preset bytes at zero.
    int select = 4, lo = 0xED, hi = 0xFF, memory = 0;
    if (t.timebase <= 24) {
        const auto &row = t.deep ? kClockDeep[t.timebase] : kClockNormal[t.timebase];
        select = row[0];
        lo = row[1];
        hi = row[2];
        memory = t.deep ? 2 : 1;
    }
    // The wire code swaps the two channels: CH1 is sent as 1 and CH2 as 0. Both external sources
    // share code 2.
    const int source = t.source == 0 ? 1 : t.source == 1 ? 0 : (t.source == 3 || t.source == 4) ? 2 : 0;
    const int channel = t.channel_mode == 0 ? 0 : t.channel_mode == 2 ? 2 : t.channel_mode == 3 ? 1 : 0;
    const bool interleave = t.timebase <= 9 && (t.channel_mode != 2 || t.source == 2);
    // With the default Trigger this is 1 | 1 << 2 | 4 << 5 = 0x85: CH1, normal record, and select
    // 4 from row 16.
    c[2] = std::uint8_t(source | memory << 2 | select << 5);
    c[3] = std::uint8_t(channel | (interleave ? 4 : 0) | (trigger_flag & 1) << 3);
    c[4] = std::uint8_t(lo);
    c[5] = std::uint8_t(hi);
    if (memory) {
        // The preset is 2^19 less the pairs wanted after the trigger: position 50 of 10240 gives
        // 524288 - 5120 = 0x7EC00. Position 100 would give 0x80000, which does not fit the 19 bits
        // sent, so 0x7FFFE stands in and leaves two pairs.
        const double l = memory == 1 ? 10240 : 32768;
        const std::uint32_t preset =
            t.position == 100 ? 0x7FFFE : std::uint32_t(524288.0 - (100 - t.position) * l / 100.0);
        c[6] = std::uint8_t(preset);
        c[7] = std::uint8_t(preset >> 8);
        c[10] = std::uint8_t((preset >> 16) & 7);
    }
    return c;
}

inline Bytes gain_command(int v1, int v2)
{
    Bytes c(8, 0);
    c[0] = 0x07;
    c[1] = 0x0F;
    // Only the remainder by three travels here; switch_request sends which group of three the
    // index is in. Indices 7 and 5 give 0x30 | 1 | 2 << 2 = 0x39.
    c[2] = std::uint8_t(0x30 | (v1 % 3) | (v2 % 3) << 2);
    return c;
}

inline Bytes switch_request(int v1, int v2, int coupling1, int coupling2, int source)
{
    Bytes s(17, 0);
    // An open switch is sent as the complement of its bit, not as zero: 0x04 becomes 0xFB when
    // clear.
    auto bit = [](bool set, std::uint8_t b) { return set ? b : std::uint8_t(~b); };
    // The two thresholds of a channel name its group of three: index 7 sets both, index 4 only the
    // second, index 1 neither.
    s[1] = bit(v1 >= 6, 0x04);
    s[2] = bit(v1 >= 3, 0x08);
    s[3] = bit(coupling1 == 1, 0x02);
    s[4] = bit(v2 >= 6, 0x20);
    s[5] = bit(v2 >= 3, 0x40);
    s[6] = bit(coupling2 == 1, 0x10);
    s[7] = bit(source != 3, 0x01);
    return s;
}

// The level table the SDK forms from the stored record: high byte first,
// the high byte clamped to 50; the trigger pair is (0, 254).
inline std::vector<int> level_table(const Bytes &stored)
{
    // Entries 0 to 17 are CH1's nine pairs and 18 to 35 CH2's, one pair per volt index; a record
    // shorter than 72 bytes reads as zeros past its end.
    std::vector<int> t(38, 0);
    for (int i = 0; i < 36; ++i) {
        int high = 2 * i < int(stored.size()) ? stored[2 * i] : 0;
        const int low = 2 * i + 1 < int(stored.size()) ? stored[2 * i + 1] : 0;
        if (high > 50)
            high = 50;
        t[i] = (high * 256 + low) & 0xFFFF;
    }
    t[36] = 0;
    t[37] = 254;
    return t;
}

// Interpolates from a at position 255 towards b, which it never quite reaches as the divisor is
// 256. Position 128 with the pair (0, 254) gives 127 * 254 / 256 = 126.
inline int level_word(int position, int a, int b)
{
    const long long product = (long long)(255 - position) * (b - a);
    return a + int(product / 256);  // C++ division truncates toward zero
}

// The 17-byte offset request for channel positions p1, p2 and the trigger
// position of the selected source.
inline Bytes offset_request(int p1, int p2, int trigger, int v1, int v2, const std::vector<int> &table)
{
    Bytes d(17, 0);
    // The volt indices must lie in 0 to 8; a larger v1 would read CH2's pairs and a larger v2 the
    // trigger pair or beyond.
    const int w1 = level_word(p1, table[2 * v1], table[2 * v1 + 1]);
    const int w2 = level_word(p2, table[18 + 2 * v2], table[19 + 2 * v2]);
    const int wt = level_word(trigger, table[36], table[37]);
    d[0] = std::uint8_t(((w1 >> 8) & 0xFF) | 0x20);
    d[1] = std::uint8_t(w1);
    d[2] = std::uint8_t(((w2 >> 8) & 0xFF) | 0x30);
    d[3] = std::uint8_t(w2);
    d[4] = std::uint8_t(((wt >> 8) & 0xFF) | 0x20);
    d[5] = std::uint8_t(wt);
    return d;
}

inline std::uint32_t gray_decode(std::uint32_t g)
{
    // Each binary bit is the XOR of the Gray bits at and above it, which XORing all right shifts
    // yields: 0x3400 decodes to 10239.
    std::uint32_t b = 0;
    for (int s = 0; s < 32; ++s)
        b ^= g >> s;
    return b;
}

// Capture address from the first bytes of a capture-state packet.
inline std::uint32_t capture_address(const Bytes &p) { return p[1] * 65536u + p[3] * 256u + p[2]; }

enum class Layout { TwoChannel, Interleaved, Short };

inline Layout layout_of(const Trigger &t)
{
    if (t.timebase > 24)
        return Layout::Short;
    // Deep index 11 counts as interleaved whatever the channel mode; below 10 it takes a single
    // channel or alternate 1.
    if ((t.timebase == 11 && t.deep) || (t.timebase < 10 && (t.alternate == 1 || t.channel_mode != 2)))
        return Layout::Interleaved;
    return Layout::TwoChannel;
}

struct Records {
    std::vector<int> ch1, ch2;
};

// The host's readback of the whole stream (the packets concatenated), with
// the Gray-coded capture address and the calibration value.
inline Records decode_stream(const Bytes &stream, const Trigger &t, std::uint32_t gray, int calibration = 0)
{
    const std::int64_t n = t.deep ? 32768 : 10240;
    Records r;
    // Both records get 2n entries although only the first n are filled, so an index just past n
    // still reads a zero.
    r.ch1.assign(std::size_t(2 * n), 0);
    r.ch2.assign(std::size_t(2 * n), 0);
    const std::int64_t a = gray_decode(gray);
    const Layout layout = layout_of(t);
    if (layout == Layout::Short) {
        for (std::size_t s = 0; s < 256 && 2 * s + 1 < stream.size(); ++s) {
            r.ch2[s] = stream[2 * s];
            r.ch1[s] = stream[2 * s + 1];
        }
        return r;
    }
    if (layout == Layout::TwoChannel) {
        for (std::int64_t s = 0; s < n && 2 * s + 1 < std::int64_t(stream.size()); ++s) {
            // The pair after the captured address is the oldest and goes to 0, the one at the
            // address to n - 1. With a = 5, s = 5 gives -1, which the second modulo turns into
            // 10239.
            const std::int64_t d = ((s - a - 1) % n + n) % n;
            r.ch2[std::size_t(d)] = stream[std::size_t(2 * s)];
            r.ch1[std::size_t(d)] = stream[std::size_t(2 * s + 1)];
        }
    } else {
        std::vector<int> w(std::size_t(2 * n), 0);
        // The address counts pairs, so in this ring of 2n single samples the start is 2a.
        for (std::int64_t k = 0; k < 2 * n && k < std::int64_t(stream.size()); ++k)
            w[std::size_t(((k - 2 * a) % (2 * n) + 2 * n) % (2 * n))] = stream[std::size_t(k)];
        // Calibration bytes above 10 stand for negative corrections: 12 gives -2.
        const int c = calibration <= 10 ? calibration : int(std::int16_t(10 - calibration));
        const bool alt = t.alternate != 0;
        const bool to_ch1 = alt == (t.channel_mode != 0);
        for (std::size_t i = 0; i < w.size(); ++i) {
            const bool even = i % 2 == 0;
            // CH1 has its even samples lowered, CH2 its odd ones raised; a sample at 255 is
            // clipped and stays as it is.
            if (to_ch1 && even && w[i] < 255)
                w[i] = std::clamp(w[i] - c, 0, 255);
            if (!to_ch1 && !even && w[i] < 255)
                w[i] = std::clamp(w[i] + c, 0, 255);
        }
        const int p = t.position;
        // Keeps the n samples around the trigger: position 50 gives t1 = 5119 and t2 = 10239, so
        // the copy starts at w[5120] and the trigger sample lands at 5119.
        std::int64_t t1 = std::int64_t(p) * n / 100, t2 = std::int64_t(p) * 2 * n / 100;
        if (t1 >= 1)
            --t1;
        if (t2 >= 1)
            --t2;
        auto &target = to_ch1 ? r.ch1 : r.ch2;
        for (std::int64_t i = 0; i < n; ++i)
            target[std::size_t(i)] = w[std::size_t(t2 - t1 + i)];
    }
    // The last entry repeats its neighbour, so tests looking for crossings must leave index n - 1
    // out.
    r.ch1[std::size_t(n - 1)] = r.ch1[std::size_t(n - 2)];
    r.ch2[std::size_t(n - 1)] = r.ch2[std::size_t(n - 2)];
    return r;
}

}  // namespace host
